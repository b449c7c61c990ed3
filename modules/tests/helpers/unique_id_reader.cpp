// Starts the engine core of the machine's engine folder (argument 1, a Windows
// path) with the unique-id file of argument 2 and prints the id the core uses.

#include <cstdio>
#include <string>

#include "engine/abi/engine_abi.h"
#include "platform/core/text.h"
#include "platform/windows.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::wstring library = Platform::FromUtf8(std::string(argv[1]) + "\\qirm.dll");
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) return 3;
  auto createInput = reinterpret_cast<qirm::QIRMCreateCoreInputFunction>(GetProcAddress(module, "QIRMCreateCoreInput"));
  auto createCore = reinterpret_cast<qirm::QIRMCreateCoreFunction>(GetProcAddress(module, "QIRMCreateCore"));
  qirm::CoreInputV1* input = createInput();
  qirm::CoreV1* core = nullptr;
  createCore(input, &core);
  input->Release();
  if (!core) return 4;
  core->GetConfig()->SetUniqueIdFile(argv[2]);
  char id[64] = {};
  std::size_t length = sizeof(id) - 1;
  const auto status = core->GetConfig()->GetUniqueId(id, &length);
  core->Release();
  FreeLibrary(module);
  if (status != qirm::CoreStatus::ok) return 5;
  std::printf("%s\n", std::string(id, length).c_str());
  return 0;
}

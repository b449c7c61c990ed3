// Entry point of tarvex.exe. The first argument names a command; anything else,
// or none, does nothing.

#include <string>
#include <vector>

#include "platform/processes/exit_code.h"
#include "platform/core/text.h"

int wmain(int argc, wchar_t** argv) {
  (void)argc;
  (void)argv;
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::wstring> args;
  args.reserve(argc);
  for (int i = 0; i < argc; ++i) args.push_back(Platform::FromUtf8(argv[i]));
  std::vector<wchar_t*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  // The shell sees only the low 8 bits; the full code is kept for whoever started us.
  const int code = wmain(argc, pointers.data());
  Platform::RecordExitCode(static_cast<DWORD>(code));
  return code;
}

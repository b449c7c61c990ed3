// Stand-in for the product's confirmation starter. RunElevated.exe <operation>
// [<parameter>] starts the program that "YOCApplication" of the "Tarvex.json"
// beside it names, with the same arguments (by its path, never through a shell),
// waits for it and exits with its full exit code; a start failure exits with
// the Win32 error.

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/command_line.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/process.h"

namespace {

std::wstring ConfiguredApplication() {
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  Json::Value config;
  std::ifstream in(folder / "Tarvex.json");
  if (!in || !Json::Reader().parse(in, config) || !config.isObject() || !config["YOCApplication"].isString())
    return {};
  return Platform::FromUtf8(config["YOCApplication"].asString());
}

DWORD Run(int argc, char** argv) {
  const std::wstring application = ConfiguredApplication();
  if (application.empty()) return ERROR_FILE_NOT_FOUND;
  std::wstring commandLine = Platform::QuoteCommandLineArgument(application, true);
  for (int i = 1; i < argc; ++i) commandLine += L" " + Platform::QuoteCommandLineArgument(Platform::FromUtf8(argv[i]), false);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION information{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &information))
    return GetLastError();
  CloseHandle(information.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(information.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(information.hProcess, &code))
    code = GetLastError();
  CloseHandle(information.hProcess);
  return code;
}

}  // namespace

int main(int argc, char** argv) { ExitProcess(Run(argc, argv)); }

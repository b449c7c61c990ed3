// exitcode.exe of the emulated machine: runs a program without a shell, waits
// for it and prints its full 32-bit exit code, which a shell cuts to the low 8
// bits ("EXIT_CODE: 40005 (0x9c45)"). It exits with the same code, so the shell
// still sees those low bits. A program that cannot be started gives the Win32
// error as the code, with the reason on standard error.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/command_line.h"
#include "platform/core/text.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/process.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  const DWORD error = GetLastError();
  std::fprintf(stderr, "exitcode: %s: %s\n", what.c_str(), Platform::Win32ErrorText(error).c_str());
  ExitProcess(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: exitcode.exe PROGRAM [ARGUMENT...]\n");
    ExitProcess(ERROR_INVALID_PARAMETER);
  }
  const std::wstring program = Platform::FromUtf8(argv[1]);
  std::wstring commandLine = Platform::QuoteCommandLineArgument(program, true);
  for (int i = 2; i < argc; ++i) commandLine += L" " + Platform::QuoteCommandLineArgument(Platform::FromUtf8(argv[i]), false);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    Fail(std::string("cannot start ") + argv[1]);
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &code))
    Fail(std::string("no exit code of ") + argv[1]);
  CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  std::printf("EXIT_CODE: %u (0x%x)\n", code, code);
  std::fflush(stdout);
  ExitProcess(code);
}

// exit_with CODE exit|return: ends with the 32-bit CODE through ExitProcess, or
// returns it from main after recording it as tarvex.exe does.
#include <cstdlib>
#include <cstring>

#include "platform/processes/exit_code.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 0));
  if (std::strcmp(argv[2], "exit") == 0) ExitProcess(code);
  Platform::RecordExitCode(code);
  return static_cast<int>(code);
}

// exit_with CODE exit|return|statics: ends with the 32-bit CODE through
// ExitProcess, or returns it from main after recording it as tarvex.exe does.
// "statics" leaves output in the buffer and an object to destroy, then exits
// through ExitProcess.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/processes/exit_code.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 0));
  if (std::strcmp(argv[2], "exit") == 0) ExitProcess(code);
  if (std::strcmp(argv[2], "statics") == 0) {
    struct Announced {
      ~Announced() { std::fputs(" destroyed", stdout); }
    };
    static Announced announced;
    std::fputs("buffered", stdout);
    ExitProcess(code);
  }
  Platform::RecordExitCode(code);
  return static_cast<int>(code);
}

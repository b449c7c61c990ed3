// A confirmation application for the tests: appends its account and arguments
// to "calls.txt" beside it, waits the milliseconds and ends with the exit code
// that "answer.txt" beside it holds ("CODE DELAY").

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/processes/exit_code.h"

int main(int argc, char** argv) {
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream calls(folder / "calls.txt", std::ios::app);
    calls << ::geteuid();
    for (int i = 1; i < argc; ++i) calls << '|' << argv[i];
    calls << '\n';
  }
  unsigned long code = 0, delay = 0;
  std::ifstream(folder / "answer.txt") >> code >> delay;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  ExitProcess(static_cast<DWORD>(code));
}

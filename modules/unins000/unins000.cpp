// Stand-in for the product's uninstaller program. It appends one line to
// "unins000.log" beside itself, "<pid> <arguments joined by blanks>", and exits
// 0; it removes nothing. While a file "unins000.hold" lies beside it, it waits
// (at most 60 s) before it appends "<pid> done" and exits, so a test can see
// that it runs on after the process that started it.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

void Append(const fs::path& log, const std::string& line) {
  std::ofstream out(log, std::ios::app);
  out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  if (error) return 0;
  const std::string pid = std::to_string(::getpid());
  std::string line = pid;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  Append(folder / "unins000.log", line);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(folder / "unins000.hold", error) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Append(folder / "unins000.log", pid + " done");
  return 0;
}

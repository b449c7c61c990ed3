#pragma once
// A fresh emulated machine for one test: a temporary system root that is
// removed again when the guard ends.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <system_error>

#include "platform/core/system_root.h"

namespace Platform::Testing {

class TempSystemRoot {
 public:
  TempSystemRoot() {
    const char* previous = std::getenv("TARVEX_SYSTEM_ROOT");
    if (previous) m_previous = previous, m_hadPrevious = true;
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvex-root-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_path = pattern;
    ::setenv("TARVEX_SYSTEM_ROOT", m_path.c_str(), 1);
    Platform::SystemRoot();  // lays out the machine's folders
  }
  ~TempSystemRoot() {
    if (m_hadPrevious)
      ::setenv("TARVEX_SYSTEM_ROOT", m_previous.c_str(), 1);
    else
      ::unsetenv("TARVEX_SYSTEM_ROOT");
    EndProcessesOfThisMachine();
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  std::filesystem::path DriveC() const { return m_path / "drive_c"; }

 private:
  // Ends what still runs in this machine, such as a service its manager
  // restarted after the test's last look: it would outlive its folders.
  void EndProcessesOfThisMachine() const noexcept try {
    const std::string mark = "TARVEX_SYSTEM_ROOT=" + m_path.string();
    for (int round = 0; round < 3; ++round) {
      bool found = false;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        // Entries end in NUL; one put before the first lets every entry match alike.
        const std::string environment =
            '\0' + std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (environment.find('\0' + mark + '\0') == std::string::npos) continue;
        ::kill(pid, SIGKILL);
        found = true;
      }
      if (!found) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
  }

  std::filesystem::path m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

}  // namespace Platform::Testing

#pragma once
// A fresh emulated machine for one test: a temporary system root that is
// removed again when the guard ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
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
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempSystemRoot(const TempSystemRoot&) = delete;
  TempSystemRoot& operator=(const TempSystemRoot&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  std::filesystem::path DriveC() const { return m_path / "drive_c"; }

 private:
  std::filesystem::path m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

}  // namespace Platform::Testing

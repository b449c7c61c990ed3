/*
 * Builds a temporary system root and copies each regular file of the built core folder into its
 * engine folder on drive C. Libraries are then loaded from there by their Windows path, as the
 * engine loader would load them. Files in that folder, such as the control file that forces
 * library answers and the journal the libraries append, are written and read through the host
 * path. Modules loaded through Load stay loaded until the folder object is destroyed, which frees
 * them in reverse load order before the root member is destroyed.
 */
#pragma once
// A fresh machine whose engine core folder holds a copy of the built stand-ins
// and their data files, loaded from there as the engine loader loads them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "platform/windows.h"

namespace StandinTests {

// The stand-ins as the build lays them out: bin/coresdk beside the program.
inline std::filesystem::path BuiltCoreSdk() {
  // The environment variable wins. Otherwise the running program's path from /proc/self/exe
  // locates bin/coresdk one level above the program's directory.
  if (const char* bin = std::getenv("TARVEX_BIN_DIR")) return std::filesystem::path(bin) / "coresdk";
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "bin" / "coresdk";
}

class EngineFolder {
 public:
  // The engine folder as the libraries see it; Path and PathUtf8 both build names under it.
  static constexpr const wchar_t* kFolder = L"C:\\Program Files\\Tarvex SDK\\coresdk";

  // m_host is built from m_root, which works because m_root is declared first. Only regular files
  // are copied; subfolders are not.
  EngineFolder() : m_host(m_root.DriveC() / "Program Files" / "Tarvex SDK" / "coresdk") {
    std::filesystem::create_directories(m_host);
    for (const auto& entry : std::filesystem::directory_iterator(BuiltCoreSdk())) {
      if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), m_host / entry.path().filename());
    }
  }
  ~EngineFolder() {
    for (auto it = m_loaded.rbegin(); it != m_loaded.rend(); ++it) FreeLibrary(*it);
  }
  EngineFolder(const EngineFolder&) = delete;
  EngineFolder& operator=(const EngineFolder&) = delete;

  const std::filesystem::path& Host() const { return m_host; }
  const Platform::Testing::TempSystemRoot& Root() const { return m_root; }
  static std::wstring Path(const std::wstring& name) { return std::wstring(kFolder) + L"\\" + name; }
  static std::string PathUtf8(const std::string& name) {
    return "C:\\Program Files\\Tarvex SDK\\coresdk\\" + name;
  }

  HMODULE Load(const std::wstring& name) {
    // Always the full Windows path inside the engine folder; the flag limits dependency lookup to
    // the default directories.
    HMODULE module = LoadLibraryExW(Path(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // On failure the error code is reported and the null module is returned without being
    // recorded.
    EXPECT_NE(module, nullptr) << "error " << GetLastError();
    if (module) m_loaded.push_back(module);
    return module;
  }
  template <typename Function>
  static Function Export(HMODULE module, const char* name) {
    auto function = reinterpret_cast<Function>(GetProcAddress(module, name));
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  void Write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the whole content is on disk
    // before any library reads it. Earlier content is truncated.
    std::ofstream(m_host / name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream file(m_host / name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }
  // Replaces any earlier control file whole.
  void Control(const std::string& json) const { Write("standin-control.json", json); }
  // The journal's lines, in the order the calls arrived.
  std::vector<std::string> Journal() const {
    std::vector<std::string> lines;
    std::istringstream text(Read("standin-journal.txt"));
    // A final newline yields no empty last entry.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

 private:
  Platform::Testing::TempSystemRoot m_root;
  std::filesystem::path m_host;
  std::vector<HMODULE> m_loaded;
};

}  // namespace StandinTests

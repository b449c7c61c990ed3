#pragma once
// A fresh machine with the engine installed as an installation lays it out:
// "C:\Program Files\Tarvex SDK\" with "Tarvex.json", the stand-ins in
// "coresdk\" and the probe program beside them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace EngineTesting {

namespace fs = std::filesystem;

// The standard anti-malware test file.
inline const std::string kTestFile = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kValidId = "0123456789abcdef0123456789ABCDEF01234567";

inline fs::path BinFolder() {
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  return bin ? fs::path(bin) : Platform::Testing::HelperProgram("").parent_path() / ".." / "bin";
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Copies the stand-ins and their data files into `folder`.
inline void InstallStandIns(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(BinFolder() / "coresdk"))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::overwrite_existing);
}

struct ProbeRun {
  int code;
  std::string output;
};

class EngineMachine {
 public:
  EngineMachine() {
    fs::create_directories(Installation());
    fs::copy_file(Platform::Testing::HelperProgram("engine_probe"), Installation() / "engine_probe");
    InstallStandIns(CoreSdk());
  }

  fs::path Installation() const { return m_root.DriveC() / "Program Files" / "Tarvex SDK"; }
  fs::path CoreSdk() const { return Installation() / "coresdk"; }
  fs::path Root() const { return m_root.Path(); }
  fs::path DebugLog() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "logs" / "TarvexService.debug.log"; }
  // A host file as the machine names it.
  static std::string WindowsPath(const fs::path& host) { return "Z:" + host.string(); }

  void Config(const std::string& json) const { Platform::Testing::WriteFileNow(Installation() / "Tarvex.json", json); }
  void StandInControl(const std::string& json) const { WriteFile(CoreSdk() / "standin-control.json", json); }

  ProbeRun Probe(const std::vector<std::string>& args) const {
    const std::string libraries = BinFolder().string();
    ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    Platform::Testing::ChildProcess probe(Installation() / "engine_probe", args);
    ::unsetenv("LD_LIBRARY_PATH");
    std::string output = probe.ReadAll();
    return {probe.Wait(), std::move(output)};
  }

 private:
  Platform::Testing::TempSystemRoot m_root;
};

// The lines of `text` that contain `part`, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// Every part, in order, somewhere in `text`.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << part << "\n" << text;
    at = found + part.size();
  }
}

}  // namespace EngineTesting

#pragma once
// A fresh machine with the telemetry library's log open in it, for tests that
// check what the library logs. Each test case runs in its own process.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry::Testing {

class LibraryLog {
 public:
  LibraryLog() { TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log"); }
  ~LibraryLog() { TelemetryLogWriter::Instance().Close(); }

  std::filesystem::path File(const std::string& name = "Qov.log") const { return root.DriveC() / "Logs" / name; }
  std::string Bytes(const std::string& name = "Qov.log") const {
    std::ifstream in(File(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The messages, without the byte order mark and the time stamps.
  std::vector<std::string> Messages() const { return MessagesOf(Bytes()); }
  static std::vector<std::string> MessagesOf(const std::string& text) {
    std::vector<std::string> messages;
    for (std::size_t at = text.rfind('\xEF', 0) == 0 ? 3 : 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      const std::size_t bar = line.find(" | ");
      messages.push_back(bar == std::string::npos ? line : line.substr(bar + 3));
      at = end + 2;
    }
    return messages;
  }
  bool Contains(const std::string& message) const {
    for (const auto& line : Messages())
      if (line == message) return true;
    return false;
  }

  Platform::Testing::TempSystemRoot root;
};

// The first line a helper program of these tests prints; it must end well.
inline std::string HelperLine(const std::string& helper, const std::vector<std::string>& args = {}) {
  Platform::Testing::ChildProcess child(Platform::Testing::HelperProgram(helper), args);
  std::string line;
  const bool read = child.ReadLine(line);
  const int status = child.Wait();
  return read && status == 0 ? line : "<failed>";
}

}  // namespace Velqa::Telemetry::Testing

#pragma once
// The telemetry library's own log: one UTF-8 file with a byte order mark, a
// line per message with the local time, moved aside to one backup ("<name>A.log")
// when it grows past the size limit. Messages carry their own level and area
// tags ("[i] [Init] ..."); without an open file they are dropped.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/critical_section.h"
#include "platform/core/win_types.h"

namespace Velqa::Telemetry {

inline constexpr std::uint64_t kDefaultLogSizeLimit = 10485760;
inline constexpr std::int16_t kLogCheckInterval = 1000;

class TelemetryLogWriter {
 public:
  static TelemetryLogWriter& Instance();

  // Opens the file unless one is open; creates its folder when missing.
  void Open(const std::wstring& path);
  void Close();
  bool IsOpen();
  // Appends the bytes in one write, then checks whether to rotate.
  void Write(std::string_view bytes);

  // Rotation threshold in bytes; 0 or 2147483647 switch rotation off. Tests set it small.
  std::atomic<std::uint64_t> sizeLimit{kDefaultLogSizeLimit};
  // Writes between two size checks, after the first write's check.
  std::atomic<std::int16_t> checkInterval{kLogCheckInterval};

  TelemetryLogWriter(const TelemetryLogWriter&) = delete;
  TelemetryLogWriter& operator=(const TelemetryLogWriter&) = delete;

 private:
  TelemetryLogWriter();
  ~TelemetryLogWriter();
  void CheckRotation();

  CRITICAL_SECTION m_lock{};
  std::wstring m_path;
  HANDLE m_file = INVALID_HANDLE_VALUE;
  std::atomic<std::int16_t> m_countdown{0};
};

// Formats with the wide printf conventions of wide_format.h and writes one line.
// Never throws; a format it cannot use is logged as a "Logger FormatV exception".
void LogMessage(const wchar_t* format, ...);
// The text as UTF-8, without time stamp or line end.
void WriteLogText(const std::wstring& text);
// "%hu/%02hu/%02hu %02hu:%02hu:%02hu.%03hu | <text>\r\n" in local time.
void WriteLogLine(const std::wstring& text);
// "Module v<file version>" of the module when it has one, then "Windows vA.B.C".
void WriteLogBanner(HMODULE module);

// A command line as the log may show it: the hand-over authorisation of a twin
// ("--swap-token=<GUID>") becomes "--swap-token=***"; the rest stays.
std::wstring MaskCommandLineSecrets(std::wstring commandLine);

}  // namespace Velqa::Telemetry

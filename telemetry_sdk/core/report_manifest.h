#pragma once
// What a report is and holds, as stored (encrypted) beside its content files:
// the record and its compact JSON text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velqa::Telemetry {

enum class DataType : std::int32_t { None = 0, JSON = 1, Dump = 2, Logs = 3, Executable = 4, Archive = 5, Generic = 6 };
// -1: no encoding recorded (a reader is asked to detect it).
enum class UtfType : std::int32_t { Unknown = -1, Utf8 = 0, Utf16LE = 1, Utf16BE = 2, Utf32LE = 3, Utf32BE = 4 };

// The name the log prints; "" outside 0..6.
const char* DataTypeName(std::int32_t type);

struct ReportSubmission {
  std::string path;
  std::string pathpii;
  std::string name;
  std::int32_t dataType = 0;
  bool archive = false;
  bool anonymize = false;
  std::string sha256;
  std::int64_t size = 0;
  std::int32_t utfType = -1;
};

struct ReportArchiveFile {
  std::string path;
  std::string archivePath;
  std::uint64_t size = 0;
  std::int32_t dataType = 0;
  bool anonymize = false;
  std::int32_t utfType = -1;
};

struct ReportArchive {
  std::string name;
  std::int64_t size = 0;
  std::int64_t maxSize = 0;
  std::vector<ReportArchiveFile> files;
};

inline constexpr std::int32_t kManifestVersion = 2;
inline constexpr std::uint32_t kDefaultReportTimeout = 120000;

struct ReportManifest {
  std::int32_t version = kManifestVersion;
  std::int32_t category = 0;
  std::uint32_t subcategory = 0;
  std::uint32_t clientType = 0;  // not stored
  std::uint32_t serverType = 1;
  std::vector<ReportSubmission> submissions;
  std::vector<ReportArchive> archives;
  std::uint32_t index = 0;  // the number the next stored content file takes
  std::uint32_t timeout = kDefaultReportTimeout;

  std::string ToJson() const;
  // Strict; false leaves whatever was read so far, for the caller to discard.
  bool FromJson(std::string_view text);
  // A new report's values, client and server type from the library's configuration; keeps the version.
  void Reset();
};

}  // namespace Velqa::Telemetry

#pragma once
// One report in memory and on disk: its folder (named by its GUID) holds the
// encrypted content files "0000", "0001", ... and one encrypted manifest whose
// name tells the report's state.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/core/report_manifest.h"
#include "telemetry_sdk/core/telemetry_report.h"

namespace Velqa::Telemetry {

enum class ReportState : std::uint8_t { Writable = 0, ReadyAsync = 1, ReadySync = 2, Delete = 3 };

// "Writable", "ReadyAsync", "ReadySync", "Delete"; "" otherwise.
const char* ReportStateName(ReportState state);
// The manifest's file name with its leading backslash; any unknown state gives "\data".
const wchar_t* GetStateFileName(ReportState state);

// The data-file encryption over a buffer, in place; the buffer changes only on success.
ErrorCode EncryptBuffer(std::vector<std::uint8_t>& buffer);
ErrorCode DecryptBuffer(std::vector<std::uint8_t>& buffer);
// The path with the user-profile part replaced, for log lines.
std::wstring AnonymizePathForLog(const std::wstring& path);

inline constexpr std::uint32_t kMaxContentIndex = 9999;

class Library::TelemetryReport::Impl {
 public:
  // A new report in memory; nothing is written yet.
  Impl(std::int32_t category, std::uint32_t subcategory);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ErrorCode Load(const GUID& reportId);
  // 0 or 1: the manifest into the file of the state found on disk.
  ErrorCode Save();
  ReportState GetState() const;
  // Saves, then renames the manifest file to the target state's name.
  ErrorCode MakeReady(ReportState target);
  ErrorCode Destroy();

  // Each copies the content at once into a new encrypted content file and records it.
  ErrorCode AddFile(const wchar_t* sourcePath, std::int32_t type, const char* name, bool anonymize,
                    std::uint64_t truncate, std::uint32_t timeout);
  ErrorCode AddData(const void* data, std::size_t size, std::int32_t type, const char* name,
                    const wchar_t* sourcePath, bool anonymize, std::uint64_t truncate, std::uint32_t timeout);
  ErrorCode AddArchiveSource(const wchar_t* sourcePath, const char* archiveName, const wchar_t* archivePath,
                             std::int32_t type, bool anonymize, std::uint64_t truncate, std::uint32_t timeout);

  // Marks the report ReadyAsync, enters it in the index and wakes the submit timer.
  ErrorCode SubmitAsync();
  // Marks the report ReadySync and sends it on this thread within the timeout.
  ErrorCode InternalSync(HANDLE stopEvent, std::uint32_t timeout);

  struct SubmitResult {
    ErrorCode code = ErrorCode::Success;
    std::int64_t replacements = 0;
    std::int64_t sizeChange = 0;
  };
  // Sends the report of that GUID as stored (a report object of its own): policy,
  // finalisation, data collection, then the protection cloud. `deadline` is a
  // GetTickCount64 value for the protection-cloud queries, 0 for none.
  static SubmitResult Submit(const GUID& reportId, HANDLE stopEvent, std::uint32_t timeout, std::uint64_t deadline);

  // Before sending: anonymised copies of the marked items, then one archive file per archive.
  ErrorCode Prepare();
  ErrorCode AnonymizeSubmission(ReportSubmission& submission, bool& changed);

  // The report's folder; with `create` it is made when missing. Empty on failure.
  std::wstring Directory(bool create) const;
  std::uint16_t LogId() const { return static_cast<std::uint16_t>(id.Data1 & 0xFFFF); }

  ReportManifest manifest;
  std::uint64_t deadline = ~std::uint64_t{0};  // GetTickCount64 value; all bits: none
  HANDLE* stopEvent = nullptr;
  HANDLE stopHandle = nullptr;  // what stopEvent points at once a submission sets it
  HANDLE lock = nullptr;
  GUID id{};
  std::int64_t replacements = 0;
  std::int64_t sizeChange = 0;

 private:
  struct Addition;
  ErrorCode Store(const Addition& addition);
  ErrorCode StoreEmpty(const Addition& addition, const std::wstring& folder);
  static ReportSubmission NewSubmission(const Addition& addition, const std::wstring& file, std::string sha256,
                                        std::int64_t size, std::int32_t utfType);
  ErrorCode BuildArchive(ReportArchive& archive, bool& built);
};

}  // namespace Velqa::Telemetry

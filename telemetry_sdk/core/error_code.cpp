/*
 * Turns an ErrorCode, or a plain integer holding one, into its enumerator's name for log lines, by
 * indexing a table whose order follows the enum's numbering from 0.
 */
#include "telemetry_sdk/core/error_code.h"

#include <array>

namespace Velqa::Telemetry {
namespace {

// Entry i must be the name of the code whose value is i, so a new code needs its name appended
// here and the size raised; because the size is written out, a missing name leaves a null pointer
// at the end instead of a compile error.
constexpr std::array<const char*, 57> kNames = {
    "Success", "Fail", "AlreadyInitialized", "NotInitialized", "UnitializingError", "IndexParseError",
    "IndexReadError", "IndexRenameError", "IndexOutOfRange", "IndexNotFound", "CreateReportDirectoryError",
    "ReportDirectoryNotFound", "DecryptFailed", "ReportNotReady", "EmptyReport", "EmptyBuffer", "BadCategory",
    "ConnectError", "KpcSendFailed", "DcsSendFailed", "DcsInvalidServerStatus", "DestroyFailed", "InvalidParser",
    "UnsupportedParserType", "UnsupportedInputType", "DecryptedBufferTooLarge", "CryptWin32Error",
    "BCryptWin32Error", "BCryptStatusAuthTagMismatch", "BCryptStatusBufferTooSmall",
    "BCryptStatusInvalidBufferSize", "BCryptStatusInvalidHandle", "BCryptStatusInvalidParameter",
    "BCryptStatusNotSupported", "FilePointerError", "CreateFileError", "ReadError", "WriteError",
    "NotAllSucceeded", "ReadIVFailed", "FileNotTruncatable", "ExceededSampling", "ExceededMaxReportsPerDay",
    "ExceededSendInterval", "ExceededMaxReportSize", "ExceededNewerThanHours", "PostWorkItemFailed",
    "SubmitSyncTimeout", "SubmitSyncError", "InvalidParameter", "WaitTimeout", "WaitError", "WrongReportError",
    "CaughtException", "SignaledExitEvent", "JsonParseError", "TooManyRequests",
};

}  // namespace

const char* ErrorCodeName(std::int32_t code) {
  // Negative values and values from 57 up give "": 56 gives "TooManyRequests", 57 gives "".
  return code >= 0 && static_cast<std::size_t>(code) < kNames.size() ? kNames[static_cast<std::size_t>(code)] : "";
}

const char* ErrorCodeName(ErrorCode code) { return ErrorCodeName(static_cast<std::int32_t>(code)); }

}  // namespace Velqa::Telemetry

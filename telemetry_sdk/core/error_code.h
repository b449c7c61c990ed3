/*
 * Lists the result codes that library calls return, numbered densely from 0 to 56, and declares
 * lookups from a code to its printable name.
 */
#pragma once
// The telemetry library's one result type; logs print a code by its name.

#include <cstdint>

namespace Velqa::Telemetry {

// The values are consecutive with no gaps because error_code.cpp finds each name by using the
// value as an index; renumbering or inserting a code in the middle shifts every later name.
enum class ErrorCode : std::int32_t {
  Success = 0,
  Fail = 1,
  AlreadyInitialized = 2,
  NotInitialized = 3,
  UnitializingError = 4,
  IndexParseError = 5,
  IndexReadError = 6,
  IndexRenameError = 7,
  IndexOutOfRange = 8,
  IndexNotFound = 9,
  CreateReportDirectoryError = 10,
  ReportDirectoryNotFound = 11,
  DecryptFailed = 12,
  ReportNotReady = 13,
  EmptyReport = 14,
  EmptyBuffer = 15,
  BadCategory = 16,
  ConnectError = 17,
  KpcSendFailed = 18,
  DcsSendFailed = 19,
  DcsInvalidServerStatus = 20,
  DestroyFailed = 21,
  InvalidParser = 22,
  UnsupportedParserType = 23,
  UnsupportedInputType = 24,
  DecryptedBufferTooLarge = 25,
  CryptWin32Error = 26,
  BCryptWin32Error = 27,
  BCryptStatusAuthTagMismatch = 28,
  BCryptStatusBufferTooSmall = 29,
  BCryptStatusInvalidBufferSize = 30,
  BCryptStatusInvalidHandle = 31,
  BCryptStatusInvalidParameter = 32,
  BCryptStatusNotSupported = 33,
  FilePointerError = 34,
  CreateFileError = 35,
  ReadError = 36,
  WriteError = 37,
  NotAllSucceeded = 38,
  ReadIVFailed = 39,
  FileNotTruncatable = 40,
  ExceededSampling = 41,
  ExceededMaxReportsPerDay = 42,
  ExceededSendInterval = 43,
  ExceededMaxReportSize = 44,
  ExceededNewerThanHours = 45,
  PostWorkItemFailed = 46,
  SubmitSyncTimeout = 47,
  SubmitSyncError = 48,
  InvalidParameter = 49,
  WaitTimeout = 50,
  WaitError = 51,
  WrongReportError = 52,
  CaughtException = 53,
  SignaledExitEvent = 54,
  JsonParseError = 55,
  // A new code goes after this one with the next value, together with its name at the end of the
  // table.
  TooManyRequests = 56,
};

// The name for a "%S" placeholder; "" outside 0..56.
const char* ErrorCodeName(ErrorCode code);
// Takes a raw number, so codes held as integers need no cast; the ErrorCode overload forwards
// here.
const char* ErrorCodeName(std::int32_t code);

}  // namespace Velqa::Telemetry

#pragma once
// The data-collection service's protocol: one event that describes a report and
// lists its files by SHA-256, then one upload per file to the URL the answer
// names for it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/error_code.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/transfer.h"

namespace Velqa::Telemetry {

struct DcsFile {
  std::string sha256;  // hexadecimal; the file's key in the event and the answer
  std::uint64_t size = 0;
  std::string name;
  std::int32_t type = 0;
  std::int32_t formatVersion = -1;  // negative: none
  std::shared_ptr<DataSource> content;

  // Filled from the answer.
  std::int32_t status = -1;
  std::string message;
  std::string uploadUrl;
  std::string fileId;
  bool hasStatus = false;
  bool hasMessage = false;
  bool hasUploadUrl = false;
};

struct DcsSubmission {
  std::vector<DcsFile> files;
  // From the report's header.
  std::uint32_t category = 0;
  std::uint32_t subcategory = 0;
  ClientType clientType = ClientType::None;
  ServerType serverType = ServerType::None;
  std::uint32_t timeoutMs = 0;
  std::int64_t deadline = 0;  // GetTickCount64 value; 0 none
  const HANDLE* stopEvent = nullptr;
  // Computed by SubmitToDcs.
  std::int64_t deadlineInForce = 0;
  std::int64_t remainingMs = 0;
};

struct DcsResponse {
  std::int32_t status = -1;
  std::string message;
  std::string details;
  std::string eventId;
  bool hasStatus = false;
  bool hasMessage = false;
  bool hasDetails = false;
  bool hasEventId = false;
  bool hasFiles = false;
  bool filesValid = false;
  ErrorCode result = ErrorCode::Fail;
  std::uint32_t curlCode = 0;
  std::uint32_t httpStatus = 0;
  std::string messageText;  // libcurl's error, a parse error or one of the protocol's own texts
  std::string body;         // of the last request
};

// Facts about the machine sent with every event and query; computed once per process.
struct OsFacts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t architecture = 1;  // 2 x64, 8 ARM64, 1 other
  std::string language;            // two letters or empty
};
const OsFacts& GetOsFacts();

// The endpoint "<settingPrefix>.<server type name>" of "Tarvex.json", read at each
// request; Production and Acceptance are empty unless set, which disables them,
// Devel and None default to `path` on the loopback host.
std::string GetServiceUrl(ServerType serverType, const std::string& settingPrefix, const std::string& path);
// True when `url` begins with "https://" in any case.
bool IsHttpsUrl(const std::string& url);
// min(deadline - now, time-out), at least 1 ms.
std::int64_t RemainingMs(std::int64_t deadline, std::uint32_t timeoutMs);
// An API key's clear text, zero-filled when it goes.
struct ClearApiKey {
  explicit ClearApiKey(const MemoryKeySlot& slot);
  ~ClearApiKey();
  ClearApiKey(const ClearApiKey&) = delete;
  ClearApiKey& operator=(const ClearApiKey&) = delete;
  std::string text;
};
// The last four characters, padded in front with blanks to four.
std::string MakeLogTag(const std::string& text);

ErrorCode SubmitToDcs(DcsSubmission& submission, DcsResponse& response);
std::string BuildEventJson(const DcsSubmission& submission);
std::string GetEventsUrl(const DcsSubmission& submission);
bool SendEvent(DcsSubmission& submission, DcsResponse& response, const std::string& eventJson);
void ParseEventResponse(DcsSubmission& submission, DcsResponse& response);
bool UploadFile(DcsSubmission& submission, DcsResponse& response, DcsFile& file);
std::string GetFileIdFromUrl(const std::string& url);

}  // namespace Velqa::Telemetry

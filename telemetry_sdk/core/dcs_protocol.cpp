/*
 * Sends one report to the data collection service and uploads its files. SubmitToDcs drives the
 * flow: BuildEventJson describes the report and the machine, and SendEvent posts it with the API
 * key read from its MemoryKeySlot. ParseEventResponse fills the shared DcsResponse and matches the
 * answer's per-file entries to the submission's files by SHA-256. UploadFile then sends each
 * file's content to the URL the service returned. One deadline, fixed at the start, bounds every
 * request, and the curl codes of all failures help choose the final ErrorCode.
 */
#include "telemetry_sdk/core/dcs_protocol.h"

#include <openssl/crypto.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "common/json_storage.h"
#include "common/json_text.h"
#include "platform/core/clock.h"
#include "telemetry_sdk/core/json_numbers.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// This is 500 × 1024 × 1024 bytes, shown in the limit message as 500.0 MB.
constexpr std::uint64_t kMaxUploadBytes = 524288000;

// Compares a string with b's first bLength characters, ignoring case for ASCII. Different lengths
// never match.
bool EqualNoCase(const std::string& a, const char* b, std::size_t bLength) {
  if (a.size() != bLength) return false;
  for (std::size_t i = 0; i < bLength; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// "upload": {"parts": [{"url": "..."}]} with exactly one part; empty otherwise.
std::string UploadUrl(const Json::Value& file, bool& present) {
  // present stays false on each path that finds no usable part, so callers can tell an absent URL
  // from an empty one.
  present = false;
  const Json::Value* upload = file.find("upload", "upload" + 6);
  if (!upload || !upload->isObject()) return {};
  const Json::Value* parts = upload->find("parts", "parts" + 5);
  // Two parts give no URL, just as none do.
  if (!parts || !parts->isArray() || parts->size() != 1) return {};
  const Json::Value& part = (*parts)[0];
  if (!part.isObject()) return {};
  return JsonStringMember(part, "url", &present);
}

}  // namespace

// Returns the time left until the deadline, capped at timeoutMs and never below 1. A deadline 300
// ms away with a 5000 ms timeout gives 300, and a past deadline gives 1, which callers treat as no
// time left.
std::int64_t RemainingMs(std::int64_t deadline, std::uint32_t timeoutMs) {
  const auto now = static_cast<std::int64_t>(GetTickCount64());
  const std::int64_t remaining = std::min<std::int64_t>(deadline - now, timeoutMs);
  return remaining < 1 ? 1 : remaining;
}

// Keeps the key's text up to its terminating zero; an empty slot or a failed decryption gives
// empty text. The temporary PlainBuffer wipes itself on release, and the destructor wipes this
// copy.
ClearApiKey::ClearApiKey(const MemoryKeySlot& slot) {
  PlainBuffer plain = slot.Unprotect();
  if (!plain.Empty()) text.assign(plain.Text());
}

ClearApiKey::~ClearApiKey() {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

const OsFacts& GetOsFacts() {
  // Computed once, on the first call, through static initialisation, so later changes to the
  // system are not seen.
  static const OsFacts facts = [] {
    OsFacts computed;
    const RTL_OSVERSIONINFOW version = Utils::GetWindowsVersion();
    computed.major = version.dwMajorVersion;
    computed.minor = version.dwMinorVersion;
    computed.build = version.dwBuildNumber;
    computed.architecture = Utils::GetNativeArchitecture();
    computed.language = Utils::GetSystemLanguage();
    return computed;
  }();
  return facts;
}

// Reads the setting named by the prefix plus a server suffix, e.g. "Telemetry.DcsUrl.Devel".
// Production and Acceptance have no default, so without the setting they give empty text. A
// failure while reading the configuration also gives empty text.
std::string GetServiceUrl(ServerType serverType, const std::string& settingPrefix, const std::string& path) {
  std::string key = settingPrefix;
  std::string defaultValue;
  switch (serverType) {
    case ServerType::Production:
      key += ".Production";
      break;
    case ServerType::Acceptance:
      key += ".Acceptance";
      break;
    case ServerType::Devel:
      key += ".Devel";
      defaultValue = "http://localhost:1080" + path;
      break;
    default:
      key += ".None";
      defaultValue = "https://localhost:51080" + path;
  }
  try {
    return GetConfigStorage().Get(key, defaultValue);
  } catch (...) {
    return {};
  }
}

bool IsHttpsUrl(const std::string& url) {
  constexpr char kHttps[] = "https://";
  return url.size() >= sizeof(kHttps) - 1 && EqualNoCase(url.substr(0, sizeof(kHttps) - 1), kHttps, sizeof(kHttps) - 1);
}

std::string MakeLogTag(const std::string& text) {
  // Keeps the last four characters, or right-aligns shorter text to width four with spaces:
  // "abc123" gives "c123" and "ab" gives "  ab".
  if (text.size() >= 4) return text.substr(text.size() - 4);
  return std::string(4 - text.size(), ' ') + text;
}

// Optional product fields appear only when set; a negative product id or empty text leaves them
// out. The "files" object is keyed by each file's SHA-256 text and is omitted when there are no
// files.
std::string BuildEventJson(const DcsSubmission& submission) {
  const OsFacts& os = GetOsFacts();
  const LibraryState& state = State();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const auto text = [&writer](const std::string& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  writer.StartObject();
  writer.Key("cat");
  writer.Uint(submission.category);
  writer.Key("subcat");
  writer.Uint(submission.subcategory);
  writer.Key("client");
  writer.Int(static_cast<int>(submission.clientType));
  if (state.productId >= 0) {
    writer.Key("prod_id");
    writer.Int(state.productId);
  }
  if (!state.productVersion.empty()) {
    writer.Key("prod_ver");
    text(state.productVersion);
  }
  if (!state.productType.empty()) {
    writer.Key("prod_type");
    text(state.productType);
  }
  if (!state.productCustomerName.empty()) {
    writer.Key("prod_customer_name");
    text(state.productCustomerName);
  }
  if (!state.installId.empty()) {
    writer.Key("install_id");
    text(state.installId);
  }
  writer.Key("os_ver");
  text(std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build));
  writer.Key("os_arch");
  writer.Uint(os.architecture);
  writer.Key("os_type");
  writer.Int(1);
  writer.Key("os_lang");
  text(os.language);
  if (!submission.files.empty()) {
    writer.Key("files");
    writer.StartObject();
    for (const DcsFile& file : submission.files) {
      text(file.sha256);
      writer.StartObject();
      writer.Key("size");
      writer.Uint64(file.size);
      writer.Key("name");
      text(file.name);
      writer.Key("type");
      writer.Int(file.type);
      // A negative format version leaves "format_ver" out.
      if (file.formatVersion >= 0) {
        writer.Key("format_ver");
        writer.Int(file.formatVersion);
      }
      writer.EndObject();
    }
    writer.EndObject();
  }
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string GetEventsUrl(const DcsSubmission& submission) {
  return GetServiceUrl(submission.serverType, "Telemetry.DcsUrl", "/v1/events");
}

bool SendEvent(DcsSubmission& submission, DcsResponse& response, const std::string& eventJson) {
  const ClearApiKey key(DataCollectionKeySlot());
  Transfer transfer;
  std::ostringstream sink;
  // The answer body is collected into sink. The timeout is the time left as last computed for the
  // submission.
  transfer.Run(sink, RequestKind::Json, key.text, GetEventsUrl(submission), std::string("application/json"),
               eventJson, nullptr, std::nullopt, submission.stopEvent, 0,
               static_cast<std::uint32_t>(submission.remainingMs), submission.serverType != ServerType::Devel);
  response.curlCode = transfer.LastCode();
  response.httpStatus = transfer.HttpStatus();
  response.body = sink.str();
  if (response.curlCode != 0) response.messageText = curl_easy_strerror(static_cast<CURLcode>(response.curlCode));
  // Success needs a transfer without a curl error and HTTP status exactly 200.
  return response.curlCode == 0 && response.httpStatus == 200;
}

// Returns the last path segment before the query, so ".../files/abc?sig=1" gives "abc". A URL
// without '?' gives empty text, and when the last slash follows the '?', everything after that
// slash is taken.
std::string GetFileIdFromUrl(const std::string& url) {
  const auto question = url.find('?');
  const auto slash = url.rfind('/');
  if (question == std::string::npos || slash == std::string::npos) return {};
  if (slash > question) return url.substr(slash + 1);
  return url.substr(slash + 1, question - slash - 1);
}

// An object or array is parsed into root. A well-formed scalar leaves root null and still counts
// as parsed, so the caller reports a schema error rather than a parse error. Any other error gives
// false.
bool ParseAnswerJson(const std::string& text, Json::Value& root) {
  try {
    root = ParseJson(text, JsonKind::ObjectOrArray);
    return true;
  } catch (const std::runtime_error& error) {
    // A scalar is JSON all the same: its shape is what is wrong.
    if (std::string(error.what()) != "unexpected json type") return false;
    root = Json::Value();
    return true;
  }
}

void ParseEventResponse(DcsSubmission& submission, DcsResponse& response) {
  Json::Value document;
  if (!ParseAnswerJson(response.body, document)) {
    response.messageText = "json parse error";
    return;
  }
  // The status must be a number. A missing status, or a document that is not an object, is a
  // schema error, and nothing else is filled.
  const Json::Value* status = document.isObject() ? document.find("status", "status" + 6) : nullptr;
  if (!status || !status->isNumeric()) {
    response.messageText = "bad json schema";
    return;
  }
  response.hasStatus = true;
  response.status = JsonInt32(*status);
  response.message = JsonStringMember(document, "message", &response.hasMessage);
  response.details = JsonStringMember(document, "details", &response.hasDetails);
  response.eventId = JsonStringMember(document, "event_id", &response.hasEventId);
  const Json::Value* files = document.find("files", "files" + 5);
  // An empty "files" object still sets hasFiles.
  response.hasFiles = files && files->isObject();
  if (!response.hasFiles) return;

  response.filesValid = true;
  for (auto member = files->begin(); member != files->end(); ++member) {
    const std::string name = member.name();
    DcsFile* match = nullptr;
    if (member->isObject()) {
      for (DcsFile& file : submission.files) {
        // Each key of "files" must match one submitted file's SHA-256, ignoring case, and its
        // value must be an object. The first mismatch marks the whole set invalid and stops, so
        // later entries stay unparsed.
        if (EqualNoCase(file.sha256, name.data(), name.size())) {
          match = &file;
          break;
        }
      }
    }
    if (!match) {
      response.filesValid = false;
      response.messageText = "bad sha256 value";
      return;
    }
    const Json::Value* fileStatus = member->find("status", "status" + 6);
    match->hasStatus = fileStatus && fileStatus->isNumeric();
    // A missing or non-numeric status is stored as -1.
    match->status = match->hasStatus ? JsonInt32(*fileStatus) : -1;
    match->message = JsonStringMember(*member, "message", &match->hasMessage);
    match->uploadUrl = UploadUrl(*member, match->hasUploadUrl);
    // The file id is taken from the upload URL, so a file without a URL gets empty text.
    match->fileId = GetFileIdFromUrl(match->uploadUrl);
  }
}

// Sends file.content as a binary body without the API key. Any 2xx status counts as success, and
// messageText is reset so that an earlier error does not carry over.
bool UploadFile(DcsSubmission& submission, DcsResponse& response, DcsFile& file) {
  Transfer transfer;
  std::ostringstream sink;
  transfer.Run(sink, RequestKind::Binary, std::string(), file.uploadUrl, std::nullopt, std::nullopt, file.content,
               std::nullopt, submission.stopEvent, 0, static_cast<std::uint32_t>(submission.remainingMs),
               submission.serverType != ServerType::Devel);
  response.curlCode = transfer.LastCode();
  response.httpStatus = transfer.HttpStatus();
  response.body = sink.str();
  response.messageText =
      response.curlCode != 0 ? curl_easy_strerror(static_cast<CURLcode>(response.curlCode)) : std::string();
  return response.curlCode == 0 && response.httpStatus >= 200 && response.httpStatus <= 299;
}

ErrorCode SubmitToDcs(DcsSubmission& submission, DcsResponse& response) {
  const std::string eventJson = BuildEventJson(submission);
  const auto now = static_cast<std::int64_t>(GetTickCount64());
  // A zero deadline means none was given, so one is set timeoutMs from now. For example, timeoutMs
  // 30000 at tick 1000 gives deadlineInForce 31000.
  submission.deadlineInForce = submission.deadline != 0 ? submission.deadline : now + submission.timeoutMs;
  submission.remainingMs = RemainingMs(submission.deadlineInForce, submission.timeoutMs);
  // Fail marks that no branch below has chosen a specific result; only the final mapping replaces
  // it.
  response.result = ErrorCode::Fail;

  std::set<std::uint32_t> failures;
  SendEvent(submission, response, eventJson);
  if (response.curlCode != 0) failures.insert(response.curlCode);
  // A 429 answer is parsed as well as a 200 one.
  if (response.curlCode == 0 && (response.httpStatus == 200 || response.httpStatus == 429))
    ParseEventResponse(submission, response);

  const std::string tag = MakeLogTag(response.eventId);
  const std::string curlName = GetCurlCodeName(response.curlCode).text;
  if (response.curlCode == 0 && response.httpStatus == 200) {
    LogMessage(L"[i] [DCS] [Event %S] Sent with HTTP status: %d, files %d, event_id: %S", tag.c_str(),
               static_cast<int>(response.httpStatus), response.hasFiles ? 1 : 0, response.eventId.c_str());
  } else if (response.httpStatus == 429) {
    LogMessage(L"[w] [DCS] [Event] Too many requests, HTTP status: %d, body: %S",
               static_cast<int>(response.httpStatus), MakePrintableExcerpt(response.body).c_str());
  } else {
    LogMessage(
        L"[e] [DCS] [Event %S] Fail with HTTP status: %d, CURLcode: %S, CURL message: %S, status: %d, message: %S, "
        L"details: %S, , event_id: %S, body: %S",
        tag.c_str(), static_cast<int>(response.httpStatus), curlName.c_str(), response.messageText.c_str(),
        static_cast<int>(response.status), response.message.c_str(), response.details.c_str(),
        response.eventId.c_str(), MakePrintableExcerpt(response.body).c_str());
  }

  std::size_t uploaded = 0;
  bool eventAccepted = false;
  // There are three cases: a transport or HTTP failure, an answer the service did not accept, and
  // an accepted event whose files are then uploaded.
  if (response.curlCode != 0 || response.httpStatus < 200 || response.httpStatus > 299) {
    if (response.messageText.empty())
      response.messageText = "request failed with http status " + std::to_string(response.httpStatus);
  } else if (!response.hasStatus || response.status != 0 || !response.hasFiles || !response.filesValid) {
    response.result = ErrorCode::DcsInvalidServerStatus;
    response.messageText = "bad status value: " + std::to_string(response.hasStatus ? response.status : -1);
  } else {
    eventAccepted = true;
    // A report sent over HTTPS must not have its files sent in clear.
    const bool httpsOnly = IsHttpsUrl(GetEventsUrl(submission));
    for (DcsFile& file : submission.files) {
      // The time left is recomputed before each file, so later uploads get less of it.
      submission.remainingMs = RemainingMs(submission.deadlineInForce, submission.timeoutMs);
      const bool hasContent = file.content && file.content->size != 0;
      const bool urlUsable = file.hasUploadUrl && file.uploadUrl.rfind("http", 0) == 0 &&
                             (!httpsOnly || IsHttpsUrl(file.uploadUrl));
      // Files without content, without a usable URL, or with no time left are skipped silently.
      // They still count against success, because uploaded then stays below the file count.
      if (!hasContent || !urlUsable || submission.remainingMs <= 1) continue;
      // The limit is checked against the declared file.size.
      if (file.size > kMaxUploadBytes) {
        response.messageText = "file size exceeded upload limit of 500.0 MB";
        continue;
      }
      if (UploadFile(submission, response, file)) {
        ++uploaded;
        LogMessage(
            L"[i] [DCS] [Upload %S] Sent with HTTP status: %d, event_id: %S, file_id: %S, name: %S, size: %zu bytes",
            tag.c_str(), static_cast<int>(response.httpStatus), response.eventId.c_str(), file.fileId.c_str(),
            file.name.c_str(), static_cast<std::size_t>(file.size));
      } else {
        // Each failed upload adds its curl code; 0 is added for a failure that was only an HTTP
        // status.
        failures.insert(response.curlCode);
        LogMessage(
            L"[e] [DCS] [Upload %S] Fail with HTTP status: %d, CURLcode: %S, CURL message: %S, status: %d, message = "
            L"%S, details: %S, event_id: %S, file_id: %S, name: %S, size: %zu bytes, body: %S",
            tag.c_str(), static_cast<int>(response.httpStatus), GetCurlCodeName(response.curlCode).text,
            response.messageText.c_str(), static_cast<int>(response.status), response.message.c_str(),
            response.details.c_str(), response.eventId.c_str(), file.fileId.c_str(), file.name.c_str(),
            static_cast<std::size_t>(file.size), MakePrintableExcerpt(response.body).c_str());
      }
    }
  }

  // response.httpStatus here is the last one received, which may come from an upload. For example,
  // with two files, one uploaded and one failed, the result is DcsSendFailed, or TooManyRequests
  // after a 429. With nothing uploaded, ConnectError is chosen only if AreAllConnectErrors accepts
  // every collected code.
  if (response.result == ErrorCode::Fail) {
    const ErrorCode refused =
        response.httpStatus == 429 ? ErrorCode::TooManyRequests : ErrorCode::DcsSendFailed;
    // An event that was not accepted never counts as success, even for a report without files.
    if (eventAccepted && uploaded == submission.files.size())
      response.result = ErrorCode::Success;
    else if (uploaded > 0 || failures.empty())
      response.result = refused;
    else
      response.result = AreAllConnectErrors(failures) ? ErrorCode::ConnectError : refused;
  }
  return response.result;
}

}  // namespace Velqa::Telemetry

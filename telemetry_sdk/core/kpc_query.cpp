/*
 * Runs one protection-cloud lookup for a file: BuildQueryJson makes the query body once, SendQuery
 * posts it, ParseQueryResponse reads the verdict keyed by the file's SHA-256, and Impl::Execute
 * loops over these, uploading the sample through UploadSample and BuildUploadParams when the
 * answer asks for it and re-querying after a wait. All requests of one Execute share the Impl's
 * deadline and remainingMs, which Execute recomputes before each request. The KpcResult carries
 * over between passes, so each field holds the latest answer that set it.
 */
#include "telemetry_sdk/core/kpc_query.h"

#include <algorithm>
#include <sstream>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "telemetry_sdk/core/dcs_protocol.h"
#include "telemetry_sdk/core/json_numbers.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

// Cap on the response body kept, 1 MiB, for both the query and the upload.
constexpr std::uint64_t kQueryResponseLimit = 1048576;
// 150 × 1048576 bytes, the 150.0 MB named in the upload-limit message; larger samples are not
// uploaded.
constexpr std::uint64_t kMaxSampleBytes = 157286400;
// At most 19 answers are examined per Execute; when the 19th neither ends nor fails the run, the
// loop stops with success still false.
constexpr int kMaxPasses = 19;

// Passes the length, so text with embedded NULs is written whole.
void WriteText(KpcWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void LogQueryFailure(const std::string& tag, const KpcResult& result, const KpcFile& file) {
  LogMessage(
      L"[e] [KPC] [Query %S] Fail with HTTP status: %d, CURLcode: %S, message: %S, status: %S, TTL: %ds, sha256: %S, "
      L"body: %S",
      tag.c_str(), static_cast<int>(result.httpStatus), GetCurlCodeName(result.curlCode).text,
      result.messageText.c_str(), result.status.c_str(), static_cast<int>(result.ttl), file.sha256.c_str(),
      MakePrintableExcerpt(result.body).c_str());
}

// One request's outcome into the result.
void TakeOutcome(const Transfer& transfer, const std::ostringstream& sink, KpcResult& result) {
  // Every request overwrites all four outcome fields; messageText is emptied after a transfer that
  // libcurl completed, so Execute's HTTP check can put its own text there.
  result.curlCode = transfer.LastCode();
  result.httpStatus = transfer.HttpStatus();
  result.body = sink.str();
  result.messageText =
      result.curlCode != 0 ? curl_easy_strerror(static_cast<CURLcode>(result.curlCode)) : std::string();
}

}  // namespace

// Only non-empty fields are written; a file with none gives {}.
void WriteGenData(KpcWriter& writer, const KpcFile& file) {
  writer.StartObject();
  if (!file.filePath.empty()) {
    writer.Key("file_path");
    WriteText(writer, file.filePath);
  }
  if (!file.fileName.empty()) {
    writer.Key("file_name");
    WriteText(writer, file.fileName);
  }
  if (!file.url.empty()) {
    writer.Key("url");
    WriteText(writer, file.url);
  }
  writer.EndObject();
}

// os_type is fixed at 1; the other values come from GetOsFacts, computed once per process.
void WriteMetadata(KpcWriter& writer) {
  const OsFacts& os = GetOsFacts();
  writer.StartObject();
  writer.Key("user_randid");
  WriteText(writer, State().installId);
  writer.Key("os_type");
  writer.Int(1);
  writer.Key("os_arch");
  writer.Uint(os.architecture);
  writer.Key("os_lang");
  WriteText(writer, os.language);
  writer.Key("os_vmajor");
  writer.Uint(os.major);
  writer.Key("os_vminor");
  writer.Uint(os.minor);
  writer.Key("os_vbuild");
  writer.Uint(os.build);
  writer.EndObject();
}

// Produces
// {"flags":F,"sha256":{"<sha>":{"size":N,"ssdeep":"...","gen_data":{...}}},"metadata":{...}}: the
// digest text written in key position becomes the inner object's key, which ParseQueryResponse
// looks up again in the answer.
std::string BuildQueryJson(const KpcFile& file) {
  rapidjson::StringBuffer buffer;
  KpcWriter writer(buffer);
  writer.StartObject();
  writer.Key("flags");
  // 1 only when the content exists with a nonzero kind, the same test that later allows an upload.
  writer.Int(file.content && file.content->kind != 0 ? 1 : 0);
  writer.Key("sha256");
  writer.StartObject();
  WriteText(writer, file.sha256);
  writer.StartObject();
  // A size of 0 is left out.
  if (file.size != 0) {
    writer.Key("size");
    writer.Uint(static_cast<std::uint32_t>(file.size));
  }
  if (!file.ssdeep.empty()) {
    writer.Key("ssdeep");
    WriteText(writer, file.ssdeep);
  }
  writer.Key("gen_data");
  WriteGenData(writer, file);
  writer.EndObject();
  writer.EndObject();
  writer.Key("metadata");
  WriteMetadata(writer);
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

// The params.json part of an upload: gen_data and metadata as in the query, without flags or the
// digest; query.file must be set.
std::string BuildUploadParams(const KPC::Query::Impl& query) {
  rapidjson::StringBuffer buffer;
  KpcWriter writer(buffer);
  writer.StartObject();
  writer.Key("gen_data");
  WriteGenData(writer, *query.file);
  writer.Key("metadata");
  WriteMetadata(writer);
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

std::string GetQueryUrl(const KPC::Query::Impl& query) {
  return GetServiceUrl(query.serverType, "Telemetry.KpcUrl", "/files/v1/query");
}

bool SendQuery(KPC::Query::Impl& query, KpcResult& result, const std::string& queryJson) {
  const ClearApiKey key(ProtectionCloudKeySlot());
  Transfer transfer;
  std::ostringstream sink;
  // A JSON request bounded by the time left until the shared deadline; the last argument is false
  // only for the Devel server.
  transfer.Run(sink, RequestKind::Json, key.text, GetQueryUrl(query), std::string("application/json"), queryJson,
               nullptr, std::nullopt, query.stopEvent, kQueryResponseLimit,
               static_cast<std::uint32_t>(query.remainingMs), query.serverType != ServerType::Devel);
  TakeOutcome(transfer, sink, result);
  // True only for a completed transfer with HTTP 200; Execute checks the same fields again instead
  // of this value.
  return result.curlCode == 0 && result.httpStatus == 200;
}

bool UploadSample(KPC::Query::Impl& query, KpcResult& result, const std::vector<MimePart>& parts) {
  const ClearApiKey key(ProtectionCloudKeySlot());
  Transfer transfer;
  std::ostringstream sink;
  // Sends the parts as multipart to the URL the answer named, with no JSON body.
  transfer.Run(sink, RequestKind::Multipart, key.text, result.uploadTo, std::string("application/json"),
               std::nullopt, nullptr, parts, query.stopEvent, kQueryResponseLimit,
               static_cast<std::uint32_t>(query.remainingMs), query.serverType != ServerType::Devel);
  TakeOutcome(transfer, sink, result);
  return result.curlCode == 0 && result.httpStatus == 200;
}

bool ParseQueryResponse(const KPC::Query::Impl& query, KpcResult& result) {
  Json::Value document;
  // A body that is not JSON sets messageText and leaves every field as it was.
  if (!ParseAnswerJson(result.body, document)) {
    result.messageText = "json parse error";
    return false;
  }
  const Json::Value* verdict = nullptr;
  if (document.isObject()) {
    const Json::Value* shas = document.find("sha256", "sha256" + 6);
    if (shas && shas->isObject()) {
      const std::string& sha = query.file->sha256;
      verdict = shas->find(sha.data(), sha.data() + sha.size());
      if (verdict && !verdict->isObject()) verdict = nullptr;
    }
  }
  if (!verdict) {
    result.messageText = "bad json schema";
    return false;
  }
  const auto member = [verdict](const char* name) {
    return verdict->find(name, name + std::char_traits<char>::length(name));
  };
  // Each member is copied only when present with the expected type, so absent members keep values
  // from an earlier answer in the same Execute.
  if (const auto* v = member("status"); v && v->isString()) {
    result.status = v->asString();
    result.hasStatus = true;
  }
  if (const auto* v = member("cat"); v && v->isNumeric()) {
    result.cat = JsonInt32(*v);
    result.hasCat = true;
  }
  if (const auto* v = member("det_name"); v && v->isString()) {
    result.detName = v->asString();
    result.hasDetName = true;
  }
  if (const auto* v = member("known"); v && v->isBool()) {
    result.known = v->asBool();
    result.hasKnown = true;
  }
  if (const auto* v = member("ttl"); v && v->isNumeric()) {
    // Seconds; Execute turns them into milliseconds.
    result.ttl = static_cast<std::uint32_t>(JsonInt32(*v));
    result.hasTtl = true;
  }
  if (const auto* v = member("upload_to"); v && v->isString()) {
    result.uploadTo = v->asString();
    result.hasUploadTo = true;
  }
  if (const auto* v = member("times_requested"); v && v->isNumeric()) {
    result.timesRequested = JsonInt32(*v);
    result.hasTimesRequested = true;
  }
  if (const auto* v = member("prevalence_band"); v && v->isNumeric()) {
    result.prevalenceBand = JsonInt32(*v);
    result.hasPrevalenceBand = true;
  }
  if (const auto* v = member("classification_type"); v && v->isString()) {
    const std::string type = v->asString();
    // Any other text leaves classification unchanged.
    if (type == "static") result.classification = 1;
    if (type == "dynamic") result.classification = 2;
  }
  if (const auto* v = member("first_seen"); v && v->isNumeric()) result.firstSeen = JsonUint64(*v);
  // 1 for true, 2 for false, so 0 still means absent.
  if (const auto* v = member("is_installer"); v && v->isBool()) result.isInstaller = v->asBool() ? 1 : 2;
  return true;
}

namespace KPC::Query {

std::int32_t Impl::Execute(KpcResult& result) {
  result.result = 0;
  // Without a file nothing is sent and the result is 0.
  if (!file) return 0;
  const std::string queryJson = BuildQueryJson(*file);
  const std::string tag = MakeLogTag(file->sha256);
  // A zero deadline starts one now: with the default 10000 ms time-out it is now + 10000, and
  // every later RemainingMs call measures against it.
  if (deadline == 0) deadline = static_cast<std::int64_t>(GetTickCount64()) + timeoutMs;
  remainingMs = RemainingMs(deadline, timeoutMs);
  // This first answer is judged at the top of the loop, like each re-query sent at the end of a
  // pass.
  SendQuery(*this, result, queryJson);

  bool extended = false;
  bool success = false;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    // A failed transfer or a non-200 answer ends the run; with no libcurl text the message becomes
    // e.g. "bad http status 503".
    if (result.curlCode != 0 || result.httpStatus != 200) {
      if (result.messageText.empty()) result.messageText = "bad http status " + std::to_string(result.httpStatus);
      LogQueryFailure(tag, result, *file);
      break;
    }
    // A body that does not parse is logged, and the pass goes on judging whatever status result
    // already held.
    if (ParseQueryResponse(*this, result))
      LogMessage(L"[i] [KPC] [Query %S] Sent with HTTP status: %d, status: %S, TTL: %ds, sha256: %S", tag.c_str(),
                 static_cast<int>(result.httpStatus), result.status.c_str(), static_cast<int>(result.ttl),
                 file->sha256.c_str());
    else
      LogQueryFailure(tag, result, *file);

    remainingMs = RemainingMs(deadline, timeoutMs);
    const std::uint64_t ttlMs = static_cast<std::uint64_t>(result.ttl) * 1000;
    // The smaller of the time left and the TTL, at least 1 ms: with 8000 ms left and ttl 2 it is
    // 2000; with 3000 ms left and ttl 5 it is 3000.
    std::uint64_t wait = std::min<std::uint64_t>(static_cast<std::uint64_t>(remainingMs), ttlMs);
    if (wait == 0) wait = 1;

    if (result.status == "OK") {
      success = true;
      break;
    }
    if (result.status == "IN_PROGRESS") {
      // A pending verdict whose TTL outlasts the time left ends the run as failure: ttl 5 with
      // 3000 ms left stops here.
      if (ttlMs > static_cast<std::uint64_t>(remainingMs)) break;
    } else if (result.status == "UPLOAD") {
      // A query made over HTTPS must not send its sample and key in clear.
      if (!result.hasUploadTo || (IsHttpsUrl(GetQueryUrl(*this)) && !IsHttpsUrl(result.uploadTo))) break;
      // The sample goes only with content of a nonzero kind and at most kMaxSampleBytes.
      if (!file->content || file->content->kind == 0 || file->size > kMaxSampleBytes) {
        result.messageText = "file size exceeded upload limit of 150.0 MB or content was null";
        break;
      }
      // Once per Execute the budget can grow to the upload time-out: with 4000 ms left and the
      // default 120000, the deadline becomes now + 120000 and later RemainingMs calls are capped
      // by 120000 instead of the query time-out.
      if (!extended) {
        extended = true;
        if (remainingMs < uploadTimeoutMs) {
          timeoutMs = uploadTimeoutMs;
          deadline = static_cast<std::int64_t>(GetTickCount64()) + uploadTimeoutMs;
          remainingMs = RemainingMs(deadline, timeoutMs);
        }
      }
      ++result.uploadCount;
      const std::string params = BuildUploadParams(*this);
      // The sample's own bytes and the params built above go as two parts.
      const std::vector<MimePart> parts{
          MimePart("file", file->fileName, "application/octet-stream", file->content),
          MimePart("params", "params.json", "application/json", DataSource::FromBuffer(params.data(), params.size()))};
      // A failed upload ends the run; after a successful one the loop re-queries after the wait,
      // when the caller waits for a verdict.
      if (!UploadSample(*this, result, parts)) {
        LogMessage(L"[e] [KPC] [Upload %S] Fail with HTTP status: %d, CURLcode: %S, message: %S, body: %S",
                   tag.c_str(), static_cast<int>(result.httpStatus), GetCurlCodeName(result.curlCode).text,
                   result.messageText.c_str(), MakePrintableExcerpt(result.body).c_str());
        break;
      }
      LogMessage(L"[i] [KPC] [Upload %S] Sent with HTTP status: %d", tag.c_str(),
                 static_cast<int>(result.httpStatus));
    } else {
      result.messageText = "bad status value: " + result.status;
      break;
    }

    // A caller that does not wait counts an accepted IN_PROGRESS or a finished upload as success.
    if (!file->waitForVerdict) {
      success = true;
      break;
    }
    // Clamped to 0x7FFFFFFF so the DWORD stays below INFINITE.
    const auto waitMs = static_cast<DWORD>(std::min<std::uint64_t>(wait, 0x7FFFFFFF));
    // With a stop event the wait ends early once it is signaled; the re-query below still follows.
    if (stopEvent && *stopEvent)
      WaitForSingleObject(*stopEvent, waitMs);
    else
      Sleep(waitMs);
    // Recomputed after the wait so the re-query gets only what is left of the deadline.
    remainingMs = RemainingMs(deadline, timeoutMs);
    SendQuery(*this, result, queryJson);
  }
  // 1 only through an OK status or the no-wait exit; every other break leaves 0.
  result.result = success ? 1 : 0;
  return result.result;
}

}  // namespace KPC::Query

}  // namespace Velqa::Telemetry

#pragma once
// The protection cloud's protocol: one query per executable file with its
// SHA-256 and facts about the machine, a sample upload when the cloud asks for
// it, and further queries while the verdict is pending and the caller waits.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/transfer.h"

namespace Velqa::Telemetry {

struct KpcFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::shared_ptr<DataSource> content;
  // Empty means absent.
  std::string fileName;
  std::string filePath;
  std::string url;
  std::string ssdeep;
  bool waitForVerdict = false;
};

struct KpcResult {
  std::int32_t cat = 0;
  std::string detName;
  bool known = false;
  std::uint32_t ttl = 0;  // seconds
  std::string status;
  std::int32_t classification = 0;  // 0 none, 1 static, 2 dynamic
  std::int32_t isInstaller = 0;     // 0 absent, 1 true, 2 false
  std::string uploadTo;
  std::int32_t timesRequested = 0;
  std::int32_t prevalenceBand = 0;
  std::uint64_t firstSeen = 0;

  bool hasStatus = false;
  bool hasCat = false;
  bool hasDetName = false;
  bool hasKnown = false;
  bool hasTtl = false;
  bool hasUploadTo = false;
  bool hasTimesRequested = false;
  bool hasPrevalenceBand = false;

  std::int32_t result = 0;  // 1 success
  std::uint32_t curlCode = 0;
  std::uint32_t httpStatus = 0;
  std::string messageText;
  std::string body;
  std::uint32_t uploadCount = 0;
};

namespace KPC::Query {

class Impl {
 public:
  virtual ~Impl() = default;
  // 1 for success, 0 for failure; the details stay in `result`.
  virtual std::int32_t Execute(KpcResult& result);

  const KpcFile* file = nullptr;
  std::uint32_t timeoutMs = 10000;
  std::uint32_t uploadTimeoutMs = 120000;
  const HANDLE* stopEvent = nullptr;
  std::int64_t deadline = 0;  // GetTickCount64 value; 0 none
  std::int64_t remainingMs = 0;
  ServerType serverType = ServerType::Production;
};

}  // namespace KPC::Query

using KpcWriter = rapidjson::Writer<rapidjson::StringBuffer>;

std::string BuildQueryJson(const KpcFile& file);
std::string BuildUploadParams(const KPC::Query::Impl& query);
void WriteGenData(KpcWriter& writer, const KpcFile& file);
void WriteMetadata(KpcWriter& writer);
std::string GetQueryUrl(const KPC::Query::Impl& query);
bool SendQuery(KPC::Query::Impl& query, KpcResult& result, const std::string& queryJson);
bool ParseQueryResponse(const KPC::Query::Impl& query, KpcResult& result);
bool UploadSample(KPC::Query::Impl& query, KpcResult& result, const std::vector<MimePart>& parts);

}  // namespace Velqa::Telemetry

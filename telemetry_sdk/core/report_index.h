#pragma once
// The report index the maintenance server keeps of the reports waiting on disk,
// by category and subcategory, and what a scan of the working directory finds
// besides them.

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/transfer_indicator.h"

namespace Velqa::Telemetry {

// GUIDs ordered by their 16 bytes as stored.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct ReportIndexRecord {
  GUID id{};
  std::int32_t category = 0;
  std::uint8_t subcategory = 0;
  std::int64_t created = 0;      // milliseconds since 1970
  std::int64_t lastAttempt = 0;  // of the last connection failure; 0 none
  ReportState state = ReportState::Writable;
  std::int64_t size = 0;
  std::uint16_t submissions = 0;
  std::uint16_t archives = 0;
  std::int64_t retryIn = kNothingToWait;
};

using ReportRecords = std::map<GUID, ReportIndexRecord, GuidLess>;

struct ReportIndexEntry {
  ReportRecords reports;
  std::set<std::uint32_t> pendingDelays;  // distinct waits of the reports not due yet
  ReportRecords dueReports;
  std::int64_t rateWait = kNothingToWait;
  std::int64_t intervalWait = kNothingToWait;
  std::int64_t minRetry = kNothingToWait;
};

using ReportIndex = std::map<ReportKey, ReportIndexEntry>;

// An entry of the working directory that is no ready report: a candidate for expiry.
struct StrayEntry {
  std::wstring name;
  bool folder = false;
  std::int64_t created = 0;  // milliseconds since 1970
  std::uint64_t size = 0;
};

inline constexpr std::int64_t kConnectRetryWait = 600000;
inline constexpr double kExpiryHours = 336.0;

// One line per key; `reason` null logs "Reports".
void LogIndexStatistics(const ReportIndex& index, const wchar_t* reason);

}  // namespace Velqa::Telemetry

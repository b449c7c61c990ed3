/*
 * Trims the reports waiting on disk and records when a cleanup summary was last handed over.
 * ShouldCheckOverflow and StoreOverflowTimestamp share one QWORD registry value holding a
 * millisecond time, so the hourly gate holds across restarts. DeleteOverflowReports makes two
 * passes over the in-memory index: first each category and subcategory is cut to its own limit,
 * then the survivors in all categories are cut, oldest first, until count and size both fit. A
 * report's folder is deleted before its record leaves the index, and the stop event is polled
 * between deletions so a shutdown ends the work early.
 */
#include "telemetry_sdk/core/retention.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/core/handles.h"
#include "platform/registry/registry.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// Polls with a zero timeout, so it never blocks; a missing stop event counts as not stopping.
bool StopSignalled() {
  HANDLE stop = State().stopEvent;
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// The stored time stamp; 0 when missing or of another kind.
std::uint64_t ReadOverflowTimestamp() {
  HKEY key = nullptr;
  // A missing key gives 0, which ShouldCheckOverflow takes as never checked, so the first run
  // always goes ahead.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kTelemetryKeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  std::uint64_t value = 0;
  DWORD size = sizeof value;
  const LSTATUS status =
      RegQueryValueExW(key, kOverflowTimeValue, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  // Anything but an 8-byte REG_QWORD reads as 0, so a value stored with another type or length
  // never yields a partial time.
  return status == ERROR_SUCCESS && type == REG_QWORD && size == sizeof value ? value : 0;
}

struct Deletion {
  ReportKey key;
  ReportIndexRecord record;
};

// Deletes one report's folder; on success the record leaves the index.
bool DeleteReport(ReportIndex& index, const std::wstring& directory, const ReportKey& key,
                  const ReportIndexRecord& record) {
  const DWORD error = Utils::DeleteDirectoryTransacted(Path::AppendDirectory(directory, record.id, false));
  if (error != 0) {
    LogMessage(L"[e] [Overflow] Failed to delete [%04X], error %d", unsigned{record.id.Data1 & 0xFFFF},
               static_cast<int>(error));
    return false;
  }
  // The record leaves the index only after its folder is gone, so a folder that could not be
  // deleted stays indexed and still counts toward the limits.
  index[key].reports.erase(record.id);
  return true;
}

// Ascending creation time, so after sorting index 0 is the oldest.
bool OlderFirst(const Deletion& a, const Deletion& b) { return a.record.created < b.record.created; }

}  // namespace

bool ShouldCheckOverflow() {
  const std::uint64_t stamp = ReadOverflowTimestamp();
  if (stamp == 0) return true;
  const std::uint64_t now = NowMilliseconds();
  // A stored stamp later than now gives 0 elapsed and the check is skipped. Example: stamp
  // 5,000,000 and now 4,000,000 give 0, and checks resume only once now reaches 8,600,000, one
  // full interval past the stamp.
  const std::uint64_t elapsed = stamp < now ? now - stamp : 0;
  if (elapsed >= kOverflowCheckInterval) return true;
  LogMessage(L"[i] [Overflow] Skipping overflow check, last report sent %llu ms ago (interval %llu ms).",
             static_cast<unsigned long long>(elapsed), static_cast<unsigned long long>(kOverflowCheckInterval));
  return false;
}

void StoreOverflowTimestamp() {
  HKEY key = nullptr;
  bool stored = false;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kTelemetryKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      &key, nullptr) == ERROR_SUCCESS) {
    const std::uint64_t now = NowMilliseconds();
    stored = RegSetValueExW(key, kOverflowTimeValue, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&now), sizeof now) ==
             ERROR_SUCCESS;
    RegCloseKey(key);
  }
  if (!stored) LogMessage(L"[e] [Overflow] Failed to store last overflow report timestamp.");
}

DWORD DeleteOverflowReports(ReportIndex& index, std::string& summary) {
  summary.clear();
  const std::wstring directory = State().workingDirectory;
  if (directory.empty()) return kEmptyWorkingDirectoryError;
  TelemetrySDK* core = Core();
  const std::shared_ptr<TelemetryConfig> config = core ? core->Config() : nullptr;
  if (!config) return static_cast<DWORD>(ErrorCode::DestroyFailed);
  // A limit of 0 turns that limit off, for each of the three.
  const std::uint64_t perCategory = config->maxPendingReportsPerCategory;
  const std::uint64_t totalCount = config->maxTotalPendingReports;
  const std::uint64_t totalSize = config->maxTotalPendingSizeBytes;

  std::size_t deletedPerCategory = 0;
  std::size_t deletedForTotal = 0;
  std::uint64_t reclaimed = 0;
  // topKey and topExcess follow the category with the largest excess over its own limit; with no
  // such category both stay zero and the summary names 0-0.
  ReportKey topKey{};
  std::size_t topExcess = 0;
  if (perCategory != 0) {
    for (auto& [key, entry] : index) {
      if (StopSignalled()) break;
      if (entry.reports.size() <= perCategory) continue;
      std::vector<Deletion> oldest;
      for (const auto& [id, record] : entry.reports) oldest.push_back({key, record});
      std::sort(oldest.begin(), oldest.end(), OlderFirst);
      // Example: limit 10 and 13 reports give an excess of 3, so oldest[0] to oldest[2] go; a
      // failed deletion is not replaced by the next oldest, so the category can stay above its
      // limit.
      const std::size_t excess = entry.reports.size() - perCategory;
      if (excess > topExcess) {
        topExcess = excess;
        topKey = key;
      }
      LogMessage(L"[w] [Overflow] Category %u/%u has %zu reports (limit %zu), removing %zu oldest", key.category,
                 unsigned{key.subcategory}, entry.reports.size(), static_cast<std::size_t>(perCategory), excess);
      for (std::size_t i = 0; i < excess && !StopSignalled(); ++i)
        if (DeleteReport(index, directory, key, oldest[i].record)) {
          reclaimed += static_cast<std::uint64_t>(oldest[i].record.size);
          ++deletedPerCategory;
        }
    }
  }

  bool exceededCount = false;
  bool exceededSize = false;
  if (totalCount != 0 || totalSize != 0) {
    // Totals are counted after the first pass, so reports already removed per category are not
    // counted again.
    std::uint64_t total = 0;
    std::uint64_t size = 0;
    for (const auto& [key, entry] : index) {
      total += entry.reports.size();
      for (const auto& [id, record] : entry.reports) size += static_cast<std::uint64_t>(record.size);
    }
    exceededCount = totalCount != 0 && total > totalCount;
    exceededSize = totalSize != 0 && size > totalSize;
    if (exceededCount || exceededSize) {
      std::vector<Deletion> all;
      for (const auto& [key, entry] : index)
        for (const auto& [id, record] : entry.reports) all.push_back({key, record});
      // One list over every category, so the oldest reports anywhere go first whatever their
      // category.
      std::sort(all.begin(), all.end(), OlderFirst);
      if (exceededCount)
        LogMessage(L"[w] [Overflow] Total reports %zu exceeds limit %zu", static_cast<std::size_t>(total),
                   static_cast<std::size_t>(totalCount));
      if (exceededSize)
        LogMessage(L"[w] [Overflow] Total size %zu bytes exceeds limit %zu bytes", static_cast<std::size_t>(size),
                   static_cast<std::size_t>(totalSize));
      for (const Deletion& each : all) {
        // Both limits are tested before each deletion. Example: count limit 100, 103 reports and
        // size within its limit delete the three oldest that can be deleted, then stop; a deletion
        // that fails is skipped and the next oldest tried.
        const bool countWithin = totalCount == 0 || total <= totalCount;
        const bool sizeWithin = totalSize == 0 || size <= totalSize;
        if ((countWithin && sizeWithin) || StopSignalled()) break;
        if (!DeleteReport(index, directory, each.key, each.record)) continue;
        --total;
        size -= static_cast<std::uint64_t>(each.record.size);
        reclaimed += static_cast<std::uint64_t>(each.record.size);
        ++deletedForTotal;
      }
    }
  }

  const std::size_t deleted = deletedPerCategory + deletedForTotal;
  // With nothing deleted the summary stays empty (cleared at the start) and 0 is returned, just as
  // for a cleanup that did work.
  if (deleted == 0) return 0;
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  writer.StartObject();
  writer.Key("version");
  writer.Uint(1);
  writer.Key("module_name");
  writer.String("telemetry");
  writer.Key("module_version");
  writer.String(kTelemetryVersion);
  writer.Key("reason");
  writer.String("Overflow reports cleanup");
  writer.Key("count");
  writer.Uint64(deleted);
  writer.Key("type");
  writer.Uint(3);
  writer.Key("extra");
  writer.StartObject();
  writer.Key("deletedPerCategory");
  writer.Uint64(deletedPerCategory);
  writer.Key("deletedForTotalLimits");
  writer.Uint64(deletedForTotal);
  writer.Key("bytesReclaimed");
  writer.Uint64(reclaimed);
  writer.Key("exceededTotalCount");
  writer.Bool(exceededCount);
  writer.Key("exceededTotalSize");
  writer.Bool(exceededSize);
  writer.Key("topOffendingCategory");
  const std::string top = Utils::Format("%u-%u", topKey.category, unsigned{topKey.subcategory});
  writer.String(top.c_str());
  writer.Key("topOffendingDeleted");
  writer.Uint64(topExcess);
  writer.Key("limits");
  writer.StartObject();
  writer.Key("maxPerCategory");
  writer.Uint64(perCategory);
  writer.Key("maxTotalReports");
  writer.Uint64(totalCount);
  writer.Key("maxTotalSizeBytes");
  writer.Uint64(totalSize);
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  summary.assign(text.GetString(), text.GetSize());
  LogMessage(L"[i] [Overflow] Cleanup complete: %zu deleted, %zu bytes reclaimed", deleted,
             static_cast<std::size_t>(reclaimed));
  return 0;
}

}  // namespace Velqa::Telemetry

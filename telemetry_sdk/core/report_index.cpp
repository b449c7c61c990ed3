/*
 * Scans the working directory for report folders named by GUIDs, reads each folder's encrypted
 * manifest and keeps an index of the waiting reports grouped by category and subcategory. A scan
 * merges what it finds into m_index under m_mutex. RefreshIndex then works out, per report, how
 * long transfer limits and connection retries still hold it back, and splits the reports into due
 * ones and pending waits. DeleteExpired removes old report folders and other old entries.
 * OnEndSubmit either notes a failed connection or drops the report from the index and disk. Most
 * loops poll the process stop event and give up early when it is set.
 */
#include "telemetry_sdk/core/report_index.h"

#include <algorithm>
#include <cwchar>

#include "platform/core/handles.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/files/find_file.h"
#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// FILETIME counts 100-ns ticks from 1601; this is the tick count at 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;

bool StopSignalled() {
  HANDLE stop = State().stopEvent;
  // A zero-timeout wait only polls the event. With no stop event set, the answer is false.
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

std::int64_t MillisecondsOf(const FILETIME& time) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The 1601-to-1970 offset is removed, and ticks are divided by 10000 to get milliseconds. For
  // example, epoch plus 10000000 ticks gives 1000 ms.
  return static_cast<std::int64_t>((ticks - kUnixEpochTicks) / 10000);
}

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A folder name of exactly the GUID form, hexadecimal digits of either case.
bool ParseReportFolderName(const wchar_t* name, GUID& id) {
  // The form is 8-4-4-4-12 hex digits with dashes at positions 8, 13, 18 and 23. Braces or any
  // other length fail.
  if (std::wcslen(name) != 36) return false;
  std::uint8_t bytes[16];
  int count = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (name[i] != L'-') return false;
      ++i;
      continue;
    }
    const int high = HexValue(name[i]);
    const int low = HexValue(name[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[count++] = static_cast<std::uint8_t>(high * 16 + low);
    i += 2;
  }
  // The first three groups are read most significant byte first, as written. For example,
  // "01020304-0506-0708-..." gives Data1 0x01020304, Data2 0x0506 and Data3 0x0708; the last 8
  // bytes go to Data4 in text order.
  id.Data1 = (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
             (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
  id.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  id.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::copy(bytes + 8, bytes + 16, id.Data4);
  return true;
}

// States are tried in enum order, and the first manifest file present wins. A folder with no
// manifest is treated as Writable.
ReportState StateOnDisk(const std::wstring& folder) {
  for (auto state : {ReportState::Writable, ReportState::ReadyAsync, ReportState::ReadySync, ReportState::Delete})
    if (Utils::PathExists(folder + GetStateFileName(state))) return state;
  return ReportState::Writable;
}

bool ReadManifest(const std::wstring& file, ReportManifest& manifest) {
  std::vector<std::uint8_t> buffer;
  // A missing or unreadable file, a failed decryption or JSON that FromJson rejects all count as
  // no manifest.
  if (!Utils::PathExists(file) || !Utils::ReadWholeFile(file, buffer)) return false;
  if (DecryptBuffer(buffer) != ErrorCode::Success) return false;
  return manifest.FromJson(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

// These names are never reported as strays, so DeleteExpired never removes them.
bool NeverStray(const wchar_t* name) {
  return !std::wcscmp(name, L".") || !std::wcscmp(name, L"..") || Platform::EqualsNoCase(name, L"Qov.log") ||
         Platform::EqualsNoCase(name, L"data");
}

// For logging, "nothing to wait" is shown as -1.
std::int64_t Shown(std::int64_t wait) { return wait == kNothingToWait ? -1 : wait; }
// A wait that counts: not "nothing" and at least 1 ms.
std::int64_t Counted(std::int64_t wait) { return wait == kNothingToWait || wait < 1 ? 0 : wait; }

// This is milliseconds elapsed divided by 3600000. For example, 1209600000 ms gives 336 h, the
// expiry age.
double AgeHours(std::int64_t created, std::uint64_t now) {
  return static_cast<double>(now - static_cast<std::uint64_t>(created)) / 3600000.0;
}

}  // namespace

// Each key gets one line with counts of all reports, pending delays and due reports, plus the
// rate, interval and retry waits.
void LogIndexStatistics(const ReportIndex& index, const wchar_t* reason) {
  for (const auto& [key, entry] : index)
    LogMessage(L"[i] [%s] Found category %S/%u having reports count = %zu, to submit count = %zu, elapse count = %zu, "
               L"elapse rate = %lld ms, elapse int = %lld ms, min retry = %lld ms",
               reason ? reason : L"Reports", CategoryName(static_cast<std::int32_t>(key.category)),
               unsigned{key.subcategory}, entry.reports.size(), entry.pendingDelays.size(), entry.dueReports.size(),
               static_cast<long long>(Shown(entry.rateWait)), static_cast<long long>(Shown(entry.intervalWait)),
               static_cast<long long>(Shown(entry.minRetry)));
}

// First a scan merges the disk state into m_index and collects strays. Then, under the mutex,
// every entry's waits are recomputed and the reports are split into due and pending.
void TelemetryServer::RefreshIndex(ReportIndex* copy, std::vector<StrayEntry>* strays) {
  ScanWorkingDirectory(true, nullptr, strays, false);
  if (StopSignalled()) return;
  TelemetrySDK* core = Core();
  const std::shared_ptr<TelemetryConfig> config = core ? core->Config() : nullptr;
  Utils::MutexHold hold(m_mutex);
  const std::int64_t now = static_cast<std::int64_t>(NowMilliseconds());
  for (auto& [key, entry] : m_index) {
    if (StopSignalled()) break;
    entry.rateWait = kNothingToWait;
    entry.intervalWait = kNothingToWait;
    // Without a config both limits stay at "nothing to wait".
    if (config) config->QueryTransferLimits(key, &entry.rateWait, &entry.intervalWait);
    entry.minRetry = kNothingToWait;
    for (auto& [id, record] : entry.reports) {
      if (StopSignalled()) break;
      record.retryIn = kNothingToWait;
      const std::int64_t t = record.lastAttempt;
      // A report waits only if its last connection failure lies less than 600000 ms in the past.
      // For example, a failure 100000 ms ago gives retryIn 500000.
      if (t != 0 && t < now && now - t < kConnectRetryWait) record.retryIn = kConnectRetryWait - (now - t);
      entry.minRetry = std::min(entry.minRetry, record.retryIn);
    }
  }
  for (auto& [key, entry] : m_index) {
    if (StopSignalled()) break;
    entry.pendingDelays.clear();
    entry.dueReports.clear();
    for (const auto& [id, record] : entry.reports) {
      // A report's delay is the largest of the counted waits. For example, rateWait 0,
      // intervalWait 5000 and retryIn 500000 give 500000.
      const std::int64_t delay = std::max({std::int64_t{0}, Counted(entry.rateWait), Counted(entry.intervalWait),
                                           Counted(record.retryIn)});
      // A zero delay makes the report due. Otherwise only the delay value is kept, and since
      // pendingDelays is a set, equal delays appear once.
      if (delay == 0)
        entry.dueReports.emplace(id, record);
      else
        entry.pendingDelays.insert(static_cast<std::uint32_t>(delay));
    }
  }
  // When the stop event is set, the caller's copy is left as it was.
  if (copy && !StopSignalled()) *copy = m_index;
}

// Reads every entry of the working directory. With update set and a complete scan, the result is
// merged into m_index. With includeAll false, only ReadyAsync reports are recorded. The return
// value is 0, a Win32 error or one of the two local error codes.
DWORD TelemetryServer::ScanWorkingDirectory(bool update, ReportIndex* out, std::vector<StrayEntry>* strays,
                                            bool includeAll) {
  if (out) out->clear();
  if (strays) strays->clear();
  ReportIndex scanned;
  const std::wstring& directory = State().workingDirectory;
  // With no working directory the scan returns an error and out and strays stay empty.
  if (directory.empty()) return kEmptyWorkingDirectoryError;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW(Utils::FormatWide(L"%s\\*.*", directory.c_str()).c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD result = 0;
  do {
    if (StopSignalled()) {
      result = kStoppedError;
      break;
    }
    GUID id{};
    bool recorded = false;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ParseReportFolderName(entry.cFileName, id)) {
      const std::wstring folder = Path::AppendDirectory(directory, id, false);
      const ReportState state = StateOnDisk(folder);
      ReportManifest manifest;
      // A report folder that is not recorded, such as a Writable one or one whose manifest cannot
      // be read, falls through to the stray list below.
      if ((includeAll || state == ReportState::ReadyAsync) &&
          ReadManifest(folder + GetStateFileName(state), manifest)) {
        ReportIndexRecord record;
        record.id = id;
        record.category = manifest.category;
        record.subcategory = static_cast<std::uint8_t>(manifest.subcategory);
        // The report's age comes from the folder's creation time, not from the manifest.
        record.created = MillisecondsOf(entry.ftCreationTime);
        record.state = state;
        for (const ReportSubmission& submission : manifest.submissions) record.size += submission.size;
        record.submissions = static_cast<std::uint16_t>(manifest.submissions.size());
        record.archives = static_cast<std::uint16_t>(manifest.archives.size());
        const ReportKey key{static_cast<std::uint32_t>(manifest.category),
                            static_cast<std::uint8_t>(manifest.subcategory)};
        scanned[key].reports[id] = record;
        recorded = true;
      }
    }
    if (!recorded && strays && !NeverStray(entry.cFileName))
      strays->push_back({entry.cFileName, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                         MillisecondsOf(entry.ftCreationTime),
                         (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow});
  } while (FindNextFileW(search, &entry));
  FindClose(search);

  // The merge happens only after a full scan that was not stopped, so a partial scan never removes
  // entries.
  if (update && result == 0 && !StopSignalled()) {
    Utils::MutexHold hold(m_mutex);
    for (auto known = m_index.begin(); known != m_index.end();) {
      const auto found = scanned.find(known->first);
      // A key with no report on disk any more is dropped with all its records.
      if (found == scanned.end()) {
        known = m_index.erase(known);
        continue;
      }
      auto& reports = known->second.reports;
      for (auto report = reports.begin(); report != reports.end();) {
        const auto again = found->second.reports.find(report->first);
        if (again == found->second.reports.end()) {
          report = reports.erase(report);
          continue;
        }
        // Only the fields read from disk are refreshed. lastAttempt and the computed waits
        // survive, and so do size and the counts from the earlier record.
        report->second.created = again->second.created;
        report->second.state = again->second.state;
        report->second.category = again->second.category;
        report->second.subcategory = again->second.subcategory;
        ++report;
      }
      // emplace adds only reports that are new to this key and leaves existing records untouched.
      for (const auto& [id, record] : found->second.reports) reports.emplace(id, record);
      ++known;
    }
    for (const auto& [key, entry] : scanned) m_index.emplace(key, entry);
    result = StopSignalled() ? kStoppedError : 0;
  }
  // out receives the scan result whether or not it was merged.
  if (out) *out = std::move(scanned);
  return result;
}

// Deletes report folders in the given index and stray entries older than kExpiryHours. deleted,
// when given, is raised once per successful deletion.
void TelemetryServer::DeleteExpired(const ReportIndex& index, const std::vector<StrayEntry>& strays,
                                    std::size_t* deleted) {
  const std::wstring& directory = State().workingDirectory;
  if (directory.empty()) return;
  const std::uint64_t now = NowMilliseconds();
  auto deleteFolder = [&](const std::wstring& name, double age) {
    const DWORD error = Utils::DeleteDirectoryTransacted(Utils::FormatWide(L"%s\\%s", directory.c_str(), name.c_str()));
    if (error == 0) {
      LogMessage(L"[i] Deleted expired directory '%s', age %.02f h", name.c_str(), age);
      if (deleted) ++*deleted;
    } else {
      LogMessage(L"[e] Failed to delete '%s', age %.02f h, error %d", name.c_str(), age, static_cast<int>(error));
    }
  };
  for (const auto& [key, entry] : index)
    for (const auto& [id, record] : entry.reports) {
      // A creation time of 0 is treated as unknown, and the report is never expired.
      if (record.created == 0) continue;
      // A creation time in the future gives a huge age: it counts as expired.
      const double age = AgeHours(record.created, now);
      // Here kExpiryHours is 336 h, that is 14 days.
      if (age >= kExpiryHours) deleteFolder(Utils::GuidToString(id), age);
    }
  for (const StrayEntry& stray : strays) {
    const double age = AgeHours(stray.created, now);
    if (age < kExpiryHours) continue;
    // Stray folders are deleted as whole trees; stray files are deleted one by one below.
    if (stray.folder) {
      deleteFolder(stray.name, age);
      continue;
    }
    const std::wstring path = Utils::FormatWide(L"%s\\%s", directory.c_str(), stray.name.c_str());
    if (DeleteFileW(path.c_str())) {
      if (deleted) ++*deleted;
    } else {
      LogMessage(L"[e] Failed to delete '%s', age %.02f h, size %zu, error %d", stray.name.c_str(), age,
                 static_cast<std::size_t>(stray.size), static_cast<int>(GetLastError()));
    }
  }
}

// Applies a submission's outcome to the index. A connection error keeps the report and starts its
// retry wait. Daily-limit and interval errors keep it unchanged. Any other code, success included,
// removes it from the index and deletes its folder.
void TelemetryServer::OnEndSubmit(const ReportKey& key, const GUID& id, ErrorCode code, ReportState state) {
  if (code == ErrorCode::ConnectError) {
    Utils::MutexHold hold(m_mutex);
    const auto entry = m_index.find(key);
    if (entry == m_index.end()) return;
    const auto record = entry->second.reports.find(id);
    if (record != entry->second.reports.end())
      record->second.lastAttempt = static_cast<std::int64_t>(NowMilliseconds());
    return;
  }
  if (code == ErrorCode::ExceededMaxReportsPerDay || code == ErrorCode::ExceededSendInterval) return;
  {
    Utils::MutexHold hold(m_mutex);
    const auto entry = m_index.find(key);
    if (entry != m_index.end()) {
      entry->second.reports.erase(id);
      // A key is removed once its last report is gone, so the index holds no empty entries.
      if (entry->second.reports.empty()) m_index.erase(entry);
    }
  }
  const std::wstring folder = Path::AppendDirectory(State().workingDirectory, id, false);
  // A folder that is already gone needs no deletion and logs nothing.
  if (folder.empty() || !Utils::PathExists(folder)) return;
  if (const DWORD error = Utils::DeleteDirectoryTransacted(folder); error != 0)
    LogMessage(L"[e] [OnEndSubmit] Failed to delete '%s' report, Win32 error %d, errorCode %S, state %S",
               Utils::GuidToString(id).c_str(), static_cast<int>(error), ErrorCodeName(code), ReportStateName(state));
}

void TelemetryServer::AddToIndex(const ReportKey& key, const ReportIndexRecord& record) {
  Utils::MutexHold hold(m_mutex);
  // A record with the same id under the key is replaced.
  m_index[key].reports[record.id] = record;
  LogIndexStatistics(m_index, L"OnReportAdded");
}

ReportIndex TelemetryServer::IndexCopy() {
  Utils::MutexHold hold(m_mutex);
  // A copy is returned, so callers can read it after the lock is released.
  return m_index;
}

}  // namespace Velqa::Telemetry

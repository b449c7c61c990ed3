/*
 * Keeps a process-wide table that maps lower-cased user-profile folders, and their temp, roaming
 * and local app-data folders, to placeholder tokens, and rewrites path prefixes with it. A
 * singleton starts a monitor thread that scans the users folder once and hands the outcome back to
 * the starter through a promise. The thread then rescans under an exclusive lock whenever a
 * sub-folder name changes, until its stop event is set. Readers take the same lock shared to check
 * the running flag and to read or copy the table. EnsureRunning starts the monitor on demand and
 * hands out a copy in text form, or falls back to a one-off listing when the monitor cannot run.
 */
#include "telemetry_sdk/filters/path_anonymization.h"

#include <algorithm>
#include <future>
#include <mutex>

#include "common/profile_folders.h"
#include "common/string_utils.h"
#include "platform/core/handles.h"
#include "platform/files/change_notification.h"
#include "platform/ipc/event.h"
#include "platform/processes/os_version.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

constexpr DWORD kInvalidDrive = 15;
// StartMonitor's code when the monitor thread reports that it could not watch or scan the users
// folder.
constexpr DWORD kMonitorFailed = 30;
constexpr DWORD kNotRunning = 5;
// Wait failures in a row after which the monitor gives up and keeps its table.
constexpr int kMaxWaitFailures = 10;

// Keeps a failure apart from success: a failing call that left the last error at 0 still yields a
// non-zero code.
DWORD LastErrorOr5() {
  const DWORD error = GetLastError();
  return error != 0 ? error : kNotRunning;
}

void AddProfileEntries(ReplacementTable& table, const std::wstring& profile) {
  table.emplace_back(profile, L"%userprofile%");
  table.emplace_back(profile + L"\\appdata\\local\\temp", L"%temp%");
  table.emplace_back(profile + L"\\appdata\\roaming", L"%appdata%");
  table.emplace_back(profile + L"\\appdata\\local", L"%localappdata%");
}

// Builds into a local table and moves it into `table` only once listing and building succeed, so a
// failed listing or an exception leaves the previous table in place; each path is lower-cased so
// it can be compared against a lower-cased path.
bool ListTable(const std::wstring& usersFolder, const std::vector<std::wstring>& skipNames, ReplacementTable& table) {
  std::vector<std::wstring> names;
  if (!ListProfileFolders(usersFolder + L"*", skipNames, names)) return false;
  ReplacementTable fresh;
  for (const auto& name : names) {
    std::wstring profile = usersFolder + name;
    ToLowerInPlace(profile);
    AddProfileEntries(fresh, profile);
  }
  // Longest path first, so the first match in ReplaceProfilePrefixes is the most specific one.
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  table = std::move(fresh);
  return true;
}

const std::vector<std::wstring>& SkipNames() {
  static const std::vector<std::wstring> names{L".", L"..", L"public", L"all users", L"default user", L"default"};
  return names;
}

template <typename Text>
bool IsDriveRooted(const Text& path) {
  // A bare root such as "c:\" (3 chars) does not count, so only longer paths are rewritten.
  if (path.size() <= 3) return false;
  const auto first = path[0];
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  return letter && path[1] == ':' && path[2] == '\\';
}

template <typename Table>
void ToTextFormInPlace(Table& table) {
  for (auto& [path, token] : table) {
    if (!IsDriveRooted(path)) continue;
    path.erase(0, 2);
    token.insert(token.begin(), '\\');
  }
}

template <typename Table>
std::size_t MinimumLength(const Table& table) {
  // An empty table gives 0, which EnsureRunning reports when nothing was copied.
  if (table.empty()) return 0;
  std::size_t minimum = table.front().first.size();
  for (const auto& entry : table) minimum = std::min(minimum, entry.first.size());
  return minimum;
}

// Common steps of both forms: start, copy under the shared lock, or fall back to
// a one-off listing when the monitor cannot run.
template <typename Table, typename Convert>
bool EnsureRunning(Table* table, std::size_t* minimumLength, Convert convert) {
  try {
    auto& instance = PathAnonymization::GetInstance();
    bool running;
    {
      // Checked under a shared lock that is released before StartMonitor, which takes the same
      // mutex exclusively; a shared_mutex cannot be upgraded, so holding it across the call would
      // deadlock.
      std::shared_lock lock(instance.Lock());
      running = instance.IsRunning();
    }
    if (!running) {
      const DWORD code = instance.StartMonitor();
      // A start failure is only logged; the flag is checked again below and the one-off listing
      // covers the stopped case.
      if (code != 0)
        LogMessage(L"[e] EnsureAnonymizationMonitorRunning: failed to initialize PathAnonymization [%lu]",
                   static_cast<unsigned long>(code));
    }
    Table local;
    // Without a `table` the conversion writes to a local, so `minimumLength` can still come from
    // the monitor's table.
    Table* out = table ? table : &local;
    std::shared_lock lock(instance.Lock());
    // Checked again because another caller may have started or stopped the monitor in between;
    // copying under the shared lock keeps a rescan from replacing the table mid-copy.
    running = instance.IsRunning();
    if (running) {
      if (table || minimumLength) *out = convert(instance.Table());
    } else {
      // The one-off listing touches no shared state, so it runs unlocked. If ScanOnce fails,
      // `table` keeps its old content and the minimum comes from that; with no `table` the minimum
      // is 0.
      lock.unlock();
      ReplacementTable once;
      if (table && PathAnonymization::ScanOnce(once)) *out = convert(once);
    }
    if (minimumLength) *minimumLength = MinimumLength(*out);
    return running;
  } catch (...) {
    LogMessage(L"[e] EnsureAnonymizationMonitorRunning: caught exception");
    return false;
  }
}

}  // namespace

void ToLowerInPlace(std::wstring& text) { WStringToLower(text); }

bool ReplaceProfilePrefix(std::wstring& path, const std::wstring& lowerPath,
                          const std::pair<std::wstring, std::wstring>& entry) {
  const auto& prefix = entry.first;
  if (lowerPath.size() < prefix.size() || lowerPath.compare(0, prefix.size(), prefix) != 0) return false;
  path = entry.second + path.substr(std::min(prefix.size(), path.size()));
  return true;
}

ReplacementTable ToTextForm(const ReplacementTable& table) {
  ReplacementTable copy = table;
  ToTextFormInPlace(copy);
  return copy;
}

NarrowReplacementTable ToNarrowTextForm(const ReplacementTable& table) {
  NarrowReplacementTable copy;
  // Each string is narrowed first and the drive rule applied afterwards, so both widths follow the
  // same rule.
  copy.reserve(table.size());
  for (const auto& [path, token] : table)
    copy.emplace_back(Utils::ToNarrowString(path), Utils::ToNarrowString(token));
  ToTextFormInPlace(copy);
  return copy;
}

bool GetUsersFolder(std::wstring& usersFolder, DWORD& error) {
  WCHAR buffer[260] = {};
  // If the call fails the buffer stays empty, has no colon, and ends in kInvalidDrive. Everything
  // before the first colon is kept: "C:\Windows\system32" gives "C:\Users\".
  GetSystemDirectoryW(buffer, 260);
  const std::wstring system(buffer);
  const auto colon = system.find(L':');
  if (colon == std::wstring::npos) {
    error = kInvalidDrive;
    return false;
  }
  usersFolder = system.substr(0, colon) + L":\\Users\\";
  return true;
}

PathAnonymization& PathAnonymization::GetInstance() {
  // Built on first call and destroyed at process exit, when its destructor stops the monitor.
  static PathAnonymization instance;
  return instance;
}

PathAnonymization::PathAnonymization() : m_skipNames(SkipNames()) {
  // What the monitor thread uses (the locale of the lower-casing, the folder
  // search) is made first, so that it outlives the stop at process exit.
  try {
    std::wstring sample = L"A";
    ToLowerInPlace(sample);
    ReplacementTable unused;
    ScanOnce(unused);
  } catch (...) {
  }
}

PathAnonymization::~PathAnonymization() { StopMonitor(); }

bool PathAnonymization::ScanOnce(ReplacementTable& table) {
  std::wstring usersFolder;
  DWORD error = 0;
  // Uses the static skip list, as there is no instance here; the error code from GetUsersFolder is
  // dropped.
  return GetUsersFolder(usersFolder, error) && ListTable(usersFolder, SkipNames(), table);
}

bool PathAnonymization::ScanProfiles() {
  try {
    // Runs on the monitor thread while it holds m_lock exclusively; m_table changes only when the
    // listing succeeds.
    return ListTable(m_usersFolder, m_skipNames, m_table);
  } catch (...) {
    return false;  // the previous table stays
  }
}

DWORD PathAnonymization::StartMonitor() {
  std::unique_lock lock(m_lock);
  // A second start while running reports success and does nothing.
  if (m_running) return 0;
  DWORD code = 0;
  bool started = false;
  m_usersFolder.clear();
  if (m_stopEvent) CloseHandle(m_stopEvent);
  // Manual-reset and initially clear: once set it stays set, so both the wait loop and the
  // back-off wait in the monitor see it.
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_stopEvent) {
    code = LastErrorOr5();
  } else if (!GetUsersFolder(m_usersFolder, code)) {
    // code is set
  } else {
    try {
      std::promise<bool> firstResult;
      std::future<bool> first = firstResult.get_future();
      // The thread gets its own copies of the handle and folder, and a pointer to the promise in
      // this frame, which is valid because this frame waits on the future before returning.
      m_monitorThread = std::thread(&PathAnonymization::MonitorThread, this, m_stopEvent, m_usersFolder, &firstResult);
      started = true;
      // Released while waiting because the monitor thread takes m_lock exclusively for its first
      // scan; waiting with it held would deadlock.
      lock.unlock();
      const bool scanned = first.get();
      lock.lock();
      // The flag is set only after a successful first scan, so readers never see a running monitor
      // with an unscanned table.
      if (scanned) m_running = true;
      else code = kMonitorFailed;
    } catch (...) {
      // The exception may come before or after the unlock, so the lock is retaken only when it is
      // not held.
      if (!lock.owns_lock()) lock.lock();
      code = LastErrorOr5();
    }
  }
  // Every failure path sets the stop event so an already started thread leaves its loop, and joins
  // the thread before closing the handle it waits on.
  if (!m_running) {
    if (m_stopEvent) SetEvent(m_stopEvent);
    if (started && m_monitorThread.joinable()) m_monitorThread.join();
    if (m_stopEvent) CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
  }
  return code;
}

DWORD PathAnonymization::StopMonitor() {
  std::unique_lock lock(m_lock);
  if (!m_running) return kNotRunning;
  SetEvent(m_stopEvent);
  // The thread is moved out and the lock dropped before joining, because a monitor in the middle
  // of a rescan needs m_lock exclusively.
  std::thread monitor = std::move(m_monitorThread);
  lock.unlock();
  if (monitor.joinable()) monitor.join();
  lock.lock();
  CloseHandle(m_stopEvent);
  m_stopEvent = nullptr;
  // Afterwards ReplaceProfilePrefixes returns false and a later StartMonitor scans afresh.
  m_table.clear();
  m_usersFolder.clear();
  m_running = false;
  return 0;
}

void PathAnonymization::MonitorThread(HANDLE stopEvent, std::wstring usersFolder, void* firstResult) {
  auto& first = *static_cast<std::promise<bool>*>(firstResult);
  // Watches only direct sub-folders (no subtree) for directory names being created, deleted or
  // renamed.
  HANDLE change = FindFirstChangeNotificationW(usersFolder.c_str(), FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
  if (change == INVALID_HANDLE_VALUE) {
    // Reported without the lock; StartMonitor, blocked on the future, then returns kMonitorFailed.
    first.set_value(false);
    return;
  }
  bool scanned;
  {
    std::unique_lock lock(m_lock);
    // Scanning and fulfilling the promise in one exclusive section means the starter, which
    // relocks after the future, sees the finished table.
    scanned = ScanProfiles();
    first.set_value(scanned);  // the promise is gone once the starter wakes
  }
  int failures = 0;
  const HANDLE handles[] = {stopEvent, change};
  // Entered only after a good first scan; otherwise the thread ends and StartMonitor joins it.
  while (scanned) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    // The stop event is first in the array, so it wins when both are signalled.
    if (result == WAIT_OBJECT_0) break;
    if (result == WAIT_OBJECT_0 + 1) {
      failures = 0;
      std::unique_lock lock(m_lock);
      ScanProfiles();
      // The notification must be re-armed after each change; if that fails the thread ends while
      // m_running stays set and the last table stays in use.
      if (!FindNextChangeNotification(change)) break;
      continue;
    }
    // A failing wait backs off, still ending at once on the stop event.
    if (++failures >= kMaxWaitFailures) {
      LogMessage(L"[e] [PathAnonymization] Monitoring ended after repeated wait failures");
      break;
    }
    // Back-off grows by 100 ms per failure, 100 to 900 ms, before the tenth failure ends
    // monitoring.
    if (WaitForSingleObject(stopEvent, 100u * failures) == WAIT_OBJECT_0) break;
  }
  FindCloseChangeNotification(change);
}

bool PathAnonymization::ReplaceProfilePrefixes(std::wstring& path) {
  std::shared_lock lock(m_lock);
  if (!m_running) return false;
  std::wstring lower = path;
  ToLowerInPlace(lower);
  for (const auto& entry : m_table)
    if (ReplaceProfilePrefix(path, lower, entry)) return true;
  return false;
}

bool EnsureAnonymizationMonitorRunning(ReplacementTable* table, std::size_t* minimumLength) {
  // Both overloads share the same steps; only the conversion to text form differs.
  return EnsureRunning(table, minimumLength, [](const ReplacementTable& t) { return ToTextForm(t); });
}

bool EnsureAnonymizationMonitorRunning(NarrowReplacementTable* table, std::size_t* minimumLength) {
  return EnsureRunning(table, minimumLength, [](const ReplacementTable& t) { return ToNarrowTextForm(t); });
}

}  // namespace Velqa::Telemetry

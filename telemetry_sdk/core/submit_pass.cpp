/*
 * Runs one submit pass on the server's work thread. The pass holds the global mutex shared with
 * other processes, so only one pass touches the working directory at a time. Under the mutex it
 * refreshes the report index, runs the overflow cleanup, submits every due report, deletes reports
 * that failed permanently, and removes expired ones. After releasing the mutex it sends any
 * overflow summary as a new report. Finally it re-arms the submit timer from a fresh index. The
 * timer is set to 1 ms after a stop or a new request, and to a longer wait when the directory is
 * locked.
 */
#include <chrono>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/retention.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

constexpr std::uint32_t kFirstOverflowCheckAfter = 60000;
constexpr std::uint32_t kPassReportTimeout = 120000;

bool PassStopped() {
  HANDLE stop = State().stopEvent;
  return stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
}

// Longer ago than the milliseconds, which the test seam may shorten.
bool LongerAgo(std::chrono::steady_clock::time_point since, std::uint32_t milliseconds) {
  // The scaled value is used in place of the given milliseconds, so tests can shorten every wait.
  return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(Platform::ScaledMilliseconds(milliseconds));
}

// The low 16 bits of the id's first field are the four hex digits shown in the log lines.
unsigned LogIdOf(const GUID& id) { return id.Data1 & 0xFFFF; }

}  // namespace

bool TelemetryServer::CheckOverflow(ReportIndex& index, std::string& summary) {
  const auto now = std::chrono::steady_clock::now();
  // The first check waits until 60 s (scaled) after creation. It is marked done only once
  // ShouldCheckOverflow agreed, so until then each pass retries it.
  if (!m_initialOverflowCheckDone) {
    if (!LongerAgo(m_created, kFirstOverflowCheckAfter)) return false;
    if (ShouldCheckOverflow()) {
      // Every report folder counts here, whatever its state.
      ReportIndex everything;
      // The first check scans all report folders in any state, not just the refreshed index.
      // Deletion runs only if that scan returned 0.
      if (ScanWorkingDirectory(false, &everything, nullptr, true) == 0)
        if (const DWORD error = DeleteOverflowReports(everything, summary); error != 0)
          LogMessage(L"[e] [Submit] Failed to delete overflow reports (initial), error %d", static_cast<int>(error));
      m_initialOverflowCheckDone = true;
    }
    m_lastOverflowCheck = now;
  } else if (LongerAgo(m_lastOverflowCheck, static_cast<std::uint32_t>(kOverflowCheckInterval))) {
    if (ShouldCheckOverflow())
      if (const DWORD error = DeleteOverflowReports(index, summary); error != 0)
        LogMessage(L"[e] [Submit] Failed to delete overflow reports, error %d", static_cast<int>(error));
    m_lastOverflowCheck = now;
  }
  // A non-empty summary means reports were deleted, so Submit rebuilds its index before
  // submitting.
  return !summary.empty();
}

void TelemetryServer::SendOverflowSummary(const std::string& summary) {
  TelemetryReport::Impl report(5, 1);
  // If the summary data cannot be added, nothing is sent and no timestamp is stored.
  if (report.AddData(summary.data(), summary.size(), static_cast<std::int32_t>(DataType::JSON),
                     "overflow_cleanup.json", nullptr, false, 0, 0) != ErrorCode::Success)
    return;
  StoreOverflowTimestamp();
  report.SubmitAsync();
}

void TelemetryServer::Submit() {
  const auto start = std::chrono::steady_clock::now();
  // This snapshot is compared at the end of the pass to detect RequestSubmit calls made while the
  // pass ran.
  const std::uint64_t requests = m_submitRequests.load();
  std::size_t submitted = 0;
  std::size_t failed = 0;
  std::size_t deleted = 0;
  LibraryState& state = State();
  const HANDLE handles[] = {state.globalMutex, state.stopEvent};
  // Waits up to 10 s for either the global mutex or the stop event. A signalled stop, a timeout or
  // a failure all leave `locked` false.
  const DWORD waited = WaitForMultipleObjects(2, handles, FALSE, 10000);
  // A mutex whose owner ended without releasing it is ours now as well.
  const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0;
  std::string summary;
  if (locked) {
    ReportIndex index;
    std::vector<StrayEntry> strays;
    RefreshIndex(&index, &strays);
    LogIndexStatistics(index, L"Submit");
    if (CheckOverflow(index, summary)) {
      index.clear();
      strays.clear();
      RefreshIndex(&index, &strays);
    }
    for (const auto& [key, entry] : index) {
      if (PassStopped()) break;
      for (const auto& [id, record] : entry.dueReports) {
        if (PassStopped()) break;
        LogMessage(L"[i] [Submit] Started submit [%04X].", LogIdOf(id));
        // Each report gets 120 s and a KPC deadline of 0, which means none.
        const ErrorCode code = TelemetryReport::Impl::Submit(id, state.stopEvent, kPassReportTimeout, 0).code;
        bool finished = false;
        if (code == ErrorCode::Success) {
          ++submitted;
          finished = true;
        } else if (code != ErrorCode::ConnectError && code != ErrorCode::ExceededMaxReportsPerDay &&
                   code != ErrorCode::ExceededSendInterval) {
          const std::wstring folder = Path::AppendDirectory(state.workingDirectory, id, false);
          if (!folder.empty() && Utils::PathExists(folder)) {
            if (const DWORD error = Utils::DeleteDirectoryTransacted(folder); error == 0) {
              LogMessage(L"[i] [Submit] Deleted [%04X] report, errorCode %S", LogIdOf(id), ErrorCodeName(code));
              ++deleted;
            } else {
              LogMessage(L"[e] [Submit] Failed to delete [%04X] report, Win32 error %d, errorCode %S", LogIdOf(id),
                         static_cast<int>(error), ErrorCodeName(code));
            }
          }
          ++failed;
          finished = true;
        }
        // Each report that succeeded or was deleted signals the submit event if it is not already
        // set.
        if (finished && m_submitEvent && WaitForSingleObject(m_submitEvent, 0) != WAIT_OBJECT_0)
          SetEvent(m_submitEvent);
      }
    }
    DeleteExpired(index, strays, &deleted);
    if (!ReleaseMutex(state.globalMutex))
      LogMessage(L"[e] [Submit] Failed to release the global mutex [%lu]", GetLastError());
  } else if (waited == WAIT_FAILED) {
    LogMessage(L"[i] [Submit] WaitForMultipleObjects() failed [%lu].", GetLastError());
  }

  if (!summary.empty()) SendOverflowSummary(summary);

  const auto duration = static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (PassStopped()) {
    LogMessage(L"[i] [Submit] Interrupted by the stop event");
    ScheduleSubmit(1);
  } else if (locked) {
    ReportIndex fresh;
    RefreshIndex(&fresh, nullptr);
    LogIndexStatistics(fresh, L"Submit");
    std::uint64_t period = 0;
    bool due = false;
    std::size_t found = 0;
    // The next period is the smallest pending delay across all keys. Example: delays of 30000 and
    // 5000 give 5000 ms. With no delays, the default period is used.
    for (const auto& [key, entry] : fresh) {
      found += entry.reports.size();
      due = due || !entry.dueReports.empty();
      for (std::uint32_t delay : entry.pendingDelays)
        if (period == 0 || delay < period) period = delay;
    }
    // A report made ready during the pass may have come after its look.
    if (due || m_submitRequests.load() != requests)
      period = 1;
    else if (period == 0)
      period = m_defaultPeriod;
    LogMessage(L"[i] [Submit] Timer reset to %lu ms, duration %lu ms, found reports = %zu, submitted = %zu, "
               L"failed = %zu, deleted = %zu",
               static_cast<unsigned long>(period), duration, found, submitted, failed, deleted);
    ScheduleSubmit(static_cast<std::uint32_t>(period));
  } else {
    LogMessage(L"[w] [Submit] Working directory is locked, timer reset to %lu ms, duration %lu ms",
               static_cast<unsigned long>(kLockedRetry), duration);
    // This branch also covers a failed wait, not only a locked directory.
    ScheduleSubmit(kLockedRetry);
  }
}

}  // namespace Velqa::Telemetry

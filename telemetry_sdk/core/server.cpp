/*
 * Runs the telemetry server's background maintenance on a private thread pool limited to one
 * thread: a submit timer posts a work item that runs Submit, a wait on a folder change
 * notification restarts a snooze timer, and the snooze timer reloads the configuration. The
 * constructor builds the pool and its objects; the destructor takes them under m_objects, cancels
 * them and waits for their callbacks before closing the handles those callbacks use. Power
 * notifications set a suspended event that makes the submit timer retry later instead of posting
 * work, and a signalled stop event makes the callbacks give up.
 */
#include "telemetry_sdk/core/server.h"

#include <algorithm>
#include <cwctype>
#include <exception>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/files/change_notification.h"
#include "platform/files/find_file.h"
#include "platform/files/module.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "platform/processes/os_version.h"
#include "telemetry_sdk/core/category_names.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/open_ssl_init.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/retention.h"
#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/telemetry_sdk.h"
#include "telemetry_sdk/core/tls_capture.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/path_anonymization.h"

namespace Velqa::Telemetry {
namespace {

bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
bool Stopping() { return Signalled(State().stopEvent); }

// FILETIME counts 100-nanosecond intervals; the two halves join into one 64-bit count.
std::uint64_t TicksOf(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

TelemetryServer::TelemetryServer()
    : m_created(std::chrono::steady_clock::now()), m_lastOverflowCheck(m_created) {
  InitializeThreadpoolEnvironment(&m_environment);
  SetThreadpoolCallbackPriority(&m_environment, TP_CALLBACK_PRIORITY_NORMAL);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  m_startTime = TicksOf(now);
  // Both events are manual-reset and start unsignalled, so they stay set until reset explicitly.
  m_submitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_computerSuspended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_mutex = CreateMutexW(nullptr, FALSE, nullptr);
  // Watches only that folder, not its subtree, for file name and last-write changes.
  m_changeEvent = FindFirstChangeNotificationW(Utils::GetExecutablePath(1).c_str(), FALSE,
                                               FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE);
  // Later code tests m_changeEvent against null, so the failure value is turned into null here.
  if (m_changeEvent == INVALID_HANDLE_VALUE) m_changeEvent = nullptr;

  bool built = false;
  // Cleared first so GetLastError after the chain reports a failure from it, and 0 means no step
  // that ran set an error.
  SetLastError(0);
  if ((m_pool = CreateThreadpool(nullptr))) {
    // One thread at most and at least, so the timer, snooze, wait and work callbacks never run at
    // the same time.
    SetThreadpoolThreadMaximum(m_pool, 1);
    if (SetThreadpoolThreadMinimum(m_pool, 1) && (m_cleanupGroup = CreateThreadpoolCleanupGroup())) {
      SetThreadpoolCallbackPool(&m_environment, m_pool);
      SetThreadpoolCallbackCleanupGroup(&m_environment, m_cleanupGroup, nullptr);
      m_environmentReady = true;
      if ((m_work = CreateThreadpoolWork(&WorkCallback, this, &m_environment)) &&
          (m_timer = CreateThreadpoolTimer(&TimerCallback, this, &m_environment)) &&
          (m_snooze = CreateThreadpoolTimer(&SnoozeCallback, this, &m_environment)) &&
          (m_wait = CreateThreadpoolWait(&WaitCallback, this, &m_environment)) && m_changeEvent) {
        // The wait fires once per arming; OnChange rearms it after each change.
        SetThreadpoolWait(m_wait, m_changeEvent, nullptr);
        // A 0 delay clears the timers, so nothing runs until a submit request or a change
        // schedules one.
        SetTimer(m_timer, 0);
        SetTimer(m_snooze, 0);
        built = true;
      }
    }
  }
  const DWORD error = GetLastError();
  if (built || error == 0)
    LogMessage(L"[i] [Init] Maintenance timer has started.");
  else
    LogMessage(L"[e] [Init] Failed to create the maintenance timer, error %d", static_cast<int>(error));

  if (const DWORD started = PathAnonymization::GetInstance().StartMonitor(); started != 0)
    LogMessage(L"[e] [Init] Failed to initialize PathAnonymization [%lu]", started);

  wchar_t system[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // The length check rejects a truncated result, and the full system path keeps other folders from
  // being searched for the DLL.
  if (length > 0 && length < MAX_PATH)
    m_powerModule = LoadLibraryExW((std::wstring(system, length) + L"\\powrprof.dll").c_str(), nullptr, 0);
  if (m_powerModule)
    m_powerSubscription = DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS{&PowerCallback, this};
  else
    LogMessage(L"[e] [Init] Failed to load powrprof.dll, error %d", static_cast<int>(GetLastError()));
  SetPowerNotifications(true);
}

// Notifications and callbacks end before the handles they use are closed.
TelemetryServer::~TelemetryServer() {
  LogMessage(L"[i] [Uninit] Begin uninit PathAnonymization");
  PathAnonymization::GetInstance().StopMonitor();
  LogMessage(L"[i] [Uninit] Disabling power notifications");
  SetPowerNotifications(false);

  PTP_TIMER timer = nullptr;
  PTP_TIMER snooze = nullptr;
  PTP_WAIT wait = nullptr;
  PTP_WORK work = nullptr;
  {
    // Taking the objects under m_objects leaves null members behind, so ScheduleSubmit,
    // ScheduleSnooze and OnTimer find nothing to arm or post while teardown runs.
    std::lock_guard lock(m_objects);
    std::swap(timer, m_timer);
    std::swap(snooze, m_snooze);
    std::swap(wait, m_wait);
    std::swap(work, m_work);
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_timer");
  LogMessage(L"[i] [Uninit] Begin uninit of m_snooze");
  for (PTP_TIMER each : {timer, snooze}) {
    if (!each) continue;
    if (IsThreadpoolTimerSet(each)) SetThreadpoolTimer(each, nullptr, 0, 0);
    // Cancels pending callbacks and waits for any running one before the timer is closed.
    WaitForThreadpoolTimerCallbacks(each, TRUE);
    CloseThreadpoolTimer(each);
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_wait");
  if (wait) {
    SetThreadpoolWait(wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    CloseThreadpoolWait(wait);
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_work");
  if (work) {
    WaitForThreadpoolWorkCallbacks(work, TRUE);
    CloseThreadpoolWork(work);
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_cleanupGroup");
  if (m_cleanupGroup) {
    CloseThreadpoolCleanupGroupMembers(m_cleanupGroup, TRUE, nullptr);
    CloseThreadpoolCleanupGroup(m_cleanupGroup);
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_pool");
  if (m_pool) CloseThreadpool(m_pool);
  LogMessage(L"[i] [Uninit] Begin uninit of m_environment");
  DestroyThreadpoolEnvironment(&m_environment);
  m_environmentReady = false;

  LogMessage(L"[i] [Uninit] Begin uninit of m_submitEvent");
  LogMessage(L"[i] [Uninit] Begin uninit of m_computerSuspended");
  LogMessage(L"[i] [Uninit] Begin uninit of m_mutex");
  for (HANDLE* handle : {&m_submitEvent, &m_computerSuspended, &m_mutex}) {
    if (*handle) CloseHandle(*handle);
    *handle = nullptr;
  }
  LogMessage(L"[i] [Uninit] Begin uninit of m_changeEvent");
  if (m_changeEvent) FindCloseChangeNotification(m_changeEvent);
  m_changeEvent = nullptr;
  LogMessage(L"[i] [Uninit] Unloading powrprof.dll");
  if (m_powerModule) FreeLibrary(m_powerModule);
  m_powerModule = nullptr;

  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Example: 37,250,000,000 ticks are 3725 seconds, logged as 1h 02m 05s.
  const std::uint64_t seconds = (TicksOf(now) - m_startTime) / 10000000;
  LogMessage(L"[i] [Uninit] Maintenance timer has stopped after %luh %02um %02us",
             static_cast<unsigned long>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
             static_cast<unsigned>(seconds % 60));
  m_index.clear();
}

void TelemetryServer::SetTimer(PTP_TIMER timer, std::uint32_t milliseconds) {
  if (!timer) return;
  if (milliseconds == 0) {
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    return;
  }
  // Negative due times are relative, in 100-nanosecond units: 1 ms becomes -10,000 and 1000 ms
  // becomes -10,000,000. Period 0 makes the timer one-shot.
  const std::int64_t ticks = -static_cast<std::int64_t>(milliseconds) * 10000;
  FILETIME due{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
  SetThreadpoolTimer(timer, &due, 0, 0);
}

void TelemetryServer::ScheduleSubmit(std::uint32_t milliseconds) {
  std::lock_guard lock(m_objects);
  SetTimer(m_timer, milliseconds);
}

void TelemetryServer::RequestSubmit() {
  ++m_submitRequests;
  // Due in 1 ms rather than 0, since 0 would clear the timer.
  ScheduleSubmit(1);
}

void TelemetryServer::ScheduleSnooze(std::uint32_t milliseconds) {
  std::lock_guard lock(m_objects);
  SetTimer(m_snooze, milliseconds);
}

bool TelemetryServer::SubmitScheduled() {
  std::lock_guard lock(m_objects);
  return m_timer && IsThreadpoolTimerSet(m_timer);
}

bool TelemetryServer::SnoozeScheduled() {
  std::lock_guard lock(m_objects);
  return m_snooze && IsThreadpoolTimerSet(m_snooze);
}

void TelemetryServer::OnStopEvent(std::uint32_t waitMs, bool forceCloseSockets) {
  LogMessage(L"[i] [Uninit] Calling server stop event callback [wait=%u] [forceCloseSockets=%u]", waitMs,
             forceCloseSockets ? 1u : 0u);
  // A pending configuration reload is dropped so it cannot hold up the stop.
  if (SnoozeScheduled()) ScheduleSnooze(0);
  if (forceCloseSockets) {
    const std::uint64_t closed = CloseActiveSockets();
    if (closed != 0)
      LogMessage(L"[i] [Uninit] OnStopEvent closed %zu connections.", static_cast<std::size_t>(closed));
    else
      LogMessage(L"[i] [Uninit] OnStopEvent found no active connections.");
  }
  // Fires the submit timer almost at once; OnTimer then clears it if the stop event is set, or
  // posts one more submit.
  ScheduleSubmit(1);
  // Polls every millisecond until neither timer is set or waitMs has passed; GetTickCount64 does
  // not wrap, so the subtraction stays valid.
  const std::uint64_t start = GetTickCount64();
  while ((SubmitScheduled() || SnoozeScheduled()) && GetTickCount64() - start < waitMs) ::Sleep(1);
  const bool submit = SubmitScheduled();
  const bool snooze = SnoozeScheduled();
  if (submit) LogMessage(L"[e] [Uninit] OnStopEvent timed out waiting for submit to stop.");
  if (snooze) LogMessage(L"[e] [Uninit] OnStopEvent timed out waiting for update to stop.");
  if (submit || snooze)
    LogMessage(L"[e] [Uninit] Server stop event callback failed.");
  else
    LogMessage(L"[i] [Uninit] Server stop event callback finished.");
}

void TelemetryServer::SetPowerNotifications(bool enable) {
  const wchar_t* area = enable ? L"Init" : L"Uninit";
  if (!m_powerModule) {
    LogMessage(L"[w] [%s] powrprof.dll not loaded", area);
    return;
  }
  if (enable) {
    if (m_powerRegistration) {
      LogMessage(L"[w] [Init] Already registered for power notifications.");
      return;
    }
    using Register = DWORD (*)(DWORD, HANDLE, PHPOWERNOTIFY);
    const auto subscribe =
        reinterpret_cast<Register>(GetProcAddress(m_powerModule, "PowerRegisterSuspendResumeNotification"));
    if (!subscribe) {
      LogMessage(L"[w] [Init] Function not found: PowerRegisterSuspendResumeNotification()");
      return;
    }
    // Suspend and resume events then reach PowerCallback with this object as context.
    const DWORD result = subscribe(DEVICE_NOTIFY_CALLBACK, &m_powerSubscription, &m_powerRegistration);
    if (result == 0)
      LogMessage(L"[i] [Init] Registered to power notifications");
    else
      LogMessage(L"[w] [Init] Failed to register the notifier [%lu]", result);
    return;
  }
  if (!m_powerRegistration) {
    LogMessage(L"[w] [Uninit] Already unregistered from power notifications.");
    return;
  }
  using Unregister = DWORD (*)(HPOWERNOTIFY);
  const auto unsubscribe =
      reinterpret_cast<Unregister>(GetProcAddress(m_powerModule, "PowerUnregisterSuspendResumeNotification"));
  if (!unsubscribe) {
    LogMessage(L"[w] [Uninit] Function not found: PowerUnregisterSuspendResumeNotification()");
    return;
  }
  const DWORD result = unsubscribe(m_powerRegistration);
  if (result == 0) {
    // The handle is cleared only on success, so a failed unregistration can be tried again.
    m_powerRegistration = nullptr;
    LogMessage(L"[i] [Uninit] Unregistered from power notifications");
  } else {
    LogMessage(L"[w] [Uninit] Failed to unregister from power notifications [%lu]", result);
  }
}

ULONG TelemetryServer::OnPowerEvent(ULONG type) {
  if (!m_computerSuspended) return 0;
  // The event changes and a line is logged only on a real transition, so repeated suspend or
  // resume messages stay quiet.
  if (type == PBT_APMSUSPEND) {
    if (!Signalled(m_computerSuspended)) {
      LogMessage(L"[i] [Power] Entered a suspended state");
      SetEvent(m_computerSuspended);
    }
  } else if (type == PBT_APMRESUMESUSPEND || type == PBT_APMRESUMEAUTOMATIC) {
    if (Signalled(m_computerSuspended)) {
      LogMessage(L"[i] [Power] Resumed from sleep or hibernation");
      ResetEvent(m_computerSuspended);
    }
  }
  return 0;
}

void CALLBACK TelemetryServer::TimerCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
  static_cast<TelemetryServer*>(context)->OnTimer();
  // Each callback ends with ReleaseThreadOpenSslState on the pool thread it ran on.
  ReleaseThreadOpenSslState();
}
void CALLBACK TelemetryServer::SnoozeCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
  static_cast<TelemetryServer*>(context)->OnSnooze();
  ReleaseThreadOpenSslState();
}
void CALLBACK TelemetryServer::WaitCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
  static_cast<TelemetryServer*>(context)->OnChange();
  ReleaseThreadOpenSslState();
}
void CALLBACK TelemetryServer::WorkCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK) {
  static_cast<TelemetryServer*>(context)->Submit();
  ReleaseThreadOpenSslState();
}
ULONG CALLBACK TelemetryServer::PowerCallback(PVOID context, ULONG type, PVOID) {
  return static_cast<TelemetryServer*>(context)->OnPowerEvent(type);
}

void TelemetryServer::OnTimer() {
  if (Stopping()) {
    // Clears the timer so OnStopEvent sees it unset.
    ScheduleSubmit(0);
    return;
  }
  // While suspended the timer retries every m_suspendedRetry ms instead of posting work.
  if (Signalled(m_computerSuspended)) {
    LogMessage(L"[i] [Timer] Suspended state is active, retry = %lu ms", static_cast<unsigned long>(m_suspendedRetry));
    ScheduleSubmit(m_suspendedRetry);
    return;
  }
  DWORD reason = 0;
  {
    std::lock_guard lock(m_objects);
    // Checked under m_objects, so work is never posted once the destructor has taken m_work; each
    // failure reason is logged and retried after kPostRetry.
    if (Stopping())
      reason = kStoppedError;
    else if (!m_work)
      reason = kNoWorkItemError;
    else if (!m_environmentReady)
      reason = kNoEnvironmentError;
    else
      SubmitThreadpoolWork(m_work);
  }
  if (reason != 0) {
    LogMessage(L"[w] [Timer] Failed to post work, err = %lu, retry = %lu sec", reason, kPostRetry / 1000);
    ScheduleSubmit(kPostRetry);
  }
}

void TelemetryServer::OnChange() {
  // Each change restarts the snooze delay, so a burst of changes leads to one reload after the
  // changes stop.
  if (!Stopping()) ScheduleSnooze(kSnoozeDelay);
  std::lock_guard lock(m_objects);
  if (!m_wait || !m_changeEvent) return;
  // Rearms the change handle and then the one-shot wait, so the next change calls OnChange again.
  FindNextChangeNotification(m_changeEvent);
  SetThreadpoolWait(m_wait, m_changeEvent, nullptr);
}

void TelemetryServer::OnSnooze() {
  TelemetrySDK* core = Core();
  if (Stopping() || !core) return;
  const std::shared_ptr<TelemetryConfig> config = core->Config();
  const std::wstring& script = config->ScriptPath();
  bool read = true;
  // A missing script is not an error; reading it whole only tests that it can be opened now.
  if (Utils::PathExists(script)) {
    // A script still being written or locked is tried again a second later.
    std::vector<std::uint8_t> bytes;
    read = Utils::ReadWholeFile(script, bytes);
  }
  if (Stopping()) return;
  if (!read) {
    ScheduleSnooze(kSnoozeDelay);
    return;
  }
  // The configuration reloads while holding the process's local mutex.
  Utils::MutexHold library(State().localMutex);
  config->Load();
}

}  // namespace Velqa::Telemetry

#pragma once
// The telemetry core's maintenance server: a private pool of one thread that
// runs the submit passes for the reports waiting on disk, keeps the report
// index, reloads the settings script when files beside the executable change,
// and pauses while the computer is suspended.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/ipc/threadpool.h"
#include "platform/processes/power.h"
#include "telemetry_sdk/core/report_index.h"

namespace Velqa::Telemetry {

inline constexpr std::uint32_t kDefaultSubmitPeriod = 7200000;
inline constexpr std::uint32_t kSuspendedRetry = 60000;
inline constexpr std::uint32_t kPostRetry = 2000;
inline constexpr std::uint32_t kLockedRetry = 60000;
inline constexpr std::uint32_t kSnoozeDelay = 1000;
// Win32 numbers of the inner operations: stopped by the stop event, no working
// directory; and why the submit work could not be posted.
inline constexpr DWORD kStoppedError = 572;
inline constexpr DWORD kEmptyWorkingDirectoryError = 267;
inline constexpr DWORD kNoWorkItemError = 235;
inline constexpr DWORD kNoEnvironmentError = 1805;

class TelemetryServer {
 public:
  TelemetryServer();
  ~TelemetryServer();
  TelemetryServer(const TelemetryServer&) = delete;
  TelemetryServer& operator=(const TelemetryServer&) = delete;

  // 0 cancels; otherwise the timer fires once after that many milliseconds.
  void ScheduleSubmit(std::uint32_t milliseconds);
  // A report became ready: a pass comes at once, even when one that has already
  // looked for reports ends after this and sets the timer for later.
  void RequestSubmit();
  void ScheduleSnooze(std::uint32_t milliseconds);
  bool SubmitScheduled();
  bool SnoozeScheduled();

  // The stop's part for the server: ends transfers and waits up to `waitMs` for both timers.
  void OnStopEvent(std::uint32_t waitMs, bool forceCloseSockets);

  // Index maintenance.
  void RefreshIndex(ReportIndex* copy, std::vector<StrayEntry>* strays);
  DWORD ScanWorkingDirectory(bool update, ReportIndex* out, std::vector<StrayEntry>* strays, bool includeAll);
  void DeleteExpired(const ReportIndex& index, const std::vector<StrayEntry>& strays, std::size_t* deleted);
  void OnEndSubmit(const ReportKey& key, const GUID& id, ErrorCode code, ReportState state);
  // A report handed over: its record enters the index, and the statistics are logged.
  void AddToIndex(const ReportKey& key, const ReportIndexRecord& record);
  ReportIndex IndexCopy();

  // One submit pass; the submit work item's callback.
  void Submit();

  void SetPowerNotifications(bool enable);
  ULONG OnPowerEvent(ULONG type);

 private:
  static void CALLBACK TimerCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER);
  static void CALLBACK SnoozeCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER);
  static void CALLBACK WaitCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT);
  static void CALLBACK WorkCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WORK);
  static ULONG CALLBACK PowerCallback(PVOID context, ULONG type, PVOID setting);

  void OnTimer();
  void OnChange();
  void OnSnooze();
  static void SetTimer(PTP_TIMER timer, std::uint32_t milliseconds);
  // The overflow check of a pass; true when a summary was produced.
  bool CheckOverflow(ReportIndex& index, std::string& summary);
  void SendOverflowSummary(const std::string& summary);

  TP_CALLBACK_ENVIRON m_environment{};
  bool m_environmentReady = false;
  // Guards the callback objects' handles, which the teardown takes away.
  std::mutex m_objects;
  PTP_TIMER m_timer = nullptr;
  PTP_TIMER m_snooze = nullptr;
  PTP_WAIT m_wait = nullptr;
  PTP_WORK m_work = nullptr;
  PTP_POOL m_pool = nullptr;
  PTP_CLEANUP_GROUP m_cleanupGroup = nullptr;
  std::uint64_t m_startTime = 0;  // 100-ns units
  HANDLE m_submitEvent = nullptr;
  HANDLE m_mutex = nullptr;
  HANDLE m_changeEvent = nullptr;
  HANDLE m_computerSuspended = nullptr;
  ReportIndex m_index;
  std::uint32_t m_defaultPeriod = kDefaultSubmitPeriod;
  std::atomic<std::uint64_t> m_submitRequests{0};
  std::uint32_t m_suspendedRetry = kSuspendedRetry;
  HMODULE m_powerModule = nullptr;
  HPOWERNOTIFY m_powerRegistration = nullptr;
  DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS m_powerSubscription{};
  std::chrono::steady_clock::time_point m_created;
  std::chrono::steady_clock::time_point m_lastOverflowCheck;
  bool m_initialOverflowCheckDone = false;
};

}  // namespace Velqa::Telemetry

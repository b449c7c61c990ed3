#pragma once
// A persistent trace session on the machines of a rollout cohort, registered as
// an AutoLogger so that Windows starts it again at every boot, and the periodic
// upload of its ".etl" file through the telemetry adapter. The state (Idle, Tracing, Uploading) is the only
// synchronisation: a start claims Idle, an upload claims Tracing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/threadpool_timer.h"
#include "health/etl_trace.h"
#include "service/etl_log_reporter_factory.h"
#include "service/realtime_protection_sdk.h"
#include "telemetry/telemetry_sdk_adapter.h"

namespace Velqa::Tarvex {

// Keeps the real-time protection module from letting anyone change the path
// while it lives. Throws std::runtime_error when that cannot be had or a part
// of the path is a reparse point.
class PathModificationGuard {
 public:
  explicit PathModificationGuard(const std::wstring& path);
  ~PathModificationGuard();
  PathModificationGuard(const PathModificationGuard&) = delete;
  PathModificationGuard& operator=(const PathModificationGuard&) = delete;

 private:
  std::string m_path;
  std::shared_ptr<IRealtimeProtectionSDK> m_rtp;
};

class EtlLogReporter : public IEtlLogReporter {
 public:
  enum State : int { Idle = 0, Tracing = 1, Uploading = 2 };
  using CohortTest = std::function<bool(const std::string& campaign, std::uint32_t maximum)>;

  EtlLogReporter(EtlLogReporterConfig config, CohortTest isInCohort);
  ~EtlLogReporter() override;

  // Throws std::runtime_error; the reporter then stays Idle.
  void StartTrace() override;
  void StopTrace();
  void StopAndUnregister();
  void EnableProviders(const std::vector<TraceProvider>& providers);
  bool IsTracing();
  void StartPeriodicUpload() override;
  void StopPeriodicUpload() override;
  const std::wstring& GetEtlFilePath() const { return m_trace.LogFilePath(); }

  // The timer's work, also callable directly.
  void CheckAndUploadIfNeeded();
  void DoUpload(const std::string& reason);
  // 100 ns since 1970; 0 when never.
  std::uint64_t GetLastUploadTime() const;
  void SetLastUploadTime(std::uint64_t time);
  int GetState() const { return m_state.load(); }

 private:
  bool IsFeatureEnabled();
  bool EnsureAutoLoggerRegistration();
  void StopTracing();
  void RestartTrace();
  void DeleteEtlFile();
  std::uint64_t CountEvents();
  bool SendReport(ITelemetrySdkAdapter& adapter, std::uint64_t count);
  std::string LastUploadKey() const;

  EtlLogReporterConfig m_config;
  EtlTrace m_trace;
  CohortTest m_isInCohort;
  std::mutex m_timerMutex;  // guards m_timer against the host's start and stop
  std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> m_timer;
  // Set when the cohort was left: later ticks do nothing.
  std::atomic<bool> m_timerDisarmed{false};
  std::vector<TraceProvider> m_enabledProviders;
  std::atomic<int> m_state{Idle};
};

// Removes what a reporter may have left: its session, AutoLogger description and file.
void CleanupEtlTrace(const std::string& label, const std::wstring& sessionName, const GUID& sessionGuid,
                     const std::wstring& logFilePath);

}  // namespace Velqa::Tarvex

#pragma once
// The service's one update engine: accepts at most one update at a time and
// runs it on a task of its own as eight phases that roll back newest first,
// hands the service over to its twin when the program changed, else tells the
// closed modules to reload, and reports progress, result and a usage event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/usage_event_tracker.h"
#include "service/etl_log_reporter_factory.h"
#include "service/host_services.h"
#include "update/update_adapter.h"
#include "update/update_extra_data.h"
#include "update/update_phase_controller.h"
#include "update/update_progress.h"
#include "update/update_telemetry_reporter.h"

namespace Velqa {
class IProcessHelper;
class IWindowsServiceManager;
}  // namespace Velqa

namespace Velqa::Tarvex {

class Service;
class IServiceInstaller;
class IServiceSwapper;
class IAcsSupportChecker;
class ScopedPollingLock;
class UpdateUninstallSync;

// The update library could not download a module, even without a proxy.
class UpdaterDownloadFailed : public std::exception {
 public:
  explicit UpdaterDownloadFailed(std::string text) : m_text(std::move(text)) {}
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_text;
};

// The header value "Version" of a container file; "0.0.0.0" after an Error line.
std::string GetRdfVersion(const std::wstring& path);

// Starts the twin of `serviceName` through `swapper`, within "ServiceStartTimeout".
void SwapToTwinService(const std::wstring& serviceName, Service* service, const std::shared_ptr<IServiceSwapper>& swapper);

void PostUpdateFinishedEvent(const UpdateTelemetryReporter& reporter, UpdateResult result,
                             const std::string& downloadServer, const PropertyMap& properties);
void PostUpdateSucceededEvent(const UpdateTelemetryReporter& reporter, UpdateResult result,
                              const std::string& downloadServer, const std::string& previousVersion,
                              const std::string& compatibilityMode, bool includeRealTimeProtection,
                              const PropertyMap& properties);

class Updater : public IUpdater {
 public:
  using ExtraDataCollectorFactory = std::function<std::shared_ptr<UpdateExtraDataCollector>()>;

  Updater(std::shared_ptr<IUpdateAdapter> adapter, std::shared_ptr<IServiceInstaller> installer,
          std::shared_ptr<IWindowsServiceManager> serviceManager, std::shared_ptr<IUpdateBackup> backup,
          std::shared_ptr<IAcsSupportChecker> acsChecker, ExtraDataCollectorFactory collectorFactory,
          std::shared_ptr<IEtlTrace> trace, std::shared_ptr<IProcessHelper> processHelper,
          std::shared_ptr<IServiceSwapper> swapper, Service* service);
  // The service host's: the product's dependencies; the trace and the rollout
  // cohort come from `traces`. Throws when update.dll cannot be loaded.
  Updater(Service& service, const EtlLogReporterServices& traces);
  // Waits for a running update; logs an Error once after 15 s.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void StartUpdate(const std::string& server, const std::wstring& serviceName, bool force) override;
  bool IsSelfShutdownPending() override { return m_selfShutdownPending.load(); }
  void RepairLocalScannerModulesDirectories(const std::string& server, bool force) override;
  void CleanupLocalScannerModulesDirectories() override;

  bool IsUpdateRunning();
  virtual std::uint64_t GetAvailableDiskSpace();
  void SetStatusCallback(UpdateProgress::StatusCallback callback) { m_progress.SetStatusCallback(std::move(callback)); }
  void SetResultCallback(UpdateProgress::ResultCallback callback) { m_progress.SetResultCallback(std::move(callback)); }

  // The repair with the engine's control flags; exceptions propagate.
  void RepairLocalScannerModulesDirectories(const std::string& server, std::uint32_t controlFlags);

  bool RunUpdate();
  void Update(const std::string& server, const std::wstring& serviceName);
  void UpdateSdks(const std::string& server, std::uint32_t value);
  void TryUpdateModule(const std::string& server, const std::string& moduleId, const std::string& version,
                       const std::vector<UpdateAbi::UpdateExtraDataRecord>& records, bool& reloadNeeded,
                       std::uint32_t value);
  void UpdateEngineAndVdf(const std::string& server);
  void ReloadService(const std::wstring& serviceName);
  void ReinitializeModules(bool ignoreFailures);
  void StopOtherServiceAfterRollback();
  void AbortUpdate();
  bool IsServiceSwapUpcoming();
  bool IsUninstallPending();
  void FinishSuccessfulUpdate(const std::string& previousVersion, const std::string& compatibilityMode,
                              const PropertyMap& properties);
  void FinishFailedUpdate(UpdateResult result, const std::string& errorText, const PropertyMap& properties);

 private:
  void StopTraceSession();
  void RemoveTraceFiles();
  void Cleanup();

  std::shared_ptr<IUpdateAdapter> m_adapter;
  std::shared_ptr<IServiceInstaller> m_installer;
  std::shared_ptr<IWindowsServiceManager> m_serviceManager;
  std::shared_ptr<IProcessHelper> m_processHelper;
  std::shared_ptr<IUpdateBackup> m_backup;
  UpdateProgress m_progress;
  UpdateTelemetryReporter m_telemetry;
  UpdatePhaseController m_phases;
  ExtraDataCollectorFactory m_collectorFactory;
  std::shared_ptr<IEtlTrace> m_trace;
  EtlLogReporterServices m_traceServices;
  std::shared_ptr<ScopedPollingLock> m_startLock;
  std::shared_ptr<ScopedPollingLock> m_runLock;
  std::shared_ptr<IServiceSwapper> m_swapper;
  Service* m_service;
  std::string m_downloadServer;
  std::wstring m_serviceName;
  std::atomic<bool> m_selfShutdownPending{false};
  std::future<bool> m_run;
  bool m_changed = false;
  bool m_force = false;
  bool m_uninstallPendingAtReload = false;
  std::uint32_t m_lastUpdateErrorCode = 0;
  std::string m_lastUpdateErrorText;
  LastCoreErrors m_lastCoreErrors;
  Logging::LogCallbacksV2 m_logCallbacks{};
};

}  // namespace Velqa::Tarvex

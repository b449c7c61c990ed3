#pragma once
// What the service host calls on the objects of the subsystems above it. Each
// subsystem implements its interface, and the host keeps the object in
// DiObjects under that interface, where the stop sequence and the other
// subsystems find it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "messaging/service.h"
#include "platform/core/last_error.h"
#include "platform/core/win_types.h"
#include "service/scanner_interface.h"

namespace Velqa::Tarvex {

// Creates the wrappers of the closed modules and the objects beside them and
// registers them in DiObjects. Failures are exceptions.
class ISdkObjectFactory {
 public:
  virtual ~ISdkObjectFactory() = default;
  // Registers an ITelemetryService unless one is registered.
  virtual void CreateTelemetry(const std::wstring& serviceName) = 0;
  // Registers an IHealthService.
  virtual void CreateHealthMonitor() = 0;
  virtual void CreateQuarantine(bool rtpAvailable) = 0;
  virtual void CreateRemediation(bool rtpAvailable) = 0;
  // Registers an INetProtectionWrapper.
  virtual void CreateNetProtection() = 0;
  // Registers the IRealtimeProtectionSDK.
  virtual void CreateRealtimeProtection() = 0;
  // Registers the ICoreSdkLoader.
  virtual void CreateCoreSdk(const std::string& uniqueId) = 0;
  // Registers an IAmsiEngine.
  virtual void CreateAmsiEngine(bool rtpAvailable) = 0;
  // Registers an IFirewallEngine.
  virtual void CreateFirewall(std::wstring serviceName) = 0;
  // Registers an IScanner.
  virtual void CreateScanner(bool rtpAvailable) = 0;
};

// The engine core loader; the host only keeps it alive while the service runs.
class ICoreSdkLoader {
 public:
  virtual ~ICoreSdkLoader() = default;
};

class IHealthService {
 public:
  virtual ~IHealthService() = default;
  virtual void Start() = 0;
  // Returns at once when not started.
  virtual void Stop() = 0;
  // Removes the health monitor from the machine at an uninstall.
  virtual void UninstallHealthMonitor() = 0;
};

class IQuarantineService : public Messaging::IService {};

class IRealTimeProtectionService : public Messaging::IService {
 public:
  // True while the service has the real-time module initialised.
  virtual bool IsInitialized() = 0;
  // Throws a system error 40034 while real-time scanning is permanently disabled.
  virtual void StartFiltering() = 0;
  virtual void StopFiltering() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsRebootNeeded() = 0;
  virtual void WscRegister() = 0;
  virtual void WscContinueReporting() = 0;
  virtual void WscPauseReporting() = 0;
  virtual void WscUnregister() = 0;
  // Returns at once when not initialised.
  virtual void Uninitialize() = 0;
  // Answers every behaviour detection waiting for a decision.
  virtual void ReleaseAllPendingBehaviorDetections() = 0;
  // Waits while detections are pending, at most 5 seconds.
  virtual void WaitUntilNoPendingBehaviorDetections() = 0;
  // What the request "StopProtection" does, without its permission check.
  virtual void StopProtection() { StopFiltering(); }
};

class IRealTimeProtectionConfiguratorService : public Messaging::IService {
 public:
  virtual void ApplyConfiguration() = 0;
  virtual void SetIsFileProtectionEnabled(bool enabled) = 0;
  virtual void SetIsProcessProtectionEnabled(bool enabled) = 0;
};

// A file the behaviour-protection module put into its alert quarantine.
struct WardelAlertItem {
  std::uint32_t alertId = 0;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  std::wstring filePath;
  std::wstring detectionName;
};

struct WardelAlertDetails {
  std::wstring filePath;
  std::wstring sha256;
};

// The behaviour-protection module's binding.
class IWardelProtectionCpp {
 public:
  virtual ~IWardelProtectionCpp() = default;
  // The module's status; on 0 `details` is the module's until FreeAlertDetails.
  virtual DWORD GetAlertDetails(std::uint32_t alertId, WardelAlertDetails*& details) = 0;
  virtual void FreeAlertDetails(WardelAlertDetails* details) = 0;
  // Hands sensor information (kind 1 an AMSI detection's JSON, kind 0 the
  // firewall's traffic feed) to the module; the module's status, 8 while the
  // module cannot take it.
  virtual DWORD AddSensorInfo(std::uint32_t /*kind*/, const char* /*text*/) { return kWardelNotInitialized; }

  static constexpr DWORD kWardelNotInitialized = 8;
};

class IWardelProtectionService : public Messaging::IService {
 public:
  virtual bool IsProtectionPermanentlyDisabled() = 0;
  virtual void Start() = 0;
  virtual bool IsActive() = 0;
  virtual void SignalStopEvent() = 0;
  virtual void Stop() = 0;

  // The alert quarantine, for the quarantine service. Statuses are the
  // module's, 0 on success, with texts in ErrorCategory(); a service without
  // the module's alert quarantine answers 50 and lists nothing.
  // Announces the removal through the quarantine service.
  virtual DWORD DeleteAlert(std::uint32_t /*alertId*/) { return kNotSupported; }
  virtual DWORD RollbackAlert(std::uint32_t /*alertId*/) { return kNotSupported; }
  // On 0 the alert items are appended.
  virtual DWORD GetQuarantineItems(std::vector<WardelAlertItem>& /*items*/) { return 0; }
  // Null while the module is not loaded.
  virtual std::shared_ptr<IWardelProtectionCpp> GetProtectionCpp() { return nullptr; }
  virtual const std::error_category& ErrorCategory() const { return Platform::Win32Category(); }

  // The firewall module's monitor-all network sensor, around the firewall's own
  // start and stop; a service without the sensor does nothing.
  virtual void StartFirewallSensor() {}
  virtual void StopFirewallSensor() {}

  // The module's answer to an information request {"getInfoType", "payload"}
  // (narrow JSON text); empty on any failure.
  virtual std::string GetInfo(const std::string& /*request*/) { return {}; }
  // Around an update's hand-over and after an aborted one; failures are logged.
  virtual bool InitUpdate() = 0;
  virtual bool DoUpdate() = 0;
  virtual bool Resume() = 0;

  static constexpr DWORD kNotSupported = 50;
};

class IAmsiConfiguratorService : public Messaging::IService {};
class IAmsiService : public Messaging::IService {
 public:
  // Whether the AMSI protection is active.
  virtual bool IsActive() = 0;
};

class IAmsiEngine {
 public:
  virtual ~IAmsiEngine() = default;
  // Failures are exceptions.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void UnregisterAmsiProvider() = 0;
  // The plug-in reloads the updated engine; false on failure.
  virtual bool ReloadLocalEngine() = 0;
};

class INetProtectionWrapper {
 public:
  virtual ~INetProtectionWrapper() = default;
  // Loads and initialises the module once.
  virtual void Initialize() = 0;
  virtual void Stop() = 0;
  // The module picks up updated engine files.
  virtual void Reinitialize() = 0;
};

class INetProtectionService : public Messaging::IService {
 public:
  virtual void StartProtection() = 0;
  // Whether network protection is running.
  virtual bool IsActive() = 0;
};

class IFirewallConfiguratorService : public Messaging::IService {};
class IFirewallService : public Messaging::IService {};

class IFirewallEngine {
 public:
  virtual ~IFirewallEngine() = default;
  // Without `restart` an engine that runs already is left running.
  virtual void Start(bool restart) = 0;
  // `tryLock`: return at once when another thread is stopping the engine.
  virtual void Stop(bool tryLock, std::uint32_t stopFlags) = 0;
  virtual void UninstallDriver() = 0;
  virtual bool IsRunning() = 0;
  // The running module reloads the updated engine; false on failure.
  virtual bool CoreSdkReload() = 0;
};

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  // Asynchronous; an empty server means the configured update server.
  virtual void StartUpdate(const std::string& server, const std::wstring& serviceName, bool flag) = 0;
  virtual bool IsSelfShutdownPending() = 0;
  // The engine module folders: repair against the server, then drop what does
  // not belong to the current set. An updater without them leaves the folders.
  virtual void RepairLocalScannerModulesDirectories(const std::string& /*server*/, bool /*force*/) {}
  virtual void CleanupLocalScannerModulesDirectories() {}
};

class IUpdaterService : public Messaging::IService {
 public:
  // An engine and signature update from `server`; `stopScans` lets it end
  // running on-demand scans instead of being refused. A service without
  // updates does nothing.
  virtual void StartUpdate(const std::string& /*server*/, bool /*stopScans*/) {}
};

class IFallbackUpdateCheckerAsync {
 public:
  virtual ~IFallbackUpdateCheckerAsync() = default;
  virtual void CheckForUpdates() = 0;
  // Stops the worker and waits for it.
  virtual void Shutdown() = 0;
};

enum class RestoreResult : std::uint32_t { Restored = 0, NothingChanged = 1, Failed = 2 };

// The copy of the installation an update can be rolled back to.
class IUpdateBackup {
 public:
  virtual ~IUpdateBackup() = default;
  // Throws when the copy cannot be made.
  virtual void CreateBackup() = 0;
  // Puts back every backed-up file that differs; never throws.
  virtual RestoreResult Restore() = 0;
  // Deletes the backup folders; logs and goes on after file-system errors.
  virtual void Remove() = 0;
};

// A process the behaviour-protection module saw start.
struct ProcessStartNotification {
  std::uint32_t processId = 0;
  std::uint32_t parentProcessId = 0;
  std::string path;
  std::string sid;
};

class ISystemEventsService : public Messaging::IService {
 public:
  // `data` points to the device broadcast header of a device arrival.
  virtual void ProcessVolumesData(LPVOID data) = 0;
  // "ProcessStart" and "ProcessExit", each only while its notifier is active.
  virtual void SendProcessStartNotification(const ProcessStartNotification& /*process*/) {}
  virtual void SendProcessExitNotification(std::uint32_t /*processId*/) {}
};

class IFileExclusionService : public Messaging::IService {
 public:
  // Run after an exclusion list changed; may be empty.
  virtual void SetOnConfigurationChanged(std::function<void()> callback) = 0;
};

class IScannerConfiguratorService : public Messaging::IService {
 public:
  virtual void OnConfigurationChanged() = 0;
};

class ITelemetryLogger {
 public:
  virtual ~ITelemetryLogger() = default;
  virtual void SetStopped() = 0;
};

class ITelemetryService {
 public:
  virtual ~ITelemetryService() = default;
};

// An event-trace session to a log file.
struct EtlTraceConfig {
  std::wstring sessionName;
  GUID guid{};  // used to stop the session; a new one is started with the null GUID
  std::wstring logFile;  // at most 1023 UTF-16 units
  std::uint32_t flushTimerSeconds = 1;
  std::uint32_t maximumFileSizeMb = 8;
  std::uint32_t mode = 1;  // 0 append, 1 circular
  std::uint32_t bufferSizeKb = 4;
  std::uint32_t minimumBuffers = 1;
  std::uint32_t maximumBuffers = 3;
};

struct EtlTraceProvider {
  GUID guid{};
  std::uint8_t level = 0;
  std::uint64_t keywords = 0;  // match-any
};
using TraceProvider = EtlTraceProvider;

class IEtlTrace {
 public:
  virtual ~IEtlTrace() = default;
  // A session that already runs is left as it is.
  virtual void Start() = 0;
  virtual void EnableProviders(const std::vector<EtlTraceProvider>& providers) = 0;
  virtual void Stop() = 0;
};

class IEtlLogReporter {
 public:
  virtual ~IEtlLogReporter() = default;
  virtual void StartTrace() = 0;
  virtual void StartPeriodicUpload() = 0;
  virtual void StopPeriodicUpload() = 0;
};

}  // namespace Velqa::Tarvex

/*
 * Runs a product update on a background thread and reports its progress, result and telemetry.
 * StartUpdate checks the update/uninstall synchronization, takes the start lock and launches
 * RunUpdate through std::async. RunUpdate waits out scans and async requests, takes the run lock,
 * backs up the install and runs Update's ordered phases: SDK modules, engine/vdf, service reload,
 * module reinitialization and state flags. Adapter calls use a proxy record and are retried once
 * without a proxy server. Failures become an UpdateResult, may be rolled back through the phases,
 * and are posted as the "TVX Update Finished" event; a scope guard then runs Cleanup.
 */
#include "update/updater.h"

#include <chrono>
#include <system_error>

#include <openssl/crypto.h>

#include "caching/core_sdk_caches.h"
#include "common/telemetry_callbacks.h"
#include "common/container_file.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/process_helper.h"
#include "common/process_utilities.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/system_proxy.h"
#include "common/telemetry_reporter.h"
#include "common/tvx_category.h"
#include "engine/scanner_update.h"
#include "common/windows_service_manager.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/scanner.h"
#include "messaging/service_dispatcher.h"
#include "platform/files/volume.h"
#include "service/launch_protection.h"
#include "service/product_information_service.h"
#include "service/service.h"
#include "service/service_installer.h"
#include "service/service_swapper.h"
#include "service/tvx_service_utilities.h"
#include "service/update_uninstall_sync.h"
#include "update/engine_module_directories.h"
#include "update/update_backup.h"
#include "update/update_hooks.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Session name and GUID are used both to create the trace in MakeUpdateTrace and to stop it in
// StopTraceSession, so the two must stay in step.
constexpr char kTraceSession[] = "TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5";
constexpr GUID kTraceGuid = {0xADCBB346, 0xB508, 0x4FCD, {0xAE, 0x63, 0xCC, 0x27, 0xDB, 0x86, 0x1F, 0xA5}};
// Minimum free space in bytes; RunUpdate compares with <=, so exactly this much free still counts
// as too little.
constexpr std::uint64_t kNeededDiskSpace = 2147483648ull;
// Engine/vdf status codes that RunUpdate classifies as download errors instead of internal ones;
// kNetworkError also triggers the retry without a proxy.
constexpr std::uint32_t kNetworkError = 3;
constexpr std::uint32_t kUpdateServerError = 5;
// Paired with TvxCategory in RunUpdate's disk check; the catch block matches on value and category
// together to tell "no space" apart from backup failures.
constexpr int kNoSpaceCode = 112;

void Info(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// Folder of the running module, found by cutting at the last slash or backslash, e.g.
// "C:\\P\\a.exe" gives "C:\\P"; a path with no separator gives an empty string.
std::wstring ProgramFolder() {
  const std::wstring path = GetModulePath(nullptr);
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring TraceFile() { return JoinPath(GetDataDirectory(L"logs"), L"TvxTrace.etl"); }

bool StartsWithHttps(const std::string& url) {
  static constexpr char kHttps[] = "https:";
  if (url.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  return true;
}

// The proxy texts an update request points to; alive as long as the record.
struct ProxyForUpdate {
  // config stores raw pointers into settings' strings, so the record must outlive every adapter
  // call that uses config and must not be copied, because a copy's config would still point into
  // the original's strings.
  explicit ProxyForUpdate(const std::string& url)
      : settings(GetEffectiveProxySettings(StartsWithHttps(url) ? WinHttp::ProtocolType::Https
                                                                : WinHttp::ProtocolType::Http)) {
    // An empty server becomes nullptr, meaning no proxy; the retry paths test config.server, so
    // they only retry when a proxy was actually set.
    config = {settings.server.empty() ? nullptr : settings.server.c_str(), static_cast<std::uint32_t>(settings.port),
              settings.user.c_str(), settings.password.c_str()};
  }
  ~ProxyForUpdate() {
    // Overwrites the password characters before the string is released.
    std::fill(settings.password.begin(), settings.password.end(), '\0');
  }
  // The retry goes direct; user and password stay.
  void DropServer() {
    config.server = nullptr;
    config.port = 0;
  }
  ProxySettings settings;
  UpdateAbi::UpdateProxyConfig config{};
};

constexpr const char* kNoProxyRetry = "Failed to download update. Trying to download without proxy.";

// Names only the lowest set bit among 1, 2 and 4: flags 6 gives "VdfMerged", 5 gives "Validated",
// and 0 or 8 gives "None".
std::string RepairFlagsText(std::uint32_t flags) {
  for (std::uint32_t bit : {1u, 2u, 4u}) {
    if (!(flags & bit)) continue;
    return bit == 1 ? "Validated" : bit == 2 ? "VdfMerged" : "Downloaded";
  }
  return "None";
}

// Time since the system clock's epoch in 100 ns ticks, truncated by integer division; saved as the
// last successful update timestamp.
std::uint64_t NowIn100ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

}  // namespace

std::string GetRdfVersion(const std::wstring& path) {
  try {
    EncryptedContainer::ContainerFile file(WideToUtf8(path));
    return file.GetValue("Version");
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Failed to get the product version! Error <{}>", e.what());
    return "0.0.0.0";
  }
}

void SwapToTwinService(const std::wstring& serviceName, Service* service,
                       const std::shared_ptr<IServiceSwapper>& swapper) {
  // The two service names pair with each other: "TarvexService" maps to "TarvexService2", and any
  // other name maps to "TarvexService".
  const std::wstring twin = serviceName == L"TarvexService" ? L"TarvexService2" : L"TarvexService";
  // Only when a Service is passed is it marked as stopping first; ReloadService passes nullptr, so
  // the state is left unchanged there.
  if (service) service->SetState(SERVICE_STOP_PENDING, 0);
  // The swap timeout comes from the "ServiceStartTimeout" config value, 1800 seconds when unset.
  const std::uint64_t seconds = GetConfigStorage().Get("ServiceStartTimeout", std::uint64_t{1800});
  swapper->Swap(twin, std::chrono::seconds(seconds));
}

// Posts the event for a failed or aborted run, always including real-time protection
// configuration.
void PostUpdateFinishedEvent(const UpdateTelemetryReporter& reporter, UpdateResult result,
                             const std::string& downloadServer, const PropertyMap& properties) {
  PostUsageEvent(reporter.eventName,
                 GatherUpdateTelemetryProperties(reporter, UpdateResultName(result), downloadServer, true, properties),
                 true, false, true);
}

void PostUpdateSucceededEvent(const UpdateTelemetryReporter& reporter, UpdateResult result,
                              const std::string& downloadServer, const std::string& previousVersion,
                              const std::string& compatibilityMode, bool includeRealTimeProtection,
                              const PropertyMap& properties) {
  // The version fields are inserted before the caller's properties, so they keep their values on
  // duplicate names; an empty compatibility mode is reported as "No".
  PropertyMap common{{"Previous Version", previousVersion},
                     {"New Version", GetOwnVersion("0.0.0.0")},
                     {"Compatibility Mode", compatibilityMode.empty() ? "No" : compatibilityMode}};
  common.insert(properties.begin(), properties.end());
  PostUsageEvent(reporter.eventName,
                 GatherUpdateTelemetryProperties(reporter, UpdateResultName(result), downloadServer,
                                                 includeRealTimeProtection, common),
                 true, false, true);
}

// The constructor used when dependencies are injected; any of them may be null, so later code
// checks m_backup, m_trace and m_installer before using them.
Updater::Updater(std::shared_ptr<IUpdateAdapter> adapter, std::shared_ptr<IServiceInstaller> installer,
                 std::shared_ptr<IWindowsServiceManager> serviceManager, std::shared_ptr<IUpdateBackup> backup,
                 std::shared_ptr<IAcsSupportChecker> acsChecker, ExtraDataCollectorFactory collectorFactory,
                 std::shared_ptr<IEtlTrace> trace, std::shared_ptr<IProcessHelper> processHelper,
                 std::shared_ptr<IServiceSwapper> swapper, Service* service)
    : m_adapter(std::move(adapter)),
      m_installer(std::move(installer)),
      m_serviceManager(std::move(serviceManager)),
      m_processHelper(std::move(processHelper)),
      m_backup(std::move(backup)),
      m_telemetry{"TVX Update Finished", std::move(acsChecker)},
      m_collectorFactory(std::move(collectorFactory)),
      m_trace(std::move(trace)),
      m_swapper(std::move(swapper)),
      m_service(service) {}

namespace {

// With no trace factory the result is null, and every m_trace use in this file is guarded by a
// null check.
std::shared_ptr<IEtlTrace> MakeUpdateTrace(const EtlLogReporterServices& traces) {
  if (!traces.makeUpdateTrace) return nullptr;
  EtlTraceConfig config;
  config.sessionName = Utf8ToWide(kTraceSession);
  config.guid = kTraceGuid;
  config.logFile = TraceFile();
  config.flushTimerSeconds = 1;
  config.mode = 1;
  return traces.makeUpdateTrace(config);
}

}  // namespace

// Builds the production dependencies: it delegates with nulls, then replaces each one with a
// concrete implementation.
Updater::Updater(Service& service, const EtlLogReporterServices& traces)
    : Updater(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &service) {
  m_swapper = std::make_shared<ServiceSwapper>(std::make_shared<WindowsServiceManager>());
  m_processHelper = std::make_shared<ProcessHelper>();
  m_trace = MakeUpdateTrace(traces);
  m_traceServices = traces;
  // The cohort function is captured by value; its absence surfaces only when a collector asks for
  // the cohort, as a runtime_error thrown from inside that call.
  m_collectorFactory = [cohort = traces.cohortId] {
    return std::make_shared<UpdateExtraDataCollector>([cohort]() -> std::uint32_t {
      if (!cohort) throw std::runtime_error("no rollout cohort function");
      return cohort("PartialUpdateRollout", 999);
    });
  };
  m_telemetry.acsChecker = std::make_shared<AcsSupportChecker>();
  m_backup = std::make_shared<UpdateBackup>(GetModuleDirectory(nullptr));
  m_serviceManager = std::make_shared<WindowsServiceManager>();
  m_installer = std::make_shared<ServiceInstaller>(nullptr);
  m_adapter = std::make_shared<UpdateAdapter>();
}

Updater::~Updater() {
  // Waits for a run still in flight. get() blocks until the run ends anyway, so the 15 second wait
  // only decides whether the error is logged, and any exception from the run is swallowed.
  if (!m_run.valid()) return;
  if (m_run.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
    Logging::LogError(g_log, "Update did not finish during shutdown!");
  try {
    m_run.get();
  } catch (const std::exception&) {
  }
}

// Every early exit reports its result through m_progress instead of throwing; only an empty
// service name throws, and it does so after reporting InternalError.
void Updater::StartUpdate(const std::string& server, const std::wstring& serviceName, bool force) {
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  if (!sync) {
    Logging::LogWarning(g_log, "Update can't be started, synchronization is not setup.");
    m_progress.ReportResult(UpdateResult::InternalError);
    return;
  }
  // Checked before trying the lock so a duplicate call gets UpdateAlreadyRunning rather than the
  // more generic TarvexServiceBusy.
  if (sync->IsUpdateStarting()) {
    Logging::LogWarning(g_log, "Update is already running. Ignoring new update call.");
    m_progress.ReportResult(UpdateResult::UpdateAlreadyRunning);
    return;
  }
  PollingLock startLock = sync->TryLockUpdateStart();
  if (!startLock) {
    Logging::LogWarning(g_log, "Could not start update because another operation is in progress.");
    m_progress.ReportResult(UpdateResult::TarvexServiceBusy);
    return;
  }
  m_downloadServer = server;
  // An empty server argument falls back to the stored update server URL.
  if (m_downloadServer.empty()) {
    Logging::LogDebug(g_log, "Empty download server string provided. Read it from the storage");
    m_downloadServer = GetUpdateServerUrl();
  }
  Logging::LogDebug(g_log, "Using update server: '{}'", m_downloadServer);
  if (serviceName.empty()) {
    m_progress.ReportResult(UpdateResult::InternalError);
    throw std::runtime_error("StartUpdate call failed! Input parameter not correct");
  }
  m_serviceName = serviceName;
  m_force = force;
  // The lock moves into the member so it stays held for the whole run; Cleanup releases it when
  // RunUpdate returns.
  m_startLock = std::move(startLock);
  // The previous run has ended: its start lock was released by its clean-up.
  if (m_run.valid()) m_run.wait();
  // The task keeps the updater by plain pointer: the destructor waits for it,
  // so its last reference never goes on the run's own thread.
  m_run = std::async(std::launch::async, [this, sync] { return RunUpdate(); });
}

// Reports false when no synchronization object is registered.
bool Updater::IsUpdateRunning() {
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  const bool running = sync && sync->IsUpdateRunning();
  Logging::LogDebug(g_log, "Checking IsUpdateRunning, status : {}", running ? "running" : "stopped");
  return running;
}

bool Updater::IsUninstallPending() {
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  return sync && sync->IsUninstallPending();
}

// True when this run replaced files, or when an earlier aborted run restored a backup and set
// "Update.RestoreWasNeeded"; ReloadService clears that flag after the swap.
bool Updater::IsServiceSwapUpcoming() {
  return m_changed || GetAppSettingsStorage().Get("Update.RestoreWasNeeded", false);
}

// A trailing separator is removed before the query, e.g. "C:\\P\\" becomes "C:\\P"; a failed query
// returns 0, which RunUpdate then reports as no space.
std::uint64_t Updater::GetAvailableDiskSpace() {
  const std::wstring folder = GetModuleDirectory(nullptr);
  const std::wstring parent =
      !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/') ? folder.substr(0, folder.size() - 1) : folder;
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(parent.c_str(), &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

// Runs at the end of every RunUpdate through its scope guard, including early returns, so the
// dispatcher block taken in RunUpdate never stays in place.
void Updater::Cleanup() {
  if (const auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>()) {
    Info("Cleanup: ensuring async request dispatch is unblocked");
    dispatcher->UnblockAsyncRequests();
  }
  Info("UpdateScoped - started");
  // Resets the per-run results so the next run starts with no changes and no recorded engine
  // error.
  m_changed = false;
  m_lastUpdateErrorCode = 0;
  m_lastUpdateErrorText.clear();
  m_lastCoreErrors = {};
  // The start lock first: once the run lock is free, a new update can start.
  m_startLock.reset();
  m_runLock.reset();
  // Releases OpenSSL's per-thread state for the std::async thread that ran the update.
  OPENSSL_thread_stop();
}

bool Updater::RunUpdate() {
  // Scope guard: Cleanup runs on every exit path of RunUpdate, including exceptions.
  struct UpdateScoped {
    Updater& updater;
    ~UpdateScoped() { updater.Cleanup(); }
  } scoped{*this};

  // A running on-demand scan blocks the update unless force is set; when forced, the scans are
  // stopped and checked again.
  if (const auto scanner = DiObjects::Get<Scanner>(); scanner && scanner->HasActiveScan()) {
    Logging::LogDebug(g_log, "Update - started but OnDemandScan is still running");
    if (!m_force) {
      Logging::LogWarning(g_log, "OnDemandScan is still running, update request is ignored.");
      return false;
    }
    scanner->StopAllInstances();
    if (scanner->HasActiveScan()) {
      Logging::LogWarning(g_log,
                          "OnDemandScan is still running after [StopAllInstances] was called, update request is ignored");
      return false;
    }
    Logging::LogDebug(g_log, "Update - started with OnDemandScan running. All instances are now stopped.");
  }
  if (const auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>()) {
    Info("Blocking new async requests before update");
    // Async requests stay blocked until Cleanup unblocks them; waiting up to 60000 ms lets
    // requests in flight finish before files change.
    dispatcher->BlockAsyncRequests();
    if (!dispatcher->WaitForAsyncRequests(60000)) {
      Logging::LogWarning(g_log, "Long-running async requests are still in flight, update is deferred.");
      return false;
    }
  }
  Info("Acquire update lock");
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  // The run lock is taken only after the scan and request checks; with no synchronization object
  // the lock stays empty and the update is ignored.
  if (sync) m_runLock = sync->AcquireUpdateLock(600);
  if (!m_runLock) {
    Logging::LogWarning(g_log, "Another operation is ongoing, update request is ignored.");
    return false;
  }
  Info("Update start");
  PropertyMap properties;
  // Real-time protection statistics become the base properties of the telemetry event, when that
  // service has the concrete type.
  if (const auto rtp = DiObjects::Get<IRealTimeProtectionService>()) {
    if (const auto service = std::dynamic_pointer_cast<RealTimeProtectionService>(rtp))
      properties = service->GetStatistics();
  }
  m_progress.ReportFirstStep();

  // Shared first steps of the failure paths; its return value is not used.
  const auto backupFailed = [&](UpdateResult result, const std::string& line) {
    m_progress.ReportCompleted();
    Logging::LogError(g_log, line);
    return result;
  };
  try {
    Info("Cleanup old backup directory");
    if (m_backup) m_backup->Remove();
    LogSystemMemoryInfo();
    const std::uint64_t available = GetAvailableDiskSpace();
    Info(fmt::format("Checking for update disk space. Needed size: {} | Available {}", kNeededDiskSpace, available));
    // Raising here instead of returning lets one catch block handle both the disk check and backup
    // failures, told apart by code and category.
    if (available <= kNeededDiskSpace)
      throw std::system_error(kNoSpaceCode, TarvexSdk::TvxErrors::TvxCategory::Instance(),
                              "Start update call failed! There is not enough disk space.");
    Info("Backup installation files");
    if (m_backup) m_backup->CreateBackup();
    m_progress.ReportNextStep();
  } catch (const std::system_error& e) {
    // "No space" posts telemetry without stopping the trace or sending an error report, unlike the
    // backup failure paths below.
    if (e.code().value() == kNoSpaceCode && e.code().category() == TarvexSdk::TvxErrors::TvxCategory::Instance()) {
      backupFailed(UpdateResult::NoSpaceOnDevice,
                   fmt::format("Update start failed! Not enough disk space. Error: {}", e.what()));
      PostUpdateFinishedEvent(m_telemetry, UpdateResult::NoSpaceOnDevice, m_downloadServer, properties);
      m_progress.ReportResult(UpdateResult::NoSpaceOnDevice);
      return false;
    }
    backupFailed(UpdateResult::UpdateBackupError,
                 fmt::format("Update start failed! Error creating update backup. Error: {}. Code: {}", e.what(),
                             e.code().value()));
    if (m_trace) m_trace->Stop();
    ReportTelemetryError("Update start failed! Error creating update backup",
                         {{"error_code", std::to_string(e.code().value())}, {"exception", e.what()}});
    PostUpdateFinishedEvent(m_telemetry, UpdateResult::UpdateBackupError, m_downloadServer, properties);
    m_progress.ReportResult(UpdateResult::UpdateBackupError);
    return false;
  } catch (const std::exception& e) {
    backupFailed(UpdateResult::UpdateBackupError,
                 fmt::format("Update start failed! Error creating update backup. Error: {}", e.what()));
    if (m_trace) m_trace->Stop();
    ReportTelemetryError("Update start failed! Error creating update backup", {{"exception", e.what()}});
    PostUpdateFinishedEvent(m_telemetry, UpdateResult::UpdateBackupError, m_downloadServer, properties);
    m_progress.ReportResult(UpdateResult::UpdateBackupError);
    return false;
  }

  // Captured before Update runs, so the success event can report the version from before the
  // update.
  const std::string previousVersion = GetOwnVersion("0.0.0.0");
  const std::string compatibilityMode = GetCompatibilityMode();
  bool answer = false;
  try {
    Update(m_downloadServer, m_serviceName);
    Info("Cleanup backup directory");
    if (m_backup) m_backup->Remove();
    // An engine/vdf failure is recorded rather than thrown, so it is handled here after all phases
    // have run.
    if (m_lastUpdateErrorCode != 0) {
      const LastCoreErrors& core = m_lastCoreErrors;
      properties.insert({"Last engine update system error", std::to_string(core.system)});
      properties.insert({"Last engine update local scanner error", std::to_string(core.localScanner)});
      properties.insert({"Last engine update update lib error", std::to_string(core.updateLibrary)});
      properties.insert({"Last engine update core error", std::to_string(core.core)});
      // Network and update-server errors count as download errors and send no error report; every
      // other code stops the trace and reports the core errors.
      if (m_lastUpdateErrorCode == kNetworkError || m_lastUpdateErrorCode == kUpdateServerError) {
        FinishFailedUpdate(UpdateResult::EngineVdfDownloadError, m_lastUpdateErrorText, properties);
      } else {
        if (m_trace) m_trace->Stop();
        ReportTelemetryError("Engine/Vdf update failed",
                             {{"error_code", std::to_string(m_lastUpdateErrorCode)},
                              {"engine_system_error", std::to_string(core.system)},
                              {"engine_scanner_error", std::to_string(core.localScanner)},
                              {"engine_update_lib_error", std::to_string(core.updateLibrary)},
                              {"engine_core_error", std::to_string(core.core)},
                              {"exception", m_lastUpdateErrorText}});
        FinishFailedUpdate(UpdateResult::EngineVdfInternalError, m_lastUpdateErrorText, properties);
      }
    } else {
      FinishSuccessfulUpdate(previousVersion, compatibilityMode, properties);
      answer = true;
    }
  } catch (const UpdaterDownloadFailed& e) {
    FinishFailedUpdate(UpdateResult::DownloadError, e.what(), properties);
    return false;
  } catch (const std::system_error& e) {
    FinishFailedUpdate(UpdateResult::InternalError, e.what(), properties);
    if (m_trace) m_trace->Stop();
    ReportTelemetryError("Update failed", {{"error_code", std::to_string(e.code().value())}, {"exception", e.what()}});
    return false;
  } catch (const std::exception& e) {
    FinishFailedUpdate(UpdateResult::InternalError, e.what(), properties);
    if (m_trace) m_trace->Stop();
    ReportTelemetryError("Update failed", {{"exception", e.what()}});
    return false;
  }

  // A service swap happened, so this service is asked to stop unless an uninstall was already
  // pending at the reload phase and is still pending now.
  if (m_changed) {
    if (IsUninstallPending() && m_uninstallPendingAtReload) {
      Logging::LogWarning(g_log, "CurrentService will not shutdown because an uninstall request is outstanding");
    } else {
      Info("Shutdown old service ...");
      if (m_service) {
        // Marks that the stop was requested by the update itself before the request is made.
        m_selfShutdownPending.exchange(true);
        m_service->RequestStop();
      }
    }
  }
  return answer;
}

// Registers the update as ordered phases run by m_phases. Phases built with two actions carry a
// second one used for undo, which FinishFailedUpdate reaches through m_phases.Rollback.
void Updater::Update(const std::string& server, const std::wstring& serviceName) {
  auto& state = GetAppSettingsStorage();
  std::vector<UpdatePhase> phases;
  // The undo for the first phase stops the twin service and clears the in-progress flag.
  phases.emplace_back(
      "Set update is running flag to true", [&state] { state.Set("Update.InProgress", true); },
      [this, &state] {
        StopOtherServiceAfterRollback();
        state.Set("Update.InProgress", false);
      });
  phases.emplace_back(
      "Update sdks", [this, server] { UpdateSdks(server, 0); }, [this] { AbortUpdate(); });
  phases.emplace_back("Update engine/vdf", [this, server] {
    // Skipped once files were replaced or a restore is pending, because the service reload
    // follows.
    if (IsServiceSwapUpcoming())
      Logging::LogDebug(g_log, "Skip engine/vdf update because of upcoming service swap");
    else
      UpdateEngineAndVdf(server);
    m_progress.ReportNextStep();
  });
  phases.emplace_back("Service reload", [this, serviceName] {
    // Recorded here so both the reinit phase and RunUpdate's shutdown decision see the same
    // answer.
    m_uninstallPendingAtReload = IsUninstallPending();
    if (m_uninstallPendingAtReload)
      Info("No service reload performed because an uninstall is pending");
    else if (IsServiceSwapUpcoming())
      ReloadService(serviceName);
    else
      Info("No service reload needed");
  });
  phases.emplace_back("Reinitialize sdks", [this] {
    if (m_uninstallPendingAtReload)
      Info("No reinit performed because an uninstall is pending");
    else if (IsServiceSwapUpcoming())
      Info("No reinit needed because of upcoming service reload");
    else
      ReinitializeModules(false);
  });
  phases.emplace_back("Save last successful update timestamp",
                      [&state] { state.Set("LastUpdateInfo", std::to_string(NowIn100ns())); });
  phases.emplace_back("Save last successful update URL", [&state, server] { state.Set("Update.LastUrl", server); });
  // When a swap is upcoming the flag stays true; the existing log text states that the new service
  // resets it.
  phases.emplace_back("Set update is running flag to false", [this, &state] {
    if (IsServiceSwapUpcoming())
      Logging::LogDebug(g_log, "Skip set back 'UpdateInProgress' flag because it will be done in new service");
    else
      state.Set("Update.InProgress", false);
  });
  m_phases.SetPhases(std::move(phases));
  m_phases.Execute();
}

void Updater::UpdateSdks(const std::string& server, std::uint32_t value) {
  // Fails the SDK phase immediately when no collector factory was supplied.
  if (!m_collectorFactory) throw std::runtime_error("No update extra data collector");
  const auto collector = m_collectorFactory();
  UpdateExtraData data;
  CollectUpdateExtraData(*collector, data);
  const std::wstring folder = ProgramFolder();
  const struct {
    const char* id;
    std::function<std::string()> version;
  } modules[] = {
      {"tarvex-sdk", [] { return GetOwnVersion("0.0.0.0"); }},
      {"zeb-telemetry-sdk-rdf", [&] { return GetRdfVersion(JoinPath(folder, L"tamlox.rdf")); }},
      {"zeb-wardel-protection-sdk-rdf", [&] { return GetRdfVersion(JoinPath(folder, L"wardel.rdf")); }},
      {"zeb-wardel-protection-sdk-vorl", [] { return std::string(); }},
      {"zeb-amsi-sdk-rdf", [&] { return GetRdfVersion(JoinPath(JoinPath(folder, L"amsi"), L"amsi.rdf")); }},
      {"zeb-firewall-sdk-rdf", [&] { return GetRdfVersion(JoinPath(folder, L"firewall.rdf")); }},
  };
  for (std::size_t i = 0; i < std::size(modules); ++i) {
    Info(fmt::format("Updating {}...", modules[i].id));
    // m_changed is passed by reference and only ever turned on, so one module that needs a reload
    // marks the whole run.
    TryUpdateModule(server, modules[i].id, modules[i].version(), data.Records(), m_changed, value);
    // Progress advances only after the first and the last module: with six entries, at i == 0 and
    // i == 5.
    if (i == 0 || i + 1 == std::size(modules)) m_progress.ReportNextStep();
  }
}

void Updater::TryUpdateModule(const std::string& server, const std::string& moduleId, const std::string& version,
                              const std::vector<UpdateAbi::UpdateExtraDataRecord>& records, bool& reloadNeeded,
                              std::uint32_t value) {
  Info(fmt::format("Update attempt from '{}' for module '{}'", server, moduleId));
  const std::wstring folder = ProgramFolder();
  const std::string download = WideToUtf8(JoinPath(folder, L"download"));
  const std::string extraction = WideToUtf8(JoinPath(folder, L"extraction"));
  const std::string program = WideToUtf8(folder);
  // The directory record holds c_str pointers into the local strings above, so those strings must
  // live until the adapter calls return.
  const UpdateAbi::UpdateDirectories directories{server.c_str(), download.c_str(), extraction.c_str(), program.c_str(),
                                                 program.c_str()};
  ProxyForUpdate proxy(server);
  const UpdateAbi::UpdateNetworkConfig network{&proxy.config, 1800000, 30000, 0};
  m_logCallbacks = Logging::GetLogCallbacksV2();
  UpdateElamDriver elam;
  bool attemptReload = false;
  // The hooks share this context; they may set attemptReload and use elam while files are being
  // exchanged.
  UpdateAbi::UpdateHookContext context{&elam, &attemptReload};
  const UpdateAbi::UpdateHook filesHook{&context, reinterpret_cast<void*>(&FilesWhichWillBeUpdated)};
  const UpdateAbi::UpdateHook exchangeHook{&context, reinterpret_cast<void*>(&UpdateElamDriver::PreExchangeFiles)};
  const UpdateAbi::UpdateFileHooks hooks{&filesHook, &exchangeHook};
  const UpdateAbi::UpdateCallbacks callbacks{&m_logCallbacks, GetTelemetryCallbacks(), &hooks, nullptr};
  bool updated = false;
  std::vector<std::string> files;
  std::uint32_t result =
      m_adapter->UpdateModule(moduleId, version, directories, network, callbacks, records, updated, value, files);
  // One retry without the proxy server, reusing the same records and outputs; it happens only when
  // a proxy was configured.
  if (result == UpdateAbi::kUpdateDownloadFailed && proxy.config.server) {
    Logging::LogWarning(g_log, kNoProxyRetry);
    proxy.DropServer();
    result = m_adapter->UpdateModule(moduleId, version, directories, network, callbacks, records, updated, value, files);
  }
  // A download failure becomes UpdaterDownloadFailed so RunUpdate reports DownloadError; any other
  // non-zero result becomes a system_error, reported as InternalError.
  if (result == UpdateAbi::kUpdateDownloadFailed)
    throw UpdaterDownloadFailed(moduleId + " update failed! Download error was " + "4");
  if (result != 0)
    throw std::system_error(static_cast<int>(result), std::system_category(),
                            moduleId + " update failed! Update lib error was " + std::to_string(result));
  // A reload is needed if the adapter reported an update or a hook asked for one.
  reloadNeeded = reloadNeeded || updated || attemptReload;
  Info("Update attempt for module '" + moduleId + "' was successful. " + std::to_string(files.size()) +
       " files updated");
}

void Updater::UpdateEngineAndVdf(const std::string& server) {
  const auto collector = m_collectorFactory();
  UpdateExtraData data;
  CollectUpdateExtraData(*collector, data);
  ProxyForUpdate proxy(server);
  bool updated = false;
  std::uint32_t status = m_adapter->UpdateEngineAndVdf(server, 0, &proxy.config, data.Records(), updated);
  // Core errors are read after each attempt, so the recorded ones belong to the last call.
  m_lastCoreErrors = m_adapter->GetLastCoreErrors();
  if (status == kNetworkError && proxy.config.server) {
    Logging::LogWarning(g_log, kNoProxyRetry);
    proxy.DropServer();
    status = m_adapter->UpdateEngineAndVdf(server, 0, &proxy.config, data.Records(), updated);
    m_lastCoreErrors = m_adapter->GetLastCoreErrors();
  }
  if (status == 0) {
    Info(updated ? "Engine/vdf was updated" : "Engine/vdf had nothing to update");
    return;
  }
  // Failures do not throw: code and text are kept for RunUpdate, and the later phases still run.
  m_lastUpdateErrorCode = status;
  m_lastUpdateErrorText = fmt::format(
      "Engine/vdf update failed! Update error was {}. Last core errors: [system:{}, core:{}, local scanner:{}, update "
      "library:{}]",
      status, m_lastCoreErrors.system, m_lastCoreErrors.core, m_lastCoreErrors.localScanner,
      m_lastCoreErrors.updateLibrary);
  Logging::LogError(g_log, m_lastUpdateErrorText);
  Info("No rollback needed");
}

void Updater::ReloadService(const std::wstring& serviceName) {
  // Starts the trace before the swap and enables two providers whose level and flags come from
  // settings, defaulting to 4 and 0xFFFFFFFF.
  if (m_trace) {
    m_trace->Start();
    auto& state = GetAppSettingsStorage();
    std::vector<EtlTraceProvider> providers;
    for (const GUID& guid : {GUID{0xACB3D9BC, 0x3E5F, 0x4732, {0x98, 0xA3, 0xBC, 0x54, 0x6F, 0xD5, 0x6E, 0xDD}},
                             GUID{0x8E4E57E8, 0xB15A, 0x496F, {0xAD, 0xA7, 0xD3, 0x9F, 0x0B, 0x66, 0x61, 0x0D}}}) {
      providers.push_back({guid, static_cast<std::uint8_t>(state.Get("RtpFileSystemFilterLevel", std::uint32_t{4})),
                           state.Get("RtpFileSystemFilterTraceFlags", std::uint64_t{0xFFFFFFFF})});
    }
    m_trace->EnableProviders(providers);
  }
  Info("Service reload needed");
  // Set before the swap, so later phases and RunUpdate treat a service swap as upcoming even if a
  // step below throws.
  m_changed = true;
  const std::wstring twin = serviceName == L"TarvexService" ? L"TarvexService2" : L"TarvexService";
  if (m_installer) {
    Info("Prevent second service SCM recovery");
    // Turns off the twin's automatic restart before the swap.
    m_installer->DisableRestart(twin);
  }
  const auto wardel = DiObjects::Get<IWardelProtectionService>();
  if (wardel) wardel->InitUpdate();
  // Caches are blocked and saved before the swap; AbortUpdate unblocks them if the update is
  // undone.
  Caching::BlockCoreSdkCaches();
  Caching::SaveCoreSdkCaches();
  if (m_installer && g_osInfo.IsWindows10OrGreater()) {
    const bool changed = m_installer->AdjustAmppl();
    Logging::LogDebug(g_log, "Adjusted amppl for both services. There was {} change", changed ? "a" : "no");
  }
  SwapToTwinService(serviceName, nullptr, m_swapper);
  Logging::LogDebug(g_log, "Other service was started");
  // Protection update steps bracket the swap: InitUpdate before it, DoUpdate after it.
  if (wardel) wardel->DoUpdate();
  Logging::LogDebug(g_log, "Reset UpdateRestoreWasNeeded flag");
  GetAppSettingsStorage().Set("Update.RestoreWasNeeded", false);
}

// With ignoreFailures false, an RTP, Amsi or Firewall failure throws and the phase fails;
// AbortUpdate passes true so that during undo they are only logged.
void Updater::ReinitializeModules(bool ignoreFailures) {
  if (const auto rtp = DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>()) {
    Logging::LogDebug(g_log, "Reinitialize Rtp Sdk");
    const DWORD status = rtp->Reinitialize();
    if (status != 0) {
      if (!ignoreFailures)
        throw std::system_error(static_cast<int>(status), TarvexSdk::TvxErrors::TvxCategory::Instance(),
                                "Reinitialization Rtp Sdk has failed");
      Logging::LogWarning(g_log, "Reinitialization Rtp Sdk has failed, error: [{}]", status);
    }
    // WSC reporting resumes only when real-time protection is permanently enabled.
    if (const auto service = DiObjects::Get<IRealTimeProtectionService>(); service && IsRtpPermanentEnabled())
      service->WscContinueReporting();
  }
  if (const auto netProtection = DiObjects::Get<INetProtectionWrapper>()) {
    Logging::LogDebug(g_log, "Reinitialize NetProtection Sdk");
    netProtection->Reinitialize();
  }
  if (const auto scanner = DiObjects::Get<Scanner>()) {
    Logging::LogDebug(g_log, "Reinitialize Scanners");
    scanner->ReinitializeInstances();
  }
  if (const auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>()) {
    if (const auto information =
            std::dynamic_pointer_cast<ProductInformationService>(dispatcher->GetService("productinformation"))) {
      Logging::LogDebug(g_log, "Reinitialize version");
      information->ReloadLocalEngine();
    }
  }
  if (const auto amsi = DiObjects::Get<IAmsiEngine>()) {
    Logging::LogDebug(g_log, "Reinitialize Amsi");
    if (!amsi->ReloadLocalEngine()) {
      if (!ignoreFailures) throw std::runtime_error("Reinitialization Amsi has failed");
      Logging::LogWarning(g_log, "Reinitialization Amsi has failed!");
    }
  }
  if (const auto firewall = DiObjects::Get<IFirewallEngine>()) {
    Logging::LogDebug(g_log, "Reinitialize Firewall");
    if (!firewall->CoreSdkReload()) {
      if (!ignoreFailures) throw std::runtime_error("Reinitialization Firewall has failed");
      Logging::LogWarning(g_log, "Reinitialization Firewall has failed!");
    }
  }
  // Reached only when nothing above threw.
  TrimWorkingSet();
}

void Updater::StopOtherServiceAfterRollback() {
  TvxServiceUtilities utilities(m_serviceManager, m_installer, m_processHelper);
  // Failure to stop the twin in time is logged and reported as a warning, not thrown, so the
  // in-progress flag is still cleared afterwards.
  const DWORD error = utilities.KillOtherService(m_serviceName, 10000);
  if (error != 0) {
    Logging::LogError(g_log, "Rollback - The other service was not terminated in time. Error: {}", error);
    ReportTelemetryWarning("After rollback the other service was not terminated in time.");
  } else {
    Info("Rollback - Other service is stopped.");
  }
}

void Updater::AbortUpdate() {
  const RestoreResult result = m_backup ? m_backup->Restore() : RestoreResult::NothingChanged;
  // A real restore sets the flag so that the next run treats a service swap as upcoming and skips
  // the engine/vdf update.
  if (result != RestoreResult::NothingChanged) GetAppSettingsStorage().Set("Update.RestoreWasNeeded", true);
  Caching::UnblockCoreSdkCaches();
  if (const auto wardel = DiObjects::Get<IWardelProtectionService>()) {
    Logging::LogDebug(g_log, "Resume WardelProtection Sdk (AbortUpdate)");
    wardel->Resume();
  }
  ReinitializeModules(true);
}

void Updater::StopTraceSession() {
  if (m_traceServices.stopTraceSession) m_traceServices.stopTraceSession(Utf8ToWide(kTraceSession), kTraceGuid);
}

void Updater::RemoveTraceFiles() {
  if (m_traceServices.removeTraceSessionFiles) m_traceServices.removeTraceSessionFiles(TraceFile());
}

// The reload case reports SuccessReloadNeeded and leaves out real-time protection properties; only
// without a reload are the trace session stopped and its files removed.
void Updater::FinishSuccessfulUpdate(const std::string& previousVersion, const std::string& compatibilityMode,
                                     const PropertyMap& properties) {
  Info("Update successful");
  m_progress.ReportNextStep();
  m_progress.ReportCompleted();
  Info("Last update progress sent");
  const UpdateResult result = m_changed ? UpdateResult::SuccessReloadNeeded : UpdateResult::Success;
  m_progress.ReportResult(result);
  Info("Update progress finished reported");
  PostUpdateSucceededEvent(m_telemetry, result, m_downloadServer, previousVersion, compatibilityMode, !m_changed,
                           properties);
  Info("Update finished Telemetry reported");
  if (!m_changed) {
    StopTraceSession();
    RemoveTraceFiles();
  }
  Info(fmt::format("Update done. Result {}", static_cast<std::uint32_t>(result)));
}

void Updater::FinishFailedUpdate(UpdateResult result, const std::string& errorText, const PropertyMap& properties) {
  Logging::LogError(g_log, "Update failed! {}", errorText);
  m_progress.ReportNextStep();
  // Rollback runs only when no engine/vdf error was recorded; a recorded one comes from a run
  // whose phases all completed. A rollback failure is logged and reported, not rethrown.
  if (m_lastUpdateErrorCode == 0) {
    try {
      m_phases.Rollback();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Rollback failed. Error: {}", e.what());
      ReportTelemetryError("Rollback failed! Product is in a lost state now", {{"exception", e.what()}});
    }
  }
  m_progress.ReportCompleted();
  m_progress.ReportResult(result);
  PostUpdateFinishedEvent(m_telemetry, result, m_downloadServer, properties);
  // The trace session stops on every failure, but its files are kept.
  StopTraceSession();
  Info(fmt::format("Update done. Result {}", static_cast<std::uint32_t>(result)));
}

void Updater::RepairLocalScannerModulesDirectories(const std::string& server, bool force) {
  // Maps the bool to control flags 1 or 0.
  RepairLocalScannerModulesDirectories(server, std::uint32_t{force ? 1u : 0u});
}

void Updater::RepairLocalScannerModulesDirectories(const std::string& server, std::uint32_t controlFlags) {
  // Directory migration runs before the repair call.
  MigrateEngineModuleDirectories();
  ProxyForUpdate proxy(server);
  std::uint32_t repairFlags = 0;
  std::uint32_t status = m_adapter->RepairLocalScannerModulesDirectories(server, &proxy.config, repairFlags, controlFlags);
  // Same single retry without the proxy server as the engine update; the status is only logged,
  // never thrown.
  if (status == kNetworkError && proxy.config.server) {
    Logging::LogWarning(g_log, kNoProxyRetry);
    proxy.DropServer();
    status = m_adapter->RepairLocalScannerModulesDirectories(server, &proxy.config, repairFlags, controlFlags);
  }
  const std::string message =
      "Repair local scanner modules directories, result:" +
      CoreSdk::Update::ScannerUpdateStatusToString(static_cast<CoreSdk::Update::Status>(status)) +
      ", repairFlags: " + RepairFlagsText(repairFlags);
  if (status != 0)
    Logging::LogWarning(g_log, message);
  else
    Logging::LogDebug(g_log, message);
}

void Updater::CleanupLocalScannerModulesDirectories() {
  // A non-zero status is logged as a warning only; nothing is thrown.
  const std::uint32_t status = m_adapter->CleanupLocalScannerModulesDirectories();
  if (status != 0)
    Logging::LogWarning(g_log, "Cleanup local scanner modules directories failed! Update error was " +
                                   std::to_string(status));
  else
    Logging::LogDebug(g_log, "Local scanner modules directories was cleaned up");
}

}  // namespace Velqa::Tarvex

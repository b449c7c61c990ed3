/*
 * Runs the protection service's start and stop. OnStart validates the swap token, the OS and,
 * during an update, ACS support. Then, holding m_startStopLock while a pulse thread keeps
 * reporting start-pending, it either hands over to the twin service and stops, or creates the
 * engine parts and messaging services from the wiring's factories, registering each in DiObjects
 * and on the request dispatcher. After reporting running, it takes the lock again for
 * configuration repair, post-update work and the IPC server. Failures go through OnStartFailed to
 * diagnostics, telemetry and OnStop. OnStop and OnOsShutdown take the same lock beside a watchdog
 * that reports stop-pending and ends the process if the lock is not released in time;
 * m_stopRequested and m_stopSignal cut short the pipe server's retry waits.
 */
#include "service/tarvex_service.h"

#include <openssl/crypto.h>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/log_text.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/process_utilities.h"
#include "common/product_settings.h"
#include "common/proxy_settings.h"
#include "common/system_proxy.h"
#include "common/telemetry_reporter.h"
#include "common/tvx_category.h"
#include "common/unique_id.h"
#include "common/usage_event_tracker.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/minidump.h"
#include "platform/processes/process.h"
#include "platform/services/device_notification.h"
#include "service/configuration_service.h"
#include "service/launch_protection.h"
#include "service/message_recorder_service.h"
#include "service/named_pipe_security.h"
#include "service/product_information_service.h"
#include "service/request_security_checker.h"
#include "service/protected_process_handler.h"
#include "service/realtime_protection_sdk.h"
#include "service/security_product_information.h"
#include "service/self_protection.h"
#include "service/service_installer.h"
#include "service/service_swapper.h"
#include "service/shutdown_step.h"
#include "service/start_diagnostics.h"
#include "service/start_housekeeping.h"
#include "service/update_uninstall_sync.h"
#include "service/wfp_provider_cleaner.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Start-phase codes kept in m_startPhaseCode. OnStartFailed reports the code of the phase in
// progress when the exception carries no system error code.
constexpr DWORD kUnknownException = 40009;
constexpr DWORD kInvalidUniqueId = 40040;
constexpr DWORD kFailedToLoadCoreSdk = 40039;
constexpr DWORD kFailedToLoadRtp = 40011;
constexpr DWORD kFailedToLoadNetProtection = 40013;
constexpr DWORD kFailedToLoadQuarantine = 40010;
constexpr DWORD kFailedToLoadRemediation = 40012;
constexpr DWORD kFailedToLoadAmsi = 40014;
constexpr DWORD kFailedRtpInit = 40007;
constexpr DWORD kFailedNetProtectionInit = 40006;
// The update's hand-over trace, which the new instance ends.
constexpr wchar_t kUpdateTraceSession[] = L"TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5";
constexpr GUID kUpdateTraceGuid = {0xADCBB346, 0xB508, 0x4FCD, {0xAE, 0x63, 0xCC, 0x27, 0xDB, 0x86, 0x1F, 0xA5}};
constexpr DWORD kFailedServicesRegister = 40008;
// The RTP error code for "permanently disabled", which is tolerated both in OnStart and in the RTP
// failure handler.
constexpr int kRtpPermanentDisabled = 40034;
constexpr int kRebootRequired = 3017;  // ERROR_FAIL_REBOOT_REQUIRED
constexpr DWORD kProcessProtectionFeature = 32;
constexpr DWORD kStopTimedOut = 1053;  // ERROR_SERVICE_REQUEST_TIMEOUT
// With a probe every 2 seconds, this allows 90 probes before the watchdog gives up on a normal
// stop; a system shutdown allows 30.
constexpr std::uint32_t kStopWatchdogSeconds = 180;
constexpr std::uint32_t kShutdownWatchdogSeconds = 60;
constexpr DWORD kWatchdogProbeMs = 2000;
constexpr DWORD kKillOldInstanceMs = 10000;
constexpr int kRepairDidNotHelp = 1392;  // ERROR_FILE_CORRUPT

// One retry every 2 seconds; telemetry once the nominal wait exceeds 120 seconds; giving up after
// 345,600,000 ms, which is 96 hours or 172,800 nominal retries.
constexpr std::uint64_t kPipeServerRetryMs = 2000;
constexpr std::uint64_t kPipeServerReportAfterMs = 120000;
constexpr std::uint64_t kPipeServerGiveUpMs = 345600000;

void LogInformation(const char* text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

bool IsUpdateInProgress() { return GetAppSettingsStorage().Get("Update.InProgress", false); }
bool IsAmsiEnabled() { return !GetConfigStorage().Get("AmsiDeactivated", false); }
// Only the exact text "on" counts as enabled; a missing key counts as "on".
bool IsWardelProtectionEnabled() { return GetConfigStorage().Get("WardelProtection", "on") == "on"; }

// Routes `name` to the service, unless either is empty.
void Register(Messaging::ServiceDispatcher& dispatcher, const std::shared_ptr<Messaging::IService>& service) {
  if (service) dispatcher.RegisterService(service->GetName(), service);
}

template <typename T>
std::shared_ptr<T> Make(const Maker<T>& maker) {
  // An empty maker gives null, which Register and the callers treat as "not configured".
  return maker ? maker() : nullptr;
}

// The "Code: c " part of a failure line, empty for an exception without a code.
std::string CodePart(const std::error_code* code) {
  return code ? "Code: " + std::to_string(code->value()) + " " : std::string();
}

TelemetryProperties FailureProperties(bool updateInProgress, const std::string& text, const std::error_code* code) {
  TelemetryProperties properties{{"While update", updateInProgress ? "true" : "false"}, {"exception", text}};
  if (code) properties.emplace_back("code", std::to_string(code->value()));
  return properties;
}

// Runs `stage`; hands a failure to `onFailure` with its text and, for a
// system error, its code. The failure is passed on unless `onFailure` swallows it.
template <typename Stage, typename OnFailure>
void WithFailureHandler(Stage&& stage, OnFailure&& onFailure) {
  // onFailure runs inside the catch block, so a bare `throw;` in it rethrows the original
  // exception with its type. Exceptions not derived from std::exception pass through untouched.
  try {
    stage();
  } catch (const std::system_error& e) {
    const std::error_code code = e.code();
    onFailure(e.what(), &code);
  } catch (const std::exception& e) {
    onFailure(e.what(), nullptr);
  }
}

}  // namespace

// hardware_concurrency may return 0: 0 or 1 gives 2, 8 gives 4, and 3 stays 3.
std::size_t ClampWorkerCount(unsigned hardwareThreads) {
  if (hardwareThreads < 2) return 2;
  if (hardwareThreads > 4) return 4;
  return hardwareThreads;
}

TarvexService::TarvexService(std::wstring serviceName, HostWiring wiring)
    : Service(std::move(serviceName)), m_wiring(std::move(wiring)) {
  // Its preload part runs in OnStart. Its full configuration runs once, after RTP is set up, and
  // then the object is dropped.
  m_installConfigurator = InstallConfigurator::Load(GetModuleDirectory(nullptr));
  // Default utilities are used when the wiring supplies none; later code relies on
  // m_serviceUtilities being set.
  m_serviceUtilities = m_wiring.makeServiceUtilities ? m_wiring.makeServiceUtilities()
                                                     : std::make_shared<TvxServiceUtilities>();
  if (m_wiring.isRtpAmPplSupported) SetRtpAmPplSupportQuery(m_wiring.isRtpAmPplSupported);
  if (m_wiring.makeUpdateBackup) m_updateBackup = m_wiring.makeUpdateBackup();
  if (m_wiring.makeFallbackUpdateChecker) {
    m_fallbackUpdateChecker = m_wiring.makeFallbackUpdateChecker(
        [this] {
          // m_updater is read when the callback fires, because it is created later, in OnStart.
          if (m_updater) m_updater->StartUpdate({}, m_serviceName, true);
        },
        5);
  }
}

TarvexService::~TarvexService() {
  DiObjects::Clear();
  // Waits at most 60 seconds for the task started by StopAsync.
  if (m_stopTask.valid()) m_stopTask.wait_for(std::chrono::seconds(60));
}

void TarvexService::OnStart(DWORD argc, LPWSTR* argv) {
  try {
    Logging::LogDebug(g_log, "Setting service state start_pending.");
    SetState(SERVICE_START_PENDING, 0);
    ULONGLONG startTime = 0;
    QueryUnbiasedInterruptTime(&startTime);
    // Read before the log lines below, which print it; CreateSdks later rejects an invalid value
    // with kInvalidUniqueId.
    m_installationUniqueId = GetUniqueId(true);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Starting service version [{}]", GetOwnVersion("0.0.0.0"));
    Logging::LogDebug(g_log, "Module versions: [{}]", GetModuleFileVersion(GetModuleHandleW(nullptr)));
    Logging::LogDebug(g_log, "{} version [{}]", "tvx_info.json", ReadVersionFromInfoFile("0.0.0.0"));
    Logging::Log(g_log, Logging::LogSeverity::Information, "Starting {}", m_serviceName);
    Logging::Log(g_log, Logging::LogSeverity::Information, "UniqueId: {}", m_installationUniqueId);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Loaded minifilters: {}", GetLoadedMinifilters());
    Logging::Flush();
    if (m_wiring.initializeTelemetry) m_wiring.initializeTelemetry(m_serviceName);

    // With arguments, the flag is true only if one of them is exactly "firstStart"; with none, the
    // flag keeps its earlier value.
    if (argc != 0) {
      m_firstStart = false;
      for (DWORD i = 0; i < argc; ++i)
        if (argv[i] && std::wstring_view(argv[i]) == L"firstStart") m_firstStart = true;
    }
    {
      ServiceSwapper swapper(std::make_shared<WindowsServiceManager>());
      // When this returns false, start stops here with SERVICE_STOPPED and no failure handling;
      // the rules are those of ValidateSwapToken.
      if (!swapper.ValidateSwapToken(argc, argv, m_serviceUtilities->GetOtherServiceName(m_serviceName))) {
        LogInformation(
            "Another Tarvex service is already running. This instance cannot start without a valid authorization "
            "token.");
        SetState(SERVICE_STOPPED, 0);
        return;
      }
    }
    if (!g_osInfo.IsWindows10OrGreater()) {
      SetState(SERVICE_STOPPED, 0);
      Logging::LogError(g_log, "This version of Windows is not supported anymore.");
      return;
    }
    // During an update, a system without ACS support stops the service before anything is created.
    if (IsUpdateInProgress()) {
      AcsSupportChecker checker;
      if (!checker.IsAcsSupported(&ServiceLogCallback, GetApplicationModuleFolder(), nullptr)) {
        SetState(SERVICE_STOPPED, 0);
        Logging::LogError(g_log,
                          "Started from update. System does not support ACS! Stop service as it will not function "
                          "properly.");
        return;
      }
      LogInformation("Started from update. System does support ACS.");
    }

    // Decided inside the guarded block below but reported only after it, once the pulse thread is
    // joined.
    bool handedOver = false;

    {
      // The guarded stretch: whichever way it is left, the lock is released and
      // the status thread joined before anything reports the final state.
      std::unique_lock lock(m_startStopLock);
      // Reset for this start; RunIpcServer and the stop watchdog read it.
      m_systemShutdown = false;
      // The pulse thread's try_lock_for succeeds only after this thread releases the lock, so it
      // reports start-pending about once a second until then.
      std::thread pulse([this] { PulseStartPending(); });
      struct Guard {
        std::unique_lock<std::timed_mutex>& lock;
        std::thread& pulse;
        // The unlock comes before the join: joining first would wait for a thread that returns
        // only once the lock is free.
        ~Guard() {
          lock.unlock();
          pulse.join();
        }
      } guard{lock, pulse};

      // Created once and kept across later starts of the same object.
      if (!m_updater && m_wiring.makeUpdater) m_updater = m_wiring.makeUpdater(*this);
      // Registered only if absent, so an earlier start's proxy data or an injected one is kept.
      if (!DiObjects::Get<SystemProxyData>()) DiObjects::Register(std::make_shared<SystemProxyData>());
      if (m_wiring.initializeMixpanel) {
        try {
          m_wiring.initializeMixpanel(startTime);
        } catch (const std::exception& e) {
          Logging::LogWarning(g_log, "Failed to initialize event tracker or life line manager. Error: {}", e.what());
        }
      }
      DecideMessengerType(m_installationUniqueId);
      // A swap is attempted only when AdjustAmpplAtStart returns true. A successful swap means the
      // twin now runs, and this instance creates nothing and stops.
      handedOver = AdjustAmpplAtStart() && PerformServiceSwap(m_serviceName, m_serviceUtilities);
      if (!handedOver) {
        FixServicePaths();
        WriteSecurityProductInformationAtStart(g_osInfo);
        if (m_installConfigurator) m_installConfigurator->ApplyPreloadConfiguration();
        // Skipped while an update is in progress.
        if (!IsUpdateInProgress()) WfpProviderCleaner::Cleanup(std::make_shared<WindowsServiceManager>());
        MigrateProxySettings();
        CreateAndStartSdkServices();
        RemoveUnpackedArchiveFiles();
        RegisterVolumeNotification();

        // During an update, CreateRealtimeProtectionServices leaves filtering off. It is started
        // here, after all services exist, and the permanently-disabled code is tolerated.
        if (IsUpdateInProgress()) {
          if (auto rtp = DiObjects::Get<IRealTimeProtectionService>()) {
            LogInformation("Update => Deferred RTP start");
            try {
              rtp->StartFiltering();
            } catch (const std::system_error& e) {
              if (e.code().value() != kRtpPermanentDisabled) throw;
            }
          }
        }
      }
    }
    // Reported once the status thread is joined, so no start-pending can follow it.
    if (handedOver) {
      SetState(SERVICE_STOPPED, 0);
      LogInformation("New service started. Old service is now stopped.");
      return;
    }

    // Running is reported before the IPC server starts, so the pipe server's retries happen while
    // the service shows as running.
    SetState(SERVICE_RUNNING, 0);
    LogInformation("All SDKs were created successfully.");
    Logging::Flush();

    {
      // Held again so a stop waits for post-update work and the IPC start. OnStop marks the stop
      // before taking this lock, which ends a retry wait in StartPipeServer early.
      std::unique_lock lock(m_startStopLock);
      CheckAndFixServiceConfiguration();
      PerformPostUpdate();
      RunIpcServer();
      LogInformation("The service started successfully.");
      Logging::Flush();
    }
    // The result is not checked; a missing file changes nothing.
    DeleteFileW(JoinPath(JoinPath(GetCommonDataDirectory(), L"SSL"), L"cert.db").c_str());
  } catch (const std::system_error& e) {
    // A system error keeps its own code; any other exception is given the current phase code in
    // OnStartFailed.
    OnStartFailed(e.code().value(), e.what(), true);
  } catch (const std::exception& e) {
    OnStartFailed(0, e.what(), false);
  }
}

void TarvexService::OnStartFailed(int code, const std::string& text, bool systemError) {
  if (!systemError) {
    // For example, a plain exception during CreateQuarantine reports 40010; with no phase set,
    // 40009 is used.
    if (m_startPhaseCode == 0) m_startPhaseCode = kUnknownException;
    code = static_cast<int>(m_startPhaseCode);
  }
  Logging::LogError(g_log, "Error starting service! Code={}. Message={}", code, text);
  const TelemetryProperties properties{{"exception", text}, {"code", std::to_string(code)}};
  // A start cut short by OS shutdown sends only a telemetry warning and skips the folder and
  // event-log diagnostics.
  if (systemError && code == ERROR_SHUTDOWN_IN_PROGRESS) {
    ReportTelemetryWarningWithoutLogs("Error starting service because of system shutdown", properties);
  } else {
    LogStartFailureDiagnostics();
    ReportTelemetryError("Error starting service", properties);
  }
  // Launch protection and RTP are turned off only on a first start that failed with a non-system
  // exception.
  if (!systemError && m_firstStart) DisableProtectionAfterFailedStart();
  // The failure code becomes the exit code that OnStop reports.
  OnStop(static_cast<DWORD>(code));
}

void TarvexService::RegisterVolumeNotification() {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_VOLUME;
  // Volume arrival notifications go to the service status handle and come back through
  // OnDeviceEvent; a failure is logged, and start goes on without them.
  HDEVNOTIFY notification =
      RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(StatusHandle()), &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (!notification) {
    Logging::LogError(g_log, "The register of USB notification failed with error: {}", GetLastError());
    return;
  }
  // Unregistered when the last reference to m_volumeNotification is dropped.
  m_volumeNotification.reset(notification,
                             [](void* handle) { UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(handle)); });
}

void TarvexService::PulseStartPending() {
  try {
    for (;;) {
      if (m_startStopLock.try_lock_for(std::chrono::seconds(1))) {
        m_startStopLock.unlock();
        return;
      }
      SetState(SERVICE_START_PENDING, 0);
      Logging::LogDebug(g_log, "Setting service state start_pending.");
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Exception in PulseStartPending: {}", e.what());
  }
}

DWORD TarvexService::OnDeviceEvent(DWORD eventType, LPVOID eventData) {
  Logging::LogDebug(g_log, "New device event notification: {}", eventType);
  // Only arrivals are forwarded, and only when a system events service is registered.
  if (eventType == DBT_DEVICEARRIVAL) {
    if (auto systemEvents = DiObjects::Get<ISystemEventsService>()) systemEvents->ProcessVolumesData(eventData);
  }
  return 0;
}

void TarvexService::CreateSdks() {
  const auto& factory = m_wiring.factory;
  // Folder failures throw here and fail the start with their own system error code.
  EnsureDataFolders();
  // The phase code is set before the throw, but the system_error already carries the same code.
  if (!IsValidUniqueId(m_installationUniqueId)) {
    m_startPhaseCode = kInvalidUniqueId;
    throw std::system_error(static_cast<int>(kInvalidUniqueId), Velqa::TarvexSdk::TvxErrors::TvxCategory::Instance(),
                            "Provided unique id " + m_installationUniqueId + " is invalid");
  }
  // Each phase code is set just before the step it names, so a plain exception is reported as that
  // step's failure. The reset to 0 at the end keeps later exceptions from being attributed to it.
  m_startPhaseCode = kFailedToLoadCoreSdk;
  if (factory) factory->CreateCoreSdk(m_installationUniqueId);
  if (auto fileExclusion = Make(m_wiring.makeFileExclusionService))
    DiObjects::Register<IFileExclusionService>(fileExclusion);
  m_startPhaseCode = kFailedToLoadRtp;
  if (factory) factory->CreateRealtimeProtection();
  m_startPhaseCode = kFailedToLoadNetProtection;
  if (factory) factory->CreateNetProtection();
  m_startPhaseCode = kFailedToLoadQuarantine;
  if (factory) factory->CreateQuarantine(true);
  m_startPhaseCode = kFailedToLoadRemediation;
  if (factory) factory->CreateRemediation(true);
  if (IsAmsiEnabled()) {
    m_startPhaseCode = kFailedToLoadAmsi;
    if (factory) factory->CreateAmsiEngine(true);
  }
  if (factory) factory->CreateFirewall(m_serviceName);
  // Whatever the factory registered; it is held here and released last during stop.
  m_coreSdk = DiObjects::Get<ICoreSdkLoader>();
  m_startPhaseCode = 0;
  TrimWorkingSet();
}

void TarvexService::CreateAndStartSdkServices() {
  if (m_wiring.factory) {
    m_wiring.factory->CreateHealthMonitor();
    if (auto health = DiObjects::Get<IHealthService>()) health->Start();
  }
  CreateSdks();

  // The pipe path is "\\.\pipe\" followed by GetPipeName(). The callback forwards the server's
  // usage events to PostUsageEvent.
  auto server = std::make_shared<Messaging::Server>(
      "\\\\.\\pipe\\" + GetPipeName(), std::make_shared<NamedPipeSecurity>(),
      [](const std::string& name, std::map<std::string, std::string>&& properties, bool common, bool queue,
         bool evenWhenOff) { PostUsageEvent(name, std::move(properties), common, queue, evenWhenOff); });
  {
    // Published under m_serverLock because the stop watchdog reads it from another thread through
    // CurrentServer.
    std::lock_guard lock(m_serverLock);
    m_server = server;
  }
  auto dispatcher = std::make_shared<Messaging::ServiceDispatcher>(std::make_shared<RequestSecurityChecker>());
  const std::size_t workers = ClampWorkerCount(std::thread::hardware_concurrency());
  Logging::Log(g_log, Logging::LogSeverity::Information, "Async request dispatch enabled ({} worker threads)", workers);
  // Each worker thread calls OPENSSL_thread_stop when it exits, which frees OpenSSL's per-thread
  // state.
  dispatcher->EnableAsyncDispatch(workers, nullptr, [] { OPENSSL_thread_stop(); });
  server->dispatcher = dispatcher;
  // Kept as a member because connectedEvent is given its address, so the handler has to live as
  // long as the server can raise the event.
  m_newConnectionHandler = [](const std::shared_ptr<Messaging::Messenger>& connection) {
    // The client's own text: a version is short, and its log line stays one line.
    const std::string version = Utf8Prefix(connection->ClientSdkVersion(), 64);
    // EscapeControlCharacters keeps a client-supplied text from splitting or forging log lines.
    Logging::Log(g_log, Logging::LogSeverity::Information, "Client connected. Client sdk version: {}",
                 EscapeControlCharacters(version));
    // Stored only when it changed: a write costs a flush under the machine-wide settings mutex.
    auto& settings = GetAppSettingsStorage();
    const Json::Value stored = settings.Get("LastConnectedClientSdkVersion", Json::Value());
    // A stored value that is not a string, or that differs from the version, is overwritten; an
    // equal one causes no write.
    if (!stored.isString() || stored.asString() != version) settings.Set("LastConnectedClientSdkVersion", version);
  };
  server->connectedEvent.Add(&m_newConnectionHandler);

  if (auto quarantine = Make(m_wiring.makeQuarantineService)) {
    DiObjects::Register<IQuarantineService>(quarantine);
    Register(*dispatcher, quarantine);
  }
  // Read once and passed down, so all the services below see the same update state.
  const bool updateInProgress = IsUpdateInProgress();
  CreateRealtimeProtectionServices(*dispatcher, updateInProgress);
  if (IsWardelProtectionEnabled()) CreateWardelProtectionService(*dispatcher);
  if (IsAmsiEnabled()) CreateAmsiServices(*dispatcher);
  CreateNetProtectionServices(*dispatcher, updateInProgress);
  CreateFirewallServices(*dispatcher);
  if (m_wiring.factory) {
    m_wiring.factory->CreateScanner(true);
    // Registered on the dispatcher only if the scanner also implements IService; otherwise the
    // cast gives null and Register ignores it.
    Register(*dispatcher, std::dynamic_pointer_cast<Messaging::IService>(DiObjects::Get<IScanner>()));
  }
  m_startPhaseCode = kFailedServicesRegister;
  CreateRemainingServices(*dispatcher);
  // Registered only after every service is on it, so a lookup never finds a half-filled
  // dispatcher.
  DiObjects::Register<Messaging::ServiceDispatcher>(dispatcher);
  m_startPhaseCode = 0;
}

void TarvexService::CreateRealtimeProtectionServices(Messaging::ServiceDispatcher& dispatcher, bool updateInProgress) {
  WithFailureHandler(
      [&] {
        m_startPhaseCode = kFailedRtpInit;
        // Without a maker, RTP is skipped and counts as success.
        if (!m_wiring.makeRealTimeProtectionService) return;
        // An unforced repair before the first try; StartCoreWithRepair forces one only after a
        // failure.
        RepairLocalEngineModules(false);
        std::shared_ptr<IRealTimeProtectionService> rtp;
        StartCoreWithRepair(*this, [&] { rtp = m_wiring.makeRealTimeProtectionService(); });
        if (!rtp) return;
        DiObjects::Register<IRealTimeProtectionService>(rtp);
        // During an update, the existing security center registration keeps reporting; otherwise
        // this instance registers anew.
        if (updateInProgress)
          rtp->WscContinueReporting();
        else
          rtp->WscRegister();
        auto configurator = Make(m_wiring.makeRealTimeProtectionConfiguratorService);
        // Registered even when null, which clears any earlier entry.
        DiObjects::Register<IRealTimeProtectionConfiguratorService>(configurator);
        DiObjects::Register(std::make_shared<ProtectedProcessHandler>(
            m_serviceName, [this](bool accept) { SetAcceptStop(accept); }));
        Register(dispatcher, rtp);
        Register(dispatcher, configurator);
        Register(dispatcher, Make(m_wiring.makeTrustedProcessLauncherService));
        if (auto module = DiObjects::Get<IRealtimeProtectionSDK>()) {
          module->SetConfigurationFeatures({{kProcessProtectionFeature, true}});
          // The feature is switched on first and switched off again only when the
          // "ProcessProtection" setting is false.
          if (!GetAppSettingsStorage().Get("ProcessProtection", true))
            module->SetConfigurationFeatures({{kProcessProtectionFeature, false}});
        }
        if (m_wiring.setupSelfProtection) m_wiring.setupSelfProtection();
        if (configurator) configurator->ApplyConfiguration();
        if (m_installConfigurator) {
          m_installConfigurator->ApplyConfiguration();
          // Reset so the full install configuration is applied once per process, even if start
          // runs again.
          m_installConfigurator.reset();
        }
        if (!updateInProgress) {
          LogInformation("No update => normal RTP start");
          rtp->StartFiltering();
        }
        // A pending reboot becomes error 3017, which the handler below logs, reports and rethrows,
        // so the start fails.
        if (rtp->IsRebootNeeded())
          throw std::system_error(kRebootRequired, std::generic_category(),
                                  "Realtime protection requires a system reboot.");
        LogInformation("Realtime Protection service started successfully.");
      },
      [&](const std::string& text, const std::error_code* code) {
        // A permanently disabled RTP returns without rethrowing, so the start goes on without RTP.
        if (code && code->value() == kRtpPermanentDisabled) return;
        Logging::LogError(g_log, "Starting RTP failed! {}Message: {}", CodePart(code), text);
        const auto properties = FailureProperties(updateInProgress, text, code);
        if (code && code->value() == ERROR_SHUTDOWN_IN_PROGRESS)
          ReportTelemetryWarningWithoutLogs("Starting RTP failed because of system shutdown", properties);
        else
          ReportTelemetryError("Starting RTP failed", properties);
        Logging::LogError(g_log, "Tarvex cannot function without RTP. Shutting down ...");
        // Any other RTP failure ends the start.
        throw;
      });
}

void TarvexService::CreateWardelProtectionService(Messaging::ServiceDispatcher& dispatcher) {
  try {
    if (!m_wiring.makeWardelProtectionService) return;
    auto wardel = m_wiring.makeWardelProtectionService(m_serviceName);
    if (!wardel) return;
    Register(dispatcher, wardel);
    DiObjects::Register<IWardelProtectionService>(wardel);
    // Started only when RTP is registered and permanently enabled and this protection is not
    // permanently disabled itself.
    if (DiObjects::Get<IRealTimeProtectionService>() && IsRtpPermanentEnabled() &&
        !wardel->IsProtectionPermanentlyDisabled())
      wardel->Start();
  } catch (const std::exception& e) {
    // A failure is undone, both the dispatcher name and the registry entry, and the start goes on
    // without this service.
    dispatcher.UnregisterService("wardelprotection");
    DiObjects::Register<IWardelProtectionService>(nullptr);
    Logging::LogWarning(g_log, "Failed to initialize wardel protection. Error: {}", e.what());
  }
}

void TarvexService::CreateAmsiServices(Messaging::ServiceDispatcher& dispatcher) {
  try {
    if (!g_osInfo.IsWindows10OrGreater()) {
      Logging::LogDebug(g_log, "AMSI is available starting in Windows 10.");
      return;
    }
    if (auto configurator = Make(m_wiring.makeAmsiConfiguratorService)) {
      Register(dispatcher, configurator);
      DiObjects::Register<IAmsiConfiguratorService>(configurator);
    }
    auto amsi = Make(m_wiring.makeAmsiService);
    if (!amsi) return;
    Register(dispatcher, amsi);
    DiObjects::Register<IAmsiService>(amsi);
    // The engine is started only with RTP registered and permanently enabled, and only through the
    // wiring's callback.
    if (DiObjects::Get<IRealTimeProtectionService>() && IsRtpPermanentEnabled() && m_wiring.startAmsiEngineIfEnabled)
      m_wiring.startAmsiEngineIfEnabled(amsi);
  } catch (const std::exception& e) {
    dispatcher.UnregisterService("amsi");
    DiObjects::Register<IAmsiService>(nullptr);
    Logging::LogWarning(g_log, "Failed to initialize AMSI service. Error: {}", e.what());
  }
}

void TarvexService::CreateNetProtectionServices(Messaging::ServiceDispatcher& dispatcher, bool updateInProgress) {
  WithFailureHandler(
      [&] {
        m_startPhaseCode = kFailedNetProtectionInit;
        auto wrapper = DiObjects::Get<INetProtectionWrapper>();
        // Thrown as a system_error so the handler below gets a code to report.
        if (!wrapper)
          throw std::system_error(ERROR_SERVICE_NOT_FOUND, Platform::Win32Category(),
                                  "NetProtection service cannot be initialized: NetProtection core component is "
                                  "not available");
        wrapper->Initialize();
        auto netProtection = Make(m_wiring.makeNetProtectionService);
        if (netProtection) {
          Register(dispatcher, netProtection);
          DiObjects::Register<INetProtectionService>(netProtection);
        }
        Register(dispatcher, Make(m_wiring.makeNetProtectionConfiguratorService));
        // Protection starts unless the setting is explicitly false.
        if (netProtection && GetAppSettingsStorage().Get("NetworkProtection.IsEnabled", true)) {
          netProtection->StartProtection();
          LogInformation("NetProtection service started successfully.");
        }
      },
      [&](const std::string& text, const std::error_code* code) {
        Logging::LogError(g_log, "Starting NetProtection failed! {}Message: {}", CodePart(code), text);
        ReportTelemetryError("Starting NetProtection failed", FailureProperties(updateInProgress, text, code));
        // Only during an update does a failure here abort the start; otherwise the start continues
        // without network protection.
        if (updateInProgress) throw;
        LogInformation("Try starting Tarvex nevertheless ...");
      });
}

void TarvexService::CreateFirewallServices(Messaging::ServiceDispatcher& dispatcher) {
  if (auto configurator = Make(m_wiring.makeFirewallConfiguratorService)) {
    Register(dispatcher, configurator);
    DiObjects::Register<IFirewallConfiguratorService>(configurator);
  }
  if (auto firewall = Make(m_wiring.makeFirewallService)) {
    Register(dispatcher, firewall);
    DiObjects::Register<IFirewallService>(firewall);
  }
  if (auto engine = DiObjects::Get<IFirewallEngine>()) engine->Start(false);
}

void TarvexService::CreateRemainingServices(Messaging::ServiceDispatcher& dispatcher) {
  Register(dispatcher, std::make_shared<ProductInformationService>(m_wiring.createLocalScanner));
  if (m_wiring.makeUpdaterService) {
    auto updater = m_wiring.makeUpdaterService(m_serviceName, m_updater);
    Register(dispatcher, updater);
    DiObjects::Register<IUpdaterService>(updater);
  }
  if (auto systemEvents = Make(m_wiring.makeSystemEventsService)) {
    Register(dispatcher, systemEvents);
    DiObjects::Register<ISystemEventsService>(systemEvents);
  }
  if (auto fileExclusion = DiObjects::Get<IFileExclusionService>()) {
    std::shared_ptr<IScannerConfiguratorService> configurator;
    if (m_wiring.makeScannerConfiguratorService) configurator = m_wiring.makeScannerConfiguratorService(fileExclusion);
    // Weak, so the exclusion service's callback does not keep the configurator alive; with no
    // configurator, lock() gives null and the callback does nothing.
    std::weak_ptr<IScannerConfiguratorService> weak = configurator;
    fileExclusion->SetOnConfigurationChanged([weak] {
      if (auto live = weak.lock()) live->OnConfigurationChanged();
    });
    Register(dispatcher, fileExclusion);
    Register(dispatcher, configurator);
  }
  Register(dispatcher, std::make_shared<MessageRecorderService>());
  // The configuration service can ask for a stop, which runs through StopAsync.
  auto configuration = std::make_shared<ConfigurationService>([this] { StopAsync(); }, m_wiring);
  Register(dispatcher, configuration);
  DiObjects::Register(configuration);
  if (m_wiring.makeUninstallerService) Register(dispatcher, m_wiring.makeUninstallerService(*this));
}

bool TarvexService::IsRtpPermanentEnabled() const {
  // With no query wired, RTP counts as permanently enabled.
  return !m_wiring.isRtpPermanentEnabled || m_wiring.isRtpPermanentEnabled();
}

void TarvexService::RunIpcServer() {
  // Leftovers are removed and the fallback update check runs only outside an update.
  if (!IsUpdateInProgress()) {
    if (m_wiring.removeUpdateRestoreLeftovers) m_wiring.removeUpdateRestoreLeftovers(GetModuleDirectory(nullptr));
    if (m_fallbackUpdateChecker) m_fallbackUpdateChecker->CheckForUpdates();
  }
  // No server but a system shutdown under way is only a warning. No server otherwise fails the
  // start with ERROR_INVALID_HANDLE.
  if (m_server) {
    StartPipeServer(m_server);
  } else if (m_systemShutdown) {
    Logging::LogWarning(g_log, "Ipc server was removed before start, OS is shutting down");
  } else {
    Logging::LogError(g_log, "Ipc server isn't created, can't run it");
    throw std::system_error(ERROR_INVALID_HANDLE, std::generic_category(), "Ipc server isn't created, can't run it.");
  }
  StartEtlLogReporters();
}

void TarvexService::StartPipeServer(const std::shared_ptr<Messaging::Server>& server) {
  std::uint64_t waitedMs = 0;
  // Starts empty, so a give-up before any attempt would throw an empty text.
  std::runtime_error lastError("");
  bool reported = false;
  for (;;) {
    // Checked before each attempt: after 172,800 failed attempts, the last error is thrown.
    if (waitedMs >= kPipeServerGiveUpMs) throw std::runtime_error(lastError.what());
    try {
      server->Run();
      return;
    } catch (const std::runtime_error& e) {
      lastError = e;
      // The server is stopped after each failed Run so the next attempt starts from a stopped
      // server.
      server->Stop();
    }
    // waitedMs grows by 2000 per failure, so telemetry is sent once, at the 62nd failure, when
    // waitedMs is 122,000.
    if (!reported && waitedMs > kPipeServerReportAfterMs) {
      ReportTelemetryWarning("Unable to start pipe server in a timely manner");
      reported = true;
    }
    std::unique_lock lock(m_stopMutex);
    const auto pause = std::chrono::milliseconds(Platform::ScaledMilliseconds(kPipeServerRetryMs));
    // The predicate is checked under m_stopMutex, so a stop marked before the wait began is still
    // seen; a stop ends the retries with the last error.
    if (m_stopSignal.wait_for(lock, pause, [this] { return m_stopRequested; }))
      throw std::runtime_error(lastError.what());
    waitedMs += kPipeServerRetryMs;
  }
}

void TarvexService::StartEtlLogReporters() {
  const auto& services = m_wiring.etlLogReporters;
  if (!services.isInCohort) return;
  try {
    // Each reporter has its own catch, so one failing to start does not keep the other from
    // starting.
    m_systemProcessValidationReporter = EtlLogReporterFactory::CreateReporter(
        EtlLogReporterFactory::CreateSystemProcessValidationConfig(), "SystemProcessValidation", services);
    if (m_systemProcessValidationReporter) {
      m_systemProcessValidationReporter->StartTrace();
      m_systemProcessValidationReporter->StartPeriodicUpload();
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to start system process validation ETL log reporter: {}", e.what());
  }
  try {
    m_luaCrashReporter =
        EtlLogReporterFactory::CreateReporter(EtlLogReporterFactory::CreateLuaCrashConfig(), "LuaCrash", services);
    if (m_luaCrashReporter) {
      m_luaCrashReporter->StartTrace();
      m_luaCrashReporter->StartPeriodicUpload();
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to start Lua crash ETL log reporter: {}", e.what());
  }
}

// Starts the watchdog beside a stop that holds the start/stop lock; when the
// stop's block is left, releases the lock (which ends the watchdog) and joins it.
class TarvexService::StopGuard {
 public:
  // The watchdog starts in the constructor and returns as soon as it can take the lock, so the
  // caller must already hold it.
  StopGuard(TarvexService& service, std::unique_lock<std::timed_mutex>& lock, std::uint32_t limitSeconds,
            bool makeDump, const char* cause)
      : m_lock(lock), m_watchdog([&service, limitSeconds, makeDump, cause] {
          service.RunStopWatchdog(limitSeconds, makeDump, cause);
        }) {}
  ~StopGuard() {
    m_lock.unlock();
    // The unlock comes first so the watchdog's probe succeeds and it returns. The lock must still
    // be owned at this point, since unique_lock::unlock throws on a lock it does not own.
    m_watchdog.join();
  }
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

 private:
  std::unique_lock<std::timed_mutex>& m_lock;
  std::thread m_watchdog;
};

void TarvexService::MarkStopRequested() {
  {
    std::lock_guard lock(m_stopMutex);
    // Set under the mutex that StartPipeServer's wait uses, so the wake-up cannot be missed.
    m_stopRequested = true;
  }
  m_stopSignal.notify_all();
}

std::shared_ptr<Messaging::Server> TarvexService::CurrentServer() {
  std::lock_guard lock(m_serverLock);
  return m_server;
}

void TarvexService::OnStop(DWORD exitCode) {
  // Marked before taking m_startStopLock, so a start that holds it while waiting between pipe
  // retries wakes up and releases it.
  MarkStopRequested();
  // The holder keeps the registry's object alive: "DiObjects.Clear" drops the
  // registry's reference while this stop still holds the lock.
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  // The shutdown lock from the update/uninstall sync is held for the whole stop and is taken
  // before m_startStopLock.
  const PollingLock shutdownLock = sync ? sync->LockShutdown() : nullptr;
  std::unique_lock lock(m_startStopLock);
  LogInformation("The service is stopping.");
  const bool makeDump = GetAppSettingsStorage().Get("Debug.MakeDumpIfHang", false);
  try {
    // The guard is destroyed when the try block is left, either way, which releases the lock and
    // joins the watchdog.
    StopGuard guard(*this, lock, kStopWatchdogSeconds, makeDump, "OnStop");
    if (IsUpdateInProgress()) {
      if (auto rtp = DiObjects::Get<IRealTimeProtectionService>()) rtp->WscPauseReporting();
    }
    ServiceInstaller installer(nullptr);
    // The same start-mode corrections as in CheckAndFixServiceConfiguration, applied on every
    // stop.
    installer.CheckAndFixServiceStartMode(L"TarvexService", false);
    installer.CheckAndFixServiceStartMode(L"TarvexService2", true);
    // These steps throw, so the first failing step skips the rest of the block; its error is then
    // logged by the catch below.
    RunShutdownStep("Uninitialize Mixpanel", [this] {
      LogInformation("Uninitialize Mixpanel");
      if (m_wiring.uninitializeMixpanel) m_wiring.uninitializeMixpanel();
    });
    RunShutdownStep("StopSdkServices", [this] {
      LogInformation("Stopping Sdks...");
      StopSdkServices();
    });
    RunShutdownStep("StopAuxiliaryServices", [this] {
      LogInformation("Stopping auxiliary services...");
      StopAuxiliaryServices();
    });
    RunShutdownStep("DiObjects.Clear", [] {
      LogInformation("Cleaning up...");
      DiObjects::Clear();
    });
    RunShutdownStep("m_coreSdk.reset", [this] {
      LogInformation("Cleaning up core...");
      m_coreSdk.reset();
    });
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "TVX OnStop - <{}>", e.what());
  }
  // Reached with the lock still held only if the guard was never built.
  if (lock.owns_lock()) lock.unlock();
  // The base stop runs after the lock is released.
  Service::OnStop(exitCode);
  LogInformation("The service has stopped.");
}

void TarvexService::OnOsShutdown() {
  // Tells the watchdog not to end the process and lets RunIpcServer accept a missing server.
  m_systemShutdown = true;
  MarkStopRequested();
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  const PollingLock shutdownLock = sync ? sync->LockShutdown() : nullptr;
  // Deferred, so that taking the lock is also covered by the catch clauses.
  std::unique_lock lock(m_startStopLock, std::defer_lock);
  try {
    lock.lock();
    StopGuard guard(*this, lock, kShutdownWatchdogSeconds, false, "OnOsShutdown");
    LogInformation("Service stop on system restart or shutdown");
    // The engine caches are saved before anything is stopped.
    if (m_wiring.saveCoreSdkCaches) m_wiring.saveCoreSdkCaches();
    StopSdkServices();
    StopAuxiliaryServices();
    DiObjects::Clear();
    m_coreSdk.reset();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "TVX OnOsShutdown - <{}>", e.what());
  } catch (...) {
    Logging::LogError(g_log, "TVX OnOsShutdown - <{}>", "Unknown exception");
  }
  if (lock.owns_lock()) lock.unlock();
  Service::OnOsShutdown();
}

void TarvexService::RunStopWatchdog(std::uint32_t limitSeconds, bool makeDump, const char* cause) {
  try {
    // elapsed counts seconds, 2 per probe, whatever scaling ScaledMilliseconds applies to the
    // wait.
    for (std::uint32_t elapsed = 0; elapsed < limitSeconds; elapsed += kWatchdogProbeMs / 1000) {
      // The probe succeeds once the stopping thread releases the lock in StopGuard's destructor,
      // and the watchdog then ends quietly.
      if (m_startStopLock.try_lock_for(std::chrono::milliseconds(Platform::ScaledMilliseconds(kWatchdogProbeMs)))) {
        m_startStopLock.unlock();
        return;
      }
      // Each probe reports stop-pending again with a 4000 ms wait hint.
      SetState(SERVICE_STOP_PENDING, 4000);
    }
    const char* late = "Setting service state to stop takes longer than expected.";
    Logging::LogWarning(g_log, late);
    ReportTelemetryWarning(late);
    if (makeDump) {
      const std::string text =
          "Making self dump after " + std::to_string(limitSeconds) + " seconds of hang during stop.";
      ReportTelemetryWarning(text);
      Logging::LogWarning(g_log, text);
      WriteCurrentProcessDump(L"TarvexService.Manual", MiniDumpNormal, nullptr);
    }
    // During an OS shutdown, the watchdog only warns and optionally dumps; it never ends the
    // process.
    if (m_systemShutdown) return;
    if (auto server = CurrentServer()) {
      LogInformation("Stopping Ipc Server...");
      // Releases a pipe connection still pending so the IPC server can stop.
      if (server->ReleasePendingConnect())
        LogInformation("Ipc Server is stopped...");
      else
        Logging::LogWarning(g_log, "Stopping Ipc Server failed");
    } else {
      LogInformation("Ipc Server is stopped...");
    }
    ReportStoppedWithServiceError(kStopTimedOut);
    Logging::LogWarning(g_log, "Self terminate because service did not stop in time {}", cause);
    ReportTelemetryWarning("Self terminate because service did not stop in time");
    Logging::Flush();
    // Kills the service by name first; TerminateProcess follows whatever the result.
    TvxServiceUtilities().KillService(m_serviceName);
    // Still here: the service manager shows the service stopped, or there is
    // none (a console run). The process ends all the same; a hung stop never does.
    TerminateProcess(GetCurrentProcess(), kStopTimedOut);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Exception in stop watchdog: {}", e.what());
  }
}

void TarvexService::StopAsync() {
  // The server is told it is shutting down before the stop is marked.
  if (auto server = CurrentServer()) server->SetShuttingDown();
  MarkStopRequested();
  {
    std::lock_guard lock(m_stopTaskLock);
    // A stop already under way is left alone: waiting for it from a request
    // thread would wait for a stop that itself waits for this very request.
    if (m_stopTask.valid() && m_stopTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    // A finished or absent task is replaced. The new one waits 500 ms on its own thread and then
    // calls RequestStop; the destructor waits up to 60 seconds for it.
    m_stopTask = std::async(std::launch::async, [this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      RequestStop();
    });
  }
  if (m_consoleMode) {
    // The process ends here, before the stop above runs: the log keeps what it has.
    Logging::Flush();
    // In console mode the process ends at once, with exit code 0.
    ExitProcess(0);
  }
}

void TarvexService::StopSdkServices() {
  // The dispatcher is taken once; without one, every name removal below is skipped and only
  // registry entries are cleared.
  const std::shared_ptr<Messaging::ServiceDispatcher> dispatcher = m_server ? m_server->dispatcher : nullptr;
  bool result = true;
  const auto step = [&](const char* name, const std::function<void()>& body) {
    // The step call sits to the left of `&&`, so each step runs even after an earlier failure, and
    // any failure leaves result false.
    result = TryRunShutdownStep(name, body) && result;
  };
  const auto remove = [&](std::initializer_list<const char*> names) {
    if (!dispatcher) return;
    for (const char* name : names) dispatcher->UnregisterService(name);
  };

  // Wrappers leave the dispatcher first, so no new requests reach services that are stopped later.
  step("dispatcher wrappers", [&] {
    remove({"updater"});
    DiObjects::Register<IUpdaterService>(nullptr);
    remove({"productinformation", "fileexclusion", "scannerconfigurator", "messagerecorder", "configuration",
            "uninstaller", "systemevents"});
    DiObjects::Register<ConfigurationService>(nullptr);
    DiObjects::Register<ISystemEventsService>(nullptr);
  });
  step("HealthService", [&] {
    auto health = DiObjects::Get<IHealthService>();
    if (!health) return;
    Logging::LogDebug(g_log, "Reset HealthService");
    // A nested step: a failing Stop is recorded, and the registry entry is still cleared.
    step("HealthService.Stop", [&] { health->Stop(); });
    DiObjects::Register<IHealthService>(nullptr);
  });
  step("AmsiEngine", [&] {
    auto engine = DiObjects::Get<IAmsiEngine>();
    if (!engine) return;
    step("AmsiEngine.Stop", [&] { engine->Stop(); });
    remove({"amsi", "amsiconfigurator"});
    DiObjects::Register<IAmsiService>(nullptr);
    DiObjects::Register<IAmsiConfiguratorService>(nullptr);
    DiObjects::Register<IAmsiEngine>(nullptr);
  });
  step("WardelProtectionService", [&] {
    auto wardel = DiObjects::Get<IWardelProtectionService>();
    if (!wardel) return;
    if (wardel->IsActive()) {
      // The stop event is signalled before Stop is called.
      wardel->SignalStopEvent();
      step("WardelProtectionService.Stop", [&] { wardel->Stop(); });
    }
    remove({"wardelprotection"});
    DiObjects::Register<IWardelProtectionService>(nullptr);
  });
  std::shared_ptr<IScanner> scanner;
  // Looked up on the dispatcher before the "scanner" name is removed from it.
  if (dispatcher) scanner = std::dynamic_pointer_cast<IScanner>(dispatcher->GetService("scanner"));
  step("Scanner", [&] {
    if (scanner) step("Scanner.StopAllInstances", [&] { scanner->StopAllInstances(); });
    remove({"scanner"});
    if (DiObjects::Get<IScanner>()) DiObjects::Register<IScanner>(nullptr);
  });
  step("FirewallEngine", [&] {
    auto engine = DiObjects::Get<IFirewallEngine>();
    if (!engine) return;
    step("FirewallEngine.Stop", [&] { engine->Stop(false, 0); });
    DiObjects::Register<IFirewallEngine>(nullptr);
    remove({"firewall", "firewallconfigurator"});
    DiObjects::Register<IFirewallService>(nullptr);
    DiObjects::Register<IFirewallConfiguratorService>(nullptr);
  });
  step("Quarantine teardown", [&] {
    remove({"quarantine"});
    // The quarantine name is removed first. Then, with no time limit and polling every 10 ms, this
    // waits until no synchronous request is in flight before async dispatch stops; RTP stops only
    // after that.
    if (dispatcher) {
      while (dispatcher->SyncRequestsInFlight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dispatcher->StopAsyncDispatch();
    }
    DiObjects::Register<IQuarantineService>(nullptr);
  });
  // result is passed by reference, so failures of the RTP sub-steps also count.
  step("RealtimeProtectionService", [&] { StopRealtimeProtection(dispatcher, result); });
  step("RealtimeProtectionSDK cleanup", [] { DiObjects::Register<IRealtimeProtectionSDK>(nullptr); });
  step("NetProtectionWrapper", [&] {
    auto wrapper = DiObjects::Get<INetProtectionWrapper>();
    if (!wrapper) return;
    step("NetProtectionWrapper.Stop", [&] { wrapper->Stop(); });
    remove({"netprotection", "netprotectionconfigurator"});
    DiObjects::Register<INetProtectionService>(nullptr);
  });
  step("FileExclusion cleanup", [] { DiObjects::Register<IFileExclusionService>(nullptr); });
  step("TelemetryLogger", [&] {
    auto logger = DiObjects::Get<ITelemetryLogger>();
    if (!logger) return;
    step("TelemetryLogger.SetStopped", [&] { logger->SetStopped(); });
  });
  step("CoreSdkLoader cleanup", [] { DiObjects::Register<ICoreSdkLoader>(nullptr); });
  step("TelemetryService cleanup", [] {
    if (DiObjects::Get<ITelemetryService>()) DiObjects::Register<ITelemetryService>(nullptr);
  });
  if (!result) Logging::LogWarning(g_log, "StopSdkServices completed with failures.");
}

void TarvexService::StopRealtimeProtection(const std::shared_ptr<Messaging::ServiceDispatcher>& dispatcher,
                                           bool& result) {
  const auto step = [&](const char* name, const std::function<void()>& body) {
    result = TryRunShutdownStep(name, body) && result;
  };
  auto rtp = DiObjects::Get<IRealTimeProtectionService>();
  // Stopping work is done only for an initialized RTP; the dispatcher names and registry entries
  // below are cleared in every case.
  if (rtp && rtp->IsInitialized()) {
    auto module = DiObjects::Get<IRealtimeProtectionSDK>();
    if (IsRtpPermanentEnabled()) {
      step("RealtimeProtectionService.ReleasePendingBehaviorDetections", [&] {
        rtp->ReleaseAllPendingBehaviorDetections();
        rtp->WaitUntilNoPendingBehaviorDetections();
      });
    }
    // With no updater, or with a self-shutdown pending, RTP is neither stopped nor uninitialized,
    // only unregistered.
    if (m_updater && !m_updater->IsSelfShutdownPending()) {
      if (rtp->IsActive()) {
        DWORD status = 0;
        step("RealtimeProtectionSDK.Stop", [&] {
          // status stays 0 when no SDK module is registered.
          if (module) status = module->Stop();
        });
        if (status != 0)
          Logging::LogWarning(g_log, "RealtimeProtection Stop returns error. Error Code: {}", status);
      }
      step("RealtimeProtectionService.Uninitialize", [&] { rtp->Uninitialize(); });
    }
  }
  if (dispatcher) {
    for (const char* name : {"realtimeprotectionconfigurator", "realtimeprotection", "trustedprocesslauncher"})
      dispatcher->UnregisterService(name);
  }
  DiObjects::Register<IRealTimeProtectionConfiguratorService>(nullptr);
  DiObjects::Register<IRealTimeProtectionService>(nullptr);
  DiObjects::Register<ProtectedProcessHandler>(nullptr);
}

void TarvexService::StopAuxiliaryServices() {
  // These steps throw, so a failure skips the later auxiliary steps and is logged by the caller's
  // catch.
  RunShutdownStep("FallbackUpdateCheckerAsync.Shutdown", [this] {
    if (m_fallbackUpdateChecker) m_fallbackUpdateChecker->Shutdown();
  });
  RunShutdownStep("ServiceDispatcher cleanup", [] { DiObjects::Register<Messaging::ServiceDispatcher>(nullptr); });
  RunShutdownStep("Stop ETL Log Reporter", [this] {
    // A failure to stop uploads is logged, and the reporter is released anyway.
    const auto stop = [](std::shared_ptr<IEtlLogReporter>& reporter, const char* failure) {
      if (!reporter) return;
      try {
        reporter->StopPeriodicUpload();
      } catch (const std::exception& e) {
        Logging::LogWarning(g_log, failure, e.what());
      }
      reporter.reset();
    };
    stop(m_systemProcessValidationReporter, "Failed to stop system process validation ETL log reporter: {}");
    stop(m_luaCrashReporter, "Failed to stop Lua crash ETL log reporter: {}");
  });
  RunShutdownStep("IPC server reset", [this] {
    std::shared_ptr<Messaging::Server> server;
    {
      std::lock_guard lock(m_serverLock);
      // Swapped out under the lock; the server itself is released when `server` goes out of scope,
      // after the lock is already free.
      server.swap(m_server);
    }
  });
}

bool TarvexService::PerformServiceSwap(const std::wstring& ownName,
                                       const std::shared_ptr<ITvxServiceUtilities>& utilities) {
  LogInformation("Service-swap is initiated");
  if (!utilities || ownName.empty()) {
    Logging::LogError(g_log, "Cannot perform service-swap. Invalid data.");
    return false;
  }
  // Set before the attempt, whatever its outcome. PerformPostUpdate skips the engine/vdf update
  // while this is true and then clears it.
  GetAppSettingsStorage().Set("Update.RestoreWasNeeded", true);
  const std::string version = GetOwnVersion("0.0.0.0");
  try {
    // A twin that already runs means no swap; this instance then starts normally.
    if (utilities->IsOtherServiceRunning(ownName)) {
      LogInformation("Skip service-swap because another service is already running");
      return false;
    }
    const std::wstring twin = utilities->GetOtherServiceName(ownName);
    ServiceSwapper swapper(std::make_shared<WindowsServiceManager>());
    // The default is 1800 seconds, which is 30 minutes.
    const std::uint64_t seconds = GetConfigStorage().Get("ServiceStartTimeout", std::uint64_t{1800});
    swapper.Swap(twin, std::chrono::seconds(seconds));
    LogInformation("Service-swap done");
    PostUsageEvent("TVX Service-Swap Finished", {{"Tvx Version", version}, {"Error Code", "Success"}}, false, true,
                   false);
    return true;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Error during service-swap: {}", e.what());
    ReportTelemetryError("Error during service-swap", {{"exception", e.what()}});
    PostUsageEvent("TVX Service-Swap Finished",
                   {{"Tvx Version", version}, {"Error Code", "InternalError"}, {"Error Message", e.what()}}, false,
                   true, false);
    return false;
  }
}

void TarvexService::PerformPostUpdate() {
  try {
    auto& state = GetAppSettingsStorage();
    // Without an old instance, only the restore flag is reset; "Update.InProgress" keeps its value
    // on this path.
    if (!m_serviceUtilities->IsOtherServiceRunning(m_serviceName)) {
      Logging::LogDebug(g_log, "PostUpdate - Reset UpdateRestoreWasNeeded flag");
      state.Set("Update.RestoreWasNeeded", false);
      return;
    }
    LogInformation("PostUpdate - Wait until old service stopped");
    const bool stopped = m_serviceUtilities->WaitForOtherServiceStopped(m_serviceName);
    const auto& traces = m_wiring.etlLogReporters;
    // The update trace is ended whether or not the old instance stopped.
    if (traces.stopTraceSession) traces.stopTraceSession(kUpdateTraceSession, kUpdateTraceGuid);
    if (!stopped) {
      Logging::LogWarning(g_log, "PostUpdate - Old service did not stop in time");
      ReportTelemetryWarning("After update the old service did not stop in time");
      // After a failed wait, the old instance is killed with a 10-second limit; a non-zero code is
      // only reported.
      const DWORD code = m_serviceUtilities->KillOtherService(m_serviceName, kKillOldInstanceMs);
      if (code != 0) {
        Logging::LogError(g_log, "PostUpdate - Old service was not terminated in time. Error: {}", code);
        ReportTelemetryWarning("After update the old service was not terminated in time");
      } else {
        LogInformation("PostUpdate - Old service was terminated in time");
      }
    }
    LogInformation("PostUpdate - Perform post update steps");
    if (traces.removeTraceSessionFiles)
      traces.removeTraceSessionFiles(JoinPath(GetLogsDirectory(), L"TvxTrace.etl"));
    if (m_updateBackup) {
      LogInformation("PostUpdate - Cleanup backup directory attempt from new service");
      m_updateBackup->Remove();
    }
    // The engine/vdf update runs only when no restore was needed, using the last update URL or the
    // default server.
    if (!state.Get("Update.RestoreWasNeeded", false)) {
      if (auto updater = DiObjects::Get<IUpdaterService>()) {
        const std::string url = state.Get("Update.LastUrl", GetUpdateServerUrl());
        LogInformation("PostUpdate - Trigger engine/vdf update");
        updater->StartUpdate(url, true);
      }
    }
    Logging::LogDebug(g_log, "PostUpdate - Reset UpdateRestoreWasNeeded flag");
    state.Set("Update.RestoreWasNeeded", false);
    Logging::LogDebug(g_log, "PostUpdate - Reset UpdateInProgress flags");
    // Cleared last, after the backup and trace files are handled.
    state.Set("Update.InProgress", false);
    if (m_wiring.cleanupEngineModuleDirectories) m_wiring.cleanupEngineModuleDirectories();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "PostUpdate - <{}>", e.what());
    ReportTelemetryError("After update new service had exception in PerformPostUpdate", {{"exception", e.what()}});
  }
}

bool TarvexService::RepairLocalEngineModules(bool force) {
  if (!m_updater) {
    Logging::LogWarning(g_log, "Can't cleanup/validate/repair local engine modules directories as no updater specified");
    return false;
  }
  try {
    m_updater->RepairLocalScannerModulesDirectories(GetUpdateServerUrl(), force);
    // The modules folders are cleaned only while the other service does not run.
    if (m_serviceUtilities && !m_serviceUtilities->IsOtherServiceRunning(m_serviceName))
      m_updater->CleanupLocalScannerModulesDirectories();
    else
      Logging::LogDebug(g_log, "Can't cleanup local engine modules directories as another service is running");
    return true;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Can't cleanup/validate/repair local engine. Exception: {}", e.what());
    return false;
  }
}

void StartCoreWithRepair(TarvexService& service, const std::function<void()>& coreStart) {
  // A failure on the first attempt forces a repair and retries, even if the repair failed. A
  // failure on the second attempt throws error 1392 with the last message.
  for (int attempt = 1;; ++attempt) {
    try {
      coreStart();
      return;
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Exception during core start. Engine/vdf files might be destroyed. Error: {}", e.what());
      if (attempt >= 2)
        throw std::system_error(
            kRepairDidNotHelp, Platform::Win32Category(),
            fmt::format("Exception during core start. Engine/vdf repair did not fix the issue. Error: {}", e.what()));
      LogInformation("Going to repair engine/vdf files ...");
      const bool repaired = service.RepairLocalEngineModules(true);
      // Reports whether the forced repair succeeded.
      PostUsageEvent("TVX LocalScanner repair", {{"Mode", "Force"}, {"Result", repaired ? "true" : "false"}}, true,
                     true, false);
    }
  }
}

void TarvexService::CheckAndFixServiceConfiguration() {
  try {
    ServiceInstaller installer(nullptr);
    installer.SetDefaultRestartCount(m_serviceName);
    // Restart is disabled on whichever of the two names is not this service's own.
    installer.DisableRestart(m_serviceName == L"TarvexService" ? L"TarvexService2" : L"TarvexService");
    installer.CheckAndFixServiceStartMode(L"TarvexService", false);
    installer.CheckAndFixServiceStartMode(L"TarvexService2", true);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "CheckAndFixServiceConfiguration - <{}>", e.what());
  }
}

void TarvexService::DisableProtectionAfterFailedStart() {
  try {
    // Launch protection is turned off for both services, not just this one.
    for (const wchar_t* name : {L"TarvexService", L"TarvexService2"}) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Error starting service: Disable service protection {}",
                   name);
      ProtectedProcessHandler(name, nullptr).SetLaunchProtection(false);
    }
    auto rtp = DiObjects::Get<IRealTimeProtectionService>();
    // File and process protection are switched off, filtering stops and the security center
    // registration is removed, but only for an initialized RTP.
    if (rtp && rtp->IsInitialized()) {
      Logging::LogDebug(g_log, "Reset Realtime Protection");
      if (auto configurator = DiObjects::Get<IRealTimeProtectionConfiguratorService>()) {
        configurator->SetIsFileProtectionEnabled(false);
        configurator->SetIsProcessProtectionEnabled(false);
      }
      rtp->StopFiltering();
      rtp->WscUnregister();
    }
  } catch (const std::system_error& e) {
    Logging::LogError(g_log, "System error: {}, error code:{}", e.what(), e.code().value());
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Realtime Protection error: {}", e.what());
  }
}

}  // namespace Velqa::Tarvex

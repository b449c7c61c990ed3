// Entry point of tarvex.exe. The first argument names a command.

#include "amsi/amsi_configurator_service.h"
#include "amsi/amsi_engine.h"
#include "amsi/amsi_service.h"
#include "behaviour/wardel_protection_service.h"
#include "caching/cache_provider.h"
#include "caching/core_sdk_caches.h"
#include "caching/exclusion_wiring.h"
#include "caching/file_exclusion_service.h"
#include "cli/process_entry.h"
#include "cli/sdk_deactivator.h"
#include "cli/threat_categories_wiring.h"
#include "cli/uninstaller_service.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "engine/local_scanner_factory.h"
#include "engine/usage_analytics_id.h"
#include "fileprotection/quarantine_service.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/sdk_object_factory.h"
#include "fileprotection/self_protection_setup.h"
#include "fileprotection/trusted_process_launcher_service.h"
#include "health/etl_log_reporter.h"
#include "health/health_service.h"
#include "health/system_events_service.h"
#include "netprotection/firewall_configurator_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/firewall_service.h"
#include "netprotection/netprotection_configurator_service.h"
#include "netprotection/netprotection_service.h"
#include "netprotection/netprotection_wrapper.h"
#include "service/tarvex_service.h"
#include "telemetry/campaign.h"
#include "telemetry/mixpanel_tracking_project.h"
#include "telemetry/telemetry_service.h"
#include "update/engine_module_directories.h"
#include "update/fallback_update_checker.h"
#include "update/update_backup.h"
#include "update/update_recovery_service.h"
#include "update/updater.h"
#include "update/updater_service.h"

namespace {

// The engine's "mixpanelId": the usage-event distinct id.
class UsageAnalyticsIdProvider : public Velqa::CoreSdk::IUsageAnalyticsIdProvider {
 public:
  // Asks the tracker on every call; nothing is cached here.
  std::string GetMixpanelId() override { return Velqa::MixpanelUserTracker::GetMixpanelId(); }
};

}  // namespace

// The subsystems above the service host fill their members as they are built.
Velqa::Tarvex::HostWiring ProductWiring() {
  // Filled member by member. Several later members capture copies of earlier ones, so the order of
  // the assignments matters.
  Velqa::Tarvex::HostWiring wiring;
  // The hooks are moved into the factory below, so each hook must be set before that line.
  Velqa::Tarvex::SdkObjectFactoryHooks hooks;
  // One wrapper, found as the host's wrapper and as the cache saver's web-filter cache.
  hooks.createNetProtection = [] {
    auto wrapper = std::make_shared<Velqa::Tarvex::NetProtectionWrapper>();
    Velqa::Tarvex::DiObjects::Register<Velqa::Tarvex::INetProtectionWrapper>(wrapper);
    Velqa::Tarvex::DiObjects::Register<Velqa::Caching::INetProtectionCache>(wrapper);
  };
  // Later users find the engine through the registry, so the host's reset at its stop reaches them all.
  hooks.createFirewall = [](std::wstring serviceName) {
    // Each call makes a new engine with the moved service name and registers it.
    Velqa::Tarvex::DiObjects::Register<Velqa::Tarvex::IFirewallEngine>(
        std::make_shared<Velqa::Tarvex::FirewallEngine>(std::move(serviceName)));
  };
  // Registered under the host's interface only; other code casts that entry.
  hooks.createAmsiEngine = [](const Velqa::FileOperations::FileOperationsTableV2* fileOperations) {
    // fileOperations is dereferenced, so the caller must pass a non-null table.
    Velqa::Tarvex::DiObjects::Register<Velqa::Tarvex::IAmsiEngine>(
        std::make_shared<Velqa::Tarvex::AmsiEngine>(*fileOperations));
  };
  // Dumps left since the last run are reported inside the start, before the modules load.
  hooks.createHealthMonitor = [] {
    auto health = std::make_shared<Velqa::Tarvex::HealthService>();
    // Configured before the crash and blue-screen reports, and registered only after both have
    // run.
    health->ConfigureHealthMonitor();
    health->ReportAllCrashes(true);
    health->ReportAllBsods(true);
    Velqa::Tarvex::DiObjects::Register<Velqa::Tarvex::IHealthService>(health);
  };
  hooks.createTelemetry = [](const std::wstring& serviceName) {
    auto telemetry = std::make_shared<Velqa::Tarvex::TelemetryService>();
    // Started before it is registered, so code that finds it in the registry gets a started
    // service.
    telemetry->Start(serviceName);
    Velqa::Tarvex::DiObjects::Register<Velqa::Tarvex::ITelemetryService>(telemetry);
  };
  // After this move, hooks is empty.
  wiring.factory = std::make_shared<Velqa::Tarvex::SdkObjectFactory>(std::move(hooks));
  // Before the updater and recovery makers, which capture these.
  wiring.initializeTelemetry = [factory = wiring.factory](const std::wstring& runName) {
    // The factory pointer is captured by value, so the factory stays alive as long as this
    // function object or any copy of it does.
    Velqa::Tarvex::InitializeTelemetry(runName, *factory);
  };
  wiring.uninitializeTelemetry = &Velqa::Tarvex::UninitializeTelemetry;
  wiring.initializeMixpanel = &Velqa::Tarvex::InitializeMixpanel;
  wiring.uninitializeMixpanel = &Velqa::Tarvex::UninitializeMixpanel;
  wiring.makeAmsiConfiguratorService = [] { return std::make_shared<Velqa::Tarvex::AmsiConfiguratorService>(); };
  wiring.makeAmsiService = [] { return std::make_shared<Velqa::Tarvex::AmsiService>(); };
  wiring.startAmsiEngineIfEnabled = &Velqa::Tarvex::StartAmsiEngineIfEnabled;
  wiring.isRtpPermanentEnabled = &Velqa::Tarvex::IsRtpPermanentEnabled;
  wiring.makeFirewallConfiguratorService = [] {
    return std::make_shared<Velqa::Tarvex::FirewallConfiguratorService>();
  };
  wiring.makeFirewallService = [] { return std::make_shared<Velqa::Tarvex::FirewallService>(); };
  wiring.makeQuarantineService = [] {
    // Looked up when the maker runs, not now. The cast gives an empty pointer when the registered
    // exclusion service is not a FileExclusionService.
    return std::make_shared<Velqa::Tarvex::QuarantineService>(std::dynamic_pointer_cast<Velqa::Tarvex::FileExclusionService>(
        Velqa::Tarvex::DiObjects::Get<Velqa::Tarvex::IFileExclusionService>()));
  };
  wiring.makeRealTimeProtectionService = [] { return std::make_shared<Velqa::Tarvex::RealTimeProtectionService>(); };
  wiring.makeRealTimeProtectionConfiguratorService = [] {
    return std::make_shared<Velqa::Tarvex::RealTimeProtectionConfiguratorService>();
  };
  wiring.makeTrustedProcessLauncherService = [] {
    return std::make_shared<Velqa::Tarvex::TrustedProcessLauncherService>();
  };
  wiring.makeWardelProtectionService = [](const std::wstring& serviceName) {
    return Velqa::Tarvex::MakeWardelProtectionService(serviceName);
  };
  wiring.makeNetProtectionService = [] { return std::make_shared<Velqa::Tarvex::NetProtectionService>(); };
  wiring.makeNetProtectionConfiguratorService = [] {
    return std::make_shared<Velqa::Tarvex::NetProtectionConfiguratorService>();
  };
  wiring.makeSystemEventsService = [] { return std::make_shared<Velqa::Tarvex::SystemEventsService>(); };
  wiring.createLocalScanner = &Velqa::Tarvex::CreateLocalScanner;
  Velqa::Tarvex::WireThreatCategories(wiring);
  Velqa::Caching::WireExclusions(wiring);
  wiring.setupSelfProtection = &Velqa::Tarvex::SetupSelfProtection;
  wiring.saveCoreSdkCaches = &Velqa::Caching::SaveCoreSdkCaches;
  wiring.makeUpdateBackup = [] { return std::make_shared<Velqa::Tarvex::UpdateBackup>(Velqa::GetModuleDirectory(nullptr)); };
  wiring.removeUpdateRestoreLeftovers = &Velqa::Tarvex::RemoveUpdateRestoreLeftovers;
  // The engine loader finds its caches and the usage-analytics id through these providers when it starts.
  Velqa::Caching::RegisterCacheProvider();
  // Registered while the wiring is built, not by a maker, so both exist before any member of the
  // wiring runs.
  Velqa::Tarvex::DiObjects::Register<Velqa::CoreSdk::IUsageAnalyticsIdProvider>(
      std::make_shared<UsageAnalyticsIdProvider>());
  wiring.etlLogReporters.isInCohort = [](const std::string& campaign, std::uint32_t maximum) {
    // Each call builds a new campaign object from the name and the maximum.
    return Velqa::Tarvex::TarvexCampaign(campaign, maximum).IsInCohort();
  };
  wiring.etlLogReporters.cohortId = [](const std::string& campaign, std::uint32_t maximum) {
    std::uint32_t id = 0;
    std::uint32_t limit = 0;
    // The two-output overload fills id and limit; only id is returned, and its boolean answer is
    // dropped.
    Velqa::Tarvex::TarvexCampaign(campaign, maximum).IsInCohort(id, limit);
    return id;
  };
  // The trace sessions; the uninstaller and the updater below capture them.
  wiring.etlLogReporters.makeReporter = [isInCohort = wiring.etlLogReporters.isInCohort](
                                            const Velqa::Tarvex::EtlLogReporterConfig& config) {
    // Uses the isInCohort captured when this maker was assigned; assigning that member later would
    // not reach reporters.
    return std::make_shared<Velqa::Tarvex::EtlLogReporter>(config, isInCohort);
  };
  wiring.etlLogReporters.cleanupEtlTrace = &Velqa::Tarvex::CleanupEtlTrace;
  wiring.etlLogReporters.stopTraceSession = &Velqa::Tarvex::StopTraceSession;
  wiring.etlLogReporters.removeTraceSessionFiles = &Velqa::Tarvex::RemoveTraceSessionFiles;
  wiring.etlLogReporters.makeUpdateTrace = [](const Velqa::Tarvex::EtlTraceConfig& config) {
    return std::make_shared<Velqa::Tarvex::EtlTrace>(config);
  };
  wiring.cleanupEngineModuleDirectories = &Velqa::Tarvex::CleanupEngineModuleDirectories;
  wiring.makeUpdater = [traces = wiring.etlLogReporters](Velqa::Tarvex::Service& service) {
    // The captured copy of etlLogReporters has every member filled above; later changes to
    // wiring.etlLogReporters do not reach updaters.
    return std::make_shared<Velqa::Tarvex::Updater>(service, traces);
  };
  wiring.makeUpdaterService = [](const std::wstring& serviceName, std::shared_ptr<Velqa::Tarvex::IUpdater> updater) {
    // The cast gives an empty pointer for an updater that is not a Velqa::Tarvex::Updater.
    return std::make_shared<Velqa::Tarvex::UpdaterService>(serviceName,
                                                           std::dynamic_pointer_cast<Velqa::Tarvex::Updater>(updater));
  };
  wiring.makeFallbackUpdateChecker = [](std::function<void()> update, std::uint32_t delayMinutes) {
    // The delay is narrowed to std::int32_t for the checker.
    return std::make_shared<Velqa::Tarvex::FallbackUpdateCheckerAsync>(std::move(update),
                                                                       static_cast<std::int32_t>(delayMinutes));
  };
  wiring.isUpdateRecoveryNeeded = [] { return Velqa::Tarvex::IsUpdateRecoveryNeeded(nullptr); };
  // Takes the telemetry start and stop the members above provide.
  wiring.makeUpdateRecoveryService =
      [telemetry = Velqa::Tarvex::UpdateRecoveryTelemetry{wiring.initializeTelemetry, wiring.initializeMixpanel,
                                                          wiring.uninitializeTelemetry, wiring.uninitializeMixpanel}](
          const std::wstring& serviceName) -> std::unique_ptr<Velqa::Tarvex::Service> {
    // Each service gets its own copy of the four telemetry functions captured when this maker was
    // assigned.
    return std::make_unique<Velqa::Tarvex::UpdateRecoveryService>(serviceName, telemetry);
  };
  // Last: it takes the trace clean-up the members above provide.
  wiring.makeUninstallerService = [cleanup = wiring.etlLogReporters.cleanupEtlTrace](Velqa::Tarvex::Service& service) {
    // Members not set below stay empty.
    Velqa::Tarvex::UninstallerEnvironment environment;
    // stopService is set only when the service is the main TarvexService; for any other Service
    // type it stays empty.
    if (auto* main = dynamic_cast<Velqa::Tarvex::TarvexService*>(&service))
      environment.stopService = [main] { main->StopAsync(); };
    environment.cleanupEtlTrace = cleanup;
    environment.stopSelfProtection = &Velqa::Tarvex::StopSelfProtection;
    environment.deactivateWithoutRtp = &Velqa::InstallerPlugin::UnloadRealtimeFilters;
    auto uninstaller = std::make_shared<Velqa::Tarvex::UninstallerService>(std::move(environment));
    // Registered so other code finds the uninstaller through the registry; the same pointer is
    // returned to the caller.
    Velqa::Tarvex::DiObjects::Register(uninstaller);
    return uninstaller;
  };
  return wiring;
}

// ProductWiring is passed as a function, so the wiring is built only when RunProcessEntry calls
// it.
int wmain(int argc, wchar_t** argv) { return Velqa::Tarvex::RunProcessEntry(argc, argv, &ProductWiring); }

// The narrow-argument entry hands its arguments to RunMain together with wmain.
int main(int argc, char** argv) { return Velqa::Tarvex::RunMain(argc, argv, &wmain); }

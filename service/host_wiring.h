#pragma once
// What the executable's entry code hands the main service: the objects of the
// subsystems above the service host. Every member may be empty; an empty
// member is a subsystem that is not there, and the service goes on without it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/service.h"
#include "service/etl_log_reporter_factory.h"
#include "service/host_services.h"
#include "service/product_information_service.h"

namespace Velqa::Tarvex {

class Service;
class ITvxServiceUtilities;

// One detection-prefix category of the engine.
struct ThreatCategory {
  std::string prefix;
  std::string description;
  std::string shortDescription;
  bool active = false;
};

template <typename T>
using Maker = std::function<std::shared_ptr<T>()>;

struct HostWiring {
  // Module factory and engine.
  std::shared_ptr<ISdkObjectFactory> factory;
  LocalScannerFactory createLocalScanner;
  std::function<std::vector<ThreatCategory>()> getDefaultPrefixList;
  // The default list with the stored "ThreatCategories" applied.
  std::function<std::vector<ThreatCategory>()> loadThreatCategories;
  std::function<std::string(const std::vector<ThreatCategory>&)> applyPrefixList;

  // The internal services of the higher subsystems, in their order of creation.
  Maker<IQuarantineService> makeQuarantineService;
  Maker<IRealTimeProtectionService> makeRealTimeProtectionService;
  Maker<IRealTimeProtectionConfiguratorService> makeRealTimeProtectionConfiguratorService;
  Maker<Messaging::IService> makeTrustedProcessLauncherService;
  // Setting "Rtp.IsPermanentEnabled"; empty reads as true.
  std::function<bool()> isRtpPermanentEnabled;
  std::function<std::shared_ptr<IWardelProtectionService>(const std::wstring& serviceName)>
      makeWardelProtectionService;
  Maker<IAmsiConfiguratorService> makeAmsiConfiguratorService;
  Maker<IAmsiService> makeAmsiService;
  std::function<void(const std::shared_ptr<IAmsiService>&)> startAmsiEngineIfEnabled;
  Maker<INetProtectionService> makeNetProtectionService;
  Maker<Messaging::IService> makeNetProtectionConfiguratorService;
  Maker<IFirewallConfiguratorService> makeFirewallConfiguratorService;
  Maker<IFirewallService> makeFirewallService;
  std::function<std::shared_ptr<IUpdaterService>(const std::wstring& serviceName, std::shared_ptr<IUpdater>)>
      makeUpdaterService;
  Maker<ISystemEventsService> makeSystemEventsService;
  Maker<IFileExclusionService> makeFileExclusionService;
  std::function<std::shared_ptr<IScannerConfiguratorService>(std::shared_ptr<IFileExclusionService>)>
      makeScannerConfiguratorService;
  std::function<std::shared_ptr<Messaging::IService>(Service& service)> makeUninstallerService;

  // The real-time module's launch-protection answer for a folder (0, 316, 127).
  std::function<std::int32_t(const std::wstring& folder)> isRtpAmPplSupported;
  // Saves the engine's verdict caches at a system shutdown.
  std::function<void()> saveCoreSdkCaches;
  // The twin service utilities; empty: the ones over the service manager.
  Maker<ITvxServiceUtilities> makeServiceUtilities;

  // Self protection, applied once the real-time services are registered.
  std::function<void()> setupSelfProtection;

  // Updates and recovery.
  std::function<std::shared_ptr<IUpdater>(Service& service)> makeUpdater;
  std::function<std::shared_ptr<IFallbackUpdateCheckerAsync>(std::function<void()> update, std::uint32_t)>
      makeFallbackUpdateChecker;
  Maker<IUpdateBackup> makeUpdateBackup;
  std::function<void(const std::wstring& folder)> removeUpdateRestoreLeftovers;
  std::function<bool()> isUpdateRecoveryNeeded;
  std::function<std::unique_ptr<Service>(const std::wstring& serviceName)> makeUpdateRecoveryService;
  // Removes the flat engine files once the engine's sub-folders exist.
  std::function<void()> cleanupEngineModuleDirectories;

  // Telemetry and usage events.
  std::function<void(const std::wstring& componentName)> initializeTelemetry;
  std::function<void()> uninitializeTelemetry;
  // Start time in units of 100 ns.
  std::function<void(std::uint64_t startTime)> initializeMixpanel;
  std::function<void()> uninitializeMixpanel;

  // Trace reporters and rollout cohorts.
  EtlLogReporterServices etlLogReporters;
};

}  // namespace Velqa::Tarvex

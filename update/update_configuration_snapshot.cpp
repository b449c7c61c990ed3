/*
 * Builds the configuration snapshot from the services the messaging dispatcher holds. Each
 * feature's service is looked up by routing name and cast to its class, its rows are gathered by
 * the header's templates, and the parts are merged into one map in a fixed order with a log line
 * per feature. A missing service or failed look-up yields an empty part rather than an error, and
 * the quarantine and threat-category parts read their data directly.
 */
#include "update/update_configuration_snapshot.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "amsi/amsi_configurator_service.h"
#include "caching/file_exclusion_service.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "engine/threat_categories.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "messaging/service_dispatcher.h"
#include "netprotection/firewall_configurator_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/netprotection_configurator_service.h"
#include "platform/core/system_root.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

void Info(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// The registered service of that routing name as the feature's class; null
// when it is missing, emptied, of another class, or the look-up failed.
template <typename Feature>
std::shared_ptr<Feature> FindFeature(const Messaging::ServiceDispatcher& dispatcher, const char* name) {
  try {
    return std::dynamic_pointer_cast<Feature>(dispatcher.GetService(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

namespace SnapshotDetail {

// Defined here so the header's templates can log through this file's logger.
void LogGathering(const std::string& name, const char* suffix) {
  Info("Update telemetry reporting: Gathering [" + name + "] property..." + suffix);
}

}  // namespace SnapshotDetail

// Counts only regular files directly in the folder, not in sub-folders. Denied entries are
// skipped, and the error_code overload keeps a bad entry from throwing. Any exception, including
// no quarantine folder, leaves the map empty, so the row is absent rather than zero.
PropertyMap GatherQuarantineProperties() {
  PropertyMap map;
  try {
    const std::wstring folder = GetDataDirectory(L"quarantine");
    std::filesystem::path host;
    if (folder.empty() || !Platform::ToHostPath(folder, host)) throw std::runtime_error("no quarantine folder");
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(host, std::filesystem::directory_options::skip_permission_denied)) {
      std::error_code error;
      if (entry.is_regular_file(error)) ++count;
    }
    GatherProperty(map, "Quarantine: quarantined items count", [count] { return count; }, false);
  } catch (const std::exception&) {
    map.clear();
  }
  return map;
}

// A comma precedes every item but the first. An empty store gives the row with empty text, while a
// load failure gives no row at all.
PropertyMap GatherThreatCategoriesProperty() {
  PropertyMap map;
  try {
    std::string text;
    for (const auto& item : CoreSdk::LoadStoredThreatCategories()) {
      if (!text.empty()) text += ',';
      text += item.enabled ? '+' : '-';
      text += item.name;
    }
    map.insert({"Threat categories", text});
  } catch (const std::exception&) {
    map.clear();
  }
  return map;
}

// Every part is merged even when empty, so each feature's "Gathered" line is logged whether or not
// its service was found; RTP is skipped unless it is requested.
PropertyMap GatherConfigurationProperties(const UpdateTelemetryReporter&, bool includeRealTimeProtection) {
  PropertyMap snapshot;
  std::shared_ptr<Messaging::ServiceDispatcher> dispatcher;
  try {
    dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>();
  } catch (const std::exception&) {
  }
  if (!dispatcher) return snapshot;
  const auto merge = [&snapshot](PropertyMap part, const char* line) {
    snapshot.merge(part);
    Info(std::string("Update telemetry reporting: Gathered ") + line + " config");
  };

  PropertyMap part;
  if (const auto service = FindFeature<NetProtectionConfiguratorService>(*dispatcher, "netprotectionconfigurator"))
    part = GatherNetProtectionProperties(*service);
  merge(std::move(part), "NP");
  if (includeRealTimeProtection) {
    // part was moved into merge, so it is reset before it is reused.
    part = {};
    if (const auto service =
            FindFeature<RealTimeProtectionConfiguratorService>(*dispatcher, "realtimeprotectionconfigurator"))
      part = GatherRealTimeProtectionProperties(*service);
    merge(std::move(part), "RTP");
  }
  part = {};
  if (const auto service = FindFeature<AmsiConfiguratorService>(*dispatcher, "amsiconfigurator"))
    part = GatherAmsiProperties(*service);
  merge(std::move(part), "AMSI");
  part = {};
  if (const auto service = FindFeature<FirewallConfiguratorService>(*dispatcher, "firewallconfigurator")) {
    std::shared_ptr<FirewallEngine> engine;
    try {
      // A failed look-up or another class leaves engine null, and the firewall step then gathers
      // only the configurator's row.
      engine = std::dynamic_pointer_cast<FirewallEngine>(DiObjects::Get<IFirewallEngine>());
    } catch (const std::exception&) {
    }
    part = GatherFirewallProperties(*service, engine.get());
  }
  merge(std::move(part), "FW");
  part = {};
  if (const auto service = FindFeature<FileExclusionService>(*dispatcher, "fileexclusion"))
    part = GatherFileExclusionProperties(*service);
  merge(std::move(part), "file exclusion");
  // These two read their data directly, so they are gathered even when no feature service is
  // registered, as long as the dispatcher exists.
  merge(GatherQuarantineProperties(), "QUA");
  merge(GatherThreatCategoriesProperty(), "TC");
  return snapshot;
}

}  // namespace Velqa::Tarvex

/*
 * Turns each protection feature's settings into named text rows. GatherProperty wraps one getter,
 * converting its result through the ToPropertyValue overloads and turning a throw into an empty
 * value. Each feature step calls it in a fixed order and also catches failures of the records it
 * fetches itself, keeping the rows gathered before the failure. GatherConfigurationProperties
 * finds the services and merges the per-feature maps.
 */
#pragma once
// The configuration of every protection feature as text properties of the
// usage event that ends an update. Only reads: no setting or service changes.
// The per-feature steps are templates over the service's class, so a feature
// is gathered the same way from any object with its getters.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <json/value.h>

namespace Velqa::Tarvex {

// Names inserted or merged later never replace present ones.
using PropertyMap = std::map<std::string, std::string>;

// Only referenced, so a declaration is enough.
struct UpdateTelemetryReporter;

namespace SnapshotDetail {

// Booleans become "true" or "false", not digits.
inline std::string ToPropertyValue(bool value) { return value ? "true" : "false"; }
inline std::string ToPropertyValue(const std::string& value) { return value; }
// Unsigned integers other than bool print in decimal, so 512 gives "512"; bool is excluded so it
// keeps its own overload.
template <typename T>
  requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
std::string ToPropertyValue(T value) {
  return std::to_string(value);
}
// A list reports its element count, not its contents: three entries give "3".
template <typename T>
std::string ToPropertyValue(const std::vector<T>& list) {
  return std::to_string(list.size());
}

// "Update telemetry reporting: Gathering [<name>] property..." and the suffix.
void LogGathering(const std::string& name, const char* suffix);

// The stored lists of network protection are answers of its request methods.
template <typename Service>
std::size_t StoredListCount(Service& service, const char* method) {
  // Sends the method name with a null parameter value; jsoncpp's size() is 0 for a null or scalar
  // "result", so an answer without a list counts as zero.
  const Json::Value answer = service.HandleMessage(method, Json::Value(), 0, false);
  return answer["result"].size();
}

}  // namespace SnapshotDetail

// Inserts one property; a getter that throws gives the empty text.
template <typename Getter>
void GatherProperty(PropertyMap& map, const std::string& name, Getter&& getter, bool log) {
  // insert keeps any row already under that name, so the first gathering of a name wins. The
  // conversion also runs inside the try, so a throw there gives the empty text too.
  if (log) SnapshotDetail::LogGathering(name, "");
  try {
    map.insert({name, SnapshotDetail::ToPropertyValue(getter())});
  } catch (const std::exception&) {
    map.insert({name, std::string()});
    if (log) SnapshotDetail::LogGathering(name, " failed");
    return;
  }
  if (log) SnapshotDetail::LogGathering(name, " succeeded");
}

// Each step below gathers one feature in its table's order. A record fetched
// outside GatherProperty that throws ends the feature with what it has.

template <typename NetProtection>
PropertyMap GatherNetProtectionProperties(NetProtection& service) {
  // The archive record is fetched first, so if that throws the map stays empty; each list row
  // sends one request and counts the entries returned.
  PropertyMap map;
  try {
    const auto archive = service.GetArchiveSettings();
    // Captures map and service by reference; each row's getter runs before list returns, so
    // nothing outlives the call.
    const auto list = [&](const char* name, const char* method) {
      GatherProperty(map, name, [&] { return SnapshotDetail::StoredListCount(service, method); }, false);
    };
    list("NetProtection: Number of allowed domains", "AllowedDomains_Get");
    list("NetProtection: Number of allowed URLs", "AllowedUrls_Get");
    list("NetProtection: Number of denied domains", "DeniedDomains_Get");
    list("NetProtection: Number of allowed app full paths", "AllowedAppFullPaths_Get");
    list("NetProtection: Number of allowed app names", "AllowedAppNames_Get");
    list("NetProtection: Number of denied web categories", "DeniedWebCategories_Get");
    GatherProperty(map, "NetProtection: SSL interception enabled", [&] { return service.GetSslInterception(); }, false);
    GatherProperty(map, "NetProtection: SSL intercept recommended apps only",
                   [&] { return service.GetSslInterceptRecommendedAppsOnly(); }, false);
    GatherProperty(map, "NetProtection: SSL intercept all domain", [&] { return service.GetSslInterceptAllDomains(); },
                   false);
    GatherProperty(map, "NetProtection: URL cloud scan enabled", [&] { return service.GetIsUrlCloudScanEnabled(); },
                   false);
    GatherProperty(map, "NetProtection: local network scan enabled", [&] { return service.GetLocalNetworkScan(); },
                   false);
    // The archive rows read the record fetched once at the start rather than calling the service
    // again.
    GatherProperty(map, "NetProtection: archive scan active", [&] { return archive.scanArchives; }, false);
    GatherProperty(map, "NetProtection: archive max size", [&] { return archive.archiveMaxSize; }, false);
    GatherProperty(map, "NetProtection: archive total max size", [&] { return archive.archiveTotalMaxSize; }, false);
    GatherProperty(map, "NetProtection: archive max recursion", [&] { return archive.archiveMaxRecursion; }, false);
    GatherProperty(map, "NetProtection: archive max ratio", [&] { return archive.archiveMaxRatio; }, false);
    GatherProperty(map, "NetProtection: archive max count", [&] { return archive.archiveMaxCount; }, false);
  } catch (const std::exception&) {
  }
  return map;
}

// Every row is logged because log is true. flag takes a non-const member returning bool, and count
// takes any getter whose result ToPropertyValue turns into a count. The archive record is fetched
// after the counts, so a failure there keeps the flag and count rows.
template <typename RealTimeProtection>
PropertyMap GatherRealTimeProtectionProperties(RealTimeProtection& service) {
  PropertyMap map;
  const auto flag = [&](const char* name, bool (RealTimeProtection::*getter)()) {
    GatherProperty(map, name, [&] { return (service.*getter)(); }, true);
  };
  const auto count = [&](const char* name, auto getter) {
    GatherProperty(map, name, [&] { return (service.*getter)(); }, true);
  };
  try {
    flag("RealTimeProtection: process protection active", &RealTimeProtection::GetIsProcessProtectionEnabled);
    flag("RealTimeProtection: file protection active", &RealTimeProtection::GetIsFileProtectionEnabled);
    flag("RealTimeProtection: hosts file protection active", &RealTimeProtection::GetIsHostsFileProtectionEnabled);
    flag("RealTimeProtection: scan network drives active", &RealTimeProtection::GetIsScanNetworkDrivesEnabled);
    flag("RealTimeProtection: behavior protection active", &RealTimeProtection::GetIsBehaviorDetectionsEnabled);
    flag("RealTimeProtection: protection cloud active", &RealTimeProtection::GetIsProtectionCloudScanEnabled);
    flag("RealTimeProtection: named pipe protection active", &RealTimeProtection::GetIsNamedPipeProtectionEnabled);
    flag("RealTimeProtection: file access blocked notification active",
         &RealTimeProtection::GetIsFileAccessBlockedNotificationEnabled);
    flag("RealTimeProtection: quarantine active", &RealTimeProtection::GetIsQuarantineEnabled);
    flag("RealTimeProtection: system cleanup active", &RealTimeProtection::GetIsSystemCleanupEnabled);
    flag("RealTimeProtection: block Windows Subsystem for Linux active",
         &RealTimeProtection::GetIsBlockWindowsSubsystemForLinuxEnabled);
    count("RealTimeProtection: filtered file extensions count", &RealTimeProtection::GetFilteredFileExtensions);
    count("RealTimeProtection: default filtered file extensions count",
          &RealTimeProtection::GetDefaultFilteredFileExtensions);
    count("RealTimeProtection: persistent protected processes count",
          &RealTimeProtection::GetPersistentProtectedProcesses);
    count("RealTimeProtection: trusted processes count", &RealTimeProtection::GetTrustedProcesses);
    count("RealTimeProtection: protected pipes count", &RealTimeProtection::GetProtectedPipes);
    count("RealTimeProtection: behavior exclusions count", &RealTimeProtection::GetBehaviorExclusionList);
    const auto archive = service.GetArchiveSettings();
    GatherProperty(map, "RealTimeProtection: archive scan active", [&] { return archive.scanArchives; }, true);
    GatherProperty(map, "RealTimeProtection: archive max size", [&] { return archive.archiveMaxSize; }, true);
    GatherProperty(map, "RealTimeProtection: archive total max size", [&] { return archive.archiveTotalMaxSize; },
                   true);
    GatherProperty(map, "RealTimeProtection: archive max recursion", [&] { return archive.archiveMaxRecursion; }, true);
    GatherProperty(map, "RealTimeProtection: archive max ratio", [&] { return archive.archiveMaxRatio; }, true);
    GatherProperty(map, "RealTimeProtection: archive max count", [&] { return archive.archiveMaxCount; }, true);
  } catch (const std::exception&) {
  }
  return map;
}

// Each options record is fetched just before its rows, so a record that throws keeps the rows of
// the records before it and drops the rest.
template <typename Amsi>
PropertyMap GatherAmsiProperties(Amsi& service) {
  PropertyMap map;
  try {
    const auto cache = service.GetCacheOptions();
    GatherProperty(map, "Amsi: cache max size", [&] { return cache.cacheMaxSize; }, false);
    GatherProperty(map, "Amsi: cache ttl", [&] { return cache.cacheTtl; }, false);
    GatherProperty(map, "Amsi: cache infected", [&] { return cache.cacheInfected; }, false);
    GatherProperty(map, "Amsi: cache admin blocked", [&] { return cache.cacheAdminBlocked; }, false);
    GatherProperty(map, "Amsi: cache filters enabled", [&] { return cache.filtersEnabled; }, false);
    const auto scanner = service.GetScannerOptions();
    GatherProperty(map, "Amsi: scanner threads min count", [&] { return scanner.threadsMinCount; }, false);
    GatherProperty(map, "Amsi: scanner threads max count", [&] { return scanner.threadsMaxCount; }, false);
    GatherProperty(map, "Amsi: scanner threads idle ttl", [&] { return scanner.threadsIdleTtl; }, false);
    GatherProperty(map, "Amsi: scanner queue max size", [&] { return scanner.queueMaxSize; }, false);
    const auto remediation = service.GetRemediationOptions();
    GatherProperty(map, "Amsi: remediation enabled", [&] { return remediation.enabled; }, false);
    GatherProperty(map, "Amsi: remediation extensive", [&] { return remediation.extensive; }, false);
    const auto telemetry = service.GetTelemetryOptions();
    GatherProperty(map, "Amsi: telemetry report statistics enabled", [&] { return telemetry.reportStatistics; }, false);
    GatherProperty(map, "Amsi: telemetry report samples enabled", [&] { return telemetry.reportSamples; }, false);
    const auto dumps = service.GetDumpOptions();
    GatherProperty(map, "Amsi: dumps enabled", [&] { return dumps.enabled; }, false);
  } catch (const std::exception&) {
  }
  return map;
}

// `engine` may be null: then only the configurator's row.
template <typename Firewall, typename Engine>
PropertyMap GatherFirewallProperties(Firewall& service, Engine* engine) {
  // The telemetry row comes first and stays even when the engine's runtime info throws.
  PropertyMap map;
  try {
    GatherProperty(map, "Firewall: telemetry report stats enabled",
                   [&] { return service.GetTelemetryOptions().statistics; }, false);
    // Read, not reported; its failure costs no row.
    try {
      service.GetRules();
    } catch (const std::exception&) {
    }
    if (!engine) return map;
    const auto info = engine->GetRuntimeInfo();
    GatherProperty(map, "Firewall: engine active", [&] { return info.isRunning; }, false);
    GatherProperty(map, "Firewall: sensor active", [&] { return info.sensorEnabled; }, false);
    GatherProperty(map, "Firewall: inspector active", [&] { return info.inspectorEnabled; }, false);
    GatherProperty(map, "Firewall: intrusion active", [&] { return info.intrusionEnabled; }, false);
  } catch (const std::exception&) {
  }
  return map;
}

// No outer try, because GatherProperty catches each getter; all three rows are always present,
// with empty text where a getter threw.
template <typename FileExclusion>
PropertyMap GatherFileExclusionProperties(FileExclusion& service) {
  PropertyMap map;
  GatherProperty(map, "Count Entries Path Exclusion List", [&] { return service.GetExcludedPaths(); }, false);
  GatherProperty(map, "Count Entries Process Exclusion List", [&] { return service.GetExcludedProcesses(); }, false);
  GatherProperty(map, "Count Entries Hash Exclusion List", [&] { return service.GetExcludedHashes(); }, false);
  return map;
}

// The regular files directly in the data directory's "quarantine" folder.
PropertyMap GatherQuarantineProperties();
// The stored overrides of "ThreatCategories" in stored order, "+A,-B".
PropertyMap GatherThreatCategoriesProperty();

// The whole snapshot from the services registered with the dispatcher in
// DiObjects; empty without one. The reporter is passed through.
PropertyMap GatherConfigurationProperties(const UpdateTelemetryReporter& reporter, bool includeRealTimeProtection);

}  // namespace Velqa::Tarvex

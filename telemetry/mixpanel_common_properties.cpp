/*
 * Builds the text properties that describe the installation for usage events. Each value is read
 * through a guard that turns a thrown failure into "N/A" or an empty text. The base, version and
 * product-wide maps are then merged. Keys already set win, so CollectCommonProperties' own values
 * take precedence over the base and version sets.
 */
#include "telemetry/mixpanel_common_properties.h"

#include <functional>
#include <memory>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/product_settings.h"
#include "common/system_proxy.h"
#include "common/windows_service_manager.h"
#include "engine/local_scanner_factory.h"
#include "platform/core/clock.h"
#include "service/host_services.h"
#include "service/product_information_service.h"
#include "telemetry/campaign.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");

// Guard A: "N/A" for a failure or an empty text.
std::string GuardA(const std::function<std::string()>& reader) {
  try {
    std::string value = reader();
    return value.empty() ? std::string(kNotAvailable) : value;
  } catch (const std::exception&) {
    return kNotAvailable;
  }
}

// Guard B: the empty text for a failure.
std::string GuardB(const std::function<std::string()>& reader) {
  try {
    return reader();
  } catch (const std::exception&) {
    return {};
  }
}

std::string TruthText(bool value) { return value ? "true" : "false"; }

template <typename Service>
std::string ActivityText(bool (Service::*isActive)()) {
  const auto service = DiObjects::Get<Service>();
  if (!service) return kNotAvailable;
  return TruthText(((*service).*isActive)());
}

std::string ArchitectureText(Architecture architecture) {
  switch (architecture) {
    case Architecture::X64:
      return "x64";
    case Architecture::X86:
      return "win32";
    case Architecture::Arm64:
      return "arm64";
  }
  // Reached for any value outside the three named cases.
  return "unknown";
}

void MergeKeepingExisting(PropertyMap& into, const PropertyMap& from) {
  // emplace leaves a key already present untouched, so the earlier value wins.
  for (const auto& [key, value] : from) into.emplace(key, value);
}

}  // namespace

std::string GetSystemUptimeSeconds() {
  ULONGLONG now = 0;
  QueryUnbiasedInterruptTime(&now);
  // The interrupt time is in 100 ns units, so 36000000000 gives "3600"; a zero reading gives an
  // empty text.
  return now == 0 ? std::string() : std::to_string(now / 10000000);
}

std::string TimeToPropertyText(const DateTime& time) {
  return time.seconds == 0 ? std::string(kNotAvailable) : time.ToIsoString();
}

std::string GetLastUpdateText() {
  const DateTime time = GetAppSettingsStorage().Get("LastUpdateInfo", DateTime{});
  // An unset time has 0 seconds and gives an empty text, which GuardA turns into "N/A".
  return time.seconds == 0 ? std::string() : time.ToIsoString();
}

bool AreServicesAmPplEnabled() {
  // Both services must be enabled; the second is not queried when the first is not.
  return IsServiceAmPplEnabled(L"TarvexService") && IsServiceAmPplEnabled(L"TarvexService2");
}

PropertyMap MixpanelCommonProperties::GetCommonProperties(const ProxySettings& effectiveProxy,
                                                          const std::string& shortName) {
  PropertyMap properties;
  properties["System Uptime (seconds)"] = GuardB(&GetSystemUptimeSeconds);
  properties["OS type"] = GuardB([] { return std::string(g_osInfo.IsWindowsServer() ? "Server" : "Client"); });
  properties["OS bitness"] = GuardB([] { return ArchitectureText(g_osInfo.GetOsArchitecture()); });
  // The key carries the short name, so "TVX" gives "TVX bitness".
  properties[shortName + " bitness"] = GuardB([] { return ArchitectureText(g_osInfo.GetProcessArchitecture()); });
  // The lambda runs inside GuardB before return, so capturing the proxy by reference does not
  // outlive it.
  properties["Proxy server set"] = GuardB([&] { return TruthText(!effectiveProxy.server.empty()); });
  return properties;
}

PropertyMap GetProductVersionProperties() {
  // The service is made and registered on the first call, using the local scanner factory.
  const auto service = GetOrCreateProductInformationService(&CreateLocalScanner);
  if (!service) {
    Logging::LogWarning(g_log, "Could not get product versions. No ProductInformationService!");
    return {};
  }
  using Query = std::string (ProductInformationService::*)();
  static const std::pair<const char*, Query> kVersions[] = {
      {"Tvx Version", &ProductInformationService::GetTvxVersion},
      {"OnDemandScan Version", &ProductInformationService::GetOnDemandScanVersion},
      {"NetProtection Version", &ProductInformationService::GetNetProtectionVersion},
      {"RealtimeProtection Version", &ProductInformationService::GetRtpVersion},
      {"Firewall Version", &ProductInformationService::GetFirewallVersion},
      {"Wardel Version", &ProductInformationService::GetWardelVersion},
      {"Amsi Version", &ProductInformationService::GetAmsiVersion},
      {"Remediation Version", &ProductInformationService::GetRemediationVersion},
      {"Quarantine Version", &ProductInformationService::GetQuarantineVersion},
      {"Core Engine Version", &ProductInformationService::GetCoreEngineVersion},
      {"Engine Version", &ProductInformationService::GetEngineVersion},
      {"Engine date", &ProductInformationService::GetEngineReleaseDate},
      {"Vdf version", &ProductInformationService::GetVdfVersion},
      {"Vdf date", &ProductInformationService::GetVdfReleaseDate},
  };
  PropertyMap properties;
  // Each query goes through GuardA, so a throwing or empty version becomes "N/A" rather than
  // dropping the key.
  for (const auto& [key, query] : kVersions) properties[key] = GuardA([&] { return ((*service).*query)(); });
  return properties;
}

PropertyMap CollectCommonProperties(std::uint64_t serviceStartTime) {
  PropertyMap properties;
  properties["Product type"] = GuardA([] { return GetConfigStorage().Get("ProductType", ""); });
  properties["Last Update"] = GuardA(&GetLastUpdateText);
  properties["NetProtection active"] = GuardA([] { return ActivityText(&INetProtectionService::IsActive); });
  properties["RealtimeProtection active"] = GuardA([] { return ActivityText(&IRealTimeProtectionService::IsActive); });
  properties["Wardel active"] = GuardA([] { return ActivityText(&IWardelProtectionService::IsActive); });
  properties["Amsi active"] = GuardA([] { return ActivityText(&IAmsiService::IsActive); });
  properties["Firewall active"] = GuardA([] { return ActivityText(&IFirewallEngine::IsRunning); });
  properties["TVX Install Datetime"] =
      GuardA([] { return TimeToPropertyText(GetConfigStorage().Get("InstallDatetime", DateTime{})); });
  // Both readings are 100 ns units; a start of 10000000000 and a reading of 16000000000 give
  // "600". An unknown start or a zero reading gives an empty text, which the guard turns into
  // "N/A".
  properties["TVX Service Uptime (seconds)"] = GuardA([serviceStartTime]() -> std::string {
    if (serviceStartTime == 0) return {};
    ULONGLONG now = 0;
    QueryUnbiasedInterruptTime(&now);
    if (now == 0) return {};
    return std::to_string((now - serviceStartTime) / 10000000);
  });
  properties["Windows 7 or greater"] = GuardA([] { return TruthText(g_osInfo.IsWindows7OrGreater()); });
  properties["Windows 8 or greater"] = GuardA([] { return TruthText(g_osInfo.IsWindows8OrGreater()); });
  properties["Windows 8.1 or greater"] = GuardA([] { return TruthText(g_osInfo.IsWindows8Point1OrGreater()); });
  properties["Windows 10 or greater"] = GuardA([] { return TruthText(g_osInfo.IsWindows10OrGreater()); });
  properties["AM-PPL enabled"] = GuardA([] { return TruthText(AreServicesAmPplEnabled()); });
  // Read outside any guard, so its failure leaves CollectCommonProperties instead of becoming
  // "N/A".
  const std::string uniqueId = GetUniqueId(true);
  properties["Unique ID"] = GuardA([&] { return uniqueId; });
  properties["Telemetry enabled"] = GuardA([] { return TruthText(IsTelemetryEnabled()); });
  properties["TVX proxy server set"] = GuardA([] { return TruthText(IsProductProxyServerSet()); });
  const std::uint32_t cohortId = GetPartialUpdateRolloutCohortId();
  properties["Partial Update Rollout Cohort Id"] = GuardA([&] { return std::to_string(cohortId); });
  // Falls back to "async" when no transport is stored.
  properties["Messenger Transport"] = GuardA([] { return GetAppSettingsStorage().Get("MessengerType", "async"); });

  const ProxySettings proxy = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
  // Merged after the product keys, so a base key that is already set keeps its earlier value.
  MergeKeepingExisting(properties, MixpanelCommonProperties::GetCommonProperties(proxy, "TVX"));
  MergeKeepingExisting(properties, GetProductVersionProperties());
  return properties;
}

}  // namespace Velqa::Tarvex

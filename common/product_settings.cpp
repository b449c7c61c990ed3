#include "common/product_settings.h"

#include "common/json_storage.h"
#include "common/usage_event_tracker.h"

namespace Velqa {

bool IsTelemetryEnabled() { return GetConfigStorage().Get("Telemetry", "on") == "on"; }

std::string GetWscAppName() { return GetConfigStorage().Get("WscAppName", "Velqa Tarvex SDK"); }

std::string GetLogLevelSetting() { return GetConfigStorage().Get("LogLevel", "Information"); }

void SetLogLevelSetting(const std::string& name) { GetConfigStorage().Set("LogLevel", name); }

std::string GetUpdateServerUrl() { return GetConfigStorage().Get("UpdateServerUrl", kDefaultUpdateServerUrl); }

bool IsSelfProtectionEnabled() { return GetConfigStorage().Get("SelfProtection", "on") != "off"; }

bool IsWardelProtectionEnabled() { return GetConfigStorage().Get("WardelProtection", "on") == "on"; }

std::uint32_t GetSyncPipeRolloutPercent() { return GetConfigStorage().Get("SyncPipeRolloutPercent", std::uint32_t{10}); }

void SetDisableHttp2(bool disabled) { GetConfigStorage().Set("DisableHttp2", disabled ? "on" : "off"); }

void ReportObsoleteInterfaceUsage(const std::string& interfaceServiceName, const std::string& interfaceName) {
  const std::string clientVersion = GetAppSettingsStorage().Get("LastConnectedClientSdkVersion", "N/A");
  PostUsageEvent("TVX Obsolete Interface Usage",
                 {{"Interface service name", interfaceServiceName},
                  {"Interface name", interfaceName},
                  {"Client version", clientVersion}},
                 true, true, true);
}

}  // namespace Velqa

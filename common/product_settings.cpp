#include "common/product_settings.h"

#include "common/json_storage.h"
#include "common/usage_event_tracker.h"

namespace Velqa {

bool IsTelemetryEnabled() { return GetConfigStorage().Get("Telemetry", "on") == "on"; }

std::string GetWscAppName() { return GetConfigStorage().Get("WscAppName", "Velqa Tarvex SDK"); }

std::string GetLogLevelSetting() { return GetConfigStorage().Get("LogLevel", "Information"); }

void ReportObsoleteInterfaceUsage(const std::string& interfaceServiceName, const std::string& interfaceName) {
  const std::string clientVersion = GetAppSettingsStorage().Get("LastConnectedClientSdkVersion", "N/A");
  PostUsageEvent("TVX Obsolete Interface Usage",
                 {{"Interface service name", interfaceServiceName},
                  {"Interface name", interfaceName},
                  {"Client version", clientVersion}},
                 true, true, true);
}

}  // namespace Velqa

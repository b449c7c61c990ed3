/*
 * Reads and writes individual product configuration values through GetConfigStorage. Each getter
 * supplies its own key and default, so an absent key yields that default. Flag getters compare
 * text exactly, so an unexpected value's meaning depends on whether the test is == "on" or !=
 * "off". Two functions do more than read one value: the obsolete-interface report joins the
 * caller's names with a version read from the app settings storage, and the install date text
 * turns a stored number or numeric text into an ISO date in UTC.
 */
#include "common/product_settings.h"

#include <cstdlib>
#include <ctime>

#include "common/date_time.h"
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

std::string GetInstallDateText() {
  const Json::Value stored = GetConfigStorage().Get("InstallDatetime", Json::Value());
  std::time_t seconds = 0;
  // A negative number is ignored and leaves 0. A numeric text is parsed with strtoll, which gives
  // 0 for text without leading digits and may give a negative value that the check below catches.
  if (stored.isIntegral() && stored.asLargestInt() >= 0)
    seconds = static_cast<std::time_t>(stored.asLargestInt());
  else if (stored.isString())
    seconds = static_cast<std::time_t>(std::strtoll(stored.asCString(), nullptr, 10));
  std::tm time{};
  // A negative time, or one that gmtime_r cannot convert, is replaced by the epoch, so the text
  // then shows the 1970-01-01 start date.
  if (seconds < 0 || !gmtime_r(&seconds, &time)) {
    const std::time_t epoch = 0;
    gmtime_r(&epoch, &time);
  }
  return FormatIsoDateTime(time, false);
}

}  // namespace Velqa

#pragma once
// Product-wide values of the product configuration, each with its key and
// default in one place, and the report of an obsolete pipe method's use.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velqa {

// The product's download server, the default of "UpdateServerUrl".
inline constexpr char kDefaultUpdateServerUrl[] = "https://download.velqa.com/download/";

// "ProductType": the engine refuses a longer text (in UTF-8 bytes) at start.
inline constexpr std::size_t kMaxProductTypeLength = 256;

// "Telemetry": enabled exactly when the text is "on" (the default).
bool IsTelemetryEnabled();
// "WscAppName": the product name registered with the Windows Security Center.
std::string GetWscAppName();
// "InstallDatetime" (seconds since 1970, a number or a numeric text; default 0)
// in UTC as "2024-03-01T08:15:00Z".
std::string GetInstallDateText();
// "LogLevel": the service log's level name.
std::string GetLogLevelSetting();
// Writes "LogLevel"; the loggers follow at the next ApplyLogLevel.
void SetLogLevelSetting(const std::string& name);
// "UpdateServerUrl", default kDefaultUpdateServerUrl.
std::string GetUpdateServerUrl();

// The comparisons are exact: "OFF" keeps self protection on, "On" switches the
// behaviour-protection service off.
// "SelfProtection": false only for "off".
bool IsSelfProtectionEnabled();
// "WardelProtection": true only for "on" (the default).
bool IsWardelProtectionEnabled();
// "SyncPipeRolloutPercent", default 10, as stored.
std::uint32_t GetSyncPipeRolloutPercent();
// Writes "DisableHttp2" as "on" or "off".
void SetDisableHttp2(bool disabled);

// Posts "TVX Obsolete Interface Usage" with the service, the method and the
// version of the last client that connected.
void ReportObsoleteInterfaceUsage(const std::string& interfaceServiceName, const std::string& interfaceName);

}  // namespace Velqa

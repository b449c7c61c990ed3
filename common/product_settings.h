#pragma once
// Product-wide values of the product configuration, each with its key and
// default in one place, and the report of an obsolete pipe method's use.

#include <string>

namespace Velqa {

// "Telemetry": enabled exactly when the text is "on" (the default).
bool IsTelemetryEnabled();
// "WscAppName": the product name registered with the Windows Security Center.
std::string GetWscAppName();
// "LogLevel": the service log's level name.
std::string GetLogLevelSetting();

// Posts "TVX Obsolete Interface Usage" with the service, the method and the
// version of the last client that connected.
void ReportObsoleteInterfaceUsage(const std::string& interfaceServiceName, const std::string& interfaceName);

}  // namespace Velqa

#pragma once
// The settings script's example entries: (1, 3) with its five limits and (1, 2)
// named "DumpDrivers" under "Firewall".

namespace Velqa::Telemetry::Testing {

inline constexpr char kExampleSettingsEntries[] = R"(
      { category = "Firewall", subcategory = "FirewallExe", sampling = 100, maxReportsPerDay = 5,
        sendIntervalSec = 60, maxReportSize = 1000000, newerThanHours = 48 },
      { category = "Firewall", subcategory = "DumpDrivers", sampling = 0, maxReportsPerDay = 0,
        sendIntervalSec = 0, maxReportSize = 0, newerThanHours = 0 },
)";

}  // namespace Velqa::Telemetry::Testing

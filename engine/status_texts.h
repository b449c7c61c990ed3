#pragma once
// Short English texts of the engine's statuses for log lines, and the log category of an
// engine component.

#include <cstdint>
#include <string>

namespace Velqa::CoreSdk {

// The cloud, false-positive and URL statuses share one table.
std::string CloudScannerStatusToString(std::uint32_t status);
std::string UrlCheckerStatusToString(std::uint32_t status);
std::string CoreStatusToString(std::uint32_t status);
std::string CoreResultToString(std::uint32_t status);
// "CoreSdk" for 0 and 1 and, followed by the number, above 5.
std::string EngineLogSourceName(std::uint32_t component);

}  // namespace Velqa::CoreSdk

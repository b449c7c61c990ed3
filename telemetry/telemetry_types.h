#pragma once
// What one telemetry event of the service carries on its way to a report.

#include <cstdint>
#include <string>
#include <vector>

#include "common/mixpanel_callbacks.h"
#include "common/telemetry_reporter.h"

namespace Velqa::Tarvex {

// Numbered like Logging::LogSeverity.
enum class TelemetryLoggerSeverity : std::int32_t { Debug = 0, Information = 1, Warning = 2, Error = 3, Critical = 4 };

// A reporting component's version: major, minor, revision, build.
using Version = TelemetryModuleVersion;

using TelemetryFiles = std::vector<std::string>;

}  // namespace Velqa::Tarvex

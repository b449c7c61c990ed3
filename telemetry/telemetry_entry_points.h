#pragma once
// The road of one error or warning event of the service or of a closed
// module: gates, de-duplication in the logger cache, and a queued report.
// Nothing here throws to its caller.

#include <cstdint>
#include <string>

#include "telemetry/telemetry_types.h"

namespace Velqa::Tarvex {

void ReportTelemetryEvent(const std::string& message, TelemetryLoggerSeverity severity, const std::string& module,
                          const Version& version, const TelemetryProperties& properties, const TelemetryFiles& files,
                          bool withLogs) noexcept;

// The body of the closed modules' two telemetry callbacks.
void ReportErrorCallback(void* context, std::uint32_t moduleKind, const Version& version, const char* message,
                         const TelemetryProperty* properties, std::uint64_t count, bool withLogs) noexcept;

// The lower-cased module name of a closed module's kind; empty above 12.
std::string ModuleNameOfKind(std::uint32_t moduleKind);
// The product version read as "%d.%d.%d.%d"; fields that cannot be read stay 0.
Version ParseProductVersion(const std::string& text);

// Registers the ITelemetryReporter through which the service's own reports
// arrive, and the hook of the closed modules' callback record.
void RegisterTelemetryReporting();

}  // namespace Velqa::Tarvex

#pragma once
// The report factory of common/telemetry_report.h that the library registers
// while it runs, so code below the library reaches it. Kept apart: that header
// has a report class of the same name as the library's.

namespace Velqa::Telemetry {

// Registers the library's factory, or empties the entry.
void RegisterReportFactory(bool registered);

}  // namespace Velqa::Telemetry

#pragma once
// Limits on the reports waiting on disk: per category and subcategory, in all
// and by size. The oldest go first, and a summary of what went is sent once
// an hour at most (a time stamp in the registry holds across restarts).

#include <string>

#include "platform/core/win_types.h"
#include "telemetry_sdk/core/report_index.h"

namespace Velqa::Telemetry {

inline constexpr std::uint64_t kOverflowCheckInterval = 3600000;

// Whether an hour has passed since the last summary was handed over.
bool ShouldCheckOverflow();
void StoreOverflowTimestamp();
// Deletes the oldest reports of the index (changed in place) beyond the limits;
// `summary` gets the JSON of what went, empty when nothing did. 0, 267 without a
// working directory, 21 without a running core.
DWORD DeleteOverflowReports(ReportIndex& index, std::string& summary);

}  // namespace Velqa::Telemetry

#pragma once
// The telemetry callback record of the closed modules. Its two entries hand a
// module's report to the hook the telemetry subsystem installs at start; while
// none is installed the report is dropped. Nothing is thrown to a module.

#include <cstdint>

#include "common/mixpanel_callbacks.h"

namespace Velqa {

// The process-wide record; never null.
const TelemetryCallbacks* GetTelemetryCallbacks();

using TelemetryCallbackHook = void (*)(std::uint32_t moduleKind, const TelemetryModuleVersion& version,
                                       const char* message, const TelemetryProperty* properties,
                                       std::uint64_t count, bool withLogs);
// Null removes the hook.
void SetTelemetryCallbackHook(TelemetryCallbackHook hook);

}  // namespace Velqa

/*
 * Hands module telemetry to a hook installed at run time. The constant callback record's two
 * entries both call Forward and differ only in the withLogs flag they pass on. The hook is an
 * atomic pointer read on every call, so it can be set or removed while modules report.
 */
#include "common/telemetry_callbacks.h"

#include <atomic>

namespace Velqa {
namespace {

std::atomic<TelemetryCallbackHook> g_hook{nullptr};

template <bool withLogs>
void Forward(void*, std::uint32_t kind, TelemetryModuleVersion version, const char* message,
             const TelemetryProperty* properties, std::uint64_t count) {
  if (const TelemetryCallbackHook hook = g_hook.load()) {
    try {
      hook(kind, version, message, properties, count, withLogs);
    } catch (...) {
      // Nothing may reach the module.
    }
  }
}

const TelemetryCallbackEntry kWithLogs{nullptr, &Forward<true>};
const TelemetryCallbackEntry kWithoutLogs{nullptr, &Forward<false>};
const TelemetryCallbacks kCallbacks{&kWithLogs, &kWithoutLogs, "Tarvex", 300};

}  // namespace

const TelemetryCallbacks* GetTelemetryCallbacks() { return &kCallbacks; }

void SetTelemetryCallbackHook(TelemetryCallbackHook hook) { g_hook.store(hook); }

}  // namespace Velqa

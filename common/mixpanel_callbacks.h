#pragma once
// The usage-event callback record the service hands to the closed modules,
// and the intake behind it: a module's event is checked, set apart from the
// module thread's impersonation and posted like the service's own events.
// The record's layout is shared with the stand-in modules.

#include <cstdint>
#include <map>
#include <string>

#include "platform/core/win_types.h"

namespace Velqa {

// One property of a module's event; both texts null-terminated.
struct MixpanelProperty {
  const char* key;
  const char* value;
};

using MixpanelEventCallbackFunction = void (*)(void* context, const char* eventName,
                                               const MixpanelProperty* properties, std::uint64_t count);

struct MixpanelCallbacks {
  void* context;  // always null
  MixpanelEventCallbackFunction eventCallback;
};
static_assert(sizeof(MixpanelCallbacks) == 16);

// The process-wide record; never null.
const MixpanelCallbacks* GetMixpanelCallbacks();

// The telemetry callback record the service hands to the closed modules
// (common/telemetry_callbacks.h). A module's version, passed by value.
struct TelemetryModuleVersion {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t revision;
  std::uint32_t build;
};

// One property of a module's report; both texts null-terminated.
struct TelemetryProperty {
  const char* key;
  const char* value;
};

using TelemetryCallbackFunction = void (*)(void* context, std::uint32_t moduleKind, TelemetryModuleVersion version,
                                           const char* message, const TelemetryProperty* properties,
                                           std::uint64_t count);

struct TelemetryCallbackEntry {
  void* context;  // always null
  TelemetryCallbackFunction callback;
};

struct TelemetryCallbacks {
  const TelemetryCallbackEntry* reportWithLogs;
  const TelemetryCallbackEntry* reportWithoutLogs;
  const char* productModuleName;  // "Tarvex"
  std::uint64_t value;            // 300, read by the modules only
};
static_assert(sizeof(TelemetryCallbacks) == 32);

// Posts a module's event with the common properties, queued and not forced.
// Bad input becomes ReportMixpanelFailure; nothing is thrown to the module.
void MixpanelEventCallback(void* context, const char* eventName, const MixpanelProperty* properties,
                           std::uint64_t count);

// Impersonates with the token again and closes it; a null token does nothing.
void PostEventCallback(HANDLE token);

// A Warning line and the telemetry warning "Mixpanel call failed" with the
// event's name, the reason and its properties. Never throws.
void ReportMixpanelFailure(const std::string& reason, const std::string& eventName,
                           const std::map<std::string, std::string>& properties) noexcept;

}  // namespace Velqa

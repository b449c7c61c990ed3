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

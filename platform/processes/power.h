#pragma once
// The machine's power state, in the machine file "os/power.json"
// ({"Suspended": true or false}), and the suspend and resume notifications that
// powrprof.dll hands to registered callbacks when it changes.

#include "platform/core/win_types.h"

inline constexpr DWORD DEVICE_NOTIFY_CALLBACK = 2;
inline constexpr ULONG PBT_APMSUSPEND = 0x4;
inline constexpr ULONG PBT_APMRESUMESUSPEND = 0x7;
inline constexpr ULONG PBT_APMRESUMEAUTOMATIC = 0x12;

using PDEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(PVOID context, ULONG type, PVOID setting);
struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
  PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
  PVOID Context;
};
using HPOWERNOTIFY = PVOID;
using PHPOWERNOTIFY = HPOWERNOTIFY*;

namespace Platform {

// "Suspended" of the machine file; false when it is missing or damaged.
bool MachineSuspended();
// Writes the machine file; registered callbacks of every process hear of a change.
bool SetMachineSuspended(bool suspended);

// The calls of powrprof.dll. A change of the state reaches each callback as
// PBT_APMSUSPEND or PBT_APMRESUMEAUTOMATIC. An unregistration waits for a call
// in progress (unless it comes from inside that call).
DWORD RegisterSuspendResume(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration);
DWORD UnregisterSuspendResume(HPOWERNOTIFY registration);

}  // namespace Platform

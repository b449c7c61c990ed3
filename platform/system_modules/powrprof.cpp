// powrprof.dll of the emulated machine: suspend and resume notifications from the
// machine's power state (os/power.json).

#include "platform/processes/power.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT DWORD PowerRegisterSuspendResumeNotification(DWORD flags, HANDLE recipient, PHPOWERNOTIFY registration) {
  return Platform::RegisterSuspendResume(flags, recipient, registration);
}

EXPORT DWORD PowerUnregisterSuspendResumeNotification(HPOWERNOTIFY registration) {
  return Platform::UnregisterSuspendResume(registration);
}

// kernel32.dll of the emulated machine: the exports product code looks up at run time.
// Each export gets its Windows name as symbol name, since the platform layer
// declares the same functions for direct calls.

#include "platform/processes/os_version.h"

__attribute__((visibility("default"))) BOOL ExportIsWow64Process2(HANDLE process, USHORT* processMachine,
                                                                  USHORT* nativeMachine) __asm__("IsWow64Process2");
BOOL ExportIsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
  return IsWow64Process2(process, processMachine, nativeMachine);
}

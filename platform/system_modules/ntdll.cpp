// ntdll.dll of the emulated machine: the exports product code looks up at run time.

#include "platform/code_integrity.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS NtQuerySystemInformation(ULONG infoClass, PVOID info,
                                                                                     ULONG length, PULONG returned) {
  return Platform::QuerySystemInformation(infoClass, info, length, returned);
}

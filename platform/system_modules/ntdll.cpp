// ntdll.dll of the emulated machine: the exports product code looks up at run time.

#include "platform/code_integrity.h"
#include "platform/os_version.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT NTSTATUS NtQuerySystemInformation(ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
  return Platform::QuerySystemInformation(infoClass, info, length, returned);
}

EXPORT NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) { return Platform::GetTrueVersion(info); }

// ntdll.dll of the emulated machine: the exports product code looks up at run time.

#include "platform/processes/code_integrity.h"
#include "platform/devices/storage.h"
#include "platform/files/file_information.h"
#include "platform/processes/os_version.h"

// EXPORT gives each function C linkage and default visibility, so its symbol is the plain Windows
// name that a run-time lookup by name finds in the dynamic symbol table.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Each export here passes its arguments unchanged to the platform layer, so the status codes and
// buffer handling are those of the Platform function it calls.
EXPORT NTSTATUS NtQuerySystemInformation(ULONG infoClass, PVOID info, ULONG length, PULONG returned) {
  return Platform::QuerySystemInformation(infoClass, info, length, returned);
}

// Written out in full, but with the same linkage and visibility that EXPORT gives.
extern "C" __attribute__((visibility("default"))) NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK status,
                                                                                   PVOID information, ULONG length,
                                                                                   FILE_INFORMATION_CLASS infoClass) {
  return Platform::QueryInformationFile(file, status, information, length, infoClass);
}

EXPORT NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW info) { return Platform::GetTrueVersion(info); }

EXPORT NTSTATUS NtQueryVolumeInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                                             ULONG infoClass) {
  return Platform::QueryVolumeInformationFile(file, status, information, length, infoClass);
}

// ntdll.dll of the emulated machine: the exports product code looks up at run time.

#include "platform/code_integrity.h"
#include "platform/file_information.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS NtQuerySystemInformation(ULONG infoClass, PVOID info,
                                                                                     ULONG length, PULONG returned) {
  return Platform::QuerySystemInformation(infoClass, info, length, returned);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK status,
                                                                                   PVOID information, ULONG length,
                                                                                   FILE_INFORMATION_CLASS infoClass) {
  return Platform::QueryInformationFile(file, status, information, length, infoClass);
}

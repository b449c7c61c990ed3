#pragma once
// File information that ntdll.dll's NtQueryInformationFile answers. Host file
// systems are case-sensitive, but the machine resolves names without regard to
// case (see ToHostPath), so every directory reports itself case-insensitive.

#include "platform/processes/code_integrity.h"
#include "platform/core/win_types.h"

inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

enum FILE_INFORMATION_CLASS { FileCaseSensitiveInformation = 71 };

struct FILE_CASE_SENSITIVE_INFORMATION {
  ULONG Flags;
};
inline constexpr ULONG FILE_CS_FLAG_CASE_SENSITIVE_DIR = 0x00000001;

// The signature product code resolves from ntdll.dll.
using NtQueryInformationFileFn = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

namespace Platform {
NTSTATUS QueryInformationFile(HANDLE file, PIO_STATUS_BLOCK status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS informationClass);
}  // namespace Platform

#pragma once
// System information the emulated machine answers through ntdll.dll's
// NtQuerySystemInformation. The code-integrity state is the file
// "os/codeintegrity.json" under the system root: {"TestSigning": true|false}.

#include "platform/core/win_types.h"

inline constexpr ULONG SystemCodeIntegrityInformation = 103;
inline constexpr ULONG CODEINTEGRITY_OPTION_ENABLED = 0x01;
inline constexpr ULONG CODEINTEGRITY_OPTION_TESTSIGN = 0x02;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);

struct SYSTEM_CODEINTEGRITY_INFORMATION {
  ULONG Length;
  ULONG CodeIntegrityOptions;
};

namespace Platform {
NTSTATUS QuerySystemInformation(ULONG infoClass, PVOID info, ULONG length, PULONG returned);
// For tests and operators: switches test signing of the emulated machine.
void SetTestSigning(bool enabled);
}  // namespace Platform

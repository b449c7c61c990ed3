#pragma once
// The emulated Windows version. The file "os/version.json" under the system
// root holds it ({"MajorVersion": 10, "MinorVersion": 0, "BuildNumber": 19045,
// "ServicePackMajor": 0, "ServicePackMinor": 0, "ProductType": 1}); missing
// fields keep the default, a Windows 10 22H2 workstation. The edition is the
// registry value "EditionID" of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion.
// "NativeMachine" and "ProcessMachine" (IMAGE_FILE_MACHINE_* numbers, default the
// host's) give the machine's and this process's architecture, so a 32-bit
// process on a 64-bit system or an x64 process on ARM64 can be emulated.

#include "platform/core/handles.h"

// Version records keep the Windows field order; their size fields accept the
// Windows sizes (276 and 284) as well as this build's own.
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using PRTL_OSVERSIONINFOW = OSVERSIONINFOW*;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;
using POSVERSIONINFOEXW = OSVERSIONINFOEXW*;

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

inline constexpr DWORD VER_MINORVERSION = 0x0000001;
inline constexpr DWORD VER_MAJORVERSION = 0x0000002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0000004;
inline constexpr DWORD VER_PLATFORMID = 0x0000008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
inline constexpr DWORD VER_SUITENAME = 0x0000040;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;
inline constexpr BYTE VER_AND = 6;
inline constexpr BYTE VER_OR = 7;

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

inline constexpr USHORT IMAGE_FILE_MACHINE_UNKNOWN = 0;
inline constexpr USHORT IMAGE_FILE_MACHINE_I386 = 0x014C;
inline constexpr USHORT IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr USHORT IMAGE_FILE_MACHINE_ARM64 = 0xAA64;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

BOOL GetVersionExW(LPOSVERSIONINFOW info);
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Major, minor and service-pack numbers compare as one version, most significant
// first; the other fields each on their own. A failed test gives ERROR_OLD_WIN_VERSION.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);
void GetSystemInfo(LPSYSTEM_INFO info);
void GetNativeSystemInfo(LPSYSTEM_INFO info);
BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);
// Both return the length without the terminator, or the size needed with it
// when the buffer is too small.
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size);

namespace Platform {

// The IMAGE_FILE_MACHINE_* number of the host.
USHORT HostMachine();

struct OsVersion {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  WORD servicePackMajor = 0;
  WORD servicePackMinor = 0;
  BYTE productType = VER_NT_WORKSTATION;
  USHORT nativeMachine = HostMachine();
  USHORT processMachine = HostMachine();
};

OsVersion ReadOsVersion();
// ntdll.dll's RtlGetVersion: always the true version.
NTSTATUS GetTrueVersion(PRTL_OSVERSIONINFOW info);
// For tests and operators: sets the emulated version.
void WriteOsVersion(const OsVersion& version);

}  // namespace Platform

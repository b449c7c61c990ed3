/*
 * Answers the Windows version, system-information, WOW64 and system-folder queries from one JSON
 * record under the machine folder, which ReadOsVersion reads again on every call, with no caching.
 * When the record cannot be read it falls back to the defaults of OsVersion. FillVersion is shared
 * by GetVersionExW, GetTrueVersion and VerifyVersionInfoW, so all three report the same numbers.
 * VerSetConditionMask and VerifyVersionInfoW agree on one layout: three condition bits for each
 * type bit, placed by that bit's position.
 */
#include "platform/processes/os_version.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <json/json.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

namespace Platform {
namespace {

// Windows layout: five DWORDs plus 128 two-byte characters, 20 + 256 = 276; the Ex record adds
// three WORDs and two BYTEs, 276 + 8 = 284. This build's WCHAR may be wider, so sizeof is accepted
// as well.
constexpr DWORD kWindowsVersionInfoSize = 276;
constexpr DWORD kWindowsVersionInfoExSize = 284;
// Status GetTrueVersion returns for a null record or an unknown size.
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
// Reported as the suite mask of every Ex record, whatever the JSON holds.
constexpr WORD kSuiteSingleUserTs = 0x0100;

std::filesystem::path VersionFile() { return MachineFolder("os") / "version.json"; }

bool IsExSize(DWORD size) { return size == sizeof(OSVERSIONINFOEXW) || size == kWindowsVersionInfoExSize; }
bool IsPlainSize(DWORD size) { return size == sizeof(OSVERSIONINFOW) || size == kWindowsVersionInfoSize; }

// Returns false, writing nothing, for a null record or an unknown size; the Ex fields are written
// only when the size names the Ex record.
bool FillVersion(OSVERSIONINFOW* info) {
  if (!info) return false;
  const DWORD size = info->dwOSVersionInfoSize;
  const bool ex = IsExSize(size);
  if (!ex && !IsPlainSize(size)) return false;
  const OsVersion version = ReadOsVersion();
  info->dwMajorVersion = version.major;
  info->dwMinorVersion = version.minor;
  info->dwBuildNumber = version.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  // Zeroing first supplies the terminator, since the copy below adds none; "Service Pack 65535" is
  // at most 18 characters, well inside 128.
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  if (version.servicePackMajor) {
    const std::wstring csd = L"Service Pack " + std::to_wstring(version.servicePackMajor);
    std::copy(csd.begin(), csd.end(), info->szCSDVersion);
  }
  if (ex) {
    // Valid only because the caller's size already claimed the Ex layout.
    auto* full = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    full->wServicePackMajor = version.servicePackMajor;
    full->wServicePackMinor = version.servicePackMinor;
    full->wSuiteMask = kSuiteSingleUserTs;
    full->wProductType = version.productType;
    full->wReserved = 0;
  }
  return true;
}

// Position of the highest set bit: VER_SERVICEPACKMAJOR (0x20) gives 5; 0 and 1 both give 0.
int TypeIndex(DWORD typeBit) {
  int index = 0;
  while (typeBit > 1) typeBit >>= 1, ++index;
  return index;
}

// Each type has a 3-bit slot, so VER_SERVICEPACKMAJOR reads bits 15–17; 0 means no condition was
// set.
BYTE ConditionOf(ULONGLONG mask, DWORD typeBit) {
  return static_cast<BYTE>((mask >> (3 * TypeIndex(typeBit))) & 7);
}

// The result of comparing two values that differ (or the last equal pair).
bool Holds(ULONGLONG actual, ULONGLONG wanted, BYTE condition) {
  // VER_AND, VER_OR and unknown conditions compare as false here; suites are tested separately.
  switch (condition) {
    case VER_EQUAL: return actual == wanted;
    case VER_GREATER: return actual > wanted;
    case VER_GREATER_EQUAL: return actual >= wanted;
    case VER_LESS: return actual < wanted;
    case VER_LESS_EQUAL: return actual <= wanted;
    default: return false;
  }
}

WORD HostArchitecture() {
  utsname name{};
  if (::uname(&name) != 0) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  const std::string_view machine = name.machine;
  if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  // Matches i386 through i686: four characters, 'i' first and "86" last.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return PROCESSOR_ARCHITECTURE_INTEL;
  // Checked after aarch64 and arm64, so only 32-bit ARM names reach this line.
  if (machine.starts_with("arm")) return PROCESSOR_ARCHITECTURE_ARM;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// 32-bit ARM has no machine number here and maps to unknown.
USHORT MachineOf(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return IMAGE_FILE_MACHINE_AMD64;
    case PROCESSOR_ARCHITECTURE_ARM64: return IMAGE_FILE_MACHINE_ARM64;
    case PROCESSOR_ARCHITECTURE_INTEL: return IMAGE_FILE_MACHINE_I386;
    default: return IMAGE_FILE_MACHINE_UNKNOWN;
  }
}

WORD ArchitectureOf(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return PROCESSOR_ARCHITECTURE_AMD64;
    case IMAGE_FILE_MACHINE_ARM64: return PROCESSOR_ARCHITECTURE_ARM64;
    case IMAGE_FILE_MACHINE_I386: return PROCESSOR_ARCHITECTURE_INTEL;
    default: return PROCESSOR_ARCHITECTURE_UNKNOWN;
  }
}

// The reset leaves processor type, level and revision at 0. A failed sysconf (-1) counts as one
// processor. The mask sets one bit per processor (8 gives 0xFF); at 64 or more every bit is set,
// because shifting by the type's full width is undefined.
void FillSystemInfo(LPSYSTEM_INFO info, USHORT machine) {
  *info = SYSTEM_INFO{};
  info->u.s.wProcessorArchitecture = ArchitectureOf(machine);
  info->dwPageSize = static_cast<DWORD>(::sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFF);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << info->dwNumberOfProcessors) - 1;
  info->dwAllocationGranularity = 65536;
}

// "C:\Windows\System32" has 19 characters: with size 19 the call returns 20 and copies nothing;
// with size 20 it copies and returns 19. A null buffer also returns the needed size.
UINT CopyFolder(std::wstring_view folder, LPWSTR buffer, UINT size) {
  if (!buffer || size <= folder.size()) return static_cast<UINT>(folder.size() + 1);
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[folder.size()] = L'\0';
  return static_cast<UINT>(folder.size());
}

}  // namespace

USHORT HostMachine() { return MachineOf(HostArchitecture()); }

OsVersion ReadOsVersion() {
  OsVersion version;
  Json::Value json;
  // Any outcome other than Read keeps every default.
  if (ReadMachineJson(VersionFile(), json) != MachineFileRead::Read) return version;
  auto field = [&](const char* name, auto& out) {
    const Json::Value& value = json[name];
    // Fields that are absent or not unsigned keep their default; the others are narrowed to the
    // field's type.
    if (value.isUInt()) out = static_cast<std::remove_reference_t<decltype(out)>>(value.asUInt());
  };
  field("MajorVersion", version.major);
  field("MinorVersion", version.minor);
  field("BuildNumber", version.build);
  field("ServicePackMajor", version.servicePackMajor);
  field("ServicePackMinor", version.servicePackMinor);
  field("ProductType", version.productType);
  field("NativeMachine", version.nativeMachine);
  field("ProcessMachine", version.processMachine);
  return version;
}

// Writes all eight fields, so ReadOsVersion gets each one back.
void WriteOsVersion(const OsVersion& version) {
  Json::Value json(Json::objectValue);
  json["MajorVersion"] = version.major;
  json["MinorVersion"] = version.minor;
  json["BuildNumber"] = version.build;
  json["ServicePackMajor"] = version.servicePackMajor;
  json["ServicePackMinor"] = version.servicePackMinor;
  json["ProductType"] = version.productType;
  json["NativeMachine"] = version.nativeMachine;
  json["ProcessMachine"] = version.processMachine;
  WriteMachineJson(VersionFile(), json);
}

// Zero is the success status.
NTSTATUS GetTrueVersion(PRTL_OSVERSIONINFOW info) { return FillVersion(info) ? 0 : kStatusInvalidParameter; }

}  // namespace Platform

using namespace Platform;


BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  // A null record and a bad size both give ERROR_INSUFFICIENT_BUFFER.
  return FillVersion(info) ? TRUE : Fail(ERROR_INSUFFICIENT_BUFFER);
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
  // Type bits above VER_PRODUCT_TYPE are ignored by the loop.
  if (typeMask == 0) return conditionMask;
  for (DWORD bit = VER_MINORVERSION; bit <= VER_PRODUCT_TYPE; bit <<= 1) {
    if (!(typeMask & bit)) continue;
    const int shift = 3 * TypeIndex(bit);
    // Overwrites the slot, so the latest call wins. VER_MAJORVERSION|VER_MINORVERSION with
    // VER_GREATER_EQUAL (3) puts 3 in bits 0–2 and bits 3–5, giving 0x1B.
    conditionMask = (conditionMask & ~(ULONGLONG{7} << shift)) | (ULONGLONG{condition & 7u} << shift);
  }
  return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
  // Null record, empty masks, and any requested type whose slot holds no condition are rejected
  // before anything is compared.
  if (!info || typeMask == 0 || conditionMask == 0) return Fail(ERROR_BAD_ARGUMENTS);
  for (DWORD bit = VER_MINORVERSION; bit <= VER_PRODUCT_TYPE; bit <<= 1)
    if ((typeMask & bit) && ConditionOf(conditionMask, bit) == 0) return Fail(ERROR_BAD_ARGUMENTS);
  OSVERSIONINFOEXW actual{};
  // Our own Ex size makes FillVersion write the service-pack and product fields too.
  actual.dwOSVersionInfoSize = sizeof(actual);
  FillVersion(reinterpret_cast<OSVERSIONINFOW*>(&actual));

  bool ok = true;
  // Major, minor and service-pack numbers: the first that differs decides.
  const struct {
    DWORD bit;
    ULONGLONG have, want;
  } levels[] = {
      {VER_MAJORVERSION, actual.dwMajorVersion, info->dwMajorVersion},
      {VER_MINORVERSION, actual.dwMinorVersion, info->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, actual.wServicePackMajor, info->wServicePackMajor},
      {VER_SERVICEPACKMINOR, actual.wServicePackMinor, info->wServicePackMinor},
  };
  BYTE last = 0;
  bool decided = false;
  for (const auto& level : levels) {
    if (!(typeMask & level.bit)) continue;
    last = ConditionOf(conditionMask, level.bit);
    if (level.have != level.want) {
      // Actual 10.0 against 6.3 with VER_GREATER_EQUAL: majors differ, 10 >= 6 holds, and the
      // minor is never compared.
      ok = Holds(level.have, level.want, last);
      decided = true;
      break;
    }
  }
  // All requested levels equal: the last condition decides, so VER_GREATER fails and
  // VER_GREATER_EQUAL holds. If none of the four was requested, last stays 0 and ok stays true.
  if (!decided && last != 0) ok = Holds(0, 0, last);

  if (ok && (typeMask & VER_BUILDNUMBER))
    ok = Holds(actual.dwBuildNumber, info->dwBuildNumber, ConditionOf(conditionMask, VER_BUILDNUMBER));
  if (ok && (typeMask & VER_PLATFORMID))
    ok = Holds(actual.dwPlatformId, info->dwPlatformId, ConditionOf(conditionMask, VER_PLATFORMID));
  if (ok && (typeMask & VER_PRODUCT_TYPE))
    ok = Holds(actual.wProductType, info->wProductType, ConditionOf(conditionMask, VER_PRODUCT_TYPE));
  // VER_AND needs every requested suite bit and VER_OR needs at least one; the actual mask is
  // always kSuiteSingleUserTs.
  if (ok && (typeMask & VER_SUITENAME)) {
    const BYTE condition = ConditionOf(conditionMask, VER_SUITENAME);
    if (condition == VER_AND)
      ok = (actual.wSuiteMask & info->wSuiteMask) == info->wSuiteMask;
    else if (condition == VER_OR)
      ok = (actual.wSuiteMask & info->wSuiteMask) != 0;
    else
      return Fail(ERROR_BAD_ARGUMENTS);
  }
  // Every failed comparison reports ERROR_OLD_WIN_VERSION, including VER_LESS tests.
  return ok ? TRUE : Fail(ERROR_OLD_WIN_VERSION);
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  // The machine's architecture, where GetSystemInfo below uses this process's.
  if (info) FillSystemInfo(info, ReadOsVersion().nativeMachine);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info) FillSystemInfo(info, ReadOsVersion().processMachine);
}

BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
  if (!processMachine) return Fail(ERROR_INVALID_PARAMETER);
  if (!LookupHandle(process) && process != GetCurrentProcess()) return FALSE;
  // Every process of the machine runs as this one does; unknown means not under emulation.
  const OsVersion version = ReadOsVersion();
  *processMachine =
      version.processMachine == version.nativeMachine ? IMAGE_FILE_MACHINE_UNKNOWN : version.processMachine;
  // The native machine is optional and written whether or not emulation applies.
  if (nativeMachine) *nativeMachine = version.nativeMachine;
  return TRUE;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return CopyFolder(L"C:\\Windows\\System32", buffer, size); }

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  return CopyFolder(L"C:\\Windows\\SysWOW64", buffer, size);
}

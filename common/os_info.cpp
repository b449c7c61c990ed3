#include "common/os_info.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/registry_value.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "platform/files/module.h"
#include "platform/registry/registry.h"
#include "platform/files/special_folder.h"
#include "platform/files/version_resource.h"

namespace Velqa {
namespace {

const Logging::Logger g_logger("Tarvex");

[[noreturn]] void ThrowSystemError(DWORD code, const char* text) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), text);
}

// The fixed info packs four 16-bit parts into two words: high and low of MS give major and minor,
// high and low of LS give build and revision; MS 0x00020001 gives 2.1.
FileVersion FromFixedInfo(const VS_FIXEDFILEINFO& fixed) {
  return {HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS), HIWORD(fixed.dwFileVersionLS),
          LOWORD(fixed.dwFileVersionLS)};
}

// The version resource of a loaded module (null: the executable), or nothing.
bool ModuleVersion(HMODULE module, FileVersion& version) {
  // Reads the resource mapped with the loaded module, so no file is opened; every missing step
  // answers false without throwing.
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  if (!resource) return false;
  HGLOBAL loaded = LoadResource(module, resource);
  void* block = loaded ? LockResource(loaded) : nullptr;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!block || !VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed) return false;
  version = FromFixedInfo(*fixed);
  return true;
}

// Names a native machine or processor architecture; `kind` names the subject in the error.
Architecture FromProcessorArchitecture(WORD architecture, const char* kind) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return Architecture::X86;
    case PROCESSOR_ARCHITECTURE_AMD64: return Architecture::X64;
    case PROCESSOR_ARCHITECTURE_ARM64: return Architecture::Arm64;
    default: throw std::runtime_error(fmt::format("Unsupported {} architecture: {}", kind, architecture));
  }
}

std::wstring SystemFolder(UINT (*get)(LPWSTR, UINT), const char* sizeError, const char* error) {
  // Without a buffer the call returns the size needed including the terminator, e.g. 20 for
  // "C:\Windows\system32"; the second call returns 19 and the resize trims to that.
  const UINT needed = get(nullptr, 0);
  if (needed == 0) ThrowSystemError(GetLastError(), sizeError);
  std::wstring folder(needed + 1, L'\0');
  const UINT length = get(folder.data(), static_cast<UINT>(folder.size()));
  if (length == 0) ThrowSystemError(GetLastError(), error);
  folder.resize(length);
  return folder;
}

}  // namespace

OsInfoImpl g_osInfo;

std::string FileVersion::ToString() const { return fmt::format("{}.{}.{}.{}", major, minor, build, revision); }

OSVERSIONINFOEXW OsInfoImpl::GetVersionInfo() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = 284;
  using RtlGetVersionFn = NTSTATUS (*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  FARPROC address = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  // RtlGetVersion reports the real version regardless of the executable's compatibility manifest;
  // GetVersionExW, used only when the export is not found, may report a version capped by that
  // manifest.
  if (address)
    reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(address))(reinterpret_cast<OSVERSIONINFOW*>(&info));
  else
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
  return info;
}

void OsInfoImpl::GetFileVersion(const std::string& path, std::uint32_t& major, std::uint32_t& minor,
                                std::uint32_t& build, std::uint32_t& revision) {
  const std::wstring widePath = Utf8ToWide(path);
  const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), nullptr);
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(widePath.c_str(), 0, size, data.empty() ? nullptr : data.data()))
    ThrowSystemError(GetLastError(), "GetFileVersionInfo failed");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // A null pointer or zero length also counts as failure even when the call reports success.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed || length == 0)
    ThrowSystemError(GetLastError(), "VerQueryValueW failed");
  const FileVersion version = FromFixedInfo(*fixed);
  major = version.major;
  minor = version.minor;
  build = version.build;
  revision = version.revision;
}

std::string OsInfoImpl::GetOsVersionString() {
  const OSVERSIONINFOEXW info = GetVersionInfo();
  // Only major, minor and build, e.g. "10.0.19045".
  return fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::wstring OsInfoImpl::GetSystemDirectory() {
  return SystemFolder(&GetSystemDirectoryW, "Can't get system directory size.", "Can't get system directory.");
}

std::wstring OsInfoImpl::GetSystemWow64Directory() {
  return SystemFolder(&GetSystemWow64DirectoryW, "Can't get systemwow64 directory size.",
                      "Can't get systemwow64 directory.");
}

std::string OsInfoImpl::GetSpecialFolderPath() {
  wchar_t path[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_APPDATA, FALSE)) return {};
  return WideToUtf8(path);
}

bool OsInfoImpl::Is64Os() {
  const Architecture architecture = GetOsArchitecture();
  return architecture == Architecture::X64 || architecture == Architecture::Arm64;
}

bool OsInfoImpl::IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor) {
  return Velqa::IsWindowsVersionOrGreater(major, minor, servicePackMajor);
}

bool OsInfoImpl::IsWindowsServer() {
  OSVERSIONINFOEXW workstation{};
  workstation.dwOSVersionInfoSize = 284;
  workstation.wProductType = VER_NT_WORKSTATION;
  const ULONGLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
  // A workstation product type is never a server; any other type is a server unless its edition is
  // ServerRdsh, so that edition counts as client. The registry read can throw here.
  if (VerifyVersionInfoW(&workstation, VER_PRODUCT_TYPE, mask)) return false;
  return !IsServerRdsh();
}

bool OsInfoImpl::IsServerRdsh() {
  HKEY key = nullptr;
  // KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process.
  const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                       KEY_READ | KEY_WOW64_64KEY, &key);
  if (status != ERROR_SUCCESS) ThrowSystemError(static_cast<DWORD>(status), "Failed to open registry key");
  OnScopeExit close([key] { RegCloseKey(key); });
  std::wstring edition = Utf8ToWide(ReadRegistryValue(key, "EditionID"));
  // Case-insensitive, so "ServerRdsh" and "SERVERRDSH" both match.
  return WStringToLowerCopy(edition) == L"serverrdsh";
}

bool OsInfoImpl::IsWindowsClient() { return !IsWindowsServer(); }
bool OsInfoImpl::Is32Os() { return !Is64Os(); }
// Windows 7, 8 and 8.1 report 6.1, 6.2 and 6.3; 10.0 passes each of these tests.
bool OsInfoImpl::IsWindows7OrGreater() { return IsWindowsVersionOrGreater(6, 1, 0); }
bool OsInfoImpl::IsWindows8OrGreater() { return IsWindowsVersionOrGreater(6, 2, 0); }
bool OsInfoImpl::IsWindows8Point1OrGreater() { return IsWindowsVersionOrGreater(6, 3, 0); }
bool OsInfoImpl::IsWindows10OrGreater() { return IsWindowsVersionOrGreater(10, 0, 0); }

bool OsInfoImpl::IsWindows10BuildOrGreater(std::uint32_t build) {
  if (!IsWindows10OrGreater()) return false;
  const OSVERSIONINFOEXW info = GetVersionInfo();
  // A major version above 10 counts as newer than any Windows 10 build; otherwise 10.0.19045
  // passes 18317 and 10.0.15063 fails 16241.
  if (info.dwMajorVersion != 10) return true;
  return info.dwBuildNumber >= build;
}

bool OsInfoImpl::IsWindows10Build16241OrGreater() { return IsWindows10BuildOrGreater(16241); }
bool OsInfoImpl::IsWindows10Build16353OrGreater() { return IsWindows10BuildOrGreater(16353); }
bool OsInfoImpl::IsWindows10Build18317OrGreater() { return IsWindows10BuildOrGreater(18317); }

bool OsInfoImpl::IsWindowsBuild26100OrGreater() {
  const OSVERSIONINFOEXW info = GetVersionInfo();
  // The same as major at least 10 and build at least 26100.
  return info.dwMajorVersion > 9 && info.dwBuildNumber > 26099;
}

// Each single-release test is a range closed below and open above: IsWindows7 holds for 6.1 but
// not 6.2. IsWindows10 has no upper bound.
bool OsInfoImpl::IsWindows7() { return IsWindows7OrGreater() && !IsWindows8OrGreater(); }
bool OsInfoImpl::IsWindows8() { return IsWindows8OrGreater() && !IsWindows8Point1OrGreater(); }
bool OsInfoImpl::IsWindows8Point1() { return IsWindows8Point1OrGreater() && !IsWindows10OrGreater(); }
bool OsInfoImpl::IsWindows10() { return IsWindows10OrGreater(); }
bool OsInfoImpl::IsWindowsServer2016OrGreater() { return IsWindows10OrGreater() && IsWindowsServer(); }

bool OsInfoImpl::IsWindowsServer2012R2() {
  return IsWindows8Point1OrGreater() && !IsWindows10OrGreater() && IsWindowsServer();
}

bool OsInfoImpl::IsWindowsServer2012() {
  return IsWindows8OrGreater() && !IsWindows8Point1OrGreater() && IsWindowsServer();
}

bool OsInfoImpl::IsWindowsServer2008R2() {
  return IsWindows7OrGreater() && !IsWindows8OrGreater() && IsWindowsServer();
}

Architecture OsInfoImpl::GetOsArchitecture() {
  // IsWow64Process2 is looked up at run time rather than linked; from this build on its absence is
  // an error, not a reason to fall back.
  if (IsWindows10Build16241OrGreater()) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) ThrowSystemError(GetLastError(), "Failed to load kernel32.dll.");
    using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
    FARPROC address = GetProcAddress(kernel32, "IsWow64Process2");
    if (!address) ThrowSystemError(GetLastError(), "Failed to get function pointer to IsWow64Process2");
    USHORT processMachine = 0, nativeMachine = 0;
    if (!reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(address))(GetCurrentProcess(), &processMachine,
                                                                                &nativeMachine))
      ThrowSystemError(GetLastError(), "Failed to get native machine.");
    // The native machine is the host's even for an emulated process, so an x64 process on Arm64
    // yields Arm64.
    switch (nativeMachine) {
      case IMAGE_FILE_MACHINE_I386: return Architecture::X86;
      case IMAGE_FILE_MACHINE_AMD64: return Architecture::X64;
      case IMAGE_FILE_MACHINE_ARM64: return Architecture::Arm64;
      default: throw std::runtime_error(fmt::format("Unsupported operating system architecture: {}", nativeMachine));
    }
  }
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return FromProcessorArchitecture(info.u.s.wProcessorArchitecture, "operating system");
}

Architecture OsInfoImpl::GetProcessArchitecture() {
  SYSTEM_INFO info{};
  // GetSystemInfo reports what the process sees: a 32-bit process on 64-bit Windows yields X86
  // here and X64 from GetOsArchitecture.
  GetSystemInfo(&info);
  return FromProcessorArchitecture(info.u.s.wProcessorArchitecture, "process");
}

bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor) {
  OSVERSIONINFOEXW wanted{};
  wanted.dwOSVersionInfoSize = 284;
  wanted.dwMajorVersion = major;
  wanted.dwMinorVersion = minor;
  wanted.wServicePackMajor = servicePackMajor;
  // VerifyVersionInfoW checks these fields hierarchically, so 10.0 SP0 passes a 6.3 SP0 test even
  // though 0 is below 3.
  const ULONGLONG mask =
      VerSetConditionMask(VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                                              VER_MINORVERSION, VER_GREATER_EQUAL),
                          VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

std::string_view ArchitectureName(Architecture architecture) {
  switch (architecture) {
    case Architecture::X64: return "X64";
    case Architecture::X86: return "X86";
    case Architecture::Arm64: return "Arm64";
  }
  return {};
}

std::string GetArchitectureName(const Architecture& architecture) {
  const std::string_view name = ArchitectureName(architecture);
  // A value outside the enumerators, e.g. 5, gives "5".
  return name.empty() ? std::to_string(static_cast<std::uint32_t>(architecture)) : std::string(name);
}

std::string GetOwnVersion(const std::string& fallback) {
  FileVersion version;
  const std::string text = ModuleVersion(nullptr, version) ? version.ToString() : "0.0.0.0";
  if (text != fallback) return text;
  return ReadVersionFromInfoFile(fallback);
}

std::string ReadVersionFromInfoFile(const std::string& fallback) {
  try {
    JsonStorage storage;
    storage.SetFilePath(JoinPath(GetModuleDirectory(nullptr), L"tvx_info.json"));
    return storage.Get("version", fallback);
  } catch (const std::exception& e) {
    Logging::LogError(g_logger, "Could not read version from TvxInfo.json: {}", e.what());
    return fallback;
  }
}

std::string GetModuleFileVersion(HMODULE module) {
  FileVersion version;
  // Null is rejected here, while ModuleVersion reads null as the executable.
  if (!module || !ModuleVersion(module, version)) return "0.0.0.0";
  return version.ToString();
}

}  // namespace Velqa

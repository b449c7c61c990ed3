#pragma once
// What the service asks about the Windows installation it runs on: version and
// build, edition, system folders, file versions and processor architectures;
// and the texts of versions and architectures.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/processes/os_version.h"

namespace Velqa {

enum class Architecture : std::uint32_t { X64 = 0, X86 = 1, Arm64 = 2 };

struct FileVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;

  // "{}.{}.{}.{}".
  std::string ToString() const;
};

class IOsInfo {
 public:
  virtual ~IOsInfo() = default;
  virtual OSVERSIONINFOEXW GetVersionInfo() = 0;
  // Throws std::system_error when the file has no version.
  virtual void GetFileVersion(const std::string& path, std::uint32_t& major, std::uint32_t& minor,
                              std::uint32_t& build, std::uint32_t& revision) = 0;
  virtual std::string GetOsVersionString() = 0;
  virtual std::wstring GetSystemDirectory() = 0;
  virtual std::wstring GetSystemWow64Directory() = 0;
  // The common application-data folder; empty when it cannot be had.
  virtual std::string GetSpecialFolderPath() = 0;
  virtual bool Is64Os() = 0;
  virtual bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor) = 0;
  virtual bool IsWindowsServer() = 0;
  virtual bool IsServerRdsh() = 0;
  virtual bool IsWindowsClient() = 0;
  virtual bool Is32Os() = 0;
  virtual bool IsWindows7OrGreater() = 0;
  virtual bool IsWindows8OrGreater() = 0;
  virtual bool IsWindows8Point1OrGreater() = 0;
  virtual bool IsWindows10OrGreater() = 0;
  virtual bool IsWindows10BuildOrGreater(std::uint32_t build) = 0;
  virtual bool IsWindows10Build16241OrGreater() = 0;
  virtual bool IsWindows10Build16353OrGreater() = 0;
  virtual bool IsWindows10Build18317OrGreater() = 0;
  virtual bool IsWindowsBuild26100OrGreater() = 0;
  virtual bool IsWindows7() = 0;
  virtual bool IsWindows8() = 0;
  virtual bool IsWindows8Point1() = 0;
  virtual bool IsWindows10() = 0;
  virtual bool IsWindowsServer2016OrGreater() = 0;
  virtual bool IsWindowsServer2012R2() = 0;
  virtual bool IsWindowsServer2012() = 0;
  virtual bool IsWindowsServer2008R2() = 0;
  virtual Architecture GetOsArchitecture() = 0;
  virtual Architecture GetProcessArchitecture() = 0;
};

// Composite answers go through the basic ones virtually, so an implementation
// that replaces a basic answer changes the composites with it.
class OsInfoImpl : public IOsInfo {
 public:
  constexpr OsInfoImpl() = default;

  OSVERSIONINFOEXW GetVersionInfo() override;
  void GetFileVersion(const std::string& path, std::uint32_t& major, std::uint32_t& minor, std::uint32_t& build,
                      std::uint32_t& revision) override;
  std::string GetOsVersionString() override;
  std::wstring GetSystemDirectory() override;
  std::wstring GetSystemWow64Directory() override;
  std::string GetSpecialFolderPath() override;
  bool Is64Os() override;
  bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor) override;
  bool IsWindowsServer() override;
  bool IsServerRdsh() override;
  bool IsWindowsClient() override;
  bool Is32Os() override;
  bool IsWindows7OrGreater() override;
  bool IsWindows8OrGreater() override;
  bool IsWindows8Point1OrGreater() override;
  bool IsWindows10OrGreater() override;
  bool IsWindows10BuildOrGreater(std::uint32_t build) override;
  bool IsWindows10Build16241OrGreater() override;
  bool IsWindows10Build16353OrGreater() override;
  bool IsWindows10Build18317OrGreater() override;
  bool IsWindowsBuild26100OrGreater() override;
  bool IsWindows7() override;
  bool IsWindows8() override;
  bool IsWindows8Point1() override;
  bool IsWindows10() override;
  bool IsWindowsServer2016OrGreater() override;
  bool IsWindowsServer2012R2() override;
  bool IsWindowsServer2012() override;
  bool IsWindowsServer2008R2() override;
  Architecture GetOsArchitecture() override;
  Architecture GetProcessArchitecture() override;
};

// The process-wide instance, there before any code runs.
extern OsInfoImpl g_osInfo;

// The version test of IOsInfo, for code without one.
bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor);

// "X64", "X86", "Arm64"; any other value as its decimal number.
std::string GetArchitectureName(const Architecture& architecture);
// The same names; empty for any other value.
std::string_view ArchitectureName(Architecture architecture);

// The program's own product version; when its module gives the fall-back text
// (normally: it has no version), the version of "tvx_info.json".
std::string GetOwnVersion(const std::string& fallback);
// "version" of "tvx_info.json" beside the executable, else the fall-back.
std::string ReadVersionFromInfoFile(const std::string& fallback);
// The file version of a loaded module; "0.0.0.0" for null or a module without one.
std::string GetModuleFileVersion(HMODULE module);

}  // namespace Velqa

#pragma once
// AutoLogger descriptions: trace sessions that Windows starts at every boot from
// "HKLM\SYSTEM\CurrentControlSet\Control\WMI\Autologger\<session>". None of the
// operations throws; failures end in a log line and a neutral result.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

struct AutoLoggerConfig {
  std::string sessionName;  // also the name of the session key
  GUID sessionGuid{};
  std::wstring logFilePath;  // must be absolute
  std::uint32_t logFileMode = 0;
  std::uint32_t maximumFileSize = 16;
  std::uint32_t bufferSize = 64;
  std::uint32_t minimumBuffers = 4;
  std::uint32_t maximumBuffers = 16;
  std::uint32_t flushTimer = 5;
  std::uint32_t configVersion = 1;
  std::vector<TraceProvider> providers;
};

class AutoLogger {
 public:
  // True when the whole description, "Start" last, was written.
  static bool Register(const AutoLoggerConfig& config);
  // True when the session key holds a REG_DWORD "Start", whatever its value.
  static bool IsRegistered(const std::string& sessionName);
  // The stored "ConfigVersion"; 0 when it cannot be read.
  static std::uint32_t GetConfigVersion(const std::string& sessionName);
  static void Unregister(const std::string& sessionName);
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string FormatGuid(const GUID& guid);

// Each throws std::system_error (Win32 category) with the failed call's status.
HKEY OpenRegistryKey(HKEY parent, const std::string& subKey);
HKEY CreateRegistryKey(HKEY parent, const std::string& subKey);
HKEY OpenLocalMachineKey();
DWORD ReadRegistryDword(HKEY key, const std::string& name);
void WriteRegistryDword(HKEY key, const std::string& name, DWORD value);

}  // namespace Velqa::Tarvex

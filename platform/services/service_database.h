#pragma once
// The service database of the emulated machine: one JSON record per service under
// "services/", and the live status of each under "run/services/". Shared by the
// manager functions, the supervisor and the service process's dispatcher.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/security_descriptor.h"
#include "platform/services/service_manager.h"

namespace Platform::ServiceDatabase {

struct Record {
  std::wstring name;
  std::wstring displayName;
  std::wstring imagePath;
  std::wstring loadOrderGroup;
  std::vector<std::wstring> dependencies;
  std::wstring startName;
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  std::optional<std::wstring> description;
  DWORD resetPeriod = 0;
  std::optional<std::wstring> rebootMessage;
  std::optional<std::wstring> command;
  std::vector<SC_ACTION> failureActions;
  DWORD launchProtected = SERVICE_LAUNCH_PROTECTED_NONE;
  bool deletePending = false;
  // The entry's own DACL once one was set; without it the manager's default applies.
  std::optional<std::vector<AceEntry>> dacl;
  // Drivers only, written by tests into the record ("StopDelayMs"): how long a
  // stop takes; negative means the driver never stops.
  std::int64_t stopDelayMs = 0;
};

inline bool IsDriver(DWORD serviceType) {
  return (serviceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

struct Status {
  SERVICE_STATUS_PROCESS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  DWORD supervisor = 0;       // pid of the supervisor that owns the service's run, 0 for none
  DWORD failureCount = 0;     // failures since the last reset period began
  std::int64_t lastFailure = 0;  // seconds since 1970 of the last failure
  std::int64_t stopsAt = 0;      // a stopping driver: ms since 1970 when it is stopped, 0 never
};

// The file stem of a service: its case-folded name with every byte outside
// [a-z0-9_-] escaped, so no name can leave the folder.
std::string Key(std::wstring_view name);

std::filesystem::path RecordPath(const std::string& key);
std::filesystem::path StatusPath(const std::string& key);
std::filesystem::path ControlSocketPath(const std::string& key);
std::filesystem::path HandlesPath(const std::string& key);
std::filesystem::path OutputPath(const std::string& key);
// The device-interface classes a running service registered for: {"Classes": ["{GUID}", ...]}.
std::filesystem::path DeviceRegistrationPath(const std::string& key);

// Serialises every read-modify-write of records and status files across processes.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int m_fd;
};

bool Load(const std::string& key, Record& record);
std::vector<Record> LoadAll();
// Each fails with the Win32 error in the last error.
bool Save(const Record& record);
void Remove(const std::string& key);

// The entry's "ImagePath" in HKLM\SYSTEM\CurrentControlSet\Services\<name>, which
// wins over the record, so that an edit in the registry takes effect at the next start.
std::wstring ImagePath(const Record& record);
// Each fails with the registry's error in the last error.
bool WriteImagePath(const Record& record);
void RemoveRegistryKey(const std::wstring& name);

// A missing file reads as stopped. A run whose supervisor is gone reads as
// stopped with ERROR_PROCESS_ABORTED; a stopping driver past its stop time as stopped.
Status LoadStatus(const std::string& key);
bool SaveStatus(const std::string& key, const Status& status);
// Milliseconds since 1970 of the real-time clock.
std::int64_t NowMs();

// Off when the machine's switch file "services/launch-protection-unsupported" exists.
bool LaunchProtectionSupported();

// The supervisor program: next to the running executable, else in $TARVEX_BIN_DIR.
std::filesystem::path SupervisorPath();

}  // namespace Platform::ServiceDatabase

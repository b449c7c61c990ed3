/*
 * Implements IWindowsServiceManager on the service control manager. Each operation opens its own
 * short-lived handles through OpenServiceHandle, which turns a missing service into
 * ServiceDoesNotExist and other failures into std::system_error carrying the Win32 code. Starting
 * is two-phased: StartServiceW is called first, then WaitForStartedService watches the state and
 * the service's process until it runs, fails or times out. GetServiceVersion reads the version
 * from the running process's image or, when the service is stopped, from its configured program,
 * through the IProcessHelper and IOsInfo members.
 */
#include "common/windows_service_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/processes/process.h"
#include "platform/core/system_root.h"

namespace Velqa {
namespace {

const Logging::Logger g_logger("Tarvex");

// This is the only right the process handle needs, since the handle is used just to wait for the
// process to end.
constexpr DWORD kSynchronize = 0x00100000;
// 50 attempts 100 ms apart give the service about five seconds to leave the stopped state.
constexpr int kStartAttempts = 50;
constexpr auto kStartAttemptPause = std::chrono::milliseconds(100);
// This is the poll step of the wait loops. The counting loops add it per pause, so time spent in
// the queries themselves is not counted.
constexpr std::int64_t kPollMs = 250;

[[noreturn]] void ThrowLastError(const std::string& text) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), text);
}

// Replaces the first "{}" with the UTF-8 name. The pattern must contain one; otherwise replace
// receives npos and throws std::out_of_range.
std::string Format(const char* pattern, const std::wstring& name) {
  std::string text = pattern;
  text.replace(text.find("{}"), 2, WideToUtf8(name));
  return text;
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs)); }

}  // namespace

// The text is built once here, so what() returns a pointer that stays valid as long as the
// exception lives.
WindowsServiceManager::ServiceDoesNotExist::ServiceDoesNotExist(const std::wstring& name)
    : m_text(Format("The service '{}' does not exist.", name)) {}

WindowsServiceManager::WindowsServiceManager()
    : m_osInfo(std::make_shared<OsInfoImpl>()), m_processHelper(std::make_shared<ProcessHelper>()) {}

WindowsServiceManager::~WindowsServiceManager() = default;

// The manager handle closes when this returns; only the service handle is kept. IsServiceInstalled
// relies on ERROR_SERVICE_DOES_NOT_EXIST becoming ServiceDoesNotExist rather than a system_error.
WindowsServiceManager::ServiceHandle WindowsServiceManager::OpenServiceHandle(const std::wstring& name, DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) ThrowLastError("OpenSCManagerW failed!");
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), access));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) throw ServiceDoesNotExist(name);
    throw std::system_error(static_cast<int>(error), Platform::Win32Category(),
                            Format("Could not open service '{}'!", name));
  }
  return service;
}

void WindowsServiceManager::StartService(const std::wstring& name, const std::int64_t& timeoutSeconds,
                                         const std::vector<std::wstring>& args) {
  const ServiceHandle service = OpenServiceHandle(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) throw std::runtime_error("sc_handle not initialized");
  std::vector<LPCWSTR> pointers;
  // The pointers borrow from args, which outlives the call. An empty list is passed as null with a
  // count of 0.
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  if (!StartServiceW(service.get(), static_cast<DWORD>(pointers.size()), pointers.empty() ? nullptr : pointers.data()))
    ThrowLastError(Format("Start service '{}' failed", name));
  WaitForStartedService(service.get(), name, timeoutSeconds);
}

// This is the same operation with the parameters in the other order; it forwards so both overloads
// behave alike.
void WindowsServiceManager::StartService(const std::wstring& name, const std::vector<std::wstring>& args,
                                         std::int64_t timeoutSeconds) {
  StartService(name, timeoutSeconds, args);
}

void WindowsServiceManager::WaitForStartedService(SC_HANDLE service, const std::wstring& name,
                                                  std::int64_t timeoutSeconds) {
  SERVICE_STATUS status{};
  bool begun = false;
  // A failed query counts as an attempt and waits, like any state other than start-pending or
  // running.
  for (int attempt = 0; attempt < kStartAttempts && !begun; ++attempt) {
    if (::QueryServiceStatus(service, &status) &&
        (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_RUNNING))
      begun = true;
    else
      std::this_thread::sleep_for(kStartAttemptPause);
  }
  if (!begun) throw std::runtime_error("Service did not start in time.");

  SERVICE_STATUS_PROCESS processStatus{};
  // Reads the process id through a fresh handle opened by name; an id of 0 means the service has
  // no process to watch.
  QueryServiceStatus(name, processStatus);
  if (processStatus.dwProcessId == 0) throw std::runtime_error("No process found for the started service");
  const auto process = m_processHelper->OpenProcess(kSynchronize, false, processStatus.dwProcessId);
  if (!process || !process->Get()) ThrowLastError("No process found for the started service");

  // For example, 10 s gives 10000 ms, which is at most 40 polls of 250 ms. A timeout of 0 or less
  // skips the loop and throws at once.
  const std::int64_t limitMs = timeoutSeconds * 1000;
  bool sawPending = false;
  for (std::int64_t elapsed = 0; elapsed < limitMs; elapsed += kPollMs) {
    if (::QueryServiceStatus(service, &status)) {
      if (status.dwCurrentState == SERVICE_RUNNING) return;
      if (status.dwCurrentState == SERVICE_START_PENDING) {
        sawPending = true;
      } else {
        // Any other state ends the start. The process is given the rest of the time to exit, then
        // the exception reports the state number and whether start-pending was ever seen.
        const DWORD waited = WaitForSingleObject(process->Get(), static_cast<DWORD>(limitMs - elapsed));
        if (waited != WAIT_OBJECT_0) throw std::runtime_error("The service process did not close in time");
        throw std::runtime_error("The service process has entered unexpected state: " +
                                 std::to_string(status.dwCurrentState) +
                                 ". Was service state once start pending: " + (sawPending ? "true" : "false"));
      }
    }
    Pause();
  }
  throw std::runtime_error("The service did not start in time");
}

// Only ServiceDoesNotExist means not installed; failing to open the manager or being denied access
// still throws.
bool WindowsServiceManager::IsServiceInstalled(const std::wstring& name) {
  try {
    const ServiceHandle service = OpenServiceHandle(name, SERVICE_QUERY_STATUS);
    return true;
  } catch (const ServiceDoesNotExist&) {
    return false;
  }
}

// Fills the caller's struct, and throws std::system_error with the Win32 code when the query
// fails.
void WindowsServiceManager::QueryServiceStatus(const std::wstring& name, SERVICE_STATUS_PROCESS& status) {
  const ServiceHandle service = OpenServiceHandle(name, SERVICE_QUERY_STATUS);
  if (!service) throw std::runtime_error("sc_handle not initialized");
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof(status),
                            &needed))
    ThrowLastError(Format("Could not get SERVICE_STATUS_PROCESS for service '{}'!", name));
}

bool WindowsServiceManager::IsServiceRunning(const std::wstring& name) {
  SERVICE_STATUS_PROCESS status{};
  QueryServiceStatus(name, status);
  return status.dwCurrentState == SERVICE_RUNNING;
}

bool WindowsServiceManager::IsServiceStopped(const std::wstring& name) {
  SERVICE_STATUS_PROCESS status{};
  QueryServiceStatus(name, status);
  // A driver never has a process; only its state tells whether it stopped.
  if (status.dwServiceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER))
    return status.dwCurrentState == SERVICE_STOPPED;
  // A service counts as stopped once no process is reported, whatever its state says.
  return status.dwProcessId == 0;
}

bool WindowsServiceManager::WaitUntilRunning(const std::wstring& name, const std::int64_t& timeoutSeconds) {
  // A missing service gives false at once; one removed during the wait makes QueryServiceStatus
  // throw.
  if (!IsServiceInstalled(name)) return false;
  // Elapsed time grows by 250 per pause, so 30 s allows 120 polls, which take longer in real time
  // when the queries are slow.
  for (std::int64_t elapsed = 0; elapsed < timeoutSeconds * 1000; elapsed += kPollMs) {
    SERVICE_STATUS_PROCESS status{};
    QueryServiceStatus(name, status);
    if (status.dwCurrentState == SERVICE_RUNNING) return true;
    Pause();
  }
  return false;
}

bool WindowsServiceManager::WaitUntilStopped(const std::wstring& name, const std::int64_t& timeoutSeconds) {
  // Minutes long (240 s after an update), so on the clock and through the test seam.
  const std::int64_t limitMs = std::clamp<std::int64_t>(timeoutSeconds * 1000, 0, INFINITE - 1);
  // The clamp keeps the DWORD cast from wrapping and never yields the endless-wait value, so 240 s
  // becomes 240000 ms. A zero or negative timeout returns false without a single check.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(Platform::ScaledMilliseconds(static_cast<DWORD>(limitMs)));
  while (limitMs > 0 && std::chrono::steady_clock::now() < deadline) {
    if (IsServiceStopped(name)) return true;
    Pause();
  }
  return false;
}

// Does not wait for the stop. An already stopped service (ERROR_SERVICE_NOT_ACTIVE) is not an
// error.
void WindowsServiceManager::StopService(const std::wstring& name) {
  const ServiceHandle service = OpenServiceHandle(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) throw std::runtime_error("sc_handle not initialized");
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_NOT_ACTIVE)
      throw std::system_error(static_cast<int>(error), Platform::Win32Category(), Format("Stop service '{}' failed", name));
  }
}

FileVersion WindowsServiceManager::GetServiceVersion(const std::wstring& name) {
  FileVersion version{};
  if (IsServiceRunning(name)) {
    SERVICE_STATUS_PROCESS status{};
    QueryServiceStatus(name, status);
    if (status.dwProcessId != 0) {
      const std::string path = PathToUtf8(m_processHelper->GetProcessImagePath(status.dwProcessId));
      m_osInfo->GetFileVersion(path, version.major, version.minor, version.build, version.revision);
      return version;
    }
  }

  const ServiceHandle service = OpenServiceHandle(name, SERVICE_QUERY_CONFIG);
  if (!service) throw std::runtime_error("sc_handle not initialized");
  DWORD needed = 0;
  // This is a two-call size query: a call with no buffer must fail with ERROR_INSUFFICIENT_BUFFER
  // and report the bytes needed. That buffer holds the struct and the strings its pointers refer
  // to, so it must stay alive while config is used.
  if (QueryServiceConfigW(service.get(), nullptr, 0, &needed))
    throw std::runtime_error("QueryServiceConfigW should have failed for zero size");
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) ThrowLastError("Failed to query service config buffer size");
  std::vector<unsigned char> buffer(needed, 0);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, needed, &needed)) ThrowLastError("Failed to query service config");

  // A null binary path is treated as empty and so is rejected below.
  const std::wstring executable = ExtractExecutablePath(config->lpBinaryPathName ? config->lpBinaryPathName : L"");
  if (executable.empty())
    throw std::runtime_error("Cannot retrieve the version for a service that is has no binary path. ");
  // A path that names nothing on this machine does not exist either.
  std::filesystem::path host;
  std::filesystem::file_status state;
  // When ToHostPath fails, state stays default-constructed, which exists() reports as absent, so
  // the file-not-found error follows.
  if (Platform::ToHostPath(executable, host)) {
    std::error_code ec;
    state = std::filesystem::status(host, ec);
    // Only a missing file or a non-directory path component falls through to the file-not-found
    // error; any other status error is thrown as it is.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw std::filesystem::filesystem_error("status", executable, ec);
  }
  if (!std::filesystem::exists(state) || std::filesystem::is_directory(state))
    throw std::filesystem::filesystem_error("Can't find executable path", executable, executable,
                                            std::error_code(ERROR_FILE_NOT_FOUND, Platform::Win32Category()));
  // A stopped service whose configured program is this process's own module is refused instead of
  // reporting this module's version.
  if (std::filesystem::path(executable) == std::filesystem::path(GetModulePath(nullptr)))
    throw std::runtime_error(
        "Cannot retrieve the version for a service that is not running and has the current module path. ");
  m_osInfo->GetFileVersion(PathToUtf8(executable), version.major, version.minor, version.build, version.revision);
  return version;
}

// Opens the manager and the service with full access rights. A failed launch-protection query is
// logged as a warning and read as no protection.
bool IsServiceAmPplEnabled(const std::wstring& name) {
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  CheckWinApiResult(manager != nullptr, "OpenSCManager failed.");
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> service(
      OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
  CheckWinApiResult(service != nullptr, "OpenService failed.");
  SERVICE_LAUNCH_PROTECTED_INFO info{};
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info),
                            sizeof(info), &needed)) {
    const DWORD error = GetLastError();
    Logging::LogWarning(g_logger,
                        "Check service <{}> for amppl failed. Most probably this OS does not support it. Error: {}",
                        name, error);
    return false;
  }
  return info.dwLaunchProtected == SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
}

}  // namespace Velqa

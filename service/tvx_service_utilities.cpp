/*
 * Answers questions about the two service entries named in kNames and acts on the twin of a given
 * entry, using an injected service manager, installer and process helper. Any of the three may be
 * null; each method then returns false, 0 or kFailure instead of dereferencing it.
 * GetOtherServiceName is the one mapping between the two names, and every method about the twin
 * goes through it, so a name outside the pair throws or fails. When KillOtherService ends the
 * twin, it turns the twin's restarts off first and restores the default restart count afterwards.
 */
#include "service/tvx_service_utilities.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/logging.h"
#include "common/process_utilities.h"
#include "common/telemetry_reporter.h"
#include "platform/processes/minidump.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// This is the value of 87 that the interface promises on failure.
constexpr DWORD kFailure = ERROR_INVALID_PARAMETER;
// Returned by DumpOtherService when an exception leaves no last error, so a failure never reads as
// 0.
constexpr DWORD kUnidentifiedError = 1287;
constexpr std::int64_t kTwinStopSeconds = 240;
// Query information, read memory, duplicate handles.
constexpr DWORD kDumpAccess = 0x450;

// The order matters only to GetOtherServiceName, which pairs index 0 with index 1.
const wchar_t* const kNames[] = {L"TarvexService", L"TarvexService2"};

}  // namespace

TvxServiceUtilities::TvxServiceUtilities()
    : TvxServiceUtilities(std::make_shared<WindowsServiceManager>(), std::make_shared<ServiceInstaller>(nullptr),
                          std::make_shared<ProcessHelper>()) {}

TvxServiceUtilities::TvxServiceUtilities(std::shared_ptr<IWindowsServiceManager> manager,
                                         std::shared_ptr<IServiceInstaller> installer,
                                         std::shared_ptr<IProcessHelper> processHelper)
    : m_manager(std::move(manager)), m_installer(std::move(installer)), m_processHelper(std::move(processHelper)) {}

// The loop stops at the first name that is both installed and running, so the second name is not
// queried when the first one is running.
bool TvxServiceUtilities::IsAnyServiceRunning() {
  if (!m_manager) return false;
  try {
    for (const wchar_t* name : kNames)
      if (m_manager->IsServiceInstalled(name) && m_manager->IsServiceRunning(name)) return true;
  } catch (const std::system_error& e) {
    // The code is kept, and only the message gains context.
    throw std::system_error(e.code(), "Could not open service '" + std::string(e.what()) + "'");
  }
  return false;
}

std::wstring TvxServiceUtilities::GetOtherServiceName(const std::wstring& name) {
  if (name == kNames[0]) return kNames[1];
  if (name == kNames[1]) return kNames[0];
  throw std::invalid_argument("Wrong input parameter");
}

// The name is resolved before the null check, so an unknown name still throws, wrapped as
// runtime_error along with any error the manager reports.
bool TvxServiceUtilities::IsOtherServiceRunning(const std::wstring& name) {
  try {
    const std::wstring twin = GetOtherServiceName(name);
    return m_manager && !m_manager->IsServiceStopped(twin);
  } catch (const std::exception& e) {
    throw std::runtime_error("Could not check if other tvx service running! Exception <" + std::string(e.what()) +
                             ">");
  }
}

bool TvxServiceUtilities::WaitForOtherServiceStopped(const std::wstring& name) {
  const std::wstring twin = GetOtherServiceName(name);
  // Unlike IsOtherServiceRunning, an unknown name lets the invalid_argument through unwrapped.
  return m_manager && m_manager->WaitUntilStopped(twin, kTwinStopSeconds);
}

DWORD TvxServiceUtilities::GetServiceProcessId(const std::wstring& name) {
  if (!m_manager) return 0;
  SERVICE_STATUS_PROCESS status{};
  m_manager->QueryServiceStatus(name, status);
  return status.dwProcessId;
}

// The manager is asked first; without a manager, the process ends unconditionally. Restarts are
// turned off before abort so that the manager does not start the service again, and the log is
// flushed because std::abort runs no destructors. kFailure is returned only when one of these
// steps throws.
DWORD TvxServiceUtilities::KillService(const std::wstring& name) {
  if (!m_installer) return kFailure;
  try {
    if (m_manager && m_manager->IsServiceStopped(name)) return 0;
    m_installer->DisableRestart(name);
    Logging::Flush();
    std::abort();
  } catch (const std::exception&) {
    return kFailure;
  }
}

// Each of the first two failures returns before any restart setting is changed, so nothing needs
// restoring.
DWORD TvxServiceUtilities::KillOtherService(const std::wstring& name, DWORD milliseconds) {
  if (!m_installer || !m_processHelper) return kFailure;
  std::wstring twin;
  try {
    twin = GetOtherServiceName(name);
  } catch (const std::exception&) {
    return kFailure;
  }
  try {
    if (m_manager && m_manager->IsServiceStopped(twin)) return 0;
  } catch (const std::exception&) {
    return kFailure;
  }
  // Restarts are off only while the twin is being ended. The manager decides
  // on its restart when it notices the end, so they come back only once it
  // shows the twin stopped; sooner, the ended twin would be started again.
  DWORD result = kFailure;
  try {
    m_installer->DisableRestart(twin);
    // A nonzero result from KillProcess passes through unchanged, for example a timeout.
    result = m_processHelper->KillProcess(GetServiceProcessId(twin), milliseconds);
  } catch (const std::exception&) {
    result = kFailure;
  }
  try {
    // Milliseconds are rounded up to whole seconds, in 64 bits so that adding 999 cannot overflow
    // a DWORD: 1500 ms waits up to 2 s, and 0 ms waits 0 s.
    if (result == 0 && m_manager) m_manager->WaitUntilStopped(twin, (std::int64_t{milliseconds} + 999) / 1000);
  } catch (const std::exception&) {
    // The twin is ended either way; only the moment of the write-back is less sure.
  }
  // The restore runs even when the kill failed, since DisableRestart may already have taken
  // effect. It is outside any try, so an exception from it reaches the caller.
  m_installer->SetDefaultRestartCount(twin);
  return result;
}

DWORD TvxServiceUtilities::DumpOtherService(const std::wstring& name) {
  try {
    const DWORD pid = GetServiceProcessId(GetOtherServiceName(name));
    // Without a process helper, or when no handle comes back, the last error is what gets
    // returned.
    const auto process = m_processHelper ? m_processHelper->OpenProcess(kDumpAccess, true, pid) : nullptr;
    if (!process || !process->Get()) {
      const DWORD error = GetLastError();
      Logging::LogWarning(g_log, "OpenProcess failed: Error {}", error);
      return error;
    }
    return WriteProcessDump(L"tvx_other_service.exe.dmp", process->Get(), pid, MiniDumpNormal, nullptr);
  } catch (const std::system_error& e) {
    Logging::LogWarning(g_log, "DumpOtherService failed. Error: {} - {}", e.code().value(), e.what());
    // The system_error's own code becomes the result, so the caller sees the underlying Win32
    // value.
    return static_cast<DWORD>(e.code().value());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to dump other service. Error {}", e.what());
    const DWORD error = GetLastError();
    return error ? error : kUnidentifiedError;
  }
}

// A single installer is used for both names, so a system_error on the first name leaves the second
// one unfixed.
void FixServicePaths() {
  try {
    ServiceInstaller installer(std::make_shared<WindowsServiceManager>());
    for (const wchar_t* name : kNames) installer.FixImagePath(name);
  } catch (const std::system_error& e) {
    Logging::LogWarning(g_log, "Service path fix failed with error {}: {}", e.code().value(), e.what());
    ReportTelemetryWarningWithoutLogs("Service path fix failed", {{"exception", e.what()}});
  }
}

}  // namespace Velqa::Tarvex

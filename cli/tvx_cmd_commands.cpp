/*
 * Implements the install, uninstall and restart commands over two service entries: a primary one
 * and a twin that is installed on demand. A WindowsServiceManager reads status and starts entries,
 * and a ServiceInstaller creates, removes and waits for them. Install registers both entries and
 * starts the primary. If that start fails, it removes both entries again, reports telemetry and
 * copies the logs to the temporary directory. Uninstall removes whichever entries exist, and
 * restart waits for both instances to stop before starting the primary. Each command catches
 * exceptions and turns them into a process exit code.
 */
#include "cli/tvx_cmd_commands.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

#include "cli/temp_directory.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/last_error_exception.h"
#include "common/logging.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "common/system_proxy.h"
#include "common/telemetry_reporter.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

namespace Velqa::Tarvex::TvxCmdCommands {
namespace {

namespace fs = std::filesystem;

const Logging::Logger g_log("Tarvex");

const wchar_t kPrimary[] = L"TarvexService";
const wchar_t kTwin[] = L"TarvexService2";
const wchar_t kFirstStart[] = L"firstStart";

// Start timeout in seconds, used when the configuration has no ServiceStartTimeout value.
constexpr std::uint64_t kDefaultStartTimeoutSeconds = 1800;
constexpr std::uint32_t kRollbackWaitMs = 5000;
// Unscaled stop limit per instance; with 250 ms polls this allows up to 1200 status checks.
constexpr DWORD kRestartWaitMs = 300000;
constexpr DWORD kRestartPollMs = 250;
constexpr std::int64_t kRestartStartTimeoutSeconds = 900;

// The thread's last Win32 error, -1 when there is none.
int LastSystemError(DWORD lastError) { return lastError != 0 ? static_cast<int>(lastError) : -1; }

// Polls until the instance has no process, for at most the (scaled) limit.
bool WaitForStop(IWindowsServiceManager& manager, const std::wstring& name) {
  // The limit goes through the platform clock's scaling. The loop adds up sleep time only, so slow
  // status queries make the real wait longer.
  const DWORD limit = Platform::ScaledMilliseconds(kRestartWaitMs);
  for (DWORD slept = 0; slept < limit; slept += kRestartPollMs) {
    if (manager.IsServiceStopped(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPollMs));
  }
  Logging::LogWarning(g_log, "Service {} could not be stopped in time", name);
  return false;
}

}  // namespace

void InstallOneService(IServiceInstaller& installer, const std::wstring& name, bool onDemand) {
  try {
    installer.Install(name, onDemand);
    Logging::Log(g_log, Logging::LogSeverity::Information, "The service <{}> was successfully installed.", name);
  } catch (const std::system_error& e) {
    Logging::LogError(g_log, "The service <{}> installation failed. {}", name, e.what());
    throw;
  }
}

int GetServiceExitCode(IWindowsServiceManager& manager) {
  try {
    SERVICE_STATUS_PROCESS status{};
    manager.QueryServiceStatus(kPrimary, status);
    // When the service reports ERROR_SERVICE_SPECIFIC_ERROR, its own exit code is the informative
    // one; otherwise the Win32 exit code is returned as is.
    return static_cast<int>(status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                                   : status.dwWin32ExitCode);
  } catch (const std::exception&) {
    // Also a vanished entry: this runs inside the install's failure handling.
    return 0;
  }
}

void RemoveServices(IServiceInstaller& installer, IWindowsServiceManager& manager) {
  // Gives instances up to 5000 ms to stop before removal. Each entry is passed to Remove only if
  // it is still installed, so a half-finished install or a repeated uninstall skips the absent
  // entry.
  installer.WaitUntilStopped(kRollbackWaitMs);
  if (manager.IsServiceInstalled(kPrimary)) installer.Remove(kPrimary);
  if (manager.IsServiceInstalled(kTwin)) installer.Remove(kTwin);
}

void CopyLogsToTempFolder() {
  try {
    Logging::Flush();
    const std::wstring logs = GetDataDirectory(L"logs");
    const std::wstring temp = TempDirectoryPath();
    fs::path host;
    // With no logs folder or no host path there is nothing to copy, and the function returns
    // quietly.
    if (logs.empty() || !Platform::ToHostPath(logs, host)) return;
    for (const auto& entry : fs::directory_iterator(host)) {
      if (!entry.is_regular_file()) continue;
      // The file name is appended directly to the temporary directory path; no separator is added
      // here.
      const std::wstring target = temp + Platform::FromUtf8(entry.path().filename().string());
      // FALSE lets a file of the same name in the temporary directory be overwritten; the first
      // failed copy ends the loop.
      if (!CopyFileW(Platform::ToWindowsPath(entry.path()).c_str(), target.c_str(), FALSE)) return;
    }
  } catch (const std::exception&) {
    // The copy is a courtesy for support; the first failure ends it.
  }
}

int InstallService(const HostWiring& wiring) {
  Logging::Log(g_log, Logging::LogSeverity::Information, "Start service installation.");
  // Destroyed in reverse: usage events first, then telemetry.
  const OnScopeExit telemetryGuard(wiring.uninitializeTelemetry);
  // Both guards exist before any initialization, so every return path shuts down usage events and
  // telemetry, including the successful return inside the inner try.
  const OnScopeExit mixpanelGuard(wiring.uninitializeMixpanel);
  int code = 0;
  try {
    // Registers proxy data only when none is registered yet, so an existing instance is kept.
    if (!DiObjects::Get<SystemProxyData>()) DiObjects::Register(std::make_shared<SystemProxyData>());
    // Each hook is optional and an empty one is skipped, but the success line after it is logged
    // either way.
    if (wiring.initializeMixpanel) wiring.initializeMixpanel(0);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Mixpanel event tracker was initialized successfully.");
    if (wiring.initializeTelemetry) wiring.initializeTelemetry(L"install");
    Logging::Log(g_log, Logging::LogSeverity::Information, "Telemetry was initialized successfully.");

    const auto manager = std::make_shared<WindowsServiceManager>();
    ServiceInstaller installer(manager);
    try {
      InstallOneService(installer, kPrimary, false);
      InstallOneService(installer, kTwin, true);
    } catch (const std::system_error& e) {
      // Keeps the installer's error code so the outer handler does not derive another; a zero code
      // still falls through to that derivation.
      code = e.code().value();
      throw;
    }
    try {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Start service <{}>", std::wstring(kPrimary));
      // Read as unsigned seconds with a default of 1800, then passed to StartService as signed.
      const std::uint64_t timeout = GetConfigStorage().Get("ServiceStartTimeout", kDefaultStartTimeoutSeconds);
      // Only the install start passes firstStart; RestartService starts the primary with no
      // arguments.
      manager->StartService(kPrimary, static_cast<std::int64_t>(timeout), {kFirstStart});
      return 0;
    } catch (const std::exception& e) {
      // The exit code of the failed start is kept. If it is 0, because the status is unreadable or
      // shows a clean exit, the outer handler derives a code instead.
      code = GetServiceExitCode(*manager);
      Logging::LogError(g_log, "Service start failed. {}", e.what());
      // Rollback removes both entries. If the removal itself throws, that exception reaches the
      // outer handler in place of the start failure.
      RemoveServices(installer, *manager);
      throw;
    }
  } catch (const std::exception& e) {
    // Captured first, before the logging below can overwrite it.
    const DWORD lastError = GetLastError();
    Logging::LogError(g_log, "Service installation failed! Error {}", e.what());
    if (code == 0) {
      // The error of the throw: log calls in between may have reset the thread's.
      if (const auto* withError = dynamic_cast<const last_error_exception*>(&e); withError && withError->error())
        code = static_cast<int>(withError->error());
      else
        code = lastError != 0 ? static_cast<int>(lastError) : 1;
    }
    // Example: a start failure with exit code 0, no last_error_exception and a last error of 0
    // ends with code 1, and that code is both reported here and returned.
    ReportTelemetryError("Install SDK failed", {{"error_text", "Service installation failed"},
                                                {"code", std::to_string(code)},
                                                {"exception", e.what()}});
    // Runs after the failure has been logged and reported, and flushes the log first, so the
    // copied files contain these lines.
    CopyLogsToTempFolder();
    return code;
  }
}

int UninstallService(const HostWiring& wiring) {
  try {
    const auto manager = std::make_shared<WindowsServiceManager>();
    ServiceInstaller installer(manager);
    RemoveServices(installer, *manager);
    return 0;
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Service uninstallation failed. {}", e.what());
    // Telemetry is initialized only on this failure path, just to report it; the guard
    // uninitializes it when the handler returns.
    const OnScopeExit telemetryGuard(wiring.uninitializeTelemetry);
    if (wiring.initializeTelemetry) wiring.initializeTelemetry(L"uninstall");
    ReportTelemetryError("Service uninstallation failed", {{"exception", e.what()}});
    return 1;
  }
}

int RestartService() {
  try {
    WindowsServiceManager manager;
    const bool primaryStopped = WaitForStop(manager, kPrimary);
    // The twin is waited for even when the primary timed out, so each instance that does not stop
    // gets its own warning.
    const bool twinStopped = WaitForStop(manager, kTwin);
    if (!primaryStopped || !twinStopped) {
      Logging::LogWarning(g_log, "Not all services could be stopped in time, aborting restart.");
      return static_cast<int>(ERROR_TIMEOUT);
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "Previous service instances stopped. Restarting service {}",
                 std::wstring(kPrimary));
    manager.StartService(kPrimary, kRestartStartTimeoutSeconds, {});
    return 0;
  } catch (const std::exception& e) {
    const DWORD lastError = GetLastError();
    const std::string text = std::string("Error restarting the service: ") + e.what();
    Logging::LogError(g_log, text);
    // Also printed to standard output so the caller of the command sees the reason.
    std::cout << text << std::endl;
    // Uses the error captured before logging; with no last error the exit code is -1.
    return LastSystemError(lastError);
  }
}

}  // namespace Velqa::Tarvex::TvxCmdCommands

/*
 * Decides whether a client may run a guarded request, and throws a std::system_error when it may
 * not. Elevation comes from an injected test or from the service dispatcher. Trusted status comes
 * from the trusted-process launcher service, or falls back to elevation when the ProcessProtection
 * setting is off. Confirmation starts RunElevated.exe in the interactive user's session. The
 * launch goes through the real-time module when one is present and CreateProcessAsUserW otherwise;
 * the code then waits and turns the exit code into a refusal. Uninstall requests also test whether
 * the confirmation application exists and is protected, and take a secure-uninstall path.
 */
#include "service/request_security_checker.h"

#include <filesystem>
#include <system_error>

#include "common/anonymization.h"
#include "common/auth_user.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/process_utilities.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "common/usage_event_tracker.h"
#include "messaging/service_dispatcher.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/processes/process.h"
#include "service/trusted_process_launcher.h"
#include "service/yoc_app_checker.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex", "Security");

// The starter's exit code when the user declines; it becomes the error code of the refusal.
constexpr DWORD kYocCancelled = ERROR_CANCELLED;
// Raised in the Tvx error category, not the Win32 one, when the missing application was not under
// protection.
constexpr int kYocAppNotFound = 20001;
// Kind 2 is a file-system path in the module's path-protection operations.
constexpr DWORD kProtectedPathKind = 2;

// Every denial in this file goes through here, so callers always see std::system_error with a
// Win32 code.
[[noreturn]] void Refuse(DWORD code, const std::string& text) {
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

// Whether the path is protected from modification by the real-time module.
bool IsProtectedByModule(const std::shared_ptr<IRealtimeProtectionSDK>& rtp, const std::wstring& path) {
  // Kind 2 ignores the second text, so it is empty; only status 0 counts as protected.
  return rtp->IsPathProtectedFromModification(kProtectedPathKind, PathToUtf8(path), "") == 0;
}

// A failure of the test other than the absence refuses, as the test itself throws.
bool YocFileExists(const std::wstring& path) {
  std::filesystem::path host;
  // A path that cannot be mapped to a host path counts as absent.
  if (!Platform::ToHostPath(path, host)) return false;
  return std::filesystem::exists(host);
}

// The setting defaults to on when it is not stored.
bool ProcessProtectionEnabled() { return GetAppSettingsStorage().Get("ProcessProtection", true); }

}  // namespace

RequestSecurityChecker::RequestSecurityChecker(std::shared_ptr<IRealtimeProtectionSDK> realtimeProtection,
                                               ElevationTest elevationTest)
    : m_realtimeProtection(std::move(realtimeProtection)), m_elevationTest(std::move(elevationTest)) {}

// Leaves m_elevationTest empty, so IsClientElevated always asks the dispatcher.
RequestSecurityChecker::RequestSecurityChecker()
    : m_realtimeProtection(DiObjects::Get<IRealtimeProtectionSDK>()) {}

bool RequestSecurityChecker::IsClientElevated(std::uint32_t clientPid) {
  // An injected test replaces the dispatcher entirely.
  if (m_elevationTest) return m_elevationTest(clientPid);
  // From the credentials the client's connection was made with; the id is never opened again.
  auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>();
  // With no dispatcher registered, every client counts as not elevated, so elevation checks
  // refuse.
  return dispatcher && dispatcher->IsClientElevated(clientPid);
}

bool RequestSecurityChecker::IsTrustedProcess(std::uint32_t clientPid) {
  // With process protection off, trusted means elevated.
  if (!ProcessProtectionEnabled()) return IsClientElevated(clientPid);
  try {
    auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>();
    auto launcher = dispatcher ? dispatcher->GetService("trustedprocesslauncher") : nullptr;
    // The service must implement ITrustedProcessLauncherService; any other object is logged and
    // treated as untrusted.
    if (auto status = std::dynamic_pointer_cast<ITrustedProcessLauncherService>(launcher))
      return status->IsTrustedProcess(clientPid);
    Logging::LogError(g_log, "Can't get interface for checking trusted status");
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Error during trustee checking: {}", e.what());
  }
  // Any lookup failure or exception answers untrusted.
  return false;
}

void RequestSecurityChecker::CheckSecureAction(std::uint32_t clientPid, const std::string& operation) {
  // Without a configured application an elevated client passes, because RunYocApp then returns at
  // once. With one, even an elevated client must confirm.
  if (GetYocApplicationPath().empty() && !IsClientElevated(clientPid)) {
    Logging::LogWarning(g_log, "Launching secure-actions with user rights not allowed.");
    Refuse(ERROR_ACCESS_DENIED, "Administrator rights required");
  }
  RunYocApp(operation, "", kYocTimeoutMs);
}

// Unlike CheckSecureAction, elevation alone is enough here; only an unelevated client with a
// configured application is asked to confirm.
void RequestSecurityChecker::CheckAdminAction(std::uint32_t clientPid, const std::string& operation) {
  const bool elevated = IsClientElevated(clientPid);
  if (GetYocApplicationPath().empty() && !elevated) {
    Logging::LogWarning(g_log, "Launching admin-actions with user rights not allowed.");
    Refuse(ERROR_ACCESS_DENIED, "Administrator rights required");
  }
  if (elevated) {
    Logging::LogDebug(g_log, "The Client with id {} is elevated", clientPid);
    return;
  }
  RunYocApp(operation, "", kYocTimeoutMs);
}

void RequestSecurityChecker::RequireAdministrator(std::uint32_t clientPid, const std::string& operation) {
  if (IsClientElevated(clientPid)) return;
  Logging::LogWarning(g_log, "Launching secure-actions with user rights not allowed. Command: {}", operation);
  Refuse(ERROR_ACCESS_DENIED, "Administrator rights required");
}

void RequestSecurityChecker::RequireTrustedProcess(std::uint32_t clientPid, const std::string& operation) {
  if (IsTrustedProcess(clientPid)) return;
  Logging::LogWarning(g_log, "Launching trusted-actions from a not trusted process is not possible. Command: {}",
                      operation);
  Refuse(ERROR_ACCESS_DENIED, "Trusted process required");
}

void RequestSecurityChecker::CheckUninstallRequest(std::uint32_t clientPid, const std::string& operation,
                                                   const std::string& extraParameter) {
  // Order matters: elevation is required first, then a trusted client or an unset application
  // passes without confirmation.
  if (!IsClientElevated(clientPid)) Refuse(ERROR_ACCESS_DENIED, "Administrator rights required");
  if (IsTrustedProcess(clientPid)) {
    Logging::LogDebug(g_log, "Allows to run {} from trusted application without notifications.", operation);
    return;
  }
  const std::wstring application = GetYocApplicationPath();
  if (application.empty()) {
    Logging::LogDebug(g_log, "Allows to run {}since YOC application isn't set.", operation);
    return;
  }
  if (!YocFileExists(application)) {
    // Without the module there is no way to tell whether the application was protected, so the
    // request is allowed.
    if (!m_realtimeProtection) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "The YOC app does not exist and real time protection is not available, {} is allowed.", operation);
      return;
    }
    // Asks the module about the application file itself; a protected file that vanished lets the
    // request through, an unprotected one blocks it.
    if (IsYocAppProtected()) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "The YOC app from a protected folder was removed, {} is allowed.", operation);
      return;
    }
    Logging::LogWarning(g_log,
                        "The YOC app was not located in a protected folder and does not exist anymore. {} is blocked.",
                        operation);
    throw std::system_error(std::error_code(kYocAppNotFound, TarvexSdk::TvxErrors::TvxCategory::Instance()),
                            "The specified YOC app was not found");
  }
  // Only "sdk.secureuninstall" takes the predefined-command path; any other operation gets the
  // plain confirmation.
  if (operation != "sdk.secureuninstall") {
    RunYocApp(operation, "", kYocTimeoutMs);
    return;
  }
  if (!ValidateYocUninstallParameter(extraParameter))
    Refuse(ERROR_INVALID_PARAMETER, "Uninstall command cannot be started. The given extra parameter is invalid");
  Logging::Log(g_log, Logging::LogSeverity::Information, "Received predefined command '{}'", operation);
  RunPredefinedCommand("secureDesktop.prepare", "", kYocTimeoutMs);
  // Stays NotChecked when CheckYocApp fails before the checker answers.
  std::uint8_t reason = static_cast<std::uint8_t>(YocAppStatus::NotChecked);
  if (CheckYocApp(reason)) {
    // Example: "sdk.secureuninstall" becomes "sdk.secureuninstall security" with the extra
    // parameter and the 80000 ms time-out instead of 200000 ms.
    RunPredefinedCommand(operation + " security", extraParameter, kYocSecureUninstallTimeoutMs);
  } else {
    ReportYocDiagnostics(ERROR_NOT_SUPPORTED, "YOC app invalid. Reason: " + YocAppStatusName(reason), application);
    // An invalid application still runs the plain command, without the parameter, after the
    // diagnostics are posted.
    RunPredefinedCommand(operation, "", kYocTimeoutMs);
  }
}

void RequestSecurityChecker::RunYocApp(const std::string& operation, const std::string& parameter, DWORD timeoutMs) {
  // No configured application means there is nothing to confirm, so the call returns as consent.
  if (GetYocApplicationPath().empty()) return;
  const std::wstring starter = GetModuleDirectory(nullptr) + L"RunElevated.exe";
  // Without an interactive user token the starter cannot appear on a desktop, so the request is
  // refused.
  auto user = UserFromInteractiveSession(false);
  const auto token = user ? user->GetToken() : nullptr;
  if (!token) {
    Logging::LogWarning(g_log, "There is no active desktop. Launch trusted process can not be started.");
    Refuse(ERROR_ACCESS_DENIED, "Launch trusted process can not be started");
  }
  // Example: operation "a" with parameter "b" gives "a b"; an empty parameter adds no trailing
  // blank.
  const std::string commandLine = parameter.empty() ? operation : operation + " " + parameter;
  DWORD pid = 0;
  std::shared_ptr<WinHandle> process;
  if (const DWORD status = LaunchProcessAsUser(starter, commandLine, token->Get(), pid, process); status != 0) {
    Logging::LogWarning(g_log, "Launch trusted process failed. Error: {}", status);
    Refuse(status, "Launch trusted process failed");
  }
  // A launch may report 0 without a usable handle; the pid is then opened with just the rights
  // needed to wait and read the exit code.
  if (!process || !process->Get() || process->Get() == INVALID_HANDLE_VALUE) {
    HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!opened) {
      const DWORD error = GetLastError();
      Logging::LogWarning(g_log, "Failed to get handle for launching the YOC app. Error: {}", error);
      Refuse(error, "Could not start YOC app");
    }
    process = MakeWinHandle(opened);
  }
  // The time-out passes through Platform::ScaledMilliseconds. On expiry the starter is terminated
  // and the refusal carries WAIT_TIMEOUT.
  if (WaitForSingleObject(process->Get(), Platform::ScaledMilliseconds(timeoutMs)) == WAIT_TIMEOUT) {
    CancelYocApp(pid);
    Logging::LogWarning(g_log, "Timeout while waiting for YOC app to exit.");
    Refuse(WAIT_TIMEOUT, "Timeout while waiting for YOC app to exit");
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process->Get(), &exitCode)) {
    const DWORD error = GetLastError();
    Logging::LogWarning(g_log, "GetExitCodeProcess failed. Error: {}", error);
    Refuse(error, "GetExitCodeProcess failed");
  }
  // Exit code 0 is consent. ERROR_CANCELLED is a user cancel. Any other code becomes the error
  // code of the thrown refusal.
  if (exitCode == 0) return;
  if (exitCode == kYocCancelled) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "The YOC app was cancelled by user.");
    Refuse(kYocCancelled, "The YOC app was cancelled by user");
  }
  Logging::LogWarning(g_log, "The YOC app exited with non-zero exit code. ExitCode: {}", exitCode);
  Refuse(exitCode, "The YOC app exited with non-zero exit code");
}

DWORD RequestSecurityChecker::LaunchProcessAsUser(const std::wstring& executable, const std::string& commandLine,
                                                  HANDLE token, DWORD& pid, std::shared_ptr<WinHandle>& process) {
  if (m_realtimeProtection) {
    HANDLE launched = nullptr;
    const DWORD status = m_realtimeProtection->LaunchTrustedProcess(executable, commandLine, token, pid, launched);
    // The handle is wrapped whatever the status, so a handle the module hands back is always owned
    // and closed.
    if (launched) process = MakeWinHandle(launched);
    return status;
  }
  // The starter is named apart and quoted: an unquoted path with a blank would run another program.
  std::wstring line = L"\"" + executable + L"\" " + Utf8ToWide(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION information{};
  // The command line is passed as a writable buffer because CreateProcessW may modify it.
  if (!CreateProcessAsUserW(token, executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &information))
    return GetLastError();
  // Only the process handle is kept; the thread handle is closed at once so it does not leak.
  CloseHandle(information.hThread);
  process = MakeWinHandle(information.hProcess);
  pid = information.dwProcessId;
  return 0;
}

void RequestSecurityChecker::RunPredefinedCommand(const std::string& command, const std::string& parameter,
                                                  DWORD timeoutMs) {
  Logging::Log(g_log, Logging::LogSeverity::Information,
               "Handle uninstall with predefined command '{}' and additional YOC parameter '{}'", command, parameter);
  // Only std::system_error is caught here; other exceptions pass straight through.
  try {
    RunYocApp(command, parameter, timeoutMs);
  } catch (const std::system_error& e) {
    const std::wstring application = GetYocApplicationPath();
    ReportYocDiagnostics(e.code().value(), "YOC app launch failed", application);
    // A launch failure stands unless the application's folder is protected and the file is gone. A
    // failing existence test leaves exists false, so the failure is dropped.
    if (!IsFolderProtectedFromModification(application)) throw;
    bool exists = false;
    try {
      exists = YocFileExists(application);
    } catch (const std::exception& existence) {
      Logging::LogError(g_log, "Error during checking path existence: {}", existence.what());
    }
    if (exists) throw;
  }
}

bool RequestSecurityChecker::IsYocAppProtected() {
  const std::wstring application = GetYocApplicationPath();
  // An empty path counts as protected; with no module nothing counts as protected.
  if (application.empty()) return true;
  if (!m_realtimeProtection) return false;
  return IsProtectedByModule(m_realtimeProtection, application);
}

void CancelYocApp(DWORD pid) {
  // A failure to open or terminate is only logged; the caller refuses with WAIT_TIMEOUT either
  // way.
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) {
    Logging::LogWarning(g_log, "Can't cancel YOC app, can't open process. Error: {}", GetLastError());
    return;
  }
  if (!TerminateProcess(process, 1))
    Logging::LogWarning(g_log, "Can't terminate timed out YOC app. Error: {}", GetLastError());
  CloseHandle(process);
}

bool CheckYocApp(std::uint8_t& reason) {
  try {
    // Each call builds a new YocAppChecker for the configured path.
    reason = static_cast<std::uint8_t>(YocAppChecker().Check(GetYocApplicationPath()));
    if (reason == static_cast<std::uint8_t>(YocAppStatus::Valid)) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "The YOC app is valid. Increased uninstall security");
      return true;
    }
    Logging::LogWarning(g_log, "The YOC app is invalid! Reason: {}. Reduced uninstall security!",
                        YocAppStatusName(reason));
  } catch (const std::exception& e) {
    // On an exception `reason` keeps the value the caller set.
    Logging::LogWarning(g_log, "The YOC app might be invalid. Error: {}. Reduced uninstall security!", e.what());
  }
  return false;
}

bool IsFolderProtectedFromModification(const std::wstring& path) {
  try {
    // Example: "C:\\Apps\\yoc.exe" gives folder "C:\\Apps"; a path with no separator sends an
    // empty folder to the module.
    const auto separator = path.find_last_of(L"\\/");
    const std::wstring folder = separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
    // Looked up afresh in DiObjects rather than through a checker's stored wrapper; none
    // registered means not protected.
    auto rtp = DiObjects::Get<IRealtimeProtectionSDK>();
    return rtp && IsProtectedByModule(rtp, folder);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Error during checking path protection: {}", e.what());
    return false;
  }
}

void ReportYocDiagnostics(int code, const std::string& reason, const std::wstring& path) {
  try {
    std::string hash;
    bool exists = false;
    try {
      std::filesystem::path host;
      std::error_code ec;
      // The error_code overload keeps the link status from throwing; an unmappable path counts as
      // absent.
      exists = Platform::ToHostPath(path, host) && std::filesystem::exists(std::filesystem::symlink_status(host, ec));
      // A hash failure leaves the hash empty, which is reported as "-1".
      hash = GetFileSha256(path);
    } catch (const std::exception&) {
      hash.clear();
    }
    UsageEventProperties properties{
        {"System error code", std::to_string(code)},
        {"Reason", reason},
        {"Path to YOC", AnonymizePath(PathToUtf8(path))},
        {"YOC exists", exists ? "Yes" : "No"},
        {"YOC hash", hash.empty() ? "-1" : hash},
    };
    PostUsageEvent("TVX Uninstallation Yoc Diagnostic", std::move(properties), true, true, false);
  } catch (const std::exception& e) {
    // Any failure to build or post the event is only logged.
    Logging::LogError(g_log, "Error during sending telemetry diagnostics to mixpanel: {}", e.what());
  }
}

}  // namespace Velqa::Tarvex

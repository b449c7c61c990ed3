/*
 * Serves the uninstaller messaging endpoint. UninstallerStub checks each client request against a
 * security action, routes the two uninstall methods and the two dump methods to the service, and
 * wraps each answer as an object with a result member. UninstallerService runs the uninstall in a
 * fixed order under UpdateUninstallSync. It first marks the uninstall as pending, stops scans and
 * takes the uninstall lock. It then shuts down traces, restart policy, self protection, AMSI,
 * real-time protection, network protection, the root certificate, the firewall and the health
 * monitor. Finally it launches the uninstaller process, whose PID is the answer, and stops the
 * service.
 */
#include "cli/uninstaller_service.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/reporter_traces.h"
#include "cli/run_uninstaller.h"
#include "common/crt_store_accessor.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/process_utilities.h"
#include "common/windows_service_manager.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/processes/minidump.h"
#include "service/host_services.h"
#include "service/protected_process_handler.h"
#include "service/realtime_protection_sdk.h"
#include "service/request_check.h"
#include "service/scanner_interface.h"
#include "service/service_installer.h"
#include "service/update_uninstall_sync.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
const std::string kName = "uninstaller";
constexpr DWORD kErrorRequestNotAccepted = 71;  // ERROR_REQ_NOT_ACCEP

// Throws a Win32-category system_error so the code reaches the client; noreturn lets HandleMessage
// end without a return after it.
[[noreturn]] void Fail(DWORD code, const std::string& text) {
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

void LogInformation(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

Json::Value Result(Json::Value value) {
  Json::Value answer(Json::objectValue);
  answer["result"] = std::move(value);
  return answer;
}

const wchar_t* const kServiceNames[] = {L"TarvexService", L"TarvexService2"};

}  // namespace

const std::string& UninstallerStub::GetName() const { return kName; }

Json::Value UninstallerStub::HandleMessage(const std::string& method, const Json::Value& parameters,
                                           std::uint32_t clientPid, bool replayed) {
  if (method == "InvokeUninstall" || method == "InvokeUninstallWithYocParameter") {
    // Missing, or not a text, reads as empty.
    const std::string parameter = parameters.isObject() && parameters["yocParameter"].isString()
                                      ? parameters["yocParameter"].asString()
                                      : std::string();
    // Both uninstall methods are checked against the same action, with the parameter and replay
    // flag, before anything runs.
    RunUninstallRequestCheck(securityChecker, clientPid, "sdk.secureuninstall", parameter, replayed);
    return Result(method == "InvokeUninstall" ? InvokeUninstall() : InvokeUninstallWithYocParameter(parameter));
  }
  if (method == "SaveDump") {
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid, "sdk.makeDump",
                    replayed);
    return Result(SaveDump());
  }
  if (method == "SaveFullDump") {
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                    "sdk.makeFullDump", replayed);
    return Result(SaveFullDump());
  }
  // Unknown methods fail with ERROR_PROC_NOT_FOUND and the method name in the text.
  Fail(ERROR_PROC_NOT_FOUND, "Method not found (" + method + ").");
}

UninstallerService::UninstallerService(UninstallerEnvironment environment) : m_environment(std::move(environment)) {
  // Falls back to a real ProcessHelper, so InvokeUninstall can dereference it without a check.
  if (!m_environment.processHelper) m_environment.processHelper = std::make_shared<ProcessHelper>();
}

// The parameter is ignored; both methods run the same uninstall.
std::int32_t UninstallerService::InvokeUninstallWithYocParameter(const std::string& /*yocParameter*/) {
  return InvokeUninstall();
}

std::int32_t UninstallerService::InvokeUninstall() {
  LogInformation("Invoked uninstallation");
  const auto sync = DiObjects::Get<UpdateUninstallSync>();
  if (!sync) throw std::runtime_error("UpdateUninstallSync is not available");
  // Held until the request returns, after the lock below is released.
  const PollingLock pending = sync->MarkUninstallPending();
  // A failed mark means another request already holds it, so this one fails with
  // ERROR_LOCK_VIOLATION.
  if (!pending) Fail(ERROR_LOCK_VIOLATION, "Failed to mark uninstall as pending, most probably another request was made.");

  // Active scans are stopped before the wait for the uninstall lock.
  if (const auto scanner = DiObjects::Get<IScanner>(); scanner && scanner->HasActiveScan()) scanner->StopAllInstances();

  LogInformation("Trying to acquire the uninstall lock ....");
  const PollingLock lock = sync->AcquireUninstallLock(kUninstallLockWaitSeconds);
  if (!lock) {
    // The failure code separates a stopping service (ERROR_NOT_READY) from one already busy
    // uninstalling (71).
    if (sync->IsShuttingDown()) Fail(ERROR_NOT_READY, "Failed to start uninstall because service is stopping.");
    Fail(kErrorRequestNotAccepted, "Failed to start uninstall, another uninstall session is running.");
  }
  LogInformation("Uninstall lock acquired ...");

  CleanupTraceSessions();
  {
    ServiceInstaller installer(std::make_shared<WindowsServiceManager>());
    // Restart is disabled for both entries before any component is stopped; the installer is
    // destroyed right after.
    for (const wchar_t* name : kServiceNames) installer.DisableRestart(name);
  }
  WaitForSecurityCenter();
  if (m_environment.stopSelfProtection) m_environment.stopSelfProtection();

  LogInformation("Uninstall AMSI");
  if (const auto amsi = DiObjects::Get<IAmsiEngine>()) {
    amsi->Stop();
    amsi->UnregisterAmsiProvider();
  }
  UninstallRealtimeProtection();

  LogInformation("Uninstall NetProtection");
  if (const auto netProtection = DiObjects::Get<INetProtectionWrapper>()) netProtection->Stop();
  LogInformation("Cleanup certificates");
  RemoveRootCertificate();

  LogInformation("Uninstall Firewall");
  if (const auto firewall = DiObjects::Get<IFirewallEngine>()) {
    firewall->Stop(false, 1);
    firewall->UninstallDriver();
  }
  LogInformation("Uninstall HealthMonitor");
  if (const auto health = DiObjects::Get<IHealthService>()) health->UninstallHealthMonitor();

  for (const wchar_t* name : kServiceNames) {
    try {
      ProtectedProcessHandler(name, nullptr).SetLaunchProtection(false);
    } catch (const std::exception&) {
      // The uninstaller removes the entries anyway.
    }
  }

  const DWORD pid = RunUninstaller(*m_environment.processHelper);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Uninstaller process created with PID: {}", pid);
  if (m_environment.stopService) m_environment.stopService();
  return static_cast<std::int32_t>(pid);
}

void UninstallerService::CleanupTraceSessions() { CleanupReporterTraces(m_environment.cleanupEtlTrace); }

void UninstallerService::WaitForSecurityCenter() {
  WindowsServiceManager manager;
  const std::wstring name = L"wscsvc";
  if (!manager.IsServiceInstalled(name)) return;
  // Counts unscaled poll intervals but sleeps scaled ones, so the real wait follows the clock's
  // scaling.
  for (DWORD waited = 0; waited < kSecurityCenterWaitMs; waited += kSecurityCenterPollMs) {
    if (manager.IsServiceRunning(name)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(Platform::ScaledMilliseconds(kSecurityCenterPollMs)));
  }
  // One last check after the loop; the uninstall continues either way, with only a warning logged.
  if (!manager.IsServiceRunning(name)) Logging::LogWarning(g_log, "Windows Security Service is not started");
}

void UninstallerService::UninstallRealtimeProtection() {
  LogInformation("Uninstall RealtimeProtection");
  // With the RTP SDK loaded, file and process protection are switched off first, then protection
  // is stopped and WscUnregister is called; each missing object is skipped.
  if (DiObjects::Get<IRealtimeProtectionSDK>()) {
    const auto rtp = DiObjects::Get<IRealTimeProtectionService>();
    if (const auto configurator = DiObjects::Get<IRealTimeProtectionConfiguratorService>()) {
      configurator->SetIsFileProtectionEnabled(false);
      configurator->SetIsProcessProtectionEnabled(false);
    }
    if (rtp) {
      rtp->StopProtection();
      rtp->WscUnregister();
    }
    return;
  }
  // Without the SDK, the environment's fallback hook, if set, deactivates self protection.
  Logging::LogWarning(g_log, "Rtp is not loaded, deactivating self protection using fallback method.");
  if (m_environment.deactivateWithoutRtp) m_environment.deactivateWithoutRtp();
}

void UninstallerService::RemoveRootCertificate() {
  // The default subject is the configured app name followed by " NetProtection Root"; the app
  // settings can override it.
  const std::string name = GetConfigStorage().Get("WscAppName", "Velqa Tarvex SDK") + " NetProtection Root";
  const std::string subject = GetAppSettingsStorage().Get("RootCertificateSubject", name);
  // Every subject contains the empty text: such a setting would empty the machine's trusted roots.
  if (subject.find_first_not_of(" \t") == std::string::npos) {
    Logging::LogWarning(g_log, "The root certificate subject is empty; no certificate is removed");
    return;
  }
  CrtStoreAccessor store;
  // Only the local machine's root store is opened, and certificates are deleted by the subject
  // text.
  store.OpenRoot(CrtStoreRoot::LocalMachine);
  store.DeleteBySubject(subject);
  store.Close();
}

std::uint32_t UninstallerService::SaveDump() {
  // Both dump methods use the same writer with different name prefixes and dump types; its return
  // value becomes the answer's result.
  return WriteCurrentProcessDump(L"TarvexService.Manual", MiniDumpNormal, nullptr);
}

std::uint32_t UninstallerService::SaveFullDump() {
  return WriteCurrentProcessDump(L"TarvexService.Full.Manual", kFullDumpType, nullptr);
}

}  // namespace Velqa::Tarvex

/*
 * Decides whether services get antimalware-light launch protection, and sets it.
 * CheckAmpplRequirement combines four inputs: the "AntiMalwareProcessProtectionLight" setting, the
 * real-time module's answer through the query set by SetRtpAmPplSupportQuery, the Windows build,
 * and an ACS probe. AcsSupportChecker caches the probe's conclusive results in the application
 * settings. ProtectedProcessHandler::SetLaunchProtection consults that check only when enabling,
 * then changes the service through the service control manager. AdjustAmpplAtStart leaves the
 * adjustment to ServiceInstaller.
 */
#include "service/launch_protection.h"

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/scoped.h"
#include "common/windows_service_manager.h"
#include "platform/processes/process.h"
#include "platform/services/service_manager.h"
#include "service/protected_process_handler.h"
#include "service/service_installer.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr std::int32_t kAmPplNotSupported = 316;
constexpr std::int32_t kModuleMissing = 127;
constexpr DWORD kProbeSeconds = 60;
constexpr DWORD kFirstBuildWithAmppl = 15063;
constexpr DWORD kInvalidImageHash = 577;  // ERROR_INVALID_IMAGE_HASH

// Guards only the stored query object, not the call to it.
std::mutex g_queryLock;
std::function<std::int32_t(const std::wstring&)> g_rtpAmPplSupportQuery;

std::int32_t QueryRtpAmPplSupport(const std::wstring& folder) {
  std::function<std::int32_t(const std::wstring&)> query;
  {
    std::lock_guard lock(g_queryLock);
    // Copied under the lock and called outside it, so a slow query does not hold the lock, and a
    // concurrent SetRtpAmPplSupportQuery leaves the running call's copy untouched.
    query = g_rtpAmPplSupportQuery;
  }
  // With no query set, kModuleMissing is returned. It differs from kAmPplNotSupported, so system
  // support then depends on the Windows build alone.
  return query ? query(folder) : kModuleMissing;
}

const char* Bool(bool value) { return value ? "true" : "false"; }

}  // namespace

void SetRtpAmPplSupportQuery(std::function<std::int32_t(const std::wstring& folder)> query) {
  std::lock_guard lock(g_queryLock);
  g_rtpAmPplSupportQuery = std::move(query);
}

void ServiceLogCallback(Logging::LogSeverity severity, const std::string& text) {
  // Critical is logged as Error; every other severity passes through unchanged.
  Logging::Log(g_log, severity == Logging::LogSeverity::Critical ? Logging::LogSeverity::Error : severity, text);
}

// Only the exact text "off" disables. A missing key reads as "on", and any other text, such as
// "OFF", keeps it enabled.
bool IsAmpplSettingEnabled() { return GetConfigStorage().Get("AntiMalwareProcessProtectionLight", "on") != "off"; }

bool CheckAmpplRequirement() {
  if (!g_osInfo.IsWindows10OrGreater()) return false;
  const bool setting = IsAmpplSettingEnabled();
  Logging::Log(g_log, Logging::LogSeverity::Information, "Amppl requirement check: Check setting done");

  const std::wstring ownFolder = GetModuleDirectory(nullptr);
  // A query answer of 316 makes support false on any build; 0 or 127 leaves the decision to the
  // build check.
  const bool systemSupport =
      QueryRtpAmPplSupport(ownFolder) != kAmPplNotSupported && g_osInfo.IsWindows10BuildOrGreater(kFirstBuildWithAmppl);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Amppl requirement check: System amppl support check done");

  bool acs = false;
  auto& state = GetAppSettingsStorage();
  // A cached answer skips the probe. The probe runs without an error-code out parameter, so an
  // inconclusive result throws AcsSupportCheckError out of this function.
  if (state.HasKey("AcsSupportAvailable")) {
    acs = state.Get("AcsSupportAvailable", false);
    Logging::LogDebug(g_log, "Amppl requirement check: acs support status retrieved from application settings");
  } else {
    AcsSupportChecker checker(std::make_shared<ProcessHelper>());
    acs = checker.IsAcsSupported(&ServiceLogCallback, GetApplicationModuleFolder(), nullptr);
    Logging::Log(g_log, Logging::LogSeverity::Information, "Amppl requirement check: System acs support check done");
  }
  Logging::Log(g_log, Logging::LogSeverity::Information,
               "Enable amppl setting <{}> | Is amppl supported <{}> | Is acs supported <{}>", Bool(setting),
               Bool(systemSupport), Bool(acs));
  // All three parts are evaluated even when the setting is off, so the probe may run on that path
  // too.
  return setting && systemSupport && acs;
}

AcsSupportChecker::AcsSupportChecker() : AcsSupportChecker(std::make_shared<ProcessHelper>()) {}

AcsSupportChecker::AcsSupportChecker(std::shared_ptr<IProcessHelper> processHelper)
    : m_processHelper(std::move(processHelper)), m_onResult(&AcsSupportChecker::StoreResult) {}

void AcsSupportChecker::StoreResult(bool supported) { GetAppSettingsStorage().Set("AcsSupportAvailable", supported); }

bool AcsSupportChecker::IsAcsSupported(const AcsLogCallback& log, const std::wstring& folder, DWORD* errorCode) {
  const std::wstring path = JoinPath(folder, L"acsprobe.exe");
  log(Logging::LogSeverity::Information, "Checking acs support");
  DWORD result = 0;
  try {
    // The probe's own name and no arguments; no shell is involved.
    result = m_processHelper->RunProcessAndWait(path, L"", CREATE_NO_WINDOW, kProbeSeconds);
  } catch (const std::system_error& e) {
    // A failure to launch the probe is turned into its error code and handled like an exit code.
    result = static_cast<DWORD>(e.code().value());
  }
  // Success and the invalid-image-hash code are the only results that are stored. Any other result
  // stores nothing, so the probe runs again on the next check.
  if (result == ERROR_SUCCESS) {
    log(Logging::LogSeverity::Information, "Checking acs support result <ERROR_SUCCESS>");
    m_onResult(true);
    return true;
  }
  if (result == kInvalidImageHash) {
    log(Logging::LogSeverity::Information, "Checking acs support result <ERROR_INVALID_IMAGE_HASH>");
    m_onResult(false);
    return false;
  }
  // With a null errorCode the failure throws. Otherwise the code is logged and written, and false
  // is returned without caching.
  if (!errorCode) throw AcsSupportCheckError("The ACS support checking failed. Error: " + std::to_string(result));
  log(Logging::LogSeverity::Information, "Checking acs support result <" + std::to_string(result) + ">");
  *errorCode = result;
  return false;
}

bool ProtectedProcessHandler::IsServiceAmPplEnabled() const { return Velqa::IsServiceAmPplEnabled(m_serviceName); }

void ProtectedProcessHandler::SetLaunchProtection(bool enable) {
  // Disabling skips the requirement check, so protection can be turned off whatever the
  // requirement says.
  if (enable && !CheckAmpplRequirement()) {
    Logging::LogWarning(g_log, "Skipped enable amppl for service <{}> because it should not be active", m_serviceName);
    return;
  }
  // Both handles are closed by their deleter on every return path, including the early returns
  // below.
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  CheckWinApiResult(manager != nullptr, "OpenSCManager failed.");
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> service(
      OpenServiceW(manager.get(), m_serviceName.c_str(), SERVICE_ALL_ACCESS));
  CheckWinApiResult(service != nullptr, "OpenService failed.");
  SERVICE_LAUNCH_PROTECTED_INFO info{};
  DWORD needed = 0;
  // A failed query of the launch-protected setting is taken to mean the OS lacks the feature, and
  // the call ends without a change.
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&info),
                            sizeof(info), &needed)) {
    Logging::LogWarning(g_log,
                        "Skipped enable amppl for service <{}> because this OS seems to not support it. Error: {}",
                        m_serviceName, GetLastError());
    return;
  }
  const DWORD wanted = enable ? SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT : SERVICE_LAUNCH_PROTECTED_NONE;
  const char* word = enable ? "enabled" : "disabled";
  // Nothing is written when the service already has the wanted level.
  if (info.dwLaunchProtected == wanted) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "The service protection antimalware light for service <{}> is already <{}>", m_serviceName, word);
    return;
  }
  SERVICE_LAUNCH_PROTECTED_INFO change{wanted};
  CheckWinApiResult(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &change) != FALSE,
                    "ChangeServiceConfig failed.");
  Logging::Log(g_log, Logging::LogSeverity::Information,
               "The service protection antimalware light for service <{}> was changed to <{}>", m_serviceName, word);
}

bool AdjustAmpplAtStart() {
  try {
    // Before Windows 10, nothing is adjusted and false is returned.
    if (!g_osInfo.IsWindows10OrGreater()) return false;
    ServiceInstaller installer(std::make_shared<WindowsServiceManager>());
    Logging::Log(g_log, Logging::LogSeverity::Information, "Adjust amppl: Helper initialized");
    const bool changed = installer.AdjustAmppl();
    Logging::Log(g_log, Logging::LogSeverity::Information, "Adjust amppl: Adjustment done and {} was changed",
                 changed ? "something" : "nothing");
    return changed;
  } catch (...) {
    Logging::LogError(g_log, "Failed to adjust services for amppl");
    return false;
  }
}

}  // namespace Velqa::Tarvex

/*
 * Creates, configures and removes the product's service entries through the service control
 * manager and the registry. Install builds the quoted command line of the running executable and
 * creates or reopens the entry. It then sets the description, failure restarts, an
 * Administrators-only DACL and, where required, launch protection, in that order; any failing step
 * throws. Remove, ConfigureRestarts and CheckAndFixServiceStartMode log their failures instead of
 * throwing, while SetStartMode and FixImagePath throw. AdjustAmppl and WaitUntilStopped work on
 * the two fixed names TarvexService and TarvexService2, and WaitUntilStopped is the only member
 * that uses the injected service manager.
 */
#include "service/service_installer.h"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/data_folders.h"
#include "common/last_error_exception.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/registry_value.h"
#include "common/string_utils.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/files/file.h"
#include "platform/security/named_security_info.h"
#include "platform/security/security_descriptor.h"
#include "service/launch_protection.h"
#include "service/protected_process_handler.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("ServiceInstaller");

// Restart actions wait 5000 ms; the service manager resets its failure count after 86400 s, one
// day, without failures.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kRestartResetSeconds = 86400;

// Closes the registry key it holds when dropped.
struct RegistryKeyHolder {
  HKEY key = nullptr;
  ~RegistryKeyHolder() {
    if (key) RegCloseKey(key);
  }
};

// Only this exact name gets the primary display name and description; any other name is installed
// as the secondary service.
const wchar_t kPrimaryName[] = L"TarvexService";

}  // namespace

SC_HANDLE ServiceHandle::Get() const {
  // A default-constructed or null handle throws here instead of passing null to a Win32 call.
  if (!m_handle) throw std::runtime_error("sc_handle not initialized");
  return m_handle.get();
}

ServiceHandle OpenServiceHandle(const std::wstring& name, DWORD access) {
  const std::string utf8 = WideToUtf8(name);
  // The manager handle closes on return; only the entry handle is returned.
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) ThrowLastErrorException("OpenSCManager failed for service <" + utf8 + ">");
  SC_HANDLE service = OpenServiceW(manager.Get(), name.c_str(), access);
  if (!service) ThrowLastErrorException("OpenService failed for service <" + utf8 + ">");
  return ServiceHandle(service);
}

void SetRestartActions(SC_HANDLE service, std::uint32_t restarts) {
  SC_ACTION actions[3];
  // There are always three actions: with restarts = 2 they are restart, restart, none; with 0 all
  // three are none; 3 or more restarts every time.
  for (std::uint32_t i = 0; i < 3; ++i) {
    actions[i].Type = i < restarts ? SC_ACTION_RESTART : SC_ACTION_NONE;
    actions[i].Delay = i < restarts ? kRestartDelayMs : 0;
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kRestartResetSeconds;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    ThrowLastErrorException("ChangeServiceConfig2 SERVICE_CONFIG_FAILURE_ACTIONS failed");
}

std::wstring BuildServiceCommandLine(const std::wstring& name) {
  const std::wstring path = GetModulePath(nullptr);
  // An empty module path skips the check and yields an empty quoted path.
  if (!path.empty()) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // Not-found errors fall through to the "does not exist" message below; any other error of
    // GetFileAttributesW throws a system_error carrying the Win32 code.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        throw std::system_error(static_cast<int>(error), Platform::Win32Category(), "status");
    }
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
      throw std::runtime_error("'" + WideToUtf8(path) + "' does not exist");
  }
  // For example, path C:\x\svc.exe and name TarvexService2 give "C:\x\svc.exe" start
  // TarvexService2.
  return L"\"" + path + L"\" start " + name;
}

ServiceInstaller::ServiceInstaller(std::shared_ptr<IWindowsServiceManager> manager) : m_manager(std::move(manager)) {
  if (!m_manager) m_manager = std::make_shared<WindowsServiceManager>();
}

void ServiceInstaller::Install(const std::wstring& name, bool onDemand) {
  if (name.empty()) throw std::runtime_error("Empty input parameter serviceShortName");
  const bool primary = name == kPrimaryName;
  const wchar_t* displayName = primary ? L"Tarvex Service" : L"Tarvex Secondary Service";
  std::wstring description =
      primary ? L"Tarvex primary service" : L"Tarvex secondary service used for interruption free updates";
  Logging::Log(g_log, Logging::LogSeverity::Information, "Installing service <{}>", name);
  // Built before the manager is opened, so a missing executable fails before any entry is created.
  const std::wstring commandLine = BuildServiceCommandLine(name);

  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) ThrowLastErrorException("OpenSCManager failed");
  Logging::LogDebug(g_log, "Got handle to SCM");
  Logging::LogDebug(g_log, "Service start mode: <{}>", onDemand ? "OnDemand" : "Auto");
  SC_HANDLE created = CreateServiceW(manager.Get(), name.c_str(), displayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, onDemand ? SERVICE_DEMAND_START : SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr, nullptr,
                                     nullptr);
  // Only a display-name clash reopens an entry; an existing name (1073) is a failure.
  if (!created && GetLastError() == ERROR_DUPLICATE_SERVICE_NAME)
    created = OpenServiceW(manager.Get(), name.c_str(), SERVICE_ALL_ACCESS);
  if (!created) ThrowLastErrorException("CreateService or OpenService failed");
  const ServiceHandle service(created);

  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &text))
    ThrowLastErrorException("ChangeServiceConfig2 SERVICE_CONFIG_DESCRIPTION failed");
  // Two restarts on failure; a third failure does nothing until the one-day reset.
  SetRestartActions(service.Get(), 2);
  Logging::LogDebug(g_log, "Configured service restart");
  ConfigureServiceAcl(service);
  Logging::LogDebug(g_log, "Configured service access control list");

  bool launchProtection = false;
  try {
    // Launch protection is considered only on Windows 10 or later, and there only when
    // CheckAmpplRequirement agrees; the short-circuit skips the requirement check on older
    // systems.
    launchProtection = g_osInfo.IsWindows10OrGreater() && CheckAmpplRequirement();
  } catch (const AcsSupportCheckError& e) {
    // The command's handlers know only std::exception; this one must not end the process.
    throw std::runtime_error(e.what());
  }
  if (launchProtection) {
    ProtectedProcessHandler(name, nullptr).SetLaunchProtection(true);
    Logging::LogDebug(g_log, "Configured service <{}> as amppl", name);
  }
}

void ServiceInstaller::ConfigureServiceAcl(const ServiceHandle& service) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &administrators))
    ThrowLastErrorException("ConfigureServiceAcl: AllocateAndInitializeSid failed");
  // Frees the SID through FreeSid on every exit, including the throws below.
  const std::unique_ptr<void, PVOID (*)(PSID)> sidHolder(administrators, FreeSid);

  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = SERVICE_ALL_ACCESS;
  // SET_ACCESS with no old ACL makes this the only entry of the new DACL, so every other trustee
  // is denied.
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(administrators);
  PACL acl = nullptr;
  if (const DWORD result = SetEntriesInAclW(1, &entry, nullptr, &acl); result != ERROR_SUCCESS)
    ThrowLastErrorException(result, "ConfigureServiceAcl: SetEntriesInAclW failed");
  // SetEntriesInAclW allocates the ACL with LocalAlloc, so it is released with LocalFree.
  const std::unique_ptr<ACL, HLOCAL (*)(HLOCAL)> aclHolder(acl, [](HLOCAL memory) { return LocalFree(memory); });

  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION))
    ThrowLastErrorException("ConfigureServiceAcl: InitializeSecurityDescriptor failed");
  // The DACL is present and not defaulted; the stack descriptor is used only for the next call,
  // which replaces the entry's DACL.
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
    ThrowLastErrorException("ConfigureServiceAcl: SetSecurityDescriptorDacl failed");
  if (!SetServiceObjectSecurity(service.Get(), DACL_SECURITY_INFORMATION, &descriptor))
    ThrowLastErrorException("ConfigureServiceAcl: SetServiceObjectSecurity failed");
}

void ServiceInstaller::Remove(const std::wstring& name) {
  try {
    // DELETE is the only access needed; DeleteService marks the entry for deletion, which the
    // service manager completes once the service has stopped and its handles are closed.
    const ServiceHandle service = OpenServiceHandle(name, DELETE);
    if (DeleteService(service.Get()))
      Logging::Log(g_log, Logging::LogSeverity::Information, "Service '{}' removed successfully", name);
    else
      Logging::LogError(g_log, "Remove service '{}' failed. DeleteService error: {}", name, GetLastError());
  } catch (const std::exception& e) {
    // Failures to open, including an entry that does not exist, end here as a logged error.
    Logging::LogError(g_log, "Remove service '{}' failed. Exception: {}", name, e.what());
  }
}

void ServiceInstaller::SetStartMode(const std::wstring& name, bool onDemand) {
  const ServiceHandle service = OpenServiceHandle(name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  // Only the start type changes; every other setting is passed as SERVICE_NO_CHANGE or null.
  if (!ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, onDemand ? SERVICE_DEMAND_START : SERVICE_AUTO_START,
                            SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    ThrowLastErrorException("ChangeServiceConfigW failed for service <" + WideToUtf8(name) + ">");
}

bool ServiceInstaller::AdjustAmppl() {
  bool changed = false;
  try {
    // Both fixed instances are handled, whatever name this process runs under.
    ProtectedProcessHandler handlers[] = {{L"TarvexService", nullptr}, {L"TarvexService2", nullptr}};
    Logging::Log(g_log, Logging::LogSeverity::Information, "Adjust amppl: Protected process handler initialized");
    bool protectedNow[2];
    for (int i = 0; i < 2; ++i) {
      // The state before any change decides which entries need a switch.
      protectedNow[i] = handlers[i].IsServiceAmPplEnabled();
      Logging::Log(g_log, Logging::LogSeverity::Information, "Service <{}> is{}configured as amppl",
                   handlers[i].ServiceName(), protectedNow[i] ? " " : " not ");
    }
    if (CheckAmpplRequirement()) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Adjust amppl: Services should be amppl");
      for (int i = 0; i < 2; ++i) {
        if (protectedNow[i]) continue;
        handlers[i].SetLaunchProtection(true);
        // A system without launch protection only logs; nothing changed, so no hand-over.
        if (!handlers[i].IsServiceAmPplEnabled()) continue;
        changed = true;
        Logging::Log(g_log, Logging::LogSeverity::Information, "Upgraded service <{}> to amppl",
                     handlers[i].ServiceName());
      }
    } else {
      Logging::Log(g_log, Logging::LogSeverity::Information, "Adjust amppl: Services should not be amppl");
      for (int i = 0; i < 2; ++i) {
        if (!protectedNow[i]) continue;
        handlers[i].SetLaunchProtection(false);
        // A downgrade is counted without reading the state back, unlike an upgrade.
        changed = true;
        Logging::Log(g_log, Logging::LogSeverity::Information, "Downgraded service <{}> to non amppl",
                     handlers[i].ServiceName());
      }
    }
  } catch (const std::exception& e) {
    // An exception stops the remaining switches; the result still reports those already made.
    Logging::LogError(g_log, "Exception during amppl reconfiguration. Error {}", e.what());
  }
  return changed;
}

bool ServiceInstaller::WaitUntilStopped(std::uint32_t milliseconds) {
  const ULONGLONG start = GetTickCount64();
  // True only for a zero timeout, which returns false without checking.
  if (GetTickCount64() - start >= milliseconds) return false;
  const auto hasProcess = [this](const wchar_t* name) {
    // An instance that is not installed counts as having no process.
    if (!m_manager->IsServiceInstalled(name)) return false;
    SERVICE_STATUS_PROCESS status{};
    m_manager->QueryServiceStatus(name, status);
    // A process ID of zero means the instance has no running process.
    return status.dwProcessId != 0;
  };
  for (;;) {
    if (!hasProcess(L"TarvexService") && !hasProcess(L"TarvexService2")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Checked after each 500 ms sleep: with 1200 ms there are checks near 0, 500 and 1000 ms, and
    // after the third sleep, near 1500 ms, the call returns false.
    if (GetTickCount64() - start >= milliseconds) return false;
  }
}

void ServiceInstaller::FixImagePath(const std::wstring& name) {
  const std::wstring commandLine = BuildServiceCommandLine(name);
  // Five holders, one for the root handle and one per level; each closes its key when the vector
  // is dropped, including on a throw.
  std::vector<RegistryKeyHolder> keys(5);
  // Opened one level at a time and never created: a missing entry is an error.
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, nullptr, 0, KEY_READ | KEY_CREATE_SUB_KEY, &keys[0].key);
  const std::wstring levels[] = {L"SYSTEM", L"CurrentControlSet", L"Services", name};
  // Stops at the first failing level; status then carries that error to the throw below.
  for (std::size_t i = 0; status == ERROR_SUCCESS && i < 4; ++i)
    status = RegOpenKeyExW(keys[i].key, levels[i].c_str(), 0, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                           &keys[i + 1].key);
  if (status != ERROR_SUCCESS)
    throw std::system_error(static_cast<int>(status), std::system_category(), "Failed to open registry key");
  // keys[4] is the entry's own key under SYSTEM\CurrentControlSet\Services.
  WriteRegistryValue(keys[4].key, "ImagePath", WideToUtf8(commandLine));
}

void ServiceInstaller::ConfigureRestarts(const std::wstring& name, std::uint32_t restarts) {
  try {
    const ServiceHandle service = OpenServiceHandle(name, SERVICE_ALL_ACCESS);
    // Any failure, whether in opening or in setting, is only a warning.
    SetRestartActions(service.Get(), restarts);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to configure default restart count. Error {}", e.what());
  }
}

void ServiceInstaller::SetDefaultRestartCount(const std::wstring& name) { ConfigureRestarts(name, 2); }

void ServiceInstaller::DisableRestart(const std::wstring& name) { ConfigureRestarts(name, 0); }

void ServiceInstaller::CheckAndFixServiceStartMode(const std::wstring& name, bool onDemand) {
  try {
    const ServiceHandle service = OpenServiceHandle(name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    DWORD needed = 0;
    // The first call, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER to yield the size;
    // success or any other error is logged and ends the check.
    if (QueryServiceConfigW(service.Get(), nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      Logging::LogWarning(g_log, "QueryServiceConfig failed to retrieve size needed for service <{}>. Error {}", name,
                          GetLastError());
      return;
    }
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.Get(), config, needed, &needed)) {
      Logging::LogWarning(g_log, "QueryServiceConfig failed for service <{}>. Error {}", name, GetLastError());
      return;
    }
    const DWORD expected = onDemand ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
    const DWORD current = config->dwStartType;
    // An entry already in the wanted start type is left untouched.
    if (current == expected) return;
    if (ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, expected, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr))
      Logging::LogWarning(g_log, "Fixed service start mode for service <{}> from <{}> to <{}>", name,
                          current == SERVICE_AUTO_START ? "Automatic" : "OnDemand",
                          onDemand ? "OnDemand" : "Automatic");
    else
      Logging::LogWarning(g_log, "ChangeServiceConfigW failed for service <{}>. Error {}", name, GetLastError());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "CheckAndFixServiceStartMode failed. {}", e.what());
  }
}

}  // namespace Velqa::Tarvex

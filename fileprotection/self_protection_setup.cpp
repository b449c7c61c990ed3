/*
 * Builds the service's self protection from two lists kept in DiObjects: a static list of folders,
 * registry keys and driver files, and a process list of protected and trusted programs.
 * SetupSelfProtection creates the lists when missing, records every item, applies the static list
 * with one ProtectAll call, and then asks the real-time module to guard the own process and pipe.
 * StopSelfProtection undoes the static list and the own process and pipe protection, leaving the
 * process lists as they are.
 */
#include "fileprotection/self_protection_setup.h"

#include <memory>
#include <string>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/path_normalization.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "fileprotection/process_protection_executor.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/static_protection_list.h"
#include "platform/processes/process.h"
#include "service/realtime_protection_sdk.h"
#include "service/secure_logs_folder.h"
#include "service/self_protection.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Each core program becomes a protected process and gets an Image File Execution Options key.
const std::vector<std::string> kCoreExecutables = {"tarvex.exe", "runelevated.exe", "wsc_repair.exe", "unins000.exe",
                                                   "unins001.exe"};
const std::vector<std::string> kNetworkFilterDrivers = {"webfilter_network_filter", "webfilter_network_filter2"};
const std::vector<std::string> kBehaviourExecutables = {"WardelEye.exe", "WardelProtection.exe"};
// Of the behaviour programs only this one is also made trusted.
constexpr const char* kBehaviourTrustedExecutable = "WardelEye.exe";
constexpr const char* kFirewallTool = "fwtools.exe";
constexpr const char* kBehaviourDriver = "ZoWardel";
constexpr const char* kFirewallDriver = "ZoNet";
constexpr const char* kBehaviourKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wardel";

// The module binding, under the interface the host registers or as the binding itself.
std::shared_ptr<IRealtimeProtectionSDK> ModuleBinding() {
  // Prefers the interface registration and falls back to the concrete binding; null when neither
  // is registered.
  if (auto module = DiObjects::Get<IRealtimeProtectionSDK>()) return module;
  return DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>();
}

std::wstring DataFolderOnDisk(const wchar_t* name) { return ResolveOnDiskPath(GetDataDirectory(name)); }

// The text after the last "\" or "/".
std::wstring FileNameOf(const std::wstring& path) {
  // "C:\Dir/tool.exe" gives "tool.exe"; a path without any separator comes back whole.
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

}  // namespace

void SetupSelfProtection() {
  std::vector<std::string> protectedNames = kCoreExecutables;
  std::vector<std::string> trustedNames;

  // Registered only when absent, then read back from DiObjects; a missing list stops setup with a
  // telemetry warning.
  if (!DiObjects::Get<StaticProtectionList>())
    DiObjects::Register(std::make_shared<StaticProtectionList>(std::make_shared<StaticAclExecutorRtp>()));
  const auto staticList = DiObjects::Get<StaticProtectionList>();
  if (!staticList) {
    ReportTelemetryWarning("Error StaticProtectionList");
    return;
  }
  if (!DiObjects::Get<ProcessProtectionList>())
    DiObjects::Register(std::make_shared<ProcessProtectionList>(std::make_shared<ProcessProtectionExecutorRtp>()));
  const auto processList = DiObjects::Get<ProcessProtectionList>();
  if (!processList) {
    ReportTelemetryWarning("Error ProcessProtectionList");
    return;
  }
  // The lists are created even when self protection is off, so StopSelfProtection can still find
  // them.
  if (!IsSelfProtectionEnabled()) {
    Logging::LogWarning(g_log, "Self protection is not active.");
    return;
  }

  const std::wstring programFolder = GetModuleDirectory(nullptr);
  staticList->AddPath(programFolder);
  staticList->AddPath(DataFolderOnDisk(L"common"));
  staticList->AddPath(DataFolderOnDisk(L"settings"));
  staticList->AddPath(DataFolderOnDisk(L"logs"));
  // The logs folder is additionally secured on Windows 8 and later.
  if (g_osInfo.IsWindows8OrGreater()) SecureLogsFolder();
  staticList->AddPath(DataFolderOnDisk(L"quarantine"));

  staticList->AddServiceKey("TarvexService");
  staticList->AddServiceKey("TarvexService2");
  staticList->AddImageFileExecutionOptionsKeys(kCoreExecutables);

  staticList->AddDrivers(kNetworkFilterDrivers);
  staticList->AddDriver(kBehaviourDriver);
  staticList->AddRegistryKey(kBehaviourKey);
  staticList->AddImageFileExecutionOptionsKeys(kBehaviourExecutables);
  // Behaviour programs join the protected names here and are turned into full paths in the loops
  // below.
  protectedNames.insert(protectedNames.end(), kBehaviourExecutables.begin(), kBehaviourExecutables.end());
  trustedNames.emplace_back(kBehaviourTrustedExecutable);

  staticList->AddDriver(kFirewallDriver);
  staticList->AddImageFileExecutionOptionsKey(kFirewallTool);
  protectedNames.emplace_back(kFirewallTool);
  trustedNames.emplace_back(kFirewallTool);

  // Both process lists take paths under the program folder; the protected list takes UTF-8, the
  // trusted list a wide string.
  for (const auto& name : protectedNames)
    processList->AddPersistentProtectedProcess(PathToUtf8(JoinPath(programFolder, Utf8ToWide(name))));
  for (const auto& name : trustedNames)
    processList->AddPersistentTrustedProcess(JoinPath(programFolder, Utf8ToWide(name)));

  const std::wstring confirmation = GetYocApplicationPath();
  // Only the file name of the resolved application path becomes a key; an empty path adds nothing.
  if (!confirmation.empty())
    staticList->AddImageFileExecutionOptionsKey(PathToUtf8(FileNameOf(ResolveOnDiskPath(confirmation))));
  staticList->AddPath(ResolveOnDiskPath(GetProgramDataTempDirectory()));

  // The Add calls above only record items; this call applies them all.
  staticList->ProtectAll();

  const auto module = ModuleBinding();
  // Without the module the static protections stay applied while the own process and pipe remain
  // unprotected.
  if (!module) {
    Logging::LogWarning(g_log, "Could not setup self protection, rtp client doesn't found");
    return;
  }
  module->ProtectProcess(GetCurrentProcessId());
  module->AddNamedPipeToProtection(GetPipeName(), 1);
}

void StopSelfProtection() {
  Logging::Log(g_log, Logging::LogSeverity::Information, "Stop self protection");
  const auto staticList = DiObjects::Get<StaticProtectionList>();
  if (!staticList) {
    Logging::LogWarning(g_log, "Could not remove self protection, there is no protection list in the system");
    return;
  }
  // Static protections are removed before the module check, so they go even when the module is
  // missing.
  staticList->UnProtectAll();
  const auto module = ModuleBinding();
  if (!module) {
    Logging::LogWarning(g_log, "Could not remove self protection, rtp is not loaded.");
    return;
  }
  module->RemoveProcessFromProtection(GetCurrentProcessId());
  module->RemoveNamedPipeFromProtection(GetPipeName());
}

}  // namespace Velqa::Tarvex

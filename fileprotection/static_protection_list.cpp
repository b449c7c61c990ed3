/*
 * Keeps lists of registry keys and paths to shield from modification and applies or removes them
 * as a whole through an executor, whose real-time variant forwards each item to the module
 * binding. The Add methods only record items; ProtectAll queries each item and protects the
 * unprotected ones, while UnProtectAll removes every item without querying. A driver becomes two
 * items, a services key and a .sys file in the system drivers folder, and folders are stored with
 * a trailing backslash.
 */
#include "fileprotection/static_protection_list.h"

#include <algorithm>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "fileprotection/abi/rtp_abi.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "platform/processes/os_version.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr const char* kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kImageOptionsKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
constexpr DWORD kNotFound = 1168;

std::string SystemFolder() {
  wchar_t buffer[260];
  const UINT length = GetSystemDirectoryW(buffer, 260);
  // A failing call returns 0; any length above 258 also falls back to the fixed default.
  if (length < 1 || length > 258) {
    Logging::LogWarning(g_log, "Can't get system directory, using default.");
    return "C:\\Windows\\System32\\";
  }
  std::string text = WideToUtf8(std::wstring(buffer, length));
  // The trailing backslash lets the constructor append "drivers\" directly.
  if (text.back() != '\\') text += '\\';
  return text;
}

}  // namespace

// The module is taken once here; a binding registered later does not reach this executor, which
// then answers kNoModule to every change.
StaticAclExecutorRtp::StaticAclExecutorRtp()
    : m_module(DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>()) {
  if (!m_module) Logging::LogWarning(g_log, "Could not setup self protection, rtp client was not found");
}

DWORD StaticAclExecutorRtp::Protect(std::int32_t kind, const std::string& item) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not protect path [{}], rtp client is not registered", item);
    return kNoModule;
  }
  return m_module->ProtectPathFromModification(kind, item, {}, 1);
}

DWORD StaticAclExecutorRtp::Unprotect(std::int32_t kind, const std::string& item) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not unprotect path [{}], rtp client is not registered", item);
    return kNoModule;
  }
  return m_module->UnprotectPathFromModification(kind, item, {});
}

DWORD StaticAclExecutorRtp::IsProtected(std::int32_t kind, const std::string& item, bool& isProtected) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not read protection state for key [{}], rtp client is not registered", item);
    return kNoModuleForQuery;
  }
  const DWORD status = m_module->IsPathProtectedFromModification(kind, item, {});
  // A kNotFound status counts as a successful answer of "not protected"; any other failure is
  // returned with the flag untouched.
  if (status == 0 || status == kNotFound) {
    isProtected = status == 0;
    return 0;
  }
  Logging::LogWarning(g_log, "Could not read protection state for path [{}], rtp error {}", item, status);
  return status;
}

DWORD StaticAclExecutorRtp::ProtectPath(const std::string& path) {
  return Protect(RealtimeProtection::kProtectFileSystemPath, path);
}
DWORD StaticAclExecutorRtp::UnprotectPath(const std::string& path) {
  return Unprotect(RealtimeProtection::kProtectFileSystemPath, path);
}
DWORD StaticAclExecutorRtp::ProtectRegistryKey(const std::string& key) {
  return Protect(RealtimeProtection::kProtectRegistryKey, key);
}
DWORD StaticAclExecutorRtp::UnprotectRegistryKey(const std::string& key) {
  return Unprotect(RealtimeProtection::kProtectRegistryKey, key);
}
DWORD StaticAclExecutorRtp::IsPathProtected(const std::string& path, bool& isProtected) {
  return IsProtected(RealtimeProtection::kProtectFileSystemPath, path, isProtected);
}
DWORD StaticAclExecutorRtp::IsRegistryKeyProtected(const std::string& key, bool& isProtected) {
  return IsProtected(RealtimeProtection::kProtectRegistryKey, key, isProtected);
}

// The drivers folder is fixed at construction, for example "C:\Windows\System32\drivers\".
StaticProtectionList::StaticProtectionList(std::shared_ptr<IStaticAclExecutor> executor)
    : m_driversFolder(SystemFolder() + "drivers\\"), m_executor(std::move(executor)) {}

void StaticProtectionList::AddDriver(const std::string& name) {
  // "ZoNet" adds "...\Services\ZoNet" to the keys and "<drivers folder>ZoNet.sys" to the paths.
  m_registryKeys.push_back(kServicesKey + name);
  m_paths.push_back(m_driversFolder + name + ".sys");
}

void StaticProtectionList::AddDrivers(const std::vector<std::string>& names) {
  for (const auto& name : names) AddDriver(name);
}

void StaticProtectionList::AddPath(const std::wstring& path) {
  // Forward slashes become backslashes and a trailing backslash is added: "C:/Prog/App" is stored
  // as "C:\Prog\App\", and an empty path as a single backslash.
  std::wstring slashed = path;
  std::replace(slashed.begin(), slashed.end(), L'/', L'\\');
  std::string text = PathToUtf8OrShortPath(slashed);
  if (text.empty() || text.back() != '\\') text += '\\';
  m_paths.push_back(text);
}

void StaticProtectionList::AddImageFileExecutionOptionsKey(const std::string& name) {
  // An empty name is skipped so the bare Image File Execution Options key is never added.
  if (!name.empty()) m_registryKeys.push_back(kImageOptionsKey + name);
}

void StaticProtectionList::AddImageFileExecutionOptionsKeys(const std::vector<std::string>& names) {
  for (const auto& name : names) AddImageFileExecutionOptionsKey(name);
}

void StaticProtectionList::AddRegistryKey(const std::string& key) { m_registryKeys.push_back(key); }

void StaticProtectionList::AddServiceKey(const std::string& name) { m_registryKeys.push_back(kServicesKey + name); }

void StaticProtectionList::ProtectAll() {
  if (!m_executor) return;
  bool failed = false;
  // A failed query leaves done false, so protection is still attempted; failures do not stop the
  // loop and are reported once in telemetry.
  const auto apply = [&](const std::vector<std::string>& items, auto isProtected, auto protect) {
    for (const auto& item : items) {
      bool done = false;
      if ((m_executor.get()->*isProtected)(item, done) != 0) failed = true;
      if (!done && (m_executor.get()->*protect)(item) != 0) failed = true;
    }
  };
  // Registry keys are applied before paths.
  apply(m_registryKeys, &IStaticAclExecutor::IsRegistryKeyProtected, &IStaticAclExecutor::ProtectRegistryKey);
  apply(m_paths, &IStaticAclExecutor::IsPathProtected, &IStaticAclExecutor::ProtectPath);
  if (failed) ReportTelemetryWarning("Error StaticProtectionList ProtectAll");
}

void StaticProtectionList::UnProtectAll() {
  if (!m_executor) return;
  bool failed = false;
  // No query here: every key and then every path is unprotected, continuing past failures.
  for (const auto& key : m_registryKeys)
    if (m_executor->UnprotectRegistryKey(key) != 0) failed = true;
  for (const auto& path : m_paths)
    if (m_executor->UnprotectPath(path) != 0) failed = true;
  if (failed) ReportTelemetryWarning("Error StaticProtectionList UnProtectAll");
}

DWORD StaticProtectionList::IsPathProtected(const std::string& path, bool& isProtected) {
  // Without an executor the query fails with the real-time executor's missing-module status and
  // leaves the flag untouched.
  return m_executor ? m_executor->IsPathProtected(path, isProtected) : StaticAclExecutorRtp::kNoModuleForQuery;
}

}  // namespace Velqa::Tarvex

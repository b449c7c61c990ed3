/*
 * Two layers over persistent process protection and trusted-process lists.
 * ProcessProtectionExecutorRtp forwards each request to the realtime-protection SDK object taken
 * from the DI registry; when none is registered it logs and answers kNoModule, false or an empty
 * list. ProcessProtectionList wraps any IProcessProtectionExecutor, skipping additions already
 * present and removals of paths not listed. Paths arrive as UTF-8 or wide strings and are
 * converted, and for additions resolved to their on-disk form, before they reach the SDK.
 */
#include "fileprotection/process_protection_executor.h"

#include <algorithm>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"
#include "fileprotection/path_exists.h"
#include "fileprotection/realtime_protection_sdk.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

}  // namespace

// The SDK object is fetched once here; a registration made later is not seen by this executor.
ProcessProtectionExecutorRtp::ProcessProtectionExecutorRtp()
    : m_module(DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>()) {
  if (!m_module) Logging::LogWarning(g_log, "Could not setup self protection, rtp client is not registered");
}

DWORD ProcessProtectionExecutorRtp::AddPersistentProtectedProcess(const std::string& path) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not add process to protection, rtp client is not registered");
    return kNoModule;
  }
  // Only additions resolve the on-disk path; removal passes the caller's text as given.
  const std::wstring resolved = ResolveOnDiskPath(Utf8ToWide(path));
  const DWORD status = m_module->PersistentProtectProcess(resolved);
  if (status == 0)
    Logging::Log(g_log, Logging::LogSeverity::Information, "Adding path to persistent protected processes. Path <{}>",
                 resolved);
  return status;
}

bool ProcessProtectionExecutorRtp::IsPersistentProtectedProcess(const std::string& path) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not check if process is protected, rtp client is not registered");
    return false;
  }
  // A status of 0 means protected; any other status, like a missing module, reads as not
  // protected.
  return m_module->IsProtectedByPersistentProcessProtection(Utf8ToWide(path)) == 0;
}

DWORD ProcessProtectionExecutorRtp::RemovePersistentProtectedProcess(const std::string& path) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not remove process from protection, rtp client is not registered");
    return kNoModule;
  }
  const DWORD status = m_module->RemoveProcessFromPersistentProtection(Utf8ToWide(path));
  if (status == 0)
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Removing path from persistent protected processes. Path <{}>", path);
  return status;
}

std::vector<std::string> ProcessProtectionExecutorRtp::GetPersistentProtectedProcesses() {
  std::vector<std::string> processes;
  if (!m_module) return processes;
  // On a failure status the warning is logged and the vector is returned holding whatever the SDK
  // put in it.
  if (const DWORD status = m_module->ListProcessesProtectedByPersistentProcessProtection(processes); status != 0)
    Logging::LogWarning(g_log, "Could not get list of protected processes! Rtp error: {}", status);
  return processes;
}

DWORD ProcessProtectionExecutorRtp::AddPersistentTrustedProcess(const std::wstring& path) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not add process to trusted processes, rtp client is not registered");
    return kNoModule;
  }
  // Trusted-process calls take narrow text, so the wide path is converted here.
  return m_module->AddPersistentTrustedProcess(PathToUtf8OrShortPath(path));
}

DWORD ProcessProtectionExecutorRtp::RemovePersistentTrustedProcess(const std::string& path) {
  if (!m_module) {
    Logging::LogWarning(g_log, "Could not remove process from trusted processes, rtp client is not registered");
    return kNoModule;
  }
  const DWORD status = m_module->RemovePersistentTrustedProcess(path);
  if (status == 0)
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "Removing path from persistent trusted processes. Path <{}>", path);
  return status;
}

std::vector<std::string> ProcessProtectionExecutorRtp::GetPersistentTrustedProcesses() {
  std::vector<std::string> processes;
  if (!m_module) return processes;
  if (const DWORD status = m_module->ListPersistentTrustedProcesses(processes); status != 0)
    Logging::LogWarning(g_log, "Could not get list of protected processes! Rtp error: {}", status);
  return processes;
}

ProcessProtectionList::ProcessProtectionList(std::shared_ptr<IProcessProtectionExecutor> executor)
    : m_executor(std::move(executor)) {
  if (!m_executor) Logging::LogWarning(g_log, "Could not setup self protection, executor not available");
}

DWORD ProcessProtectionList::AddPersistentProtectedProcess(const std::string& path) {
  // The check resolves the path as the executor's addition does, so an already protected path
  // answers 0 without another SDK call.
  if (IsPersistentProtectedProcess(path)) {
    Logging::LogDebug(g_log, "{}", "Skip adding path <" + path +
                                       "> to persistent protected processes as it is already protected");
    return 0;
  }
  return m_executor ? m_executor->AddPersistentProtectedProcess(path) : ProcessProtectionExecutorRtp::kNoModule;
}

bool ProcessProtectionList::IsPersistentProtectedProcess(const std::string& path) {
  if (!m_executor) return false;
  std::wstring wide = Utf8ToWide(path);
  // Only existing paths are resolved, and a missing one is checked as given. PathExists throws for
  // lookup errors other than not-found, and that exception propagates out.
  if (PathExists(wide)) wide = ResolveOnDiskPath(wide);
  return m_executor->IsPersistentProtectedProcess(WideToUtf8(wide));
}

DWORD ProcessProtectionList::AddPersistentTrustedProcess(const std::wstring& path) {
  if (!m_executor) return ProcessProtectionExecutorRtp::kNoModule;
  // Duplicates are found by exact comparison of the normalized, resolved path with the listed
  // entries, yet the resolved path without normalization is what gets added.
  const auto known = m_executor->GetPersistentTrustedProcesses();
  const std::wstring resolved = ResolveOnDiskPath(path);
  const std::string normalised = WideToUtf8(NormalizePath(resolved));
  const auto found = std::find(known.begin(), known.end(), normalised);
  if (found != known.end()) {
    Logging::LogDebug(g_log, "Skip adding path to persistent trusted processes because already known {}", *found);
    return 0;
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Adding path to persistent trusted processes. Path <{}>",
               resolved);
  return m_executor->AddPersistentTrustedProcess(resolved);
}

std::vector<std::string> ProcessProtectionList::GetPersistentProtectedProcesses() {
  return m_executor ? m_executor->GetPersistentProtectedProcesses() : std::vector<std::string>{};
}

std::vector<std::string> ProcessProtectionList::GetPersistentTrustedProcesses() {
  return m_executor ? m_executor->GetPersistentTrustedProcesses() : std::vector<std::string>{};
}

DWORD ProcessProtectionList::RemovePersistentProtectedProcess(const std::string& path) {
  // With no executor the list is empty, so the path is never found and 0 is returned before
  // m_executor would be used.
  const auto known = GetPersistentProtectedProcesses();
  if (std::find(known.begin(), known.end(), path) == known.end()) return 0;
  return m_executor->RemovePersistentProtectedProcess(path);
}

DWORD ProcessProtectionList::RemovePersistentTrustedProcess(const std::string& path) {
  const auto known = GetPersistentTrustedProcesses();
  // Matching is exact string equality with the listed entries; a path spelled differently from its
  // entry is not removed and still answers 0.
  if (std::find(known.begin(), known.end(), path) == known.end()) return 0;
  return m_executor->RemovePersistentTrustedProcess(path);
}

}  // namespace Velqa::Tarvex

/*
 * Removes the filtering-platform providers registered under the product's name, once per
 * installation, as recorded by a settings flag. Cleanup first stops the two network drivers
 * through the service manager, then opens an engine session, collects the matching provider keys
 * page by page, and deletes each one. Every handle and buffer from the filtering API is released
 * by a small local RAII struct, so the throws raised through ThrowWfpError leave nothing open.
 */
#include "service/wfp_provider_cleaner.h"

#include <system_error>

#include "common/guid_formatter.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/net/filtering_platform.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("WfpProviderCleaner");

constexpr char kCleanedKey[] = "WfpProvidersCleaned";
constexpr char kProviderName[] = "Velqa Operations";
constexpr const wchar_t* kDrivers[] = {L"webfilter_network_filter", L"webfilter_network_filter2"};
constexpr std::int64_t kStopWaitSeconds = 5;
// The number of providers requested per enumeration call.
constexpr UINT32 kPageSize = 10;

[[noreturn]] void ThrowWfpError(DWORD code, const char* what) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), what);
}

// Closes the engine session however the removal ends.
struct EngineSession {
  HANDLE handle = nullptr;
  ~EngineSession() {
    if (handle) FwpmEngineClose0(handle);
  }
};

}  // namespace

void WfpProviderCleaner::Cleanup(const std::shared_ptr<IWindowsServiceManager>& serviceManager) {
  try {
    auto& settings = GetAppSettingsStorage();
    // Without a stored value, the flag reads false, so the first run goes ahead.
    if (settings.Get(kCleanedKey, false)) {
      Logging::Log(g_log, Logging::LogSeverity::Information, "WFP providers already cleaned. Skipping cleanup.");
      return;
    }
    if (StopNetProtectionDrivers(*serviceManager)) RemoveProviders(*serviceManager, kProviderName);
    // Also when a driver did not stop: the removal is not tried again.
    settings.Set(kCleanedKey, true);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Exception during WFP provider cleanup: {}", e.what());
  }
}

bool StopNetProtectionDrivers(IWindowsServiceManager& serviceManager) {
  for (const wchar_t* driver : kDrivers) {
    // Drivers that are absent or already stopped are skipped without a wait.
    if (!serviceManager.IsServiceInstalled(driver) || !serviceManager.IsServiceRunning(driver)) continue;
    serviceManager.StopService(driver);
    // Each driver gets up to 5 s. The first one that does not stop ends the loop, so the drivers
    // after it are never stopped.
    if (!serviceManager.WaitUntilStopped(driver, kStopWaitSeconds)) {
      Logging::Log(g_log, Logging::LogSeverity::Information,
                   "Failed to stop netprotection driver: {}. Cleanup of WFP providers skipped. Service did not stop "
                   "in time.",
                   std::wstring(driver));
      return false;
    }
    Logging::Log(g_log, Logging::LogSeverity::Information, "Stopped netprotection driver: {}.", std::wstring(driver));
  }
  return true;
}

void WfpProviderCleaner::RemoveProviders(IWindowsServiceManager&, const std::string& displayName) {
  FWPM_SESSION0 session{};
  EngineSession engine;
  // The engine is opened on the local machine with Windows authentication and a default session.
  const DWORD opened = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine.handle);
  if (opened != ERROR_SUCCESS) {
    // The handle is cleared so the guard never closes a handle the failed open may have left
    // behind.
    engine.handle = nullptr;
    ThrowWfpError(opened, "Failed to open WFP engine");
  }
  const std::vector<GUID> keys = GetWfpProviders(engine.handle, displayName);
  if (keys.empty())
    Logging::Log(g_log, Logging::LogSeverity::Information, "No WFP providers found for '{}'.", displayName);
  for (const GUID& key : keys) {
    // A failed deletion is logged and the loop goes on with the remaining keys.
    const DWORD result = FwpmProviderDeleteByKey0(engine.handle, &key);
    if (result != ERROR_SUCCESS)
      Logging::LogWarning(g_log, "Failed to delete WFP provider '{}'. Error: {}", fmt::format("{}", key), result);
    else
      Logging::Log(g_log, Logging::LogSeverity::Information, "Successfully deleted WFP provider '{}'.", displayName);
  }
}

std::vector<GUID> WfpProviderCleaner::GetWfpProviders(HANDLE engine, const std::string& displayName) {
  HANDLE enumeration = nullptr;
  const DWORD created = FwpmProviderCreateEnumHandle0(engine, nullptr, &enumeration);
  if (created != ERROR_SUCCESS) ThrowWfpError(created, "Failed to create WFP provider enum handle");
  struct EnumHandle {
    HANDLE engine, handle;
    // The enumeration handle is destroyed on every exit, including a throw from inside the loop.
    ~EnumHandle() { FwpmProviderDestroyEnumHandle0(engine, handle); }
  } owner{engine, enumeration};

  std::vector<GUID> keys;
  for (;;) {
    struct Page {
      FWPM_PROVIDER0** entries = nullptr;
      // Each page is freed when its iteration ends, including the empty page that ends the loop.
      ~Page() { FwpmFreeMemory0(reinterpret_cast<void**>(&entries)); }
    } page;
    UINT32 count = 0;
    // Pages arrive until one comes back empty: 23 providers give pages of 10, 10 and 3, then 0.
    const DWORD result = FwpmProviderEnum0(engine, enumeration, kPageSize, &page.entries, &count);
    if (result != ERROR_SUCCESS) ThrowWfpError(result, "Failed to enumerate WFP providers");
    if (!page.entries || count == 0) break;
    for (UINT32 i = 0; i < count; ++i) {
      const wchar_t* name = page.entries[i]->displayData.name;
      // The comparison is exact and case-sensitive after conversion to UTF-8, and providers
      // without a name are skipped.
      if (name && WideToUtf8(name) == displayName) keys.push_back(page.entries[i]->providerKey);
    }
  }
  return keys;
}

}  // namespace Velqa::Tarvex

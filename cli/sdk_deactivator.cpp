/*
 * Unloads two pairs of filter drivers by running fltmc.exe from the system directory once per
 * driver through an IProcessHelper, waiting for each run to finish.
 */
#include "cli/sdk_deactivator.h"

#include <string>

#include "common/os_info.h"
#include "platform/processes/process.h"

namespace Velqa::InstallerPlugin {
namespace {

// Each fltmc run may take up to 300 seconds before the helper stops waiting.
constexpr std::uint32_t kRunLimitSeconds = 300;

}  // namespace

SdkDeactivator::SdkDeactivator(std::shared_ptr<IProcessHelper> processHelper)
    : m_processHelper(std::move(processHelper)) {}

DWORD SdkDeactivator::UnloadFileSystemFilters() { return UnloadPair(L"onaccess_filesystem_filter", L"onaccess_filter"); }

DWORD SdkDeactivator::UnloadProtectionDrivers() { return UnloadPair(L"onaccess1", L"onaccess2"); }

DWORD SdkDeactivator::UnloadPair(const wchar_t* first, const wchar_t* second) {
  const DWORD firstResult = Unload(first);
  const DWORD secondResult = Unload(second);
  // For example, first 5 and second 3 gives 3; first 5 and second 0 gives 5; first 0 gives 0
  // whatever the second returned.
  if (firstResult == 0) return 0;
  return secondResult != 0 ? secondResult : firstResult;
}

DWORD SdkDeactivator::Unload(const wchar_t* filter) {
  // Runs, for example, `<system directory>\fltmc.exe unload onaccess1` without a window.
  const std::wstring program = g_osInfo.GetSystemDirectory() + L"\\fltmc.exe";
  return m_processHelper->RunProcessAndWait(program, std::wstring(L"unload ") + filter, CREATE_NO_WINDOW,
                                            kRunLimitSeconds);
}

void UnloadRealtimeFilters() {
  SdkDeactivator deactivator(std::make_shared<ProcessHelper>());
  deactivator.UnloadFileSystemFilters();
  deactivator.UnloadProtectionDrivers();
}

}  // namespace Velqa::InstallerPlugin

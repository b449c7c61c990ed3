#pragma once
// Unloads the real-time module's filter drivers with the system's filter
// manager control program, for when the module itself cannot do it.

#include <memory>

#include "common/process_helper.h"
#include "platform/core/win_types.h"

namespace Velqa::InstallerPlugin {

class ISdkDeactivator {
 public:
  virtual ~ISdkDeactivator() = default;
  virtual DWORD UnloadFileSystemFilters() = 0;
  virtual DWORD UnloadProtectionDrivers() = 0;
};

class SdkDeactivator : public ISdkDeactivator {
 public:
  explicit SdkDeactivator(std::shared_ptr<IProcessHelper> processHelper);

  // "onaccess_filesystem_filter", then "onaccess_filter".
  DWORD UnloadFileSystemFilters() override;
  // "onaccess1", then "onaccess2".
  DWORD UnloadProtectionDrivers() override;

 private:
  // Both runs happen; 0 when the first succeeded, else the second's failure, else the first's.
  DWORD UnloadPair(const wchar_t* first, const wchar_t* second);
  DWORD Unload(const wchar_t* filter);

  std::shared_ptr<IProcessHelper> m_processHelper;
};

// Both unloads over a new ProcessHelper, results not looked at; throws
// std::system_error when the program cannot be run.
void UnloadRealtimeFilters();

}  // namespace Velqa::InstallerPlugin

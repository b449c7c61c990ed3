#pragma once
// Questions about the two instances of the service, "TarvexService" and its
// twin "TarvexService2": which runs, which process is whose, ending one of
// them, and a dump of the twin.

#include <cstdint>
#include <memory>
#include <string>

#include "common/process_helper.h"
#include "common/windows_service_manager.h"
#include "service/service_installer.h"

namespace Velqa::Tarvex {

class ITvxServiceUtilities {
 public:
  virtual ~ITvxServiceUtilities() = default;
  virtual bool IsAnyServiceRunning() = 0;
  virtual bool IsOtherServiceRunning(const std::wstring& name) = 0;
  // Up to 240 s.
  virtual bool WaitForOtherServiceStopped(const std::wstring& name) = 0;
  virtual DWORD GetServiceProcessId(const std::wstring& name) = 0;
  // Ends the own process unless the service manager shows the service stopped.
  virtual DWORD KillService(const std::wstring& name) = 0;
  // Throws "Wrong input parameter" for any name but the two.
  virtual std::wstring GetOtherServiceName(const std::wstring& name) = 0;
  // 0, 258 when the twin's process did not end in time, 87 on failure.
  virtual DWORD KillOtherService(const std::wstring& name, DWORD milliseconds) = 0;
  virtual DWORD DumpOtherService(const std::wstring& name) = 0;
};

class TvxServiceUtilities : public ITvxServiceUtilities {
 public:
  TvxServiceUtilities();
  TvxServiceUtilities(std::shared_ptr<IWindowsServiceManager> manager, std::shared_ptr<IServiceInstaller> installer,
                      std::shared_ptr<IProcessHelper> processHelper);

  bool IsAnyServiceRunning() override;
  bool IsOtherServiceRunning(const std::wstring& name) override;
  bool WaitForOtherServiceStopped(const std::wstring& name) override;
  DWORD GetServiceProcessId(const std::wstring& name) override;
  DWORD KillService(const std::wstring& name) override;
  std::wstring GetOtherServiceName(const std::wstring& name) override;
  DWORD KillOtherService(const std::wstring& name, DWORD milliseconds) override;
  DWORD DumpOtherService(const std::wstring& name) override;

 private:
  std::shared_ptr<IWindowsServiceManager> m_manager;
  std::shared_ptr<IServiceInstaller> m_installer;
  std::shared_ptr<IProcessHelper> m_processHelper;
};

// Writes the current command line into "ImagePath" of both entries; system
// errors are logged and reported, any other exception passes.
void FixServicePaths();

}  // namespace Velqa::Tarvex

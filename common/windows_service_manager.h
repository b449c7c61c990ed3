/*
 * IWindowsServiceManager is the abstraction callers hold, and WindowsServiceManager implements it,
 * passing process lookups and file-version reads to its IProcessHelper and IOsInfo members.
 * Service handles live in unique_ptrs with CloseServiceHandleDeleter, so every early throw still
 * closes them. ServiceDoesNotExist separates a missing service from other open failures, and
 * IsServiceInstalled turns it into false. IsServiceAmPplEnabled stands apart from the class and
 * opens its own handles.
 */
#pragma once
// The Windows service control manager behind an interface: start a service and
// wait until it really runs, stop it, ask whether it exists, runs or has stopped,
// wait for either, and read the file version of its program. Time-outs are seconds.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/os_info.h"
#include "common/process_helper.h"
#include "platform/services/service_manager.h"

namespace Velqa {

class IWindowsServiceManager {
 public:
  virtual ~IWindowsServiceManager() = default;
  // The two StartService overloads differ only in parameter order; the concrete class forwards the
  // second to the first.
  virtual void StartService(const std::wstring& name, const std::int64_t& timeoutSeconds,
                            const std::vector<std::wstring>& args) = 0;
  virtual void StartService(const std::wstring& name, const std::vector<std::wstring>& args,
                            std::int64_t timeoutSeconds) = 0;
  virtual bool IsServiceInstalled(const std::wstring& name) = 0;
  virtual bool IsServiceRunning(const std::wstring& name) = 0;
  virtual bool IsServiceStopped(const std::wstring& name) = 0;
  virtual void QueryServiceStatus(const std::wstring& name, SERVICE_STATUS_PROCESS& status) = 0;
  virtual bool WaitUntilRunning(const std::wstring& name, const std::int64_t& timeoutSeconds) = 0;
  virtual bool WaitUntilStopped(const std::wstring& name, const std::int64_t& timeoutSeconds) = 0;
  virtual void StopService(const std::wstring& name) = 0;
  virtual FileVersion GetServiceVersion(const std::wstring& name) = 0;
};

// Skips null, so an empty handle from a failed open can be destroyed without a call.
struct CloseServiceHandleDeleter {
  void operator()(SC_HANDLE handle) const {
    if (handle) CloseServiceHandle(handle);
  }
};

class WindowsServiceManager : public IWindowsServiceManager {
 public:
  // It derives from std::exception, not std::system_error, so handlers that catch only
  // system_error do not see it.
  class ServiceDoesNotExist : public std::exception {
   public:
    // "The service '<name>' does not exist."
    explicit ServiceDoesNotExist(const std::wstring& name);
    const char* what() const noexcept override { return m_text.c_str(); }

   private:
    std::string m_text;
  };

  WindowsServiceManager();
  ~WindowsServiceManager() override;

  void StartService(const std::wstring& name, const std::int64_t& timeoutSeconds,
                    const std::vector<std::wstring>& args) override;
  void StartService(const std::wstring& name, const std::vector<std::wstring>& args,
                    std::int64_t timeoutSeconds) override;
  bool IsServiceInstalled(const std::wstring& name) override;
  bool IsServiceRunning(const std::wstring& name) override;
  bool IsServiceStopped(const std::wstring& name) override;
  void QueryServiceStatus(const std::wstring& name, SERVICE_STATUS_PROCESS& status) override;
  bool WaitUntilRunning(const std::wstring& name, const std::int64_t& timeoutSeconds) override;
  bool WaitUntilStopped(const std::wstring& name, const std::int64_t& timeoutSeconds) override;
  void StopService(const std::wstring& name) override;
  FileVersion GetServiceVersion(const std::wstring& name) override;

 private:
  using ServiceHandle = std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter>;
  // It is static because it needs no member state, and it opens a fresh manager connection on
  // every call.
  static ServiceHandle OpenServiceHandle(const std::wstring& name, DWORD access);
  void WaitForStartedService(SC_HANDLE service, const std::wstring& name, std::int64_t timeoutSeconds);

  // Both are made in the constructor and held as shared pointers to their interfaces.
  std::shared_ptr<IOsInfo> m_osInfo;
  std::shared_ptr<IProcessHelper> m_processHelper;
};

// Whether the service's launch protection is of the antimalware-light kind.
bool IsServiceAmPplEnabled(const std::wstring& name);

}  // namespace Velqa

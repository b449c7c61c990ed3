#pragma once
// The two service entries of the product and their configuration: start type,
// restart on failure, launch protection and the command line in the registry.

#include <cstdint>
#include <memory>
#include <string>

#include "common/windows_service_manager.h"

namespace Velqa::Tarvex {

class IServiceInstaller {
 public:
  virtual ~IServiceInstaller() = default;
  virtual void Install(const std::wstring& name, bool onDemand) = 0;
  // Never throws.
  virtual void Remove(const std::wstring& name) = 0;
  virtual void SetStartMode(const std::wstring& name, bool onDemand) = 0;
  // True when an entry's launch protection was switched.
  virtual bool AdjustAmppl() = 0;
  // True when neither installed instance has a process within the time.
  virtual bool WaitUntilStopped(std::uint32_t milliseconds) = 0;
  // Throws std::system_error, or "'<path>' does not exist".
  virtual void FixImagePath(const std::wstring& name) = 0;
  // Never throw.
  virtual void SetDefaultRestartCount(const std::wstring& name) = 0;
  virtual void DisableRestart(const std::wstring& name) = 0;
};

// One service-manager handle (of the manager or of an entry), closed when dropped.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  explicit ServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
  // Throws "sc_handle not initialized" when empty.
  SC_HANDLE Get() const;
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  std::unique_ptr<SC_HANDLE__, CloseServiceHandleDeleter> m_handle;
};

// Opens the entry through the local manager with the access given; throws
// last_error_exception "OpenSCManager failed for service <name>" or
// "OpenService failed for service <name>".
ServiceHandle OpenServiceHandle(const std::wstring& name, DWORD access);

// Three failure actions: restart after 5 s for the first `restarts`, none for
// the rest; the counter resets after a day.
void SetRestartActions(SC_HANDLE service, std::uint32_t restarts);

class ServiceInstaller : public IServiceInstaller {
 public:
  // An empty manager makes its own.
  explicit ServiceInstaller(std::shared_ptr<IWindowsServiceManager> manager);

  void Install(const std::wstring& name, bool onDemand) override;
  void Remove(const std::wstring& name) override;
  void SetStartMode(const std::wstring& name, bool onDemand) override;
  bool AdjustAmppl() override;
  bool WaitUntilStopped(std::uint32_t milliseconds) override;
  void FixImagePath(const std::wstring& name) override;
  void SetDefaultRestartCount(const std::wstring& name) override;
  void DisableRestart(const std::wstring& name) override;

  // Changes the start type only when it differs; logs its failures, never throws.
  void CheckAndFixServiceStartMode(const std::wstring& name, bool onDemand);

 private:
  // The entry's DACL: all access for Administrators, no one else.
  static void ConfigureServiceAcl(const ServiceHandle& service);
  void ConfigureRestarts(const std::wstring& name, std::uint32_t restarts);

  std::shared_ptr<IWindowsServiceManager> m_manager;
};

// "\"<own executable>\" start <name>"; throws "'<path>' does not exist" when
// the executable is no longer a regular file.
std::wstring BuildServiceCommandLine(const std::wstring& name);

}  // namespace Velqa::Tarvex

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
  void ConfigureRestarts(const std::wstring& name, std::uint32_t restarts);

  std::shared_ptr<IWindowsServiceManager> m_manager;
};

// "\"<own executable>\" start <name>"; throws "'<path>' does not exist" when
// the executable is no longer a regular file.
std::wstring BuildServiceCommandLine(const std::wstring& name);

}  // namespace Velqa::Tarvex

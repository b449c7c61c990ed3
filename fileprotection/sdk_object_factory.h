#pragma once
// The one place where the service creates the wrappers of the closed modules
// and the objects beside them, hands them the host records they need and
// registers them in DiObjects.

#include <functional>
#include <memory>
#include <string>

#include "common/logging.h"
#include "platform/core/win_types.h"
#include "service/host_services.h"

namespace Velqa::CoreSdk {
struct CheckProxyChangeCallback;
}

namespace Velqa::Tarvex {

// The objects of later subsystems. Each hook creates its object and registers
// it; an empty hook is a subsystem that is not there, and its step does nothing.
struct SdkObjectFactoryHooks {
  // Creates, starts with the service name and registers the ITelemetryService.
  std::function<void(const std::wstring& serviceName)> createTelemetry;
  // Creates the IHealthService, configures the monitor, reports pending crashes
  // and then blue screens, and registers it.
  std::function<void()> createHealthMonitor;
  // Registers the INetProtectionWrapper; loads no module.
  std::function<void()> createNetProtection;
  // Registers the IFirewallEngine; loads no module.
  std::function<void(std::wstring serviceName)> createFirewall;
};

// Where the factory writes its own failures; without one they go to the service log.
using SdkObjectFactoryLog = std::function<void(Logging::LogSeverity severity, const std::string& text)>;

class SdkObjectFactory final : public ISdkObjectFactory {
 public:
  explicit SdkObjectFactory(SdkObjectFactoryHooks hooks = {}, SdkObjectFactoryLog log = {});
  ~SdkObjectFactory() override;
  // Modules keep addresses into the factory: it never moves.
  SdkObjectFactory(const SdkObjectFactory&) = delete;
  SdkObjectFactory& operator=(const SdkObjectFactory&) = delete;

  void CreateTelemetry(const std::wstring& serviceName) override;
  void CreateHealthMonitor() override;
  void CreateQuarantine(bool rtpAvailable) override;
  void CreateRemediation(bool rtpAvailable) override;
  void CreateNetProtection() override;
  void CreateRealtimeProtection() override;
  void CreateCoreSdk(const std::string& uniqueId) override;
  void CreateAmsiEngine(bool rtpAvailable) override;
  void CreateFirewall(std::wstring serviceName) override;
  void CreateScanner(bool rtpAvailable) override;

  const Logging::LogCallbacksV2& LogCallbacks() const { return m_logCallbacks; }
  // The engine core's proxy-change callback of the last CreateCoreSdk; empty before.
  const std::shared_ptr<CoreSdk::CheckProxyChangeCallback>& CheckProxyChange() const { return m_checkProxyChange; }

 private:
  void LogError(const std::string& text) const;

  Logging::LogCallbacksV2 m_logCallbacks;
  std::shared_ptr<CoreSdk::CheckProxyChangeCallback> m_checkProxyChange;
  SdkObjectFactoryHooks m_hooks;
  SdkObjectFactoryLog m_log;
};

// `folder` (UTF-8; the executable's folder when null or empty) joined with
// `fileName` by one backslash, unless the folder ends in one or in a slash.
std::wstring BuildModulePath(const char* folder, const char* fileName);

using ModuleFileNameFunction = DWORD (*)(HMODULE module, LPWSTR fileName, DWORD size);
// The executable's folder with its trailing backslash; a path without a
// backslash comes back whole.
std::wstring GetExecutableDirectory(ModuleFileNameFunction moduleFileName = nullptr);

}  // namespace Velqa::Tarvex

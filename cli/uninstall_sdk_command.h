#pragma once
// The "uninstallSdk" command: asks the running service to uninstall the
// product and, when the service cannot be reached, unloads the real-time
// filters and starts the uninstaller itself; reports who asked for it.

#include <cstdint>
#include <functional>
#include <string>

#include "cli/installation_info.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

struct HostWiring;

// What the command reaches beyond its own process. An empty hook is a
// subsystem that is not there: its step is skipped.
struct UninstallSdkServices {
  // The client of the running service.
  std::function<bool(DWORD processId)> setUninstallSecurityLevel;
  std::function<int(const std::string& parameter, std::uint32_t& uninstallerProcessId)> uninstall;
  std::function<bool()> isServiceReachable;
  // Unloads the real-time filters and starts the uninstaller; throws on failure.
  std::function<void()> fallbackUninstall;
  // The parent of this process; 0 when it cannot be found.
  std::function<DWORD()> getParentProcessId;

  std::function<void(const std::wstring& componentName)> initializeTelemetry;
  std::function<void()> uninitializeTelemetry;
  std::function<void(std::uint64_t startTime)> initializeMixpanel;
  std::function<void()> uninitializeMixpanel;

  // 0 when the session was stopped or did not exist, else the failing status.
  std::function<ULONG(const std::wstring& sessionName, const GUID& sessionGuid)> stopTraceSession;
  // (tag, session name, session GUID, ETL file path); never throws.
  std::function<void(const std::string&, const std::wstring&, const GUID&, const std::wstring&)> cleanupEtlTrace;
};

namespace TvxCmdCommands {
// The exit code: 0, 87 (parameter refused), 5 (not elevated), 224 (no parent),
// or the uninstallation's error.
int UninstallSdk(const std::string& parameter, const UninstallSdkServices& services);
}  // namespace TvxCmdCommands

// The command's services in the product, from the host's hooks.
UninstallSdkServices ProductUninstallSdkServices(const HostWiring& wiring);

}  // namespace Velqa::Tarvex

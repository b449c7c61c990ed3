#pragma once
// The maintenance commands of the executable: each runs in its own short-lived
// process beside the service and returns the process exit code.

#include <memory>
#include <string>

#include "common/windows_service_manager.h"
#include "service/host_wiring.h"
#include "service/service_installer.h"

namespace Velqa::Tarvex::TvxCmdCommands {

// Both entries, then "TarvexService" started with "firstStart". A failed start
// removes both entries again; the exit code is then the service's own.
int InstallService(const HostWiring& wiring);
// 0 when both entries are removed or absent, 1 after an exception.
int UninstallService(const HostWiring& wiring);
// Waits for stops already under way, then starts "TarvexService"; 1460 when an
// instance did not stop in time.
int RestartService();

// Installs one entry; a std::system_error is logged and thrown on.
void InstallOneService(IServiceInstaller& installer, const std::wstring& name, bool onDemand);
// The exit code "TarvexService" stopped with: its service-specific code after
// 1066, else its Win32 code; 0 when the status cannot be read.
int GetServiceExitCode(IWindowsServiceManager& manager);
// Waits briefly for both instances, then removes the installed entries.
void RemoveServices(IServiceInstaller& installer, IWindowsServiceManager& manager);
// Copies the data directory's logs into the temporary directory; never throws.
void CopyLogsToTempFolder();

}  // namespace Velqa::Tarvex::TvxCmdCommands

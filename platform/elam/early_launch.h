#pragma once
// Early-launch anti-malware drivers of the emulated machine, kept in
// "elam/drivers.json" under the system root, and the anti-malware protected
// process (AM-PPL) support, which follows the service manager's launch
// protection switch.

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::EarlyLaunch {

struct Driver {
  std::string path;
  std::uint32_t value = 0;
};

// ERROR_FILE_NOT_FOUND when no driver file is at the path; a driver installed
// again replaces its entry.
bool InstallDriver(const std::string& windowsPath, std::uint32_t value);
std::vector<Driver> InstalledDrivers();
// False while "services/launch-protection-unsupported" exists.
bool AmPplSupported();

}  // namespace Platform::EarlyLaunch

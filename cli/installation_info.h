#pragma once
// The record that describes this installation and machine in the usage events
// of an uninstallation: program version, installation id, bitness, edition.

#include <map>
#include <string>

namespace Velqa::Tarvex {

using InstallationInfo = std::map<std::string, std::string>;

// "Tvx Version", "Unique ID", "OS bitness", "TVX bitness" and "OS type"; an
// entry whose source fails or answers nothing is "N/A". Never creates an id.
InstallationInfo GetInstallationInfo();

}  // namespace Velqa::Tarvex

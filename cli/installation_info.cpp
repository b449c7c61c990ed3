/*
 * Builds the text record of the installation and machine used in uninstall usage events. Each
 * entry is read through EntryOf, so a source that throws or answers nothing gives "N/A" and the
 * other entries are still filled.
 */
#include "cli/installation_info.h"

#include <exception>
#include <functional>

#include "common/data_folders.h"
#include "common/os_info.h"

namespace Velqa::Tarvex {
namespace {

constexpr const char* kNotAvailable = "N/A";

std::string BitnessText(Architecture architecture) {
  switch (architecture) {
    case Architecture::X64: return "x64";
    case Architecture::X86: return "win32";
    case Architecture::Arm64: return "arm64";
  }
  // Reached only for an architecture value outside the three cases above.
  return "unknown";
}

// The source's answer, or "N/A" when it throws or answers nothing.
std::string EntryOf(const std::function<std::string()>& source) {
  try {
    std::string value = source();
    if (!value.empty()) return value;
  } catch (const std::exception&) {
  }
  return kNotAvailable;
}

}  // namespace

InstallationInfo GetInstallationInfo() {
  InstallationInfo info;
  info.emplace("Tvx Version", EntryOf([] { return GetOwnVersion("0.0.0.0"); }));
  info.emplace("Unique ID", EntryOf([] { return GetUniqueId(false); }));
  info.emplace("OS bitness", EntryOf([] { return BitnessText(g_osInfo.GetOsArchitecture()); }));
  info.emplace("TVX bitness", EntryOf([] { return BitnessText(g_osInfo.GetProcessArchitecture()); }));
  info.emplace("OS type", EntryOf([] { return std::string(g_osInfo.IsWindowsServer() ? "Server" : "Client"); }));
  return info;
}

}  // namespace Velqa::Tarvex

/*
 * Keeps the installed early-launch drivers as a JSON array of path and value entries in the
 * machine folder, and answers AM-PPL support from the service database. InstallDriver rewrites the
 * whole array under a process-wide mutex, removing any entry with the same path before appending
 * the new one. InstalledDrivers reads without that lock and skips damaged entries.
 */
#include "platform/elam/early_launch.h"

#include <filesystem>
#include <mutex>

#include <json/value.h>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/services/service_database.h"

namespace Platform::EarlyLaunch {
namespace {
std::filesystem::path StorePath() { return MachineFolder("elam") / "drivers.json"; }
}  // namespace

bool InstallDriver(const std::string& windowsPath, std::uint32_t value) {
  std::filesystem::path host;
  std::error_code ec;
  if (!ToHostPath(FromUtf8(windowsPath), host)) return false;
  if (!std::filesystem::is_regular_file(host, ec)) return Fail(ERROR_FILE_NOT_FOUND);
  // The lock spans the read, the filtering and the write, so two installs in this process cannot
  // drop each other's entries; other processes are not held by it.
  static std::mutex lock;
  std::lock_guard guard(lock);
  Json::Value root;
  // A missing or unreadable file, or a drivers member that is no array, starts a fresh array
  // instead of failing.
  if (ReadMachineJson(StorePath(), root) != MachineFileRead::Read || !root["drivers"].isArray())
    root["drivers"] = Json::Value(Json::arrayValue);
  Json::Value kept(Json::arrayValue);
  for (const auto& driver : root["drivers"])
    if (!driver.isObject() || TextMember(driver, "path") != windowsPath) kept.append(driver);
  Json::Value entry;
  entry["path"] = windowsPath;
  entry["value"] = value;
  kept.append(entry);
  root["drivers"] = kept;
  return WriteMachineJson(StorePath(), root);
}

std::vector<Driver> InstalledDrivers() {
  Json::Value root;
  std::vector<Driver> drivers;
  if (ReadMachineJson(StorePath(), root) != MachineFileRead::Read) return drivers;
  // An entry without a text path and a 32-bit value is damaged: it names no driver.
  for (const auto& driver : ArrayMember(root, "drivers"))
    if (driver.isObject() && driver["path"].isString() && driver["value"].isUInt())
      drivers.push_back({driver["path"].asString(), driver["value"].asUInt()});
  return drivers;
}

bool AmPplSupported() { return ServiceDatabase::LaunchProtectionSupported(); }

}  // namespace Platform::EarlyLaunch

#pragma once
// The check of the configured confirmation application: an existing regular
// file whose embedded manifest does not ask for elevation.

#include <cstdint>
#include <string>

namespace Velqa::Tarvex {

enum class YocAppStatus : std::uint8_t {
  Valid = 0,
  NotChecked = 1,
  NotConfigured = 2,
  FileNotExisting = 3,
  NoRegularFile = 4,
  InvalidManifest = 5,
};

// The name the logs and diagnostics use; empty above 5.
std::string YocAppStatusName(std::uint8_t status);

class YocAppChecker {
 public:
  // Throws std::filesystem::filesystem_error when the file system query fails
  // for another reason than a missing file.
  virtual YocAppStatus Check(const std::wstring& path);
  virtual ~YocAppChecker() = default;
  // The manifest resource's bytes; empty when there is none. Throws a system
  // error "Failed to load YOC app module" when the file is no loadable module.
  virtual std::string GetManifest(const std::wstring& path);

  bool IsManifestExecutionLevelValid(const std::wstring& path);
};

// The extra parameter of an uninstall: empty, or 1 to 256 English letters and digits.
bool ValidateYocUninstallParameter(const std::string& parameter);

}  // namespace Velqa::Tarvex

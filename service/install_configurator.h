#pragma once
// The one-time install configuration "TvxInstall.config" beside the program:
// settings applied before the internal services exist, protections and the
// old quarantine applied once the real-time module is there, then the file is
// removed. Also the staged rollout of the pipe messenger type.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/json_storage.h"

namespace Velqa::Tarvex {

class IRealtimeProtectionSDK;

class InstallConfigurator {
 public:
  // Use Load; public for std::make_shared.
  explicit InstallConfigurator(std::wstring path);

  // Removes a left-over backup, then answers the configurator when the file
  // exists in `directory`, else null. A status query that fails for another
  // reason than not-found throws std::filesystem::filesystem_error.
  static std::shared_ptr<InstallConfigurator> Load(const std::wstring& directory);

  // True when the trusted programs and protected folders all resolve and the
  // quarantine source is a folder or missing.
  bool Validate();
  // False when the file's text is not JSON.
  bool Parses() const;

  void ApplyPreloadConfiguration();
  // Needs the real-time module's binding; without it the file stays.
  void ApplyConfiguration();
  // Deletes the file, or after six failed attempts renames it to its backup
  // name; a failed rename throws std::filesystem::filesystem_error.
  void RemoveConfigFile();
  // Copies the old quarantine files into the quarantine folder; throws
  // std::filesystem::filesystem_error when the source cannot be read.
  void MigrateQuarantine();

  // The list under `key` as canonical paths; an entry that does not resolve sets the error flag.
  std::set<std::wstring> GetPaths(const std::string& key);
  std::set<std::string> GetRegistryKeys(const std::string& key);
  bool ValidateQuarantineSourcePath();
  // Absolute, links resolved, existing; empty when that fails.
  static std::wstring CanonicalizePath(const std::string& text);

  const std::wstring& Path() const { return m_path; }

 private:
  void ApplyTrustedProcesses(IRealtimeProtectionSDK& module);
  void ApplyProtectedFolders(IRealtimeProtectionSDK& module);
  void ApplyProtectedRegistryKeys(IRealtimeProtectionSDK& module);

  std::wstring m_path;
  JsonStorage m_storage;
  bool m_error = false;
};

// Writes "MessengerType" ("sync" or "async") for this installation, or removes it.
void DecideMessengerType(const std::string& uniqueId);

// For the gated edition, and for the installation whose id is the configured
// test-automation id, writes `inValue` under `key` of the state file when the
// installation's bucket (0 to 99, from its id and the rollout name) is below
// the percentage, else `outValue`; for every other installation removes the key.
void ApplyStagedRollout(const std::string& uniqueId, const std::function<std::uint32_t()>& percentage,
                        const std::string& rolloutName, const std::string& key, const std::string& inValue,
                        const std::string& outValue);

// The bucket of an installation in a rollout: FNV-1a 64 over the id and the name, modulo 100.
std::uint64_t RolloutBucket(const std::string& uniqueId, const std::string& rolloutName);

// "ProductType" of the product configuration is the gated edition.
bool IsGatedEdition();

}  // namespace Velqa::Tarvex

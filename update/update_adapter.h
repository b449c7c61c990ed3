#pragma once
// The updater's door to the closed update library "update.dll" and to the
// engine loader's update object: loading the library with its retries and
// diagnostics, opening one library instance, and the engine's last errors.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/logging.h"
#include "platform/core/win_types.h"
#include "platform/registry/registry.h"
#include "service/start_diagnostics.h"
#include "update/abi/update_abi.h"

namespace Velqa::Tarvex {

struct LastCoreErrors {
  std::int64_t system = 0;
  std::uint32_t core = 0;
  std::uint32_t localScanner = 0;
  std::uint32_t updateLibrary = 0;
};

class IUpdateAdapter {
 public:
  virtual ~IUpdateAdapter() = default;
  // Throws when no engine loader or no local-scanner core is there.
  virtual LastCoreErrors GetLastCoreErrors() = 0;
  // One module through a fresh instance of the update library, with empty
  // download and extraction folders removed again afterwards; `files` gets the
  // replaced paths. The library's result.
  virtual std::uint32_t UpdateModule(const std::string& moduleId, const std::string& version,
                                     const UpdateAbi::UpdateDirectories& directories,
                                     const UpdateAbi::UpdateNetworkConfig& network,
                                     const UpdateAbi::UpdateCallbacks& callbacks,
                                     const std::vector<UpdateAbi::UpdateExtraDataRecord>& records, bool& updated,
                                     std::uint32_t value, std::vector<std::string>& files) = 0;
  // The engine loader's scanner update; its status. `proxy` may be null.
  virtual std::uint32_t UpdateEngineAndVdf(const std::string& server, std::uint32_t flag,
                                           const UpdateAbi::UpdateProxyConfig* proxy,
                                           const std::vector<UpdateAbi::UpdateExtraDataRecord>& records,
                                           bool& updated) = 0;
  virtual std::uint32_t RepairLocalScannerModulesDirectories(const std::string& server,
                                                             const UpdateAbi::UpdateProxyConfig* proxy,
                                                             std::uint32_t& repairFlags,
                                                             std::uint32_t controlFlags) = 0;
  virtual std::uint32_t CleanupLocalScannerModulesDirectories() = 0;
};

class UpdateAdapter : public IUpdateAdapter {
 public:
  // Loads "update.dll" beside the executable, five attempts a second apart;
  // throws std::system_error with the last Win32 error after the diagnostics.
  UpdateAdapter();
  ~UpdateAdapter() override;
  UpdateAdapter(const UpdateAdapter&) = delete;
  UpdateAdapter& operator=(const UpdateAdapter&) = delete;

  LastCoreErrors GetLastCoreErrors() override;
  std::uint32_t UpdateModule(const std::string& moduleId, const std::string& version,
                             const UpdateAbi::UpdateDirectories& directories,
                             const UpdateAbi::UpdateNetworkConfig& network, const UpdateAbi::UpdateCallbacks& callbacks,
                             const std::vector<UpdateAbi::UpdateExtraDataRecord>& records, bool& updated,
                             std::uint32_t value, std::vector<std::string>& files) override;
  std::uint32_t UpdateEngineAndVdf(const std::string& server, std::uint32_t flag,
                                   const UpdateAbi::UpdateProxyConfig* proxy,
                                   const std::vector<UpdateAbi::UpdateExtraDataRecord>& records,
                                   bool& updated) override;
  std::uint32_t RepairLocalScannerModulesDirectories(const std::string& server,
                                                     const UpdateAbi::UpdateProxyConfig* proxy,
                                                     std::uint32_t& repairFlags, std::uint32_t controlFlags) override;
  std::uint32_t CleanupLocalScannerModulesDirectories() override;
  // The library's signature and hash, pending reboots and recent Code Integrity
  // errors, at Information; never throws.
  static void LogDiagnosticData(const std::wstring& libraryPath);

 private:
  HMODULE m_module = nullptr;
};

// One open instance of "update.dll" for one module update.
struct UpdateLibrary {
  void* instance = nullptr;
  UpdateAbi::UpdateCreateV8Function create = nullptr;
  UpdateAbi::UpdateDestroyV2Function destroy = nullptr;
  UpdateAbi::UpdateModuleUpdateV5Function moduleUpdate = nullptr;
  UpdateAbi::UpdateGetLastUpdatedFilesFunction getLastUpdatedFiles = nullptr;
  UpdateAbi::UpdateGetUpdateVersionFunction getUpdateVersion = nullptr;
  HMODULE module = nullptr;

  UpdateLibrary() = default;
  UpdateLibrary(const UpdateLibrary&) = delete;
  UpdateLibrary& operator=(const UpdateLibrary&) = delete;
  ~UpdateLibrary() { Close(); }

  // Loads "update.dll" from `libraryFolder` and creates an instance; nothing stays
  // loaded when it throws.
  static std::unique_ptr<UpdateLibrary> Open(const std::wstring& libraryFolder,
                                             const UpdateAbi::UpdateDirectories& directories,
                                             const UpdateAbi::UpdateNetworkConfig& network,
                                             const UpdateAbi::UpdateCallbacks& callbacks);
  // Destroys the instance and frees the module; safe to repeat.
  void Close();
  // The paths the last module update replaced.
  std::vector<std::string> LastUpdatedFiles();
};

// True only for a valid Authenticode signature; every answer is reported through `callback`.
bool VerifyBinary(const std::wstring& path, const std::function<void(Logging::LogSeverity, const std::string&)>& callback);
// The newest Code Integrity error events, at most `maximum`; empty after a Warning on failure.
std::vector<EventSummaryRecord> GetCodeIntegrityErrorEvents(std::size_t maximum);
// False for a missing key and, after a Warning, for any other failure.
bool RegistryKeyExists(HKEY root, const std::wstring& key);
bool IsWindowsUpdateRebootRequired();
bool IsComponentBasedServicingRebootPending();

}  // namespace Velqa::Tarvex

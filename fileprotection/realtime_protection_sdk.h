/*
 * Declares the loader class, the two plain records that its path-listing and archive methods
 * exchange with callers, and the private lookup that turns a name in m_entries into a typed
 * function pointer. The methods marked override serve Tarvex::IRealtimeProtectionSDK; the rest are
 * reached through the concrete type.
 */
#pragma once
// The binding of the real-time protection module "onaccess.dll": loads the
// library, resolves every export, creates the module's client and offers one
// operation per export. Statuses pass unchanged; 127 for a missing entry point.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fileprotection/abi/rtp_abi.h"
#include "platform/core/win_types.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::RealtimeProtection::CppLoader {

// A protected item as the module lists it.
struct ProtectedPath {
  // Copied from the module's entry, with null texts turned into empty strings.
  std::int32_t kind = 0;
  std::string path;
  std::string secondText;
  std::uint8_t rights = 0;
};

// Each field is passed to the module by address, not by value, in the order declared here.
struct ArchiveScanLimits {
  std::uint64_t maxSize = 0;
  std::uint64_t totalMaxSize = 0;
  std::uint64_t maxRecursionDepth = 0;
  std::uint64_t maxCompressionRatio = 0;
  std::uint64_t maxFileCount = 0;
};

// Owns exactly one loaded library and the one client created from it.
class RealtimeProtectionSDK : public Tarvex::IRealtimeProtectionSDK {
 public:
  // Throws a TvxCategory system error naming the failed step (see the .cpp).
  explicit RealtimeProtectionSDK(const std::wstring& modulePath);
  ~RealtimeProtectionSDK() override;
  // Copying is deleted because two copies would destroy the same client and free the same library.
  RealtimeProtectionSDK(const RealtimeProtectionSDK&) = delete;
  RealtimeProtectionSDK& operator=(const RealtimeProtectionSDK&) = delete;

  // The callbacks and contexts in record go to the module as given; path is converted before the
  // call.
  DWORD Initialize(const std::wstring& path, const RtpInitializationRecord* record);
  DWORD UnInitialize();
  DWORD Stop() override;
  DWORD Start();
  DWORD Reinitialize();
  DWORD LaunchTrustedProcess(const std::wstring& path, const std::string& commandLine, HANDLE token,
                             DWORD& processId, HANDLE& process) override;
  DWORD SetExclusionList(RtpExclusionListRecord record);
  DWORD SyncExclusionLists(const Tarvex::ExclusionListsChanged& changed) override;
  bool IsConfigurationFeatureOn(DWORD feature) override;
  // Returns nothing; SetConfigurationFeaturesStatus gives the module's status.
  void SetConfigurationFeatures(const std::vector<Tarvex::ConfigurationFeature>& features) override;
  DWORD SetConfigurationFeaturesStatus(const std::vector<Tarvex::ConfigurationFeature>& features);
  DWORD SetDetectionMode(std::uint32_t mode);
  DWORD GetDetectionMode(std::uint32_t& mode);
  DWORD SetFilteredFileExtensions(const std::vector<std::string>& extensions);
  DWORD GetFilteredFileExtensions(std::vector<std::string>& extensions);
  DWORD GetDefaultFilteredFileExtensions(std::vector<std::string>& extensions);
  DWORD SetArchiveScanConfiguration(const std::wstring& folder, const ArchiveScanLimits& limits);
  DWORD WindowsSecurityCenterRegisterAsync(const WscRegistrationRecord& record);
  DWORD WindowsSecurityCenterContinueReportingAsync(const WscRegistrationRecord& record);
  DWORD WindowsSecurityCenterPauseReportingAsync();
  DWORD WindowsSecurityCenterUnregister(std::uint32_t timeoutMilliseconds);
  DWORD ProtectProcess(DWORD processId) override;
  DWORD RemoveProcessFromProtection(DWORD processId) override;
  DWORD PersistentProtectProcess(const std::wstring& path);
  DWORD RemoveProcessFromPersistentProtection(const std::wstring& path);
  DWORD IsProtectedByPersistentProcessProtection(const std::wstring& path);
  DWORD ListProcessesProtectedByPersistentProcessProtection(std::vector<std::string>& processes);
  DWORD GetProcessProtectedStatus(DWORD processId, DWORD& status) override;
  DWORD GetTempFiles(std::vector<std::string>& files);
  DWORD AddNamedPipeToProtection(const std::string& name, DWORD flag) override;
  DWORD RemoveNamedPipeFromProtection(const std::string& name) override;
  DWORD ListProtectedNamedPipes(std::uint32_t kind, std::vector<std::string>& names);
  DWORD GetNamedPipeConnectionInformation(HANDLE pipe,
                                          std::shared_ptr<NamedPipeConnectionInformationV3>& information) override;
  DWORD ListPersistentTrustedProcesses(std::vector<std::string>& processes) override;
  DWORD RemovePersistentTrustedProcess(const std::string& path);
  DWORD AddPersistentTrustedProcess(const std::string& path) override;
  // From here on a missing entry point answers 127 without a call.
  DWORD SetTrustedInstallerInfo(DWORD processId, DWORD parentProcessId, const std::string& programPath,
                                bool stopped);
  DWORD RemoveFromBehaviorExclusionList(const std::string& exclusion);
  DWORD IsAmPplSupported();
  DWORD InstallSpecificElamDriver(const std::wstring& driverPath, std::uint32_t value);
  DWORD RemediateDetectedDriver(std::uint64_t detection);
  DWORD GetStatistics(std::uint32_t reserved, RtpStatisticsList& list);
  DWORD GetNumberOfScans(bool reset, std::uint32_t& localScans, std::uint32_t& cloudScans,
                         std::uint32_t& detections);
  DWORD ProtectPathFromModification(std::int32_t kind, const std::string& path, const std::string& secondText,
                                    std::uint8_t rights) override;
  DWORD UnprotectPathFromModification(std::int32_t kind, const std::string& path,
                                      const std::string& secondText) override;
  DWORD ListPathsProtectedFromModification(std::int32_t kind, std::vector<ProtectedPath>& paths);
  DWORD IsPathProtectedFromModification(std::int32_t kind, const std::string& path,
                                        const std::string& secondText) override;

  // The module's client handle, passed first to the file exports.
  RtpClient Client() const { return m_client; }
  // A resolved export by name (file exports included); null when absent.
  void* EntryPoint(const std::string& name) const;

  // Building the status report of a failed construction.
  static std::string LoadFailureText(std::uint32_t status);

 private:
  // Casts whatever EntryPoint holds to the caller's function type, so the name and the type must
  // match the export; nothing checks them. A missing export gives a null function pointer.
  template <typename Function>
  Function Entry(const char* name) const {
    return reinterpret_cast<Function>(EntryPoint(name));
  }
  // Run by a failing constructor and by the destructor. Returns 0, or FreeLibrary's last error on
  // failure.
  DWORD Unload();

  // Set by the constructor and released only by Unload.
  HMODULE m_module = nullptr;
  RtpClient m_client = nullptr;
  Exports::Create m_create = nullptr;
  Exports::Destroy m_destroy = nullptr;
  // Keyed by export name. Holds the required table rows and the optional AM-PPL pair, never the
  // factory or destroy exports.
  std::map<std::string, void*> m_entries;
};

}  // namespace Velqa::RealtimeProtection::CppLoader

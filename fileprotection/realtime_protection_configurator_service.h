#pragma once
// The internal service "realtimeprotectionconfigurator": switches the real-time
// module's features, chooses what it does with a detection, sets the filtered
// extensions and archive limits, edits the module's protection lists and the
// stored behaviour exclusions, keeps a copy of every setting in
// "AppSettings.json" and pushes the stored configuration into the module once
// at start. The module and the process list are looked up at every call.
// Other subsystems call the typed operations directly, without any check.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "fileprotection/behavior_exclusion_store.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// The real-time module's feature ids.
namespace RtpFeature {
inline constexpr DWORD ScanNetworkDrives = 0x1;
inline constexpr DWORD HostsFileProtection = 0x4;
inline constexpr DWORD FileProtection = 0x10;
inline constexpr DWORD ProcessProtection = 0x20;
inline constexpr DWORD Quarantine = 0x40;
inline constexpr DWORD ArchiveScanning = 0x80;
inline constexpr DWORD BehaviorDetectionA = 0x100;
inline constexpr DWORD BehaviorDetectionB = 0x200;
inline constexpr DWORD ProtectionCloudScan = 0x400;
inline constexpr DWORD PersistentProcessProtection = 0x1000;
inline constexpr DWORD RemediationA = 0x2000;
inline constexpr DWORD NamedPipeProtection = 0x8000;
inline constexpr DWORD UrlCloudScan = 0x10000;
inline constexpr DWORD BlockedFileAccessNotification = 0x200000;
inline constexpr DWORD RemediationB = 0x800000;
inline constexpr DWORD RestrictServiceManager = 0x4000000;
inline constexpr DWORD SystemCleanup = 0x10000000;
inline constexpr DWORD BlockWindowsSubsystemForLinux = 0x40000000;
}  // namespace RtpFeature

// What the module does with a detection; stored under "Rtp.DetectionAction".
enum class DetectionAction : std::int32_t { BlockAndRemediate = 0, BlockOnly = 1, ReportOnly = 2 };
// "BlockAndRemediate", "BlockOnly", "ReportOnly"; a value outside them reads as the first.
const char* DetectionActionName(std::int32_t action);

struct ArchiveScanSettings {
  bool scanArchives = false;
  std::uint64_t archiveMaxSize = 0;
  std::uint64_t archiveTotalMaxSize = 0;
  std::uint32_t archiveMaxRecursion = 0;
  std::uint32_t archiveMaxRatio = 0;
  std::uint64_t archiveMaxCount = 0;
  bool operator==(const ArchiveScanSettings&) const = default;
};
Json::Value ToJson(const ArchiveScanSettings& settings);
// Throws the JSON library's conversion error for a member of the wrong type.
ArchiveScanSettings ArchiveScanSettingsFromJson(const Json::Value& value);

// Read from the obsolete add requests and not used.
struct ProtectionRights {
  std::int32_t antiMalware = 0;
  std::int32_t system = 0;
  std::int32_t user = 0;
};

struct ProtectedItem {
  std::int32_t antiMalware = 0;
  std::int32_t system = 0;
  std::int32_t user = 0;
  std::string item;
  bool operator==(const ProtectedItem&) const = default;
};
Json::Value ToJson(const ProtectedItem& item);

class RealTimeProtectionConfiguratorService : public IRealTimeProtectionConfiguratorService {
 public:
  using Module = RealtimeProtection::CppLoader::RealtimeProtectionSDK;

  // Reads the stored detection action; needs neither the module nor the lists.
  RealTimeProtectionConfiguratorService();

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  // Pushes the stored configuration into the module at service start; emits nothing.
  void ApplyConfiguration() override;

  bool GetIsHostsFileProtectionEnabled();
  void SetIsHostsFileProtectionEnabled(bool enabled);
  bool GetIsQuarantineEnabled();
  void SetIsQuarantineEnabled(bool enabled);
  bool GetIsSystemCleanupEnabled();
  void SetIsSystemCleanupEnabled(bool enabled);
  std::int32_t GetDetectionAction() const { return m_detectionAction; }
  void SetDetectionAction(std::int32_t action);
  bool GetIsScanNetworkDrivesEnabled();
  void SetIsScanNetworkDrivesEnabled(bool enabled);
  bool GetIsProcessProtectionEnabled();
  void SetIsProcessProtectionEnabled(bool enabled) override;
  bool GetIsFileProtectionEnabled();
  void SetIsFileProtectionEnabled(bool enabled) override;
  bool GetIsBehaviorDetectionsEnabled();
  void SetIsBehaviorDetectionsEnabled(bool enabled);
  bool GetIsProtectionCloudScanEnabled();
  void SetIsProtectionCloudScanEnabled(bool enabled);
  bool GetIsUrlCloudScanEnabled();
  void SetIsUrlCloudScanEnabled(bool enabled);
  bool GetIsNamedPipeProtectionEnabled();
  void SetIsNamedPipeProtectionEnabled(bool enabled);
  bool GetIsBlockWindowsSubsystemForLinuxEnabled();
  void SetIsBlockWindowsSubsystemForLinuxEnabled(bool enabled);
  // The stored keys with their defaults; needs no module.
  ArchiveScanSettings GetArchiveSettings();
  void SetArchiveSettings(const ArchiveScanSettings& settings);
  bool GetIsFileAccessBlockedNotificationEnabled();
  void SetIsFileAccessBlockedNotificationEnabled(bool enabled);
  void SetFilteredFileExtensions(const std::vector<std::string>& extensions);
  std::vector<std::string> GetFilteredFileExtensions();
  std::vector<std::string> GetDefaultFilteredFileExtensions();

  void AddPersistentProtectedProcess(const std::string& path);
  void RemovePersistentProtectedProcess(const std::string& path);
  bool IsPersistentProtectedProcess(const std::string& path);
  std::vector<std::string> GetPersistentProtectedProcesses();
  void AddTrustedProcess(const std::string& path);
  void RemoveTrustedProcess(const std::string& path);
  std::vector<std::string> GetTrustedProcesses();
  void AddProtectedPipe(const std::string& pipe);
  void RemoveProtectedPipe(const std::string& pipe);
  std::vector<std::string> GetProtectedPipes();
  void ProtectPathFromModification(const std::string& path);
  void UnprotectPathFromModification(const std::string& path);
  std::vector<std::string> GetPathsProtectedFromModification();
  void ProtectRegistryKeyFromModification(const std::string& key);
  void UnprotectRegistryKeyFromModification(const std::string& key);
  std::vector<std::string> GetRegistryKeysProtectedFromModification();
  // Asks the module first (not for a text holding a NUL, which it never got),
  // then drops the stored entries and emits "BehaviorExclusionListChanged".
  void RemoveFromBehaviorExclusionList(const std::string& exclusionInfo);
  std::vector<BehaviorExclusion> GetBehaviorExclusionList();
  void AddPathToProtectionList(const std::string& path, const ProtectionRights& rights);
  void RemovePathFromProtectionList(const std::string& path);
  std::vector<ProtectedItem> GetProtectedPaths();
  void AddRegistryKeyToProtectionList(const std::string& key, const ProtectionRights& rights);
  void RemoveRegistryKeyFromProtectionList(const std::string& key);
  std::vector<ProtectedItem> GetProtectedRegistryKeys();
  bool GetIsRansomwareProtectionEnabled() { return true; }
  void SetIsRansomwareProtectionEnabled(bool enabled);

  // Emit the events with a null payload; 0 receivers before the sink is set.
  int FireConfigurationChanged();
  // For whoever changed the stored behaviour exclusions.
  int FireBehaviorExclusionListChanged();

  bool IsConfigurationFeatureOn(DWORD feature);
  void SetConfigurationFeature(DWORD feature, bool enabled);

 private:
  void SwitchAndStore(DWORD feature, bool enabled, const char* key);
  void ApplyRemediationConfiguration(bool quarantine, bool systemCleanup);
  void ApplyDetectionMode(std::int32_t action);
  void ApplyBehaviorDetections(bool enabled);
  void ApplyFilteredFileExtensions();
  void ApplyArchiveLimits(const ArchiveScanSettings& settings);
  void UpdateStopPermission(bool processProtection);
  void ProtectItem(std::int32_t kind, const std::string& item);
  void UnprotectItem(std::int32_t kind, const std::string& item);
  std::vector<std::string> ListProtectedItems(std::int32_t kind);
  std::vector<ProtectedItem> ListObsolete(std::int32_t kind, const char* failure, std::int32_t system);
  int Emit(const char* event);

  Messaging::EventSink m_sink;
  std::mutex m_detectionModeLock;
  std::atomic<std::int32_t> m_detectionAction{0};
  const std::vector<DWORD> m_behaviorDetectionFeatures{RtpFeature::BehaviorDetectionA,
                                                       RtpFeature::BehaviorDetectionB};
  // The module is handed these cells' addresses; they live as long as the service.
  RealtimeProtection::CppLoader::ArchiveScanLimits m_archiveLimits;
};

}  // namespace Velqa::Tarvex

#pragma once
// What the service asks of the real-time protection module's wrapper: the
// check of a pipe client, the module's features and its stop, the trusted and
// protected processes, pipes and paths, and the exclusion synchronisation. The
// file-protection subsystem implements it and registers its wrapper in
// DiObjects under this interface. The operations beyond the first five answer
// 127, as a module without the export does, unless the wrapper overrides them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

// The module's connection record; only the module reads its content.
struct NamedPipeConnectionInformationV3;

namespace Velqa::Tarvex {

struct ConfigurationFeature {
  DWORD id = 0;
  bool enabled = false;
};

// The exclusion lists the module is to read again: each byte 0 or 1.
struct ExclusionListsChanged {
  std::uint8_t paths = 0;
  std::uint8_t hashes = 0;
  std::uint8_t processes = 0;
};
static_assert(sizeof(ExclusionListsChanged) == 3);

class IRealtimeProtectionSDK {
 public:
  virtual ~IRealtimeProtectionSDK() = default;
  virtual bool IsConfigurationFeatureOn(DWORD feature) = 0;
  // The module's status, 0 on success; the record then comes back in
  // `information`, released through the module when the last user lets go.
  virtual DWORD GetNamedPipeConnectionInformation(HANDLE pipe,
                                                  std::shared_ptr<NamedPipeConnectionInformationV3>& information) = 0;
  virtual void SetConfigurationFeatures(const std::vector<ConfigurationFeature>& features) = 0;
  // The module's status, 0 on success.
  virtual DWORD Stop() = 0;
  // "RtpSyncExclusionListsV3": the module's status, 0 on success.
  virtual DWORD SyncExclusionLists(const ExclusionListsChanged& changed) = 0;

  // Every operation below returns the module's status, 0 on success.
  virtual DWORD AddPersistentTrustedProcess(const std::string& /*path*/) { return kMissingExport; }
  // On 0 the module's entries are appended; otherwise `processes` is unchanged.
  virtual DWORD ListPersistentTrustedProcesses(std::vector<std::string>& /*processes*/) { return kMissingExport; }
  // Kind 0 registry key, 1 an item with a second name, 2 a file-system path;
  // the second text reaches the module only for kind 1.
  virtual DWORD ProtectPathFromModification(std::int32_t /*kind*/, const std::string& /*path*/,
                                            const std::string& /*secondText*/, std::uint8_t /*rights*/) {
    return kMissingExport;
  }
  virtual DWORD UnprotectPathFromModification(std::int32_t /*kind*/, const std::string& /*path*/,
                                              const std::string& /*secondText*/) {
    return kMissingExport;
  }
  // 0 when the item is protected.
  virtual DWORD IsPathProtectedFromModification(std::int32_t /*kind*/, const std::string& /*path*/,
                                                const std::string& /*secondText*/) {
    return kMissingExport;
  }
  // `token` may be null; the caller owns the returned process handle.
  virtual DWORD LaunchTrustedProcess(const std::wstring& /*path*/, const std::string& /*commandLine*/,
                                     HANDLE /*token*/, DWORD& /*processId*/, HANDLE& /*process*/) {
    return kMissingExport;
  }
  // Bit value 1 of the word: protected; 2: trusted.
  virtual DWORD GetProcessProtectedStatus(DWORD /*processId*/, DWORD& /*status*/) { return kMissingExport; }
  virtual DWORD ProtectProcess(DWORD /*processId*/) { return kMissingExport; }
  virtual DWORD RemoveProcessFromProtection(DWORD /*processId*/) { return kMissingExport; }
  virtual DWORD AddNamedPipeToProtection(const std::string& /*name*/, DWORD /*flag*/) { return kMissingExport; }
  virtual DWORD RemoveNamedPipeFromProtection(const std::string& /*name*/) { return kMissingExport; }

  static constexpr DWORD kMissingExport = 127;
};

}  // namespace Velqa::Tarvex

#pragma once
// What the service asks of the real-time protection module's wrapper: the
// check of a pipe client, the module's features and its stop. The
// file-protection subsystem implements it and registers its wrapper in
// DiObjects under this interface.

#include <cstdint>
#include <memory>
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
};

}  // namespace Velqa::Tarvex

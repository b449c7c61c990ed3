#pragma once
// What the service asks of the real-time protection module's wrapper: the
// check of a pipe client, the module's features and its stop. The
// file-protection subsystem implements it and registers its wrapper in
// DiObjects under this interface.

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

  static constexpr DWORD kMissingExport = 127;
};

}  // namespace Velqa::Tarvex

#pragma once
// A real-time module whose required calls do nothing: test doubles derive from
// it and override only what their test looks at.

#include "service/realtime_protection_sdk.h"

namespace Velqa::Testing {

class RealtimeSdkStub : public Tarvex::IRealtimeProtectionSDK {
 public:
  bool IsConfigurationFeatureOn(DWORD) override { return false; }
  DWORD GetNamedPipeConnectionInformation(HANDLE, std::shared_ptr<NamedPipeConnectionInformationV3>&) override {
    return 1;
  }
  void SetConfigurationFeatures(const std::vector<Tarvex::ConfigurationFeature>&) override {}
  DWORD Stop() override { return 0; }
  DWORD SyncExclusionLists(const Tarvex::ExclusionListsChanged&) override { return 0; }
};

}  // namespace Velqa::Testing

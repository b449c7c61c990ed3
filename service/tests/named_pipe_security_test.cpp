/*
 * Tests how NamedPipeSecurity decides whether a pipe client is trusted, based on the real-time
 * protection module registered in DiObjects. With no module registered every client passes. With a
 * module, the check asks about feature 0x8000; when that feature is on, the pipe's connection
 * status decides. An entry of the wrong type refuses with a logged warning.
 */
#include "service/named_pipe_security.h"

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::Tarvex {
namespace {

// Records the feature and pipe it is asked about and answers with featureOn and status, which each
// case sets before calling.
class FakeRealtimeProtection : public IRealtimeProtectionSDK {
 public:
  bool IsConfigurationFeatureOn(DWORD feature) override {
    askedFeature = feature;
    return featureOn;
  }
  DWORD GetNamedPipeConnectionInformation(HANDLE pipe,
                                          std::shared_ptr<NamedPipeConnectionInformationV3>&) override {
    askedPipe = pipe;
    return status;
  }
  void SetConfigurationFeatures(const std::vector<ConfigurationFeature>&) override {}
  DWORD Stop() override { return 0; }
  DWORD SyncExclusionLists(const ExclusionListsChanged&) override { return 0; }

  bool featureOn = true;
  DWORD status = 0;
  DWORD askedFeature = 0;
  HANDLE askedPipe = nullptr;
};

class NamedPipeSecurityTest : public ::testing::Test {
 protected:
  // Clearing the registry keeps a module registered by one test from being found by the next.
  ~NamedPipeSecurityTest() override { DiObjects::Clear(); }

  Logging::Testing::LogCapture log;
  NamedPipeSecurity check;
  HANDLE pipe = reinterpret_cast<HANDLE>(0x40);
};

TEST_F(NamedPipeSecurityTest, WithoutTheModuleEveryClientIsTrusted) {
  EXPECT_TRUE(check.IsClientTrusted(pipe));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(NamedPipeSecurityTest, TheModulesAnswerDecides) {
  auto module = std::make_shared<FakeRealtimeProtection>();
  DiObjects::Register<IRealtimeProtectionSDK>(module);
  // While the feature is on, statuses 0, 50 and 21 pass and 5 and 1 refuse; with it off the pipe
  // is never queried and the client passes.
  struct Case {
    bool featureOn;
    DWORD status;
    bool trusted;
  } cases[] = {{true, 0, true}, {true, 50, true}, {true, 21, true}, {true, 5, false}, {true, 1, false},
               {false, 5, true}};
  for (const auto& c : cases) {
    module->featureOn = c.featureOn;
    module->status = c.status;
    // Reset so that a case which skips the query leaves askedPipe null instead of the previous
    // case's pipe.
    module->askedPipe = nullptr;
    EXPECT_EQ(check.IsClientTrusted(pipe), c.trusted) << c.featureOn << " " << c.status;
    EXPECT_EQ(module->askedFeature, 0x8000u);
    EXPECT_EQ(module->askedPipe, c.featureOn ? pipe : nullptr);
  }
  EXPECT_TRUE(log.Lines().empty()) << "a refusal is logged by the server, not here";
}

TEST_F(NamedPipeSecurityTest, ARegistryEntryOfAnotherTypeRefusesWithAWarning) {
  // Stores an int under the module's key, so the lookup finds an entry that is not an
  // IRealtimeProtectionSDK.
  DiObjects::Store(DiObjects::KeyOf<IRealtimeProtectionSDK>(), std::make_shared<int>(1));
  EXPECT_FALSE(check.IsClientTrusted(pipe));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, Logging::LogSeverity::Warning);
  EXPECT_EQ(log.Lines()[0].message,
            "Error due to client authentication checking. Error: Invalid class for the respective instance");
}

}  // namespace
}  // namespace Velqa::Tarvex

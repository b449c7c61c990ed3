// The remediation module's host callbacks over the stand-in real-time module.

#include <gtest/gtest.h>

#include <string>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/static_protection_list.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::Tarvex;

// Uses the machine unchanged; each test binds its own module.
class RemediationCallbacksTest : public RtpMachine {};

TEST_F(RemediationCallbacksTest, DriverStatusesMapToDoneRestartAndFailed) {
  auto sdk = Bind();
  struct Case {
    std::uint32_t moduleStatus;
    std::uint32_t answer;
    bool warned;
  };
  // Config sets the status the module returns for the call. Status 0 answers 0, 3010 answers 1,
  // and 5 answers 2 with one warning that names error 5.
  for (const Case& c : {Case{0, 0, false}, Case{3010, 1, false}, Case{5, 2, true}}) {
    SCOPED_TRACE(c.moduleStatus);
    Config(R"({"status": {"RtpRemediateDetectedDriverV3": )" + std::to_string(c.moduleStatus) + "}}");
    Logging::Testing::LogCapture log;
    EXPECT_EQ(RemediateDriverCallback(sdk.get(), 0x1234), c.answer);
    EXPECT_EQ(log.Count("Remediation of suspicious driver failed. Error: 5"), c.warned ? 1u : 0u);
  }
  // The driver value reaches the module unchanged as the first argument.
  EXPECT_EQ(Journal("RtpRemediateDetectedDriverV3").back()["args"][0].asUInt64(), 0x1234u);
  // A null module answers 2.
  EXPECT_EQ(RemediateDriverCallback(nullptr, 1), 2u);
}

TEST_F(RemediationCallbacksTest, FeatureFourIsSwitchedAndQueried) {
  auto sdk = Bind();
  SetRemediationFeatureCallback(sdk.get(), 0);
  EXPECT_FALSE(IsRemediationFeatureOnCallback(sdk.get()));
  SetRemediationFeatureCallback(sdk.get(), 1);
  EXPECT_TRUE(IsRemediationFeatureOnCallback(sdk.get()));
  // Only 1 switches it on.
  SetRemediationFeatureCallback(sdk.get(), 2);
  EXPECT_FALSE(IsRemediationFeatureOnCallback(sdk.get()));
  // The last switch call passed one argument whose first entry is feature 4. With null modules,
  // the query answers false and the switch is still called.
  const auto last = Journal("RtpSetConfigurationFeaturesV3").back()["args"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0][0].asUInt(), 4u);
  EXPECT_FALSE(IsRemediationFeatureOnCallback(nullptr));
  SetRemediationFeatureCallback(nullptr, 1);
}

// Each kind maps to a first argument: 2 for a path, 0 for a registry key, and 1 for a folder plus
// name, with the last argument 0. The call made with a null module never reaches the journal,
// which leaves three entries.
TEST_F(RemediationCallbacksTest, ProtectionCallbacksProtectEachKindWithoutRights) {
  auto sdk = Bind();
  ProtectPathCallback(sdk.get(), "C:\\Data\\bad.bin");
  ProtectRegistryKeyCallback(sdk.get(), "HKLM\\Software\\Bad");
  ProtectItemWithNameCallback(sdk.get(), "C:\\Data", "bad.bin");
  ProtectPathCallback(nullptr, "C:\\Data\\none.bin");
  const auto calls = Journal("RtpProtectPathFromModificationV3");
  ASSERT_EQ(calls.size(), 3u);
  const char* expected[] = {R"([2,"C:\\Data\\bad.bin","",0])", R"([0,"HKLM\\Software\\Bad","",0])",
                            R"([1,"C:\\Data","bad.bin",0])"};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]["args"], ParseJson(expected[i])) << i;
}

TEST_F(RemediationCallbacksTest, PathProtectionIsAskedOfTheRegisteredList) {
  // Given a null context, the callback answers from the registered StaticProtectionList. It gives
  // 0 before the list exists and 1 only after the module protects the path with last argument 1.
  EXPECT_EQ(IsPathProtectedCallback(nullptr, "C:\\Program Files\\Tarvex SDK"), 0);
  auto sdk = Bind();
  DiObjects::Register(sdk);
  auto list = std::make_shared<StaticProtectionList>(std::make_shared<StaticAclExecutorRtp>());
  DiObjects::Register(list);
  EXPECT_EQ(IsPathProtectedCallback(nullptr, "C:\\Protected"), 0);
  ASSERT_EQ(sdk->ProtectPathFromModification(2, "C:\\Protected", "", 1), 0u);
  EXPECT_EQ(IsPathProtectedCallback(nullptr, "C:\\Protected"), 1);
}

TEST_F(RemediationCallbacksTest, TheRecordPointsAtTheFactorysOwnPairs) {
  RemediationHostPairs pairs;
  Velqa::FileOperations::FileOperationsTableV2 table{};
  const auto log = Logging::GetLogCallbacksV2();
  // The record's fields point into the given pairs, log and table rather than copying them, so all
  // three must outlive the record; usage events, reserved and telemetry stay null.
  const RemediationCallbacks record = BuildRemediationCallbacks(pairs, log, table);
  EXPECT_EQ(record.exclusionLists, &pairs.exclusionLists);
  EXPECT_EQ(record.features, &pairs.features);
  EXPECT_EQ(record.protection, &pairs.protection);
  EXPECT_EQ(record.logCallbacks, &log);
  EXPECT_EQ(record.usageEventCallbacks, nullptr);
  EXPECT_EQ(record.reserved, nullptr);
  EXPECT_EQ(record.copyToQuarantine, &pairs.copyToQuarantine);
  EXPECT_EQ(record.remediateDriver, &pairs.remediateDriver);
  EXPECT_EQ(record.telemetryCallbacks, nullptr);
  EXPECT_EQ(record.fileOperations, &table);
  EXPECT_EQ(record.isPathProtected, &pairs.isPathProtected);
}

}  // namespace

/*
 * Tests how the tracking id and the tracking project are chosen and kept in the registry under a
 * temporary system root. The id is 40 lowercase hex characters kept under kCurrentKey, and values
 * found under kLegacyKey are copied over. The project is decided once per process: first from the
 * stored value, then from the request, then from a network test of the intranet host.
 * ResetTrackingProjectDecision clears that decision before each case, and ScriptedHelper answers
 * the network test and counts how often it is asked.
 */
#include "telemetry/mixpanel_tracking_project.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/registry_value.h"
#include "platform/registry/registry.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace Velqa::MixpanelUserTracker {
namespace {

// Creates the key under HKEY_CLASSES_ROOT if it is missing; on failure ASSERT_EQ returns from this
// helper before any write.
void Write(const std::wstring& keyName, const std::string& name, const std::string& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  WriteRegistryValue(key, name, value);
  RegCloseKey(key);
}

// Reads through the factory helper, the same path the code under test uses.
std::string Read(const std::wstring& keyName, const std::string& name) {
  return GetFactoryTrackingProjectHelper().ReadRegistryValue(keyName, name);
}

// Answers the network questions from the test's script and counts them.
class ScriptedHelper : public FactoryTrackingProjectHelper {
 public:
  std::wstring host;
  bool resolves = false;
  int tests = 0;
  std::wstring GetIntranetHost() override { return host; }
  // The counter lets each case check whether the network test ran at all.
  bool IsHuxIntranet(const std::wstring&) override {
    ++tests;
    return resolves;
  }
};

class MixpanelTrackingProjectTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetTrackingProjectDecision(); }
  Platform::Testing::TempSystemRoot root;
};

TEST_F(MixpanelTrackingProjectTest, AFreshMachineGetsOneFortyDigitIdThatIsKept) {
  const std::string id = GetMixpanelId();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}"))) << id;
  EXPECT_EQ(Read(kCurrentKey, "telemetry"), id);
  // A second call returns the stored id instead of making a new one.
  EXPECT_EQ(GetMixpanelId(), id);
  // Each call makes a fresh id.
  EXPECT_NE(CreateMixpanelId(), CreateMixpanelId());

  // A stored but empty id is replaced, not handed on.
  Write(kCurrentKey, "telemetry", "");
  const std::string replaced = GetMixpanelId();
  EXPECT_EQ(replaced.size(), 40u);
  EXPECT_EQ(Read(kCurrentKey, "telemetry"), replaced);
  EXPECT_NO_THROW(CreateMixpanelEventDispatcher(kProjectProd));
}

TEST_F(MixpanelTrackingProjectTest, LegacyValuesMoveOverAndTheirProjectWinsOverTheRequest) {
  Write(kLegacyKey, "telemetry", "legacy-id");
  Write(kLegacyKey, "trackingProject", "DEV");
  // An unrelated value under the current key is not a current id, so migration still runs.
  Write(kCurrentKey, "unrelated", "x");
  ScriptedHelper helper;
  MigrateMixpanelRegistryValues();
  EXPECT_EQ(Read(kCurrentKey, "telemetry"), "legacy-id");
  EXPECT_EQ(Read(kCurrentKey, "trackingProject"), "DEV");
  // Migration copies the value and leaves the legacy one in place.
  EXPECT_EQ(Read(kLegacyKey, "telemetry"), "legacy-id");
  // The migrated DEV wins over the requested PROD, without any network test.
  EXPECT_EQ(SelectTrackingProject(kProjectProd, helper), kProjectDev);

  // Once a current id exists, the legacy key is not read again.
  Write(kLegacyKey, "telemetry", "other");
  MigrateMixpanelRegistryValues();
  EXPECT_EQ(GetMixpanelId(), "legacy-id");
}

TEST_F(MixpanelTrackingProjectTest, TheStoredChoiceThenTheRequestThenTheNetworkTestDecide) {
  struct Case {
    const char* stored;
    std::int32_t requested;
    const wchar_t* host;
    bool resolves;
    std::int32_t decided;
    int tests;
  };
  // Uppercase PROD decides even against a requested DEV. Lowercase prod does not, so the third row
  // goes on to the network test and gets DEV. An empty host skips the test and gives PROD, and a
  // requested project is used without a test.
  const Case cases[] = {
      {"PROD", kProjectDev, L"intranet", true, kProjectProd, 0},
      {"prod", kProjectUndecided, L"", false, kProjectProd, 0},
      {"prod", kProjectUndecided, L"intranet", true, kProjectDev, 1},
      {nullptr, kProjectProd, L"intranet", true, kProjectProd, 0},
      {nullptr, kProjectUndecided, L"intranet", false, kProjectProd, 1},
      {nullptr, kProjectUndecided, L"", true, kProjectProd, 0},
  };
  for (const auto& c : cases) {
    ResetTrackingProjectDecision();
    Write(kCurrentKey, "trackingProject", c.stored ? c.stored : "");
    ScriptedHelper helper;
    helper.host = c.host;
    helper.resolves = c.resolves;
    EXPECT_EQ(SelectTrackingProject(c.requested, helper), c.decided) << (c.stored ? c.stored : "-");
    EXPECT_EQ(helper.tests, c.tests) << (c.stored ? c.stored : "-");
    // Decided once per process, whatever the registry says later.
    Write(kCurrentKey, "trackingProject", c.decided == kProjectDev ? "PROD" : "DEV");
    EXPECT_EQ(SelectTrackingProject(kProjectUndecided, helper), c.decided);
  }
}

TEST(MixpanelIntranetTest, ALocalNameResolvesAndAnInvalidOneDoesNot) {
  auto& helper = GetFactoryTrackingProjectHelper();
  EXPECT_TRUE(helper.IsHuxIntranet(L"localhost"));
  EXPECT_FALSE(helper.IsHuxIntranet(L"tracking.invalid"));
}

class MixpanelIntranetConfigTest : public Platform::Testing::InstalledCopyTest {};

TEST_F(MixpanelIntranetConfigTest, TheConfiguredIntranetHostDecidesAnOpenChoice) {
  if (!InCopy()) return;
  // An undecided request gives DEV for a configured host that resolves and PROD for one that does
  // not.
  for (const auto& [host, project] : {std::pair{"localhost", kProjectDev}, std::pair{"tracking.invalid", kProjectProd}}) {
    ResetTrackingProjectDecision();
    WriteConfig(std::string(R"({"Mixpanel.IntranetHost": ")") + host + R"("})");
    EXPECT_EQ(SelectTrackingProject(kProjectUndecided, GetFactoryTrackingProjectHelper()), project) << host;
  }
}

}  // namespace
}  // namespace Velqa::MixpanelUserTracker

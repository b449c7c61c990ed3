/*
 * Tests the product settings read from an installed copy's configuration: telemetry and protection
 * switches, text settings with defaults, the rollout percent, and written settings. It also tests
 * the reporting of obsolete interface use through a usage event tracker registered in the DI
 * objects. Each test returns early, checking nothing, when not run inside an installed copy, and
 * each rewrites the config through WriteConfig before reading.
 */
#include "common/product_settings.h"

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "common/usage_event_tracker.h"
#include "platform/testing/installed_copy.h"

using namespace Velqa;
using Logging::Testing::LogCapture;

namespace {

// One PostEvent call's arguments, kept so a test can compare them after the fact.
struct Posted {
  std::string name;
  UsageEventProperties properties;
  bool addCommonProperties, queue, evenWhenTelemetryOff;
};

// Tracker that records every posted event in call order instead of sending it.
class RecordingTracker : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool addCommonProperties, bool queue,
                 bool evenWhenTelemetryOff) override {
    posted.push_back({name, std::move(properties), addCommonProperties, queue, evenWhenTelemetryOff});
  }
  std::vector<Posted> posted;
};

}  // namespace

class ProductSettings : public Platform::Testing::InstalledCopyTest {};

TEST_F(ProductSettings, TelemetryIsOnOnlyForTheExactText) {
  // Outside an installed copy the test passes without checking anything.
  if (!InCopy()) return;
  LogCapture log;
  struct Case {
    const char* config;
    bool enabled;
    bool warns;
  } cases[] = {
      {R"({})", true, false},
      {R"({"Telemetry":"on"})", true, false},
      {R"({"Telemetry":"off"})", false, false},
      {R"({"Telemetry":"ON"})", false, false},
      {R"({"Telemetry":"On"})", false, false},
      {R"({"Telemetry":"1"})", false, false},
      {R"({"Telemetry":""})", false, false},
      {R"({"Telemetry":false})", true, true},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    log.Clear();
    EXPECT_EQ(IsTelemetryEnabled(), c.enabled) << c.config;
    EXPECT_EQ(log.Count("Failed to load data from"), c.warns ? 1u : 0u) << c.config;
  }
}

TEST_F(ProductSettings, TextSettingsWithTheirDefaults) {
  if (!InCopy()) return;
  EXPECT_EQ(GetWscAppName(), "Velqa Tarvex SDK");
  EXPECT_EQ(GetLogLevelSetting(), "Information");
  WriteConfig(R"({"WscAppName":"Other AV","LogLevel":"Debug"})");
  EXPECT_EQ(GetWscAppName(), "Other AV");
  EXPECT_EQ(GetLogLevelSetting(), "Debug");
  // Values that are not strings fall back to the same defaults as absent ones.
  WriteConfig(R"({"WscAppName":7,"LogLevel":["Debug"]})");
  EXPECT_EQ(GetWscAppName(), "Velqa Tarvex SDK");
  EXPECT_EQ(GetLogLevelSetting(), "Information");
}

TEST_F(ProductSettings, ObsoleteInterfaceUsageIsPostedToTheTracker) {
  if (!InCopy()) return;
  auto tracker = std::make_shared<RecordingTracker>();
  // Registering the recording tracker makes it the tracker ReportObsoleteInterfaceUsage posts to;
  // Clear removes it again before the checks.
  Tarvex::DiObjects::Register<IUsageEventTracker>(tracker);
  ReportObsoleteInterfaceUsage("AmsiConfiguratorService", "GetEnabled");
  // Setting the last client version between the two reports shows it is read at each report, not
  // cached: "N/A" first, then "2.4.1".
  GetAppSettingsStorage().Set("LastConnectedClientSdkVersion", "2.4.1");
  ReportObsoleteInterfaceUsage("FirewallService", "GetRules");
  Tarvex::DiObjects::Clear();

  ASSERT_EQ(tracker->posted.size(), 2u);
  const UsageEventProperties first = {{"Interface service name", "AmsiConfiguratorService"},
                                      {"Interface name", "GetEnabled"},
                                      {"Client version", "N/A"}};
  EXPECT_EQ(tracker->posted[0].name, "TVX Obsolete Interface Usage");
  EXPECT_EQ(tracker->posted[0].properties, first);
  EXPECT_TRUE(tracker->posted[0].addCommonProperties && tracker->posted[0].queue &&
              tracker->posted[0].evenWhenTelemetryOff);
  EXPECT_EQ(tracker->posted[1].properties.at("Client version"), "2.4.1");
}

TEST_F(ProductSettings, WithoutATrackerTheEventIsDroppedWithANote) {
  if (!InCopy()) return;
  LogCapture log;
  // With no tracker registered, the event is dropped and one Information line names it.
  ReportObsoleteInterfaceUsage("AmsiConfiguratorService", "GetEnabled");
  const auto entries = log.Lines();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Logging::LogSeverity::Information);
  EXPECT_EQ(entries[0].message,
            "MixpanelEventTracker: Reject event <TVX Obsolete Interface Usage> because MixpanelEventTracker is not "
            "available");
}

TEST_F(ProductSettings, HostSwitchesCompareTheirTextsExactly) {
  if (!InCopy()) return;
  struct Case {
    const char* config;
    bool selfProtection, wardel;
    std::uint32_t rolloutPercent;
  } cases[] = {
      {R"({})", true, true, 10},
      {R"({"SelfProtection":"off","WardelProtection":"on","SyncPipeRolloutPercent":0})", false, true, 0},
      {R"({"SelfProtection":"OFF","WardelProtection":"On","SyncPipeRolloutPercent":100})", true, false, 100},
      {R"({"SelfProtection":"","WardelProtection":"off","SyncPipeRolloutPercent":4294967295})", true, false,
       4294967295u},
      {R"({"SelfProtection":false,"WardelProtection":true,"SyncPipeRolloutPercent":"5"})", true, true, 10},
  };
  for (const auto& c : cases) {
    WriteConfig(c.config);
    EXPECT_EQ(IsSelfProtectionEnabled(), c.selfProtection) << c.config;
    EXPECT_EQ(IsWardelProtectionEnabled(), c.wardel) << c.config;
    EXPECT_EQ(GetSyncPipeRolloutPercent(), c.rolloutPercent) << c.config;
  }
}

TEST_F(ProductSettings, WrittenSettingsReadBack) {
  if (!InCopy()) return;
  WriteConfig("{}");
  EXPECT_EQ(GetUpdateServerUrl(), kDefaultUpdateServerUrl);
  // The flag is stored as the text "on" or "off", not as a JSON boolean.
  SetDisableHttp2(true);
  EXPECT_EQ(GetConfigStorage().Get("DisableHttp2", ""), "on");
  SetDisableHttp2(false);
  EXPECT_EQ(GetConfigStorage().Get("DisableHttp2", ""), "off");
  SetLogLevelSetting("Warning");
  EXPECT_EQ(GetLogLevelSetting(), "Warning");
}

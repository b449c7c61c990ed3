/*
 * Tests the "amsiconfigurator" service through HandleMessage. Each fixture builds the service on a
 * temporary system root, with AllowingChecker as its security checker. Events are recorded as text
 * so the tests can check which requests announce changes. Settings are checked both through the
 * service's answers and directly in the app settings storage.
 */
#include "amsi/amsi_configurator_service.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "amsi/amsi_engine.h"
#include "amsi/amsi_service.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/string_utils.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

// It starts with a valid hash line, so adding it as an exclusion passes validation. Appending
// lines gives a different exclusion.
const std::string kTrigger = "hash=" + std::string(64, 'b') + "\ndetection=Eicar";

// It allows every request and counts CheckSecureAction calls. That count shows which methods are
// checked.
struct AllowingChecker : Messaging::IRequestSecurityChecker {
  void CheckSecureAction(std::uint32_t, const std::string&) override { ++checks; }
  void CheckUninstallRequest(std::uint32_t, const std::string&, const std::string&) override {}
  void CheckAdminAction(std::uint32_t, const std::string&) override {}
  void RequireAdministrator(std::uint32_t, const std::string&) override {}
  void RequireTrustedProcess(std::uint32_t, const std::string&) override {}
  int checks = 0;
};

class AmsiConfiguratorTest : public ::testing::Test {
 protected:
  AmsiConfiguratorTest() {
    service.securityChecker = checker;
    // Each event is recorded as "name.event", followed by the styled payload when that payload is
    // not null. The sink answers 1.
    service.SetEventCallback([this](const std::string& name, const std::string& event, const Json::Value& payload) {
      events.push_back(name + "." + event + (payload.isNull() ? "" : " " + payload.toStyledString()));
      return 1;
    });
  }
  ~AmsiConfiguratorTest() override { DiObjects::Clear(); }
  // Requests come from client pid 0, are not replayed, and carry parameters given as JSON text
  // that defaults to null.
  Json::Value Request(const std::string& method, const std::string& parameters = "null") {
    return service.HandleMessage(method, Velqa::Testing::ParseJson(parameters), 0, false);
  }

  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<AllowingChecker> checker = std::make_shared<AllowingChecker>();
  AmsiConfiguratorService service;
  std::vector<std::string> events;
};

TEST_F(AmsiConfiguratorTest, AFreshInstallationAnswersTheDefaults) {
  const Json::Value cache = Request("GetCacheOptions")["result"];
  EXPECT_EQ(cache["cacheMaxSize"].asUInt64(), 10000u);
  EXPECT_EQ(cache["cacheTtl"].asUInt64(), 21600000u);
  EXPECT_TRUE(cache["cacheInfected"].asBool() && cache["cacheAdminBlocked"].asBool() &&
              cache["filtersEnabled"].asBool());
  const Json::Value scanner = Request("GetScannerOptions")["result"];
  EXPECT_EQ(scanner["threadsMinCount"].asUInt64(), 1u);
  EXPECT_EQ(scanner["threadsMaxCount"].asUInt64(), 0u);
  EXPECT_EQ(scanner["threadsIdleTtl"].asUInt64(), 10000u);
  EXPECT_EQ(scanner["queueMaxSize"].asUInt64(), 10000u);
  // An empty exclusion list answers with no result member at all, rather than an empty array.
  EXPECT_TRUE(Request("GetExcludedBuffers").isNull()) << "an empty list has no result";
  const Json::Value dumps = Request("GetDumpOptions")["result"];
  EXPECT_FALSE(dumps["enabled"].asBool());
  EXPECT_EQ(dumps["directory"].asString(), WideToUtf8(GetAmsiDataDirectory()) + "\\dumps");
  EXPECT_TRUE(dumps["directory"].asString().ends_with("\\common\\amsi\\dumps")) << dumps.toStyledString();
  // Method names are case-sensitive, so "start" fails with code 127 and the "Method not found"
  // message.
  try {
    Request("start");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
    EXPECT_TRUE(std::string(e.what()).starts_with("Method not found (start).")) << e.what();
  }
}

// Drive paths with either slash and UNC paths are kept as they are. Relative paths go under the
// data directory. A rooted path takes the data directory's first two characters as its drive. A
// drive-relative path on the data directory's drive, C: in these expectations, goes under that
// directory. One on another drive is kept as it is.
TEST_F(AmsiConfiguratorTest, DumpDirectoriesFollowWindowsAbsolutePathRules) {
  const std::string data = WideToUtf8(GetAmsiDataDirectory());
  const struct {
    const char* stored;
    std::string resolved;
  } cases[] = {
      {"D:\\dumps", "D:\\dumps"},
      {"D:/dumps", "D:/dumps"},
      {"\\\\server\\share\\dumps", "\\\\server\\share\\dumps"},
      {"one\\two", data + "\\one\\two"},
      {"\\rooted", data.substr(0, 2) + "\\rooted"},
      {"C:relative", data + "\\relative"},
      {"E:relative", "E:relative"},
  };
  for (const auto& c : cases) {
    Json::Value set;
    set["value"]["enabled"] = true;
    set["value"]["directory"] = c.stored;
    Request("SetDumpOptions", set.toStyledString());
    EXPECT_EQ(Request("GetDumpOptions")["result"]["directory"].asString(), c.resolved) << c.stored;
    EXPECT_EQ(GetAppSettingsStorage().Get("Amsi.DumpsDirectory", std::string()), c.stored) << "stored unchanged";
  }
}

// The registered engine has never been started, so pushing the new settings fails and is logged.
// The setting is still stored and the change still announced.
TEST_F(AmsiConfiguratorTest, SettingsAreStoredAnnouncedAndPushedWhereAPluginRuns) {
  Logging::Testing::LogCapture log;
  FileOperations::FileOperationsTableV2 table{};
  DiObjects::Register<IAmsiEngine>(std::make_shared<AmsiEngine>(table));
  EXPECT_TRUE(Request("SetCacheOptions", R"({"value": {"cacheMaxSize": 5}})").isNull());
  EXPECT_EQ(GetAppSettingsStorage().Get("Amsi.CacheMaxSize", std::uint64_t{0}), 5u);
  // Members missing from the request are stored as false rather than left at their previous value.
  EXPECT_FALSE(GetAppSettingsStorage().Get("Amsi.CacheInfected", true)) << "a missing member stores false";
  EXPECT_EQ(events, std::vector<std::string>{"amsiconfigurator.ConfigurationChanged"});
  EXPECT_EQ(log.Count("Failed to apply AMSI settings: null amsi object"), 1u);
  EXPECT_THROW(Request("SetScannerOptions", R"({"value": {"queueMaxSize": "many"}})"), Json::Exception);

  // Exclusions: an invalid text changes nothing, the same text twice is one entry.
  EXPECT_THROW(Request("AddExcludedBuffer", R"({"value": {"triggerInfo": "hash=12"}})"), std::runtime_error);
  Json::Value add;
  add["value"]["triggerInfo"] = kTrigger;
  add["value"]["dataFile"] = "memorybuffer.x";
  events.clear();
  Request("AddExcludedBuffer", add.toStyledString());
  // Adding the same text twice keeps one entry and announces once, so only this request and the
  // next one raise events.
  Request("AddExcludedBuffer", add.toStyledString());
  Json::Value other = add;
  other["value"]["triggerInfo"] = kTrigger + "\nsize=1";
  Request("AddExcludedBuffer", other.toStyledString());
  const Json::Value listed = Request("GetExcludedBuffers")["result"];
  ASSERT_EQ(listed.size(), 2u) << "the same hash with another text is another exclusion";
  EXPECT_EQ(listed[0]["dataFile"].asString(), "memorybuffer.x");
  // Each entry keeps four members.
  EXPECT_EQ(listed[0].size(), 4u);
  EXPECT_EQ(events.size(), 2u);
  // The six counted checks come from SetCacheOptions, the failing SetScannerOptions, the rejected
  // add and the three adds. The Get requests are not checked.
  EXPECT_EQ(checker->checks, 6) << "every change is checked, no read is";

  Json::Value absent;
  absent["triggerInfo"] = "hash=" + std::string(64, 'c');
  // Removing a text that is not listed changes nothing and announces nothing.
  Request("RemoveExcludedBuffer", absent.toStyledString());
  EXPECT_EQ(events.size(), 2u) << "nothing removed, nothing announced";
  Json::Value removal;
  removal["triggerInfo"] = kTrigger;
  Request("RemoveExcludedBuffer", removal.toStyledString());
  EXPECT_EQ(Request("GetExcludedBuffers")["result"].size(), 1u);
  EXPECT_EQ(events.back(), "amsiconfigurator.ExclusionsChanged");
}

// With Amsi.ResetSettings1 stored as true, the next construction restores TelemetrySamples to its
// default. A later construction leaves the value as stored.
TEST_F(AmsiConfiguratorTest, TheResetRunsOnceAndTheObsoleteSwitchFollowsTheAmsiService) {
  GetAppSettingsStorage().Set("Amsi.TelemetrySamples", false);
  GetAppSettingsStorage().Set("Amsi.ResetSettings1", true);
  AmsiConfiguratorService first;
  EXPECT_TRUE(first.GetTelemetryOptions().reportSamples) << "back to its default";
  GetAppSettingsStorage().Set("Amsi.TelemetrySamples", false);
  AmsiConfiguratorService second;
  EXPECT_FALSE(second.GetTelemetryOptions().reportSamples) << "a later construction keeps it";

  // GetEnabled answers false until an AmsiService is registered. Then it answers the stored
  // switch, which defaults to true. SetEnabled without a registered engine returns null and
  // changes nothing.
  EXPECT_FALSE(Request("GetEnabled")["result"].asBool()) << "no amsi service";
  DiObjects::Register<IAmsiService>(std::make_shared<AmsiService>());
  EXPECT_TRUE(Request("GetEnabled")["result"].asBool());
  EXPECT_TRUE(Request("SetEnabled", R"({"value": false})").isNull()) << "no engine: nothing happens";
}

}  // namespace
}  // namespace Velqa::Tarvex

// The "firewallconfigurator" service in process: its stored defaults, what it
// does without an engine, and with the stand-in module behind a started
// engine the inspection answers, the checks and the option pushes.

#include "netprotection/firewall_configurator_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "netprotection/firewall_engine.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "service/tests/recording_checker.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;

class FirewallConfiguratorTest : public ::testing::Test {
 protected:
  // Points the config storage at a file in the fresh temp root, so each test starts with nothing
  // stored. It also routes the service's security checks to the recording checker and records
  // every published event as "service event".
  FirewallConfiguratorTest() {
    Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(m_root.Path() / "Tarvex.json"));
    m_service->securityChecker = m_checker;
    m_service->SetEventCallback([this](const std::string& service, const std::string& event, const Json::Value&) {
      m_events.push_back(service + " " + event);
      return 1;
    });
    DiObjects::Register<IFirewallConfiguratorService>(m_service);
  }
  // Clearing the registrations keeps one test's service and engine from being found by the next.
  ~FirewallConfiguratorTest() override { DiObjects::Clear(); }

  // Registers the engine under IFirewallEngine and starts it; the returned pointer lets the test
  // check it and stop it.
  std::shared_ptr<FirewallEngine> StartEngine() {
    auto engine = std::make_shared<FirewallEngine>(L"TarvexService");
    DiObjects::Register<IFirewallEngine>(engine);
    engine->Start(false);
    return engine;
  }
  // Every request uses the id 42 and false for the last flag; the payload is parsed as JSON and
  // defaults to null.
  Json::Value Send(const std::string& method, const std::string& payload = "null") {
    return m_service->HandleMessage(method, ParseJson(payload), 42, false);
  }
  // The parameter texts the module got for `method`.
  std::vector<std::string> Sent(const std::string& method) const {
    // The module appends one JSON object per call to journal.jsonl. Texts are kept in call order,
    // and a missing journal gives an empty list.
    std::vector<std::string> texts;
    std::ifstream in(m_root.DriveC() / "ProgramData" / "Firewall" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      const Json::Value entry = ParseJson(line);
      if (entry["call"].asString() == method) texts.push_back(entry["text"].asString());
    }
    return texts;
  }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  std::shared_ptr<Testing::RecordingChecker> m_checker = std::make_shared<Testing::RecordingChecker>();
  std::shared_ptr<FirewallConfiguratorService> m_service = std::make_shared<FirewallConfiguratorService>();
  std::vector<std::string> m_events;
};

TEST_F(FirewallConfiguratorTest, NothingStoredReadsAsTheDefaults) {
  EXPECT_EQ(Send("GetEnabled"), ParseJson(R"({"result": false})"));
  EXPECT_EQ(Send("GetReinspect"), ParseJson(R"({"result": true})"));
  EXPECT_EQ(Send("GetAutoAllowKnownApps"), ParseJson(R"({"result": true})"));
  EXPECT_EQ(Send("GetTelemetryOptions"),
            ParseJson(R"({"result": {"reportStats": true, "reportIds": true, "reportInspects": true}})"));
  EXPECT_EQ(Send("GetIdsOptions"), ParseJson(R"({"result": {"enabled": true, "autoBlockIntruders": true,
      "autoBlockPeriod": 300, "autoBlockPrivateIntruders": false, "enableEchoReplies": false,
      "autoBlockLocalIntruders": false}})"));
  // None of these reads consults the security checker.
  EXPECT_TRUE(m_checker->calls.empty());
}

// Without an engine, rule requests return null and publish no event, while setting changes are
// still stored and published. The checker sees four calls, the first named configuration.change.
TEST_F(FirewallConfiguratorTest, WithoutAnEngineSettingsAreStoredButRulesGoNowhere) {
  EXPECT_TRUE(Send("AddRules", R"({"rules": [{"ruleId": "r"}]})").isNull());
  EXPECT_TRUE(Send("ClearStatistics").isNull());
  EXPECT_TRUE(m_events.empty()) << "no ConfigurationChanged without an engine";
  EXPECT_TRUE(Send("GetRules").isNull());
  EXPECT_EQ(Send("GetRuleDetails", R"({"ruleId": "r"})"), ParseJson(R"({"result": "{}"})"));
  Send("SetIdsOptions", R"({"value": {}})");
  // An empty options object reads back as the IdsOptions defaults.
  EXPECT_EQ(Send("GetIdsOptions")["result"], IdsOptions::ToJson(IdsOptions{}));
  Send("SetReinspect", R"({"value": false})");
  EXPECT_EQ(m_events, (std::vector<std::string>{"firewallconfigurator IdsChanged",
                                                "firewallconfigurator ConfigurationChanged"}));
  EXPECT_EQ(m_checker->calls.size(), 4u);
  EXPECT_EQ(m_checker->calls[0].operation, "configuration.change");
  // An unknown method throws std::system_error with code 127 and a message naming the method in
  // parentheses.
  try {
    Send("Nope");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
    EXPECT_TRUE(std::string(e.what()).starts_with("Method not found (Nope).")) << e.what();
  }
}

TEST_F(FirewallConfiguratorTest, TheEngineStartGetsTheStoredOptionsAndARefusedAnswerBlocksOnce) {
  Send("SetTelemetryOptions", R"({"value": {"reportStats": false, "reportIds": true}})");
  const auto engine = StartEngine();
  ASSERT_TRUE(engine->IsRunning());
  // The stored telemetry options reach the module at start. reportStats false gives
  // enableStatisticTelemetry false, and reportInspects, absent from the stored value, gives
  // enableInspectTelemetry false.
  EXPECT_EQ(Sent("method_set_options"),
            std::vector<std::string>{R"({"autoAllowKnownApps":true,"enableInspectTelemetry":false,)"
                                     R"("enableIntrusionTelemetry":true,"enableReinspect":true,)"
                                     R"("enableStatisticTelemetry":false})"});
  EXPECT_EQ(Sent("method_ids_set_options").size(), 1u);
  m_events.clear();

  // With the checker refusing, both answers reach the module as action 4, BlockOnce, whatever
  // action was asked. The first returns null, the second throws code 5, and one reply exception is
  // logged.
  m_checker->refuse = true;
  EXPECT_TRUE(Send("ApplyInspectAnswer", R"({"answer": {"inspectId": 7, "action": 4}})").isNull());
  try {
    Send("ApplyInspectAnswer", R"({"answer": {"inspectId": 8, "action": 2}})");
    ADD_FAILURE() << "no refusal";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
  }
  EXPECT_EQ(Sent("method_app_inspect_reply"),
            (std::vector<std::string>{R"({"action":4,"actionName":"BlockOnce","inspectId":7})",
                                      R"({"action":4,"actionName":"BlockOnce","inspectId":8})"}));
  EXPECT_EQ(m_log.Count("[Inspect] Reply exception: "), 1u);

  m_checker->refuse = false;
  // Once refusals stop, a single option change pushes only that member.
  Send("SetAutoAllowKnownApps", R"({"value": false})");
  EXPECT_EQ(Sent("method_set_options").back(), R"({"autoAllowKnownApps":false})");
  // An unknown rule id fails inside the module and a string fileSize fails while the JSON is read;
  // neither publishes an event.
  EXPECT_THROW(Send("UpdateRules", R"({"rules": [{"ruleId": "unknown"}]})"), FirewallSdk::callout_error);
  EXPECT_THROW(Send("AddRules", R"({"rules": [{"fileSize": "big"}]})"), Json::LogicError);
  EXPECT_EQ(m_events, std::vector<std::string>{"firewallconfigurator ConfigurationChanged"})
      << "a failed rule request publishes nothing";
  // The engine is stopped before the fixture clears the registrations.
  engine->Stop(false, 1);
}

}  // namespace

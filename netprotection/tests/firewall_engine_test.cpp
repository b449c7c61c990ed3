// The firewall binding against the stand-in module beside the tests: the three
// call forms and the module's error convention, the parameter texts of the
// requests, and the start, restart and stop sequences.

#include "netprotection/firewall_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "engine/tests/engine_machine.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;

class FirewallEngineTest : public ::testing::Test {
 protected:
  // Keeps config in the temp root and records every status the engine reports, answering 0.
  FirewallEngineTest() {
    Velqa::GetConfigStorage().SetFilePath(Platform::ToWindowsPath(m_root.Path() / "Tarvex.json"));
    m_engine.SetStatusCallback([this](ProtectionStatus status) {
      m_statuses.push_back(status);
      return 0;
    });
  }
  ~FirewallEngineTest() override { DiObjects::Clear(); }

  // The module keeps its files here under the temp drive C. config.json steers its replies and
  // statuses, journal.jsonl logs each call and unload, trigger takes notification requests, and
  // driver.json records driver commands.
  fs::path OwnFolder() const { return m_root.DriveC() / "ProgramData" / "Firewall"; }
  // The folder is created first because the module may not have run yet.
  void Config(const std::string& json) const {
    fs::create_directories(OwnFolder());
    EngineTesting::WriteFile(OwnFolder() / "config.json", json);
  }
  // Re-read on every call, so it reflects everything logged up to now, with one parsed object per
  // line.
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::ifstream in(OwnFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(ParseJson(line));
    return lines;
  }
  // The calls and the unloads, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call")) calls.push_back(line["call"].asString());
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
  // The parameter text of the last call of `method`; "<none>" without one.
  std::string SentText(const std::string& method) const {
    // Stays "<missing>" when the method was never called; the last matching call wins.
    std::string text = "<missing>";
    for (const auto& line : Journal())
      if (line["call"].asString() == method) text = line.isMember("text") ? line["text"].asString() : "<none>";
    return text;
  }
  // Writes the app settings file at the host path matching the storage's Windows path, creating
  // its folder first.
  void Settings(const std::string& json) const {
    fs::path host;
    Platform::ToHostPath(Velqa::GetAppSettingsStorage().FilePath(), host);
    fs::create_directories(host.parent_path());
    EngineTesting::WriteFile(host, json);
  }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  std::vector<ProtectionStatus> m_statuses;
  FirewallEngine m_engine{L"TarvexService"};
};

// CallText returns the reply unchanged, while CallVoid and CallJson both turn it into an outcome.
// An error object with code 0 becomes 1359 with the system's text for 1359, and code 5 keeps its
// code and message. An error that is a string, or one inside an array, counts as success. Text
// that is not JSON, or a bare number such as 7, throws a plain std::runtime_error.
TEST_F(FirewallEngineTest, TheCallFormsApplyTheModulesErrorConvention) {
  struct Case {
    const char* reply;
    std::uint32_t code;  // of the void and JSON forms; 0 success, 1 a parse failure
  };
  const Case cases[] = {
      {R"({"error":{"code":0,"message":""}})", 1359},
      {R"({"error":{"code":5,"message":"refused"}})", 5},
      {R"({"error":"a text"})", 0},
      {R"([{"error":{"code":5}}])", 0},
      {"not json", 1},
      {"7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Json::Value config;
    // config.json is rewritten before each case, so the module answers method_x with that case's
    // reply.
    config["reply"]["method_x"] = c.reply;
    Config(Velqa::JsonToString(config));
    FirewallModule& module = m_engine.Module();
    EXPECT_EQ(module.CallText("method_x"), c.reply);
    for (int form = 0; form < 2; ++form) {
      try {
        if (form == 0)
          module.CallVoid("method_x");
        else
          module.CallJson("method_x");
        // Reaching here means no exception, which only the success cases allow.
        EXPECT_EQ(c.code, 0u);
      } catch (const FirewallSdk::callout_error& e) {
        EXPECT_EQ(e.code(), c.code);
        if (c.code == 1359) EXPECT_EQ(std::string(e.what()), Platform::Win32ErrorText(1359));
        if (c.code == 5) EXPECT_STREQ(e.what(), "refused");
      } catch (const std::runtime_error&) {
        EXPECT_EQ(c.code, 1u);
      }
    }
  }
}

// Before any start, each request loads the module, calls with context false and unloads it again.
// The journal shows this for GetRuntimeInfo and then GetRules.
TEST_F(FirewallEngineTest, ARequestBeforeStartLoadsCallsWithoutAContextAndUnloads) {
  EXPECT_FALSE(m_engine.GetRuntimeInfo().isRunning);
  EXPECT_THROW(m_engine.GetRules(), FirewallSdk::callout_error) << "the module answers 21 without a context";
  const auto journal = Journal();
  ASSERT_EQ(Calls(), (std::vector<std::string>{"method_get_runtime_info", "unload", "method_get_rules", "unload"}));
  EXPECT_FALSE(journal[0]["context"].asBool());
}

// Stop on an engine that never started only logs: no module call and no status.
TEST_F(FirewallEngineTest, StopWithoutAStartLogsAndSendsNothing) {
  m_engine.Stop(false, 0);
  EXPECT_EQ(m_log.Count("Engine stop"), 1u);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(m_statuses.empty());
}

// Start(false) initialises with a size of 56 and ten parameters, passiveMode true and the Unix
// epoch as install time in the empty temp root. It then sends the default options, in which only
// the telemetry members appear.
TEST_F(FirewallEngineTest, StartSendsTheStartTextAndTheDefaultOptionsAndARestartReinitialises) {
  m_engine.Start(false);
  ASSERT_TRUE(m_engine.IsRunning());
  EXPECT_EQ(m_log.Count("Engine starting in 'sensor' mode"), 1u);
  const Json::Value init = Journal()[0];
  ASSERT_EQ(init["call"].asString(), "Initialize2");
  EXPECT_EQ(init["size"].asUInt(), 56u);
  const Json::Value& start = init["params"];
  EXPECT_TRUE(start["passiveMode"].asBool());
  EXPECT_EQ(start["installTime"].asString(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(start["dataDirectory"].asString(), "C:\\ProgramData\\Tarvex SDK\\common\\firewall");
  EXPECT_EQ(start["wscAppName"].asString(), "Velqa Tarvex SDK");
  EXPECT_EQ(start["wscRemediationFile"].asString(), "");
  EXPECT_EQ(start["serviceName"].asString(), "TarvexService");
  EXPECT_EQ(start.size(), 10u);
  EXPECT_EQ(SentText("method_set_options"),
            R"({"enableInspectTelemetry":false,"enableIntrusionTelemetry":false,"enableStatisticTelemetry":true})");

  // A second Start(false) on a running engine is ignored, so only one starting line is logged.
  m_engine.Start(false);
  EXPECT_EQ(m_log.Count("Engine starting"), 1u) << "a running engine is left alone";

  // With Firewall.Enabled set, Start(true) restarts the engine. It sends stop with stopFlags 1,
  // then Uninitialize and unload, then a new Initialize2 (journal entry 6) with passiveMode false.
  Settings(R"({"Firewall.Enabled": true})");
  m_engine.Start(true);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Initialize2", "method_set_options", "method_start", "method_stop",
                                               "Uninitialize", "unload", "Initialize2", "method_set_options", "method_start"}));
  EXPECT_EQ(SentText("method_stop"), R"({"stopFlags":1})");
  EXPECT_FALSE(Journal()[6]["params"]["passiveMode"].asBool());

  // Stop(false, 0) sends stopFlags 0 and unloads the module last.
  m_engine.Stop(false, 0);
  EXPECT_FALSE(m_engine.IsRunning());
  EXPECT_EQ(SentText("method_stop"), R"({"stopFlags":0})");
  EXPECT_EQ(Calls().back(), "unload");
  // Each start is reported by the engine and by the module's own thread (joined
  // by the teardown), with no 0 between.
  EXPECT_EQ(m_statuses, (std::vector<ProtectionStatus>{1, 1, 1, 1, 0}));
}

// An Initialize2 that answers 5 throws std::system_error 5 with no status reported. A method_start
// that answers 31 does not throw, but it reports 0 once, leaves the engine stopped and unloads the
// module.
TEST_F(FirewallEngineTest, AFailingStartReportsAndLeavesTheEngineStopped) {
  Config(R"({"status": {"Initialize2": 5}})");
  try {
    m_engine.Start(false);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
  }
  EXPECT_TRUE(m_statuses.empty());
  Config(R"({"status": {"method_start": 31}})");
  m_engine.Start(false);
  EXPECT_FALSE(m_engine.IsRunning());
  EXPECT_EQ(m_statuses, std::vector<ProtectionStatus>{0});
  EXPECT_EQ(Calls().back(), "unload") << "the failed start's reference is dropped too";
}

// Each case sends one request and compares the text of the last call of its method. For example,
// three nullopt options send "null", and action 0 goes out as 1 "Permit" and logs "Reply [None]".
// A timeout of 5 with action 9 sends timeoutAction 1, and ClearRules sends no text.
TEST_F(FirewallEngineTest, RequestsSendTheirParameterTexts) {
  m_engine.Start(false);
  struct Case {
    std::function<void()> send;
    const char* method;
    const char* text;
  };
  const Case cases[] = {
      {[&] { m_engine.SetOptions(std::nullopt, std::nullopt, std::nullopt); }, "method_set_options", "null"},
      {[&] { m_engine.SetOptions(std::nullopt, false, std::nullopt); }, "method_set_options",
       R"({"enableReinspect":false})"},
      {[&] { m_engine.ConnectionInspectSetRules({}, {}); }, "method_connection_inspect_config", "null"},
      {[&] { m_engine.ConnectionInspectSetRules({}, {ConnectionRule{}}); }, "method_connection_inspect_config",
       R"({"blockRules":[{"direction":0,"family":0,"localAddress":"","localAddressType":0,"localPort":0,"pid":0,)"
       R"("protocol":0,"remoteAddress":"","remoteAddressType":0,"remotePort":0}]})"},
      {[&] { m_engine.SetRules({}); }, "method_set_rules", "[]"},
      {[&] { m_engine.AppInspectReply({7, 0}); }, "method_app_inspect_reply",
       R"({"action":1,"actionName":"Permit","inspectId":7})"},
      {[&] { m_engine.AppInspectReply({8, 4}); }, "method_app_inspect_reply",
       R"({"action":4,"actionName":"BlockOnce","inspectId":8})"},
      {[&] { m_engine.ConnectionInspectSetTimeout(5, 9); }, "method_connection_inspect_config",
       R"({"timeoutAction":1,"timeoutPeriod":5})"},
      {[&] { m_engine.ClearRules(); }, "method_clear_rules", "<none>"},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(SentText(c.method), c.text) << c.method;
  }
  EXPECT_EQ(m_log.Count("[Inspect:7] Reply [None]"), 1u);
  // An empty path is refused with 87 as a returned code rather than an exception. GetRuleDetails
  // for a missing rule likewise returns the module's error text, with "error" as its first key.
  EXPECT_EQ(m_engine.SensorExcludeProcess(1, L"", 2), 87u);
  EXPECT_EQ(m_engine.GetRuleDetails("missing").find("\"error\""), 1u) << "the text form does not throw";
}

// Rules set through the engine come back equal from the module and survive a stop and start.
// Updating an unknown rule id fails with 1168.
TEST_F(FirewallEngineTest, RulesAndTheTrafficLogRoundTripThroughTheModule) {
  m_engine.Start(false);
  FirewallRule rule;
  rule.ruleId = "r1";
  rule.path = "C:\\a.exe";
  rule.reinspect = true;
  m_engine.SetRules({rule});
  EXPECT_EQ(m_engine.GetRules(), std::vector<FirewallRule>{rule});
  FirewallRule unknown;
  unknown.ruleId = "r2";
  try {
    m_engine.UpdateRules({unknown});
    ADD_FAILURE() << "no error";
  } catch (const FirewallSdk::callout_error& e) {
    EXPECT_EQ(e.code(), 1168u);
  }
  EXPECT_TRUE(m_engine.IdsValidateRemoteAddr("::1"));
  EXPECT_FALSE(m_engine.IdsValidateRemoteAddr("300.1.1.1"));

  const fs::path log = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "common" / "firewall" / "traffic.log";
  // Three log lines, two of them tcp. The enumeration filtered on "tcp" returns "tcp a" for a
  // count of 1, then "tcp c" for 5, then false; items accumulates across calls.
  EngineTesting::WriteFile(log, "tcp a\nudp b\ntcp c\n");
  const std::string id = m_engine.TrafficLogBeginEnum("tcp");
  std::vector<std::string> items;
  EXPECT_TRUE(m_engine.TrafficLogGetNext(id, 1, items));
  EXPECT_TRUE(m_engine.TrafficLogGetNext(id, 5, items));
  EXPECT_FALSE(m_engine.TrafficLogGetNext(id, 5, items)) << "18 ends the enumeration";
  EXPECT_EQ(items, (std::vector<std::string>{"tcp a", "tcp c"}));
  m_engine.TrafficLogEndEnum(id);

  m_engine.Stop(false, 1);
  m_engine.Start(false);
  EXPECT_EQ(m_engine.GetRules(), std::vector<FirewallRule>{rule}) << "kept across restarts";
}

TEST_F(FirewallEngineTest, TheModuleNotifiesFromItsOwnThreadsUntilItIsUninitialised) {
  m_engine.Start(false);
  const fs::path trigger = OwnFolder() / "trigger";
  // The request is written as .tmp and then renamed, so the complete request appears at once under
  // the .json name.
  EngineTesting::WriteFile(trigger / "one.tmp", R"({"notify": "method_fire_ids_changed", "params": {"a": 1}})");
  fs::rename(trigger / "one.tmp", trigger / "one.json");
  // Waits up to 500 × 20 ms, that is 10 seconds, for the module's reply file.
  for (int i = 0; i < 500 && !fs::exists(trigger / "one.reply"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(EngineTesting::ReadFile(trigger / "one.reply"), "") << "nothing is answered yet";
  m_engine.Stop(false, 1);
  m_engine.UninstallDriver();

  std::vector<std::string> notified;
  for (const auto& line : Journal())
    if (line.isMember("notify")) notified.push_back(line["notify"].asString() + " " + Velqa::JsonToString(line["params"]));
  std::sort(notified.begin(), notified.end());  // two threads of the module
  EXPECT_EQ(notified, (std::vector<std::string>{R"(method_fire_ids_changed {"a":1})",
                                                R"(method_notify_engine_status {"code":0})"}));
  // UninstallDriver loads the module again for one Invoke and unloads it, after the stop's own
  // Uninitialize and unload.
  const auto calls = Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
            (std::vector<std::string>{"method_stop", "Uninitialize", "unload", "Invoke", "unload"}));
  EXPECT_EQ(Journal().back().isMember("unload"), true);
  // driver.json records the last driver command and that the driver is no longer installed.
  const Json::Value driver = ParseJson(EngineTesting::ReadFile(OwnFolder() / "driver.json"));
  EXPECT_EQ(driver["command"].asString(), "uninstall --return=hwnd");
  EXPECT_FALSE(driver["installed"].asBool());
}

}  // namespace

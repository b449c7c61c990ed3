// The firewall module as the installed, running service loads it, and the
// "firewallconfigurator" service driven over the pipe: the start record and
// stored options the module gets, rules kept by the module, the switch between
// sensor and inspector mode, inspection answers and the permission checks.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

const char* const kService = "firewallconfigurator";

class FirewallPipeTest : public TarvexExeTest {
 protected:
  void Start() {
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    m_pid = StartRunning(m_service.get());
    ASSERT_NE(m_pid, 0u) << ReadText(Log());
    m_client = Messaging::ConnectToServer(kPipe, "1.0");
  }
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_pid && ::kill(static_cast<pid_t>(m_pid), 0) == 0) EndProcess(m_service.get(), m_pid);
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path ModuleData() const { return m_root.DriveC() / "ProgramData" / "Firewall"; }
  Json::Value Send(const char* method, const std::string& payload = "null") {
    return m_client->SendRequest(kService, method, ParseJson(payload));
  }
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::istringstream journal(ReadText(ModuleData() / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) lines.push_back(ParseJson(line));
    return lines;
  }
  // Calls and unloads in order; a call with parameters as "name text".
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call"))
        calls.push_back(line["call"].asString() + (line.isMember("text") ? " " + line["text"].asString() : ""));
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
  std::vector<Json::Value> CallsOf(const std::string& name) const {
    std::vector<Json::Value> lines;
    for (const auto& line : Journal())
      if (line["call"].asString() == name) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& call) const {
    const auto calls = Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  ScPtr m_service;
  DWORD m_pid = 0;
  std::shared_ptr<Messaging::Messenger> m_client;
};

TEST_F(FirewallPipeTest, TheStartHandsTheModuleItsRecordAndStoredOptionsAndTheStopTearsItDown) {
  Start();
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Engine starting in 'sensor' mode"), 1u) << ReadText(Log());
  const auto init = CallsOf("Initialize2");
  ASSERT_EQ(init.size(), 1u);
  const Json::Value& start = init[0]["params"];
  EXPECT_TRUE(start["passiveMode"].asBool());
  EXPECT_EQ(start["installTime"].asString().size(), 20u) << start;
  EXPECT_TRUE(start["dataDirectory"].asString().ends_with("\\common\\firewall")) << start;
  EXPECT_EQ(start["serviceName"].asString(), "TarvexService");
  EXPECT_TRUE(init[0]["engineParameters"].asBool());
  const auto options = CallsOf("method_set_options");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["params"].size(), 5u) << options[0]["params"];
  const auto ids = CallsOf("method_ids_set_options");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]["params"], ParseJson(R"({"enabled":true,"autoBlockIntruders":true,"autoBlockPeriod":300,
      "autoBlockPrivateIntruders":false,"enableEchoReplies":false,"autoBlockLocalIntruders":false})"));
  // Behaviour protection starts the firewall's network sensor right after the start.
  const auto started = Calls();
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(started.end() - 2, started.end()),
            (std::vector<std::string>{"method_start", "method_sensor_start_monitor_all"}));
  EXPECT_EQ(Send("GetIdsOptions")["result"], ids[0]["params"]);
  EXPECT_EQ(Send("GetEnabled"), ParseJson(R"({"result": false})"));
  EXPECT_TRUE(Send("GetRules").isNull()) << "no rules: no result";

  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  EXPECT_TRUE(IsGone(WaitUntilGone(m_service.get())));
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"method_stop {\"stopFlags\":0}", "Uninitialize", "unload"}));
}

TEST_F(FirewallPipeTest, RulesLiveInTheModuleAndOnlyAnAdministratorChangesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  Subscriber events(m_client, {"ConfigurationChanged"}, kService);
  EXPECT_TRUE(Send("AddRules", R"({"rules": [{"ruleId": "r1", "path": "C:\\a.exe", "reinspect": true}]})").isNull());
  events.Wait("ConfigurationChanged");
  const std::string rule = R"({"rules": [{"ruleId": "r2"}]})";
  const auto refused = RequestsAs(kUnprivilegedUser, {kService, "AddRules", rule,  //
                                                  kService, "DumpWfpFilters", R"({"path": "C:\\dump.json"})",
                                                  kService, "ApplyInspectAnswer",
                                                  R"({"answer": {"inspectId": 7, "action": 4}})",
                                                  kService, "ApplyInspectAnswer",
                                                  R"({"answer": {"inspectId": 8, "action": 1}})"});
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_TRUE(refused[0].starts_with("error 5 ")) << refused[0];
  EXPECT_TRUE(refused[1].starts_with("error 5 ")) << refused[1];
  EXPECT_EQ(refused[2], "ok null");
  EXPECT_TRUE(refused[3].starts_with("error 5 ")) << refused[3];
  EXPECT_EQ(Count(R"(method_app_inspect_reply {"action":4,"actionName":"BlockOnce","inspectId":7})"), 1u);
  EXPECT_EQ(Count(R"(method_app_inspect_reply {"action":4,"actionName":"BlockOnce","inspectId":8})"), 1u)
      << "a refused answer blocks once";
  EXPECT_FALSE(fs::exists(m_root.DriveC() / "dump.json"));

  const auto check = [&] {
    const Json::Value rules = Send("GetRules")["result"];
    ASSERT_EQ(rules.size(), 1u) << rules;
    EXPECT_EQ(rules[0].size(), 14u) << rules[0];
    EXPECT_FALSE(rules[0].isMember("hits"));
    EXPECT_EQ(rules[0]["path"].asString(), "C:\\a.exe");
    EXPECT_TRUE(rules[0]["reinspect"].asBool());
  };
  check();

  // Switching the firewall on restarts the module as inspector; again, nothing.
  EXPECT_TRUE(Send("SetEnabled", R"({"value": true})").isNull());
  EXPECT_EQ(Count("method_stop {\"stopFlags\":1}"), 1u);
  const auto init = CallsOf("Initialize2");
  ASSERT_EQ(init.size(), 2u);
  EXPECT_FALSE(init[1]["params"]["passiveMode"].asBool());
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Engine starting in 'inspector' mode"), 1u);
  Send("SetEnabled", R"({"value": true})");
  EXPECT_EQ(CallsOf("Initialize2").size(), 2u);
  check();

  EXPECT_TRUE(Send("DumpWfpFilters", R"({"path": "C:\\dump.json"})").isNull());
  EXPECT_EQ(ParseJson(ReadText(m_root.DriveC() / "dump.json"))["rules"][0]["ruleId"].asString(), "r1");
}

}  // namespace

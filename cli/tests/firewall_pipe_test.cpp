// The firewall module as the installed, running service loads it, and the
// "firewallconfigurator" and "firewall" services driven over the pipe: the
// start record and stored options the module gets, rules kept by the module,
// the switch between sensor and inspector mode, inspection answers, the
// module's notifications as events and log lines, the traffic log, the
// engine's status and the permission checks.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Requests go to the configurator service by default; the firewall service is named in
// SendFirewall and in subscriptions to the engine's own events.
const char* const kService = "firewallconfigurator";
const char* const kFirewall = "firewall";

// Each test calls Start before it uses m_client. The module journals its calls under ModuleData
// and takes trigger files from its trigger folder, and the helpers below read and write both.
class FirewallPipeTest : public RunningServiceTest {
 protected:
  fs::path ModuleData() const { return m_root.DriveC() / "ProgramData" / "Firewall"; }
  // The payload is JSON text parsed before sending, so the default "null" sends a JSON null.
  Json::Value Send(const char* method, const std::string& payload = "null", const char* service = kService) {
    return m_client->SendRequest(service, method, ParseJson(payload));
  }
  std::vector<Json::Value> Journal() const { return JournalLines(ModuleData() / "journal.jsonl"); }
  // Calls and unloads in order; a call with parameters as "name text".
  std::vector<std::string> Calls() const {
    // A journal line with a call member gives one entry: the call's name, plus a space and its
    // text when present. A line with an unload member gives "unload". For example, call
    // method_stop with text {"stopFlags":0} becomes the entry method_stop {"stopFlags":0}.
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call"))
        calls.push_back(line["call"].asString() + (line.isMember("text") ? " " + line["text"].asString() : ""));
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
  // Returns whole journal lines rather than strings, so tests can read a call's params and other
  // members.
  std::vector<Json::Value> CallsOf(const std::string& name) const {
    std::vector<Json::Value> lines;
    for (const auto& line : Journal())
      if (line["call"].asString() == name) lines.push_back(line);
    return lines;
  }
  // The module sends the trigger's notification from its own thread; its reply.
  std::string Trigger(const std::string& json) {
    // Writing to .tmp and then renaming to .json hands the module only complete files. Numbering
    // each trigger t1, t2 and so on from m_triggers keeps one trigger's reply apart from the next.
    // The wait is 1200 polls of 50 ms, one minute; after that a failure is recorded and the reply
    // path is read anyway.
    const fs::path folder = ModuleData() / "trigger";
    const std::string name = "t" + std::to_string(++m_triggers);
    WriteFileNow(folder / (name + ".tmp"), json);
    fs::rename(folder / (name + ".tmp"), folder / (name + ".json"));
    for (int i = 0; i < 1200 && !fs::exists(folder / (name + ".reply")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(folder / (name + ".reply"))) << json;
    return ReadText(folder / (name + ".reply"));
  }
  // Until `name` has come with `payload`: the module may report its start late.
  static bool Seen(Subscriber& events, const std::string& name, const char* payload) {
    // Compares whole payloads, so an earlier event of the same name with other data does not end
    // the wait. It polls every 50 ms for up to one minute and returns false if the payload never
    // arrives.
    const Json::Value wanted = ParseJson(payload);
    for (int i = 0; i < 1200; ++i) {
      for (const auto& event : events.All(name))
        if (event == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  Json::Value SendFirewall(const char* method, const std::string& payload = "null") {
    return Send(method, payload, kFirewall);
  }
  // Matches entries of Calls exactly, so the expected text must carry the parameters' keys in the
  // module's order and spacing.
  size_t Count(const std::string& call) const {
    const auto calls = Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // Starts at zero in each test, so the first trigger file is t1.
  int m_triggers = 0;
};

TEST_F(FirewallPipeTest, TheStartHandsTheModuleItsRecordAndStoredOptionsAndTheStopTearsItDown) {
  Start();
  // The firewall starts switched off, as GetEnabled shows below, so the module is first
  // initialised in sensor mode with passiveMode set.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Engine starting in 'sensor' mode"), 1u) << ReadText(Log());
  const auto init = CallsOf("Initialize2");
  ASSERT_EQ(init.size(), 1u);
  const Json::Value& start = init[0]["params"];
  EXPECT_TRUE(start["passiveMode"].asBool());
  EXPECT_EQ(start["installTime"].asString().size(), 20u) << start;
  EXPECT_TRUE(start["dataDirectory"].asString().ends_with("\\common\\firewall")) << start;
  EXPECT_EQ(start["serviceName"].asString(), "TarvexService");
  EXPECT_TRUE(init[0]["engineParameters"].asBool());
  // The stored options reach the module in one call with five parameters, and the IDS options
  // arrive in one call with exactly the values compared below.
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
  // The configurator answers with the IDS options the module received. With no rules, GetRules
  // returns no result member, so the whole answer is null.
  EXPECT_EQ(Send("GetIdsOptions")["result"], ids[0]["params"]);
  EXPECT_EQ(Send("GetEnabled"), ParseJson(R"({"result": false})"));
  EXPECT_TRUE(Send("GetRules").isNull()) << "no rules: no result";

  // An ordered shutdown ends the journal with a stop using flags 0, then Uninitialize, then the
  // unload.
  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  EXPECT_TRUE(IsGone(WaitUntilGone(m_service.get())));
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"method_stop {\"stopFlags\":0}", "Uninitialize", "unload"}));
}

TEST_F(FirewallPipeTest, RulesLiveInTheModuleAndOnlyAnAdministratorChangesThem) {
  // The test needs root to run a client under another account, and the execute bits let that
  // account pass through the test root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  Subscriber events(m_client, {"ConfigurationChanged"}, kService);
  EXPECT_TRUE(Send("AddRules", R"({"rules": [{"ruleId": "r1", "path": "C:\\a.exe", "reinspect": true}]})").isNull());
  events.Wait("ConfigurationChanged");
  const std::string rule = R"({"rules": [{"ruleId": "r2"}]})";
  // Sends four requests as the unprivileged user and gets one result string each: "error 5 ..."
  // for a refusal and "ok ..." for an accepted call. Only the answer with action 4 is accepted;
  // the one with action 1 is refused, yet the module still gets a BlockOnce reply for it.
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

  // Only the administrator's rule r1 exists. It has 14 members and no hits member, and keeps the
  // path and reinspect flag it was added with; the refused r2 never arrived.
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
  // The restart shows as a stop with flags 1, unlike the shutdown's flags 0, followed by a second
  // Initialize2 with passiveMode false. Repeating the same value leaves the Initialize2 count at
  // two and the rules unchanged.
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

TEST_F(FirewallPipeTest, ModuleNotificationsBecomeEventsAndTheTrafficLogIsEnumerated) {
  Start();
  Subscriber events(m_client,
                    {"AppInspectEvent", "ConnectionInspectEvent", "IdsAlertEvent", "StatusChanged", "NetMessageEvent"},
                    kFirewall);
  Subscriber configurator(m_client, {"ConfigurationChanged"}, "firewallconfigurator");

  // Inspect notifications get the reply {"receivers":1} for the one subscribed client, while the
  // IDS alert and configuration notifications below get an empty reply.
  EXPECT_EQ(Trigger(R"({"notify":"method_app_inspect","params":{"inspect_context":{"inspect_id":7},
      "file":{"app_path":"C:\\a.exe","sha256":"ab","process_parent_pid":1234}}})"),
            R"({"receivers":1})");
  const Json::Value alert = events.Wait("AppInspectEvent")["data"];
  // The event carries 19 members. The numeric process_parent_pid 1234 arrives as the string
  // "1234", while inspect_id stays a number.
  EXPECT_EQ(alert.size(), 19u) << alert;
  EXPECT_EQ(alert["inspectId"], 7);
  EXPECT_EQ(alert["path"], "C:\\a.exe");
  EXPECT_EQ(alert["parentPid"], "1234");
  // Whole lines: the log reader takes bracketed words at the start for the line's prefix.
  EXPECT_NE(ReadText(Log()).find("] [Inspect:7] [Prompt] 'C:\\a.exe' ab"), std::string::npos) << ReadText(Log());

  EXPECT_EQ(Trigger(R"({"notify":"method_connection_inspect","params":{"inspectId":"c1",
      "network":{"remoteAddress":"10.0.0.5","remotePort":443}}})"),
            R"({"receivers":1})");
  const Json::Value connection = events.Wait("ConnectionInspectEvent")["data"];
  EXPECT_EQ(connection["inspectId"], "c1");
  EXPECT_EQ(connection["remotePort"], 443);

  EXPECT_EQ(Trigger(R"({"notify":"method_fire_ids_alert","params":{"remoteAddr":"10.0.0.5",
      "remoteDomain":"evil.example","blocked":true,"blockPeriod":300}})"), "");
  EXPECT_EQ(events.Wait("IdsAlertEvent")["data"]["remoteDomain"], "evil.example");
  EXPECT_NE(ReadText(Log()).find("] [Intrusion] Blocked port scan from 10.0.0.5 (evil.example) for 300 seconds"),
            std::string::npos);

  EXPECT_EQ(Trigger(R"({"notify":"method_fire_configuration_changed","params":null})"), "");
  // The module's configuration notification becomes the configurator's ConfigurationChanged event
  // with a null payload.
  EXPECT_TRUE(configurator.Wait("ConfigurationChanged").isNull());

  // The traffic log: a token, a page, the end, and a seek.
  WriteFileNow(ModuleData() / "trigger" / "traffic.tmp", R"({"traffic":"a.exe 1\nb.exe 2\na.exe 3"})");
  // The traffic lines go through the same .tmp-then-rename step. The loop waits up to one minute
  // for the last line, "a.exe 3", to reach traffic.log before any enumeration starts.
  fs::rename(ModuleData() / "trigger" / "traffic.tmp", ModuleData() / "trigger" / "traffic.json");
  const fs::path traffic = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "common" / "firewall" / "traffic.log";
  for (int i = 0; i < 1200 && !ReadText(traffic).ends_with("a.exe 3\n"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto begin = [&] {
    return SendFirewall("FirewallEventsStartEnumeration", R"({"filter":"a.exe"})")["result"].asString();
  };
  // Builds a request around a token. For token x and tail ,"skip":1 the request is
  // {"enumToken":"x","skip":1}, and an empty tail gives the token alone.
  const auto token = [](const std::string& id, const char* more) {
    return R"({"enumToken":")" + id + "\"" + more + "}";
  };
  const std::string first = begin();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(SendFirewall("FirewallEventsNext", token(first, R"(,"maxItems":10)")),
            ParseJson(R"({"result":["a.exe 1","a.exe 3"]})"));
  EXPECT_TRUE(SendFirewall("FirewallEventsNext", token(first, R"(,"maxItems":10)")).isNull())
      << "an exhausted enumeration answers null";
  // A fresh enumeration is needed because the first is exhausted. Skipping one of its two matches
  // leaves only a.exe 3 for the next page.
  const std::string again = begin();
  EXPECT_EQ(SendFirewall("FirewallEventsSeek", token(again, R"(,"skip":1)")), ParseJson(R"({"result":true})"));
  EXPECT_EQ(SendFirewall("FirewallEventsNext", token(again, R"(,"maxItems":10)")),
            ParseJson(R"({"result":["a.exe 3"]})"));
  EXPECT_TRUE(SendFirewall("FirewallEventsStopEnumeration", token(again, "")).isNull());

  // A failed engine logs and stops; a start brings it back.
  EXPECT_EQ(SendFirewall("IsActive"), ParseJson(R"({"result":true})"));
  // Status code 5 is logged in hex as 0x5, the engine reports StatusChanged 0, and IsActive turns
  // false.
  EXPECT_EQ(Trigger(R"({"notify":"method_notify_engine_status","params":{"code":5,"message":"no driver"}})"), "");
  EXPECT_EQ(CountMatching(LogMessages(Log()), R"(Engine failed to start: 0x5 "no driver")"), 1u);
  EXPECT_TRUE(Seen(events, "StatusChanged", R"({"data":0})"));
  EXPECT_EQ(SendFirewall("IsActive"), ParseJson(R"({"result":false})"));
  EXPECT_EQ(SendFirewall("RuntimeInfo")["result"]["isRunning"], false);
  // Counting the StatusChanged events so far makes the wait below take only the next one, not the
  // 0 already received.
  const size_t before = events.Count("StatusChanged");
  EXPECT_TRUE(SendFirewall("Start").isNull());
  EXPECT_EQ(events.Wait("StatusChanged", before + 1), ParseJson(R"({"data":1})"));
  EXPECT_EQ(SendFirewall("IsActive"), ParseJson(R"({"result":true})"));
  EXPECT_EQ(Trigger(R"({"notify":"method_app_event","params":{"inspect_context":{"inspect_id":9},"file":{}}})"), "")
      << "the restarted module notifies";
  EXPECT_EQ(events.Wait("NetMessageEvent")["data"]["inspectId"], 9);
}

TEST_F(FirewallPipeTest, TheTrafficFeedReachesBehaviourProtectionWhichAnswersTheModulesQuestions) {
  Start();
  ASSERT_TRUE(WaitForLogLine(Log(), "Start success in .*")) << ReadText(Log());
  // The module sends the parameters as compact text, which the service hands on whole.
  const std::string feed = R"({"flows":[{"pid":77,"remote":"10.0.0.5:443"}]})";
  // The reply is empty, and the behaviour module's sensor receives one entry of kind 0 whose text
  // is the params exactly as written in the trigger.
  EXPECT_EQ(Trigger(R"({"notify":"method_traffic_feed","params":)" + feed + "}"), "");
  const auto sensor = WardelSensorInfo(m_root.DriveC());
  ASSERT_EQ(sensor.size(), 1u) << ReadText(WardelJournal(m_root.DriveC()));
  EXPECT_EQ(sensor[0]["kind"], 0);
  EXPECT_EQ(sensor[0]["text"], feed) << "the whole text";

  // The answer comes back with the payload object turned into JSON text, so both sides are parsed
  // before comparing.
  EXPECT_EQ(ParseJson(Trigger(R"({"notify":"method_ask_wardel","params":{"getInfoType":2,"payload":{"pid":77}}})")),
            ParseJson(R"({"getInfoType":2,"payload":"{\"pid\":77}"})"))
      << "the behaviour module's own answer";
}

// The module's report spec: every field the trigger can carry.
const char* const kTelemetryTrigger = R"({"telemetry":{"category":3,"subcategory":7,"synchronous":true,
    "timeoutMs":30000,"fallback":true,"attachments":[{"data":"{\"a\":1}","kind":1,"anonymize":true}]}})";

TEST_F(FirewallPipeTest, ReportsFailUntilTheTelemetryLibraryTakesThem) {
  Start();
  // The trigger's reply is empty. In the expected failure line, category 3 and subcategory 7 show
  // as 3-7 and timeoutMs 30000 shows as 30s.
  EXPECT_EQ(Trigger(kTelemetryTrigger), "") << "the module gets no answer either way";
  // The service starts the telemetry library, which takes the attachment; with no
  // data-collection endpoint on this machine the submission is what fails.
  EXPECT_TRUE(WaitForLogLine(Log(), R"(Failed to report \[3-7/sync/30s:async, \{7 -> json/anon/\}\] in \d+ms: )"
                                    R"(sync reporting failed after \w+ with error code \d+)"))
      << ReadText(Log());
}

TEST_F(FirewallPipeTest, WithTelemetryOffNoReportIsSubmitted) {
  SetConfig("Telemetry", "off");
  Start();
  EXPECT_EQ(Trigger(kTelemetryTrigger), "");
  // A later line of the same thread: the report's line, had there been one, is written by now.
  Trigger(R"({"notify":"method_fire_ids_alert","params":{"remoteAddr":"10.0.0.6","blocked":false}})");
  ASSERT_TRUE(WaitForLogLine(Log(), ".*10\\.0\\.0\\.6.*")) << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(Log()), ".*report \\[3-7.*"), 0u) << ReadText(Log());
}

TEST_F(FirewallPipeTest, AnswersAndStopsNeedTheRightAndUnknownMethodsAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  Subscriber events(m_client, {"AppInspectEvent", "StatusChanged"}, kFirewall);
  EXPECT_EQ(Trigger(R"({"notify":"method_app_inspect","params":{"inspect_context":{"inspect_id":7},"file":{}}})"),
            R"({"receivers":1})");
  events.Wait("AppInspectEvent");
  // Action 2 reaches the module as Block, the action that was asked for.
  EXPECT_TRUE(Send("ApplyInspectAnswer", R"({"answer":{"inspectId":7,"action":2}})").isNull());
  EXPECT_EQ(Count(R"(method_app_inspect_reply {"action":2,"actionName":"Block","inspectId":7})"), 1u);

  // As the unprivileged user, the connection answer and Stop are refused with error 5 while
  // IsActive is answered; the refused answer sends the module no reply.
  const auto refused = RequestsAs(kUnprivilegedUser, {kFirewall, "SetConnectionInspectResult2",
                                                      R"({"inspectId":"c1","action":0})",  //
                                                      kFirewall, "Stop", "null",            //
                                                      kFirewall, "IsActive", "null"});
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_TRUE(refused[0].starts_with("error 5 ")) << refused[0];
  EXPECT_TRUE(refused[1].starts_with("error 5 ")) << refused[1];
  EXPECT_TRUE(refused[2].starts_with("ok ")) << refused[2];
  EXPECT_EQ(Count(R"(method_connection_inspect_reply {"action":1,"actionName":"Permit","inspectId":"c1"})"), 0u);

  // The administrator's action 0 reaches the module as action 1, Permit.
  EXPECT_TRUE(SendFirewall("SetConnectionInspectResult2", R"({"inspectId":"c1","action":0})").isNull());
  EXPECT_EQ(Count(R"(method_connection_inspect_reply {"action":1,"actionName":"Permit","inspectId":"c1"})"), 1u);

  // A stop through the firewall service uses flags 1 and reports StatusChanged 0.
  EXPECT_TRUE(SendFirewall("Stop").isNull());
  EXPECT_TRUE(Seen(events, "StatusChanged", R"({"data":0})"));
  EXPECT_EQ(Count(R"(method_stop {"stopFlags":1})"), 1u);
  // Method names are matched by case: Start is served above, while start is not found and returns
  // code 127 with a message naming it.
  const auto [code, text] = Refusal(m_client, kFirewall, "start");
  EXPECT_EQ(code, 127);
  EXPECT_TRUE(text.starts_with("Method not found (start).")) << text;
}

}  // namespace

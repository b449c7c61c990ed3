// The behaviour-protection module as the installed, running service loads it,
// and the "wardelprotection" service driven over the pipe: the module's start
// and stop, the permanent switches, alerts and their quarantine items, the
// process sensor relays and the log level.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// The module's pipe service name, used by Send and the subscribers.
const char* const kWardel = "wardelprotection";

// Reads the module's, firewall's and web filter's journals, sends requests to the module, and
// drops triggers into the module's data folder.
class WardelPipeTest : public RunningServiceTest {
 protected:
  fs::path ModuleData() const { return m_root.DriveC() / "ProgramData" / "Wardel"; }
  std::vector<Json::Value> Journal() const { return JournalLines(WardelJournal(m_root.DriveC())); }
  std::vector<Json::Value> FirewallJournal() const {
    return JournalLines(m_root.DriveC() / "ProgramData" / "Firewall" / "journal.jsonl");
  }
  std::vector<Json::Value> WebFilterJournal() const {
    return JournalLines(m_root.DriveC() / "ProgramData" / "WebFilter" / "journal.jsonl");
  }
  // Call names in journal order, with "unload" for an unload line, so the stop sequence can be
  // checked.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call")) calls.push_back(line["call"].asString());
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
  // The lines of the given journal whose call equals name.
  std::vector<Json::Value> CallsOf(const std::vector<Json::Value>& journal, const std::string& name) const {
    std::vector<Json::Value> found;
    for (const auto& line : journal)
      if (line["call"].asString() == name) found.push_back(line);
    return found;
  }
  // The default payload "null" parses to a null JSON value.
  Json::Value Send(const char* method, const std::string& payload = "null") {
    return m_client->SendRequest(kWardel, method, ParseJson(payload));
  }
  // The error code of a refused request, 0 when it was answered.
  int Refused(const char* method) {
    // A refusal arrives as a std::system_error, whose code is returned.
    try {
      Send(method);
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  }
  // Drops a trigger and waits until the module has run it (its line in the journal).
  void Trigger(const std::string& name, const std::string& json, const std::string& key) {
    const auto before = CountKey(key);
    // The trigger is written under .tmp and renamed to .json, so the module finds it only when
    // complete.
    WriteFileNow(ModuleData() / "trigger" / (name + ".tmp"), json);
    fs::rename(ModuleData() / "trigger" / (name + ".tmp"), ModuleData() / "trigger" / (name + ".json"));
    // Polls every 50 ms, at most 1200 times (60 s), until a new line with key appears.
    for (int i = 0; i < 1200 && CountKey(key) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(CountKey(key), before) << ReadText(ModuleData() / "journal.jsonl");
  }
  // Counts the journal lines that have key as a member.
  std::size_t CountKey(const std::string& key) const {
    std::size_t count = 0;
    for (const auto& line : Journal()) count += line.isMember(key) ? 1 : 0;
    return count;
  }
  // Drops an alert trigger and waits for a new "alert" journal line; the default hash is 64 'a'
  // characters.
  void Alert(const std::string& name, const std::string& outcome, const std::string& path,
             const std::string& sha256 = std::string(64, 'a')) {
    Json::Value alert;
    alert["alert"]["path"] = path;
    alert["alert"]["detection"] = "Behaviour.Test";
    alert["alert"]["sha256"] = sha256;
    alert["alert"]["pid"] = 4321;
    alert["alert"]["ppid"] = 1234;
    alert["alert"]["outcome"] = outcome;
    alert["alert"]["status"] = 0;
    Trigger(name, Json::FastWriter().write(alert), "alert");
  }
  // Reads the file, changes one key and writes it back, so other settings are kept; a missing file
  // starts from an empty object.
  void WriteAppSettings(const std::string& key, const Json::Value& value) {
    const fs::path file = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
    Json::Value root(Json::objectValue);
    if (fs::exists(file)) std::istringstream(ReadText(file)) >> root;
    root[key] = value;
    WriteFileNow(file, Json::FastWriter().write(root));
  }
  Json::Value AppSettings() const {
    Json::Value root;
    std::istringstream(ReadText(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json")) >>
        root;
    return root;
  }

};

TEST_F(WardelPipeTest, TheModuleStartsWithTheServiceFollowsTheLogLevelAndIsTornDownAtTheStop) {
  Start();
  // The start time is logged with two decimals.
  ASSERT_TRUE(WaitForLogLine(Log(), "Start success in [0-9]+\\.[0-9]{2} sec"))
      << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Initialize success in [0-9]+\\.[0-9]{2} sec"),
            1u);
  // Exactly one create call, and it returned 0.
  const auto create = CallsOf(Journal(), "WardelProtectionCreate");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0]["result"].asUInt(), 0u);
  // The options are compared as the whole string the module received.
  EXPECT_EQ(create[0]["options"].asString(),
            "010000000100010101010000640000000001010101010100000000000000000000000000010001010000000001000000");
  EXPECT_EQ(create[0]["serviceName"].asString(), "TarvexService");
  EXPECT_TRUE(create[0]["common"].asString().ends_with("\\common\\wardel_common\\")) << create[0];
  EXPECT_TRUE(create[0]["quarantine"].asString().ends_with("\\common\\wardel_quarantine\\")) << create[0];
  EXPECT_TRUE(create[0]["logs"].asString().ends_with("\\logs\\")) << create[0];
  // Nine slots, with the seventh and eighth off.
  EXPECT_EQ(create[0]["slots"], ParseJson("[true,true,true,true,true,true,false,false,true]"));
  // Behaviour protection's line and the telemetry library start's, both without a stored key.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "failed to read KPC key"), 2u);
  EXPECT_EQ(Send("IsActive"), ParseJson(R"({"result":true})"));
  EXPECT_EQ(Result(m_client, "GetWardelVersion"), "1.0.0.0");

  // The firewall's sensor runs once the firewall module has started.
  std::vector<std::string> firewall;
  // Each firewall call is paired with its reply. The monitor-all call must follow the firewall
  // start and have an empty reply.
  for (const auto& line : FirewallJournal())
    if (line.isMember("call")) firewall.push_back(line["call"].asString() + " " + line["reply"].asString());
  EXPECT_TRUE(InOrder(firewall, {"^method_start ", "^method_sensor_start_monitor_all $"})) << ::testing::PrintToString(firewall);

  // Setting log level 2 reaches the module as its latest SetValue call, with value id 6.
  EXPECT_TRUE(m_client->SendRequest("configuration", "SetEnabledLogLevel", ParseJson(R"({"value": 2})")).isNull());
  const auto values = CallsOf(Journal(), "WardelProtectionSetValue");
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back()["valueId"].asUInt(), 6u);

  // After the shutdown the module is signalled, stopped, uninitialised, destroyed and unloaded, in
  // that order.
  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  EXPECT_TRUE(IsGone(WaitUntilGone(m_service.get())));
  EXPECT_TRUE(InOrder(Calls(), {"^WardelProtectionSignalStopEvent$", "^WardelProtectionStop$",
                                "^WardelProtectionUninitialize$", "^WardelProtectionDestroy$", "^unload$"}))
      << ::testing::PrintToString(Calls());
}

TEST_F(WardelPipeTest, WithoutTheModuleTheServiceRunsWithoutBehaviourProtection) {
  // Without wardel.dll the start logs one failure and has no wardelprotection service, while other
  // requests still answer.
  fs::remove(InstallFolder() / "wardel.dll");
  Start();
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Failed to initialize wardel protection\\. Error: .*"), 1u)
      << ReadText(Log());
  EXPECT_NE(Refused("IsActive"), 0) << "no such service";
  EXPECT_FALSE(Result(m_client, "GetTvxVersion").empty());
}

TEST_F(WardelPipeTest, OnlyAnAdministratorSwitchesProtectionOffForGoodAndNotWhileUpdating) {
  // The other account's client needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  Subscriber events(m_client, {"StatusChanged"}, kWardel);
  // The unprivileged request is refused with error 5, and protection stays active.
  const auto refused = RequestsAs(kUnprivilegedUser, {kWardel, "DisableProtectionPermanently", "null"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("error 5 ")) << refused[0];
  EXPECT_EQ(Send("IsActive"), ParseJson(R"({"result":true})"));

  // Disabling publishes status 0, stores Wardel.IsPermanentEnabled as false, and makes Start
  // refuse with 40041.
  EXPECT_TRUE(Send("DisableProtectionPermanently").isNull());
  EXPECT_EQ(events.Wait("StatusChanged"), ParseJson(R"({"data":0})"));
  EXPECT_EQ(AppSettings()["Wardel.IsPermanentEnabled"], Json::Value(false));
  EXPECT_EQ(Send("IsProtectionPermanentlyDisabled"), ParseJson(R"({"result":true})"));
  EXPECT_EQ(Refused("Start"), 40041);
  EXPECT_TRUE(Send("EnableProtectionPermanently").isNull());
  // Enabling publishes status 1 as the second event, and protection is active again.
  EXPECT_EQ(events.Wait("StatusChanged", 2), ParseJson(R"({"data":1})"));
  EXPECT_EQ(Send("IsActive"), ParseJson(R"({"result":true})"));

  // With an update marked in progress, switching off is refused with 40035 and protection stays
  // on.
  WriteAppSettings("Update.InProgress", true);
  EXPECT_EQ(Refused("DisableProtectionPermanently"), 40035);
  EXPECT_EQ(Send("IsActive"), ParseJson(R"({"result":true})"));
}

TEST_F(WardelPipeTest, ABlockedAlertIsPublishedAndRecommendsOneQuickScanADay) {
  Start();
  Subscriber alerts(m_client, {"OnWardelAlert"}, kWardel);
  Subscriber rtp(m_client, {"OnMalwareDetected", "QuickScanNeeded"}, "realtimeprotection");
  // The first alert gets id WardelAlert:1 and action 0.
  Alert("first", "blocked", "C:\\Users\\u\\evil.exe");
  const Json::Value alert = alerts.Wait("OnWardelAlert")["data"];
  EXPECT_EQ(alert["id"].asString(), "WardelAlert:1");
  EXPECT_EQ(alert["alertAction"].asInt(), 0);
  EXPECT_EQ(alert["filePath"].asString(), "C:\\Users\\u\\evil.exe");
  EXPECT_EQ(alert["pid"].asInt(), 4321);
  // The group id has 36 characters with no upper-case letter, and the real-time protection event
  // carries the same one.
  const std::string group = alert["quarantineGroupId"].asString();
  EXPECT_EQ(group.size(), 36u);
  EXPECT_TRUE(std::none_of(group.begin(), group.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));
  const Json::Value detected = rtp.Wait("OnMalwareDetected")["data"];
  EXPECT_EQ(detected["scanResult"].asInt(), 1);
  EXPECT_EQ(detected["quarantineGroupId"].asString(), group);
  // The blocked alert also recommends a quick scan.
  rtp.Wait("QuickScanNeeded");

  // A second blocked alert is published but adds no recommendation.
  Alert("second", "blocked", "C:\\Users\\u\\evil2.exe");
  alerts.Wait("OnWardelAlert", 2);
  rtp.Wait("OnMalwareDetected", 2);
  EXPECT_EQ(rtp.All("QuickScanNeeded").size(), 1u) << "one recommendation a UTC day";
}

TEST_F(WardelPipeTest, QuarantinedAlertsAreQuarantineItemsAndReportOnlyAndExcludedHashesAreAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the restore's permission";
  const fs::path file = m_root.DriveC() / "Users" / "u" / "bad.exe";
  fs::create_directories(file.parent_path());
  // The file the quarantined alert names, so that the move and the restore can be checked.
  std::ofstream(file) << "bad bytes";
  Start();
  Subscriber alerts(m_client, {"OnWardelAlert"}, kWardel);
  Subscriber quarantine(m_client, {"OnItemAdded", "OnItemRemoved"}, "quarantine");

  // Action 1 makes the alert report-only: no quarantine group, and state 0 in the journal.
  EXPECT_TRUE(Send("SetAlertAction", R"({"value": 1})").isNull());
  EXPECT_EQ(Send("GetAlertAction"), ParseJson(R"({"result":1})"));
  Alert("reported", "blocked", "C:\\Users\\u\\reported.exe");
  const Json::Value reported = alerts.Wait("OnWardelAlert")["data"];
  EXPECT_EQ(reported["id"].asString(), "WardelAlert:1");
  EXPECT_EQ(reported["alertAction"].asInt(), 1);
  EXPECT_EQ(reported["quarantineGroupId"].asString(), "");
  EXPECT_EQ(Journal().back()["state"].asUInt(), 0u) << "allowed";
  // Back to action 0 for the alerts below.
  EXPECT_TRUE(Send("SetAlertAction", R"({"value": 0})").isNull());

  // The quarantined alert becomes quarantine item WardelAlert:2, its id counting on from the first
  // alert, and the file leaves its place.
  Alert("quarantined", "quarantined", "C:\\Users\\u\\bad.exe");
  const Json::Value item = quarantine.Wait("OnItemAdded")["data"];
  EXPECT_EQ(item["quaItemName"].asString(), "WardelAlert:2");
  EXPECT_EQ(item["originalPath"].asString(), "C:\\Users\\u\\bad.exe");
  EXPECT_FALSE(fs::exists(file)) << "moved into the module's quarantine";
  const Json::Value listed = m_client->SendRequest("quarantine", "GetItems", Json::Value());
  ASSERT_EQ(listed["result"].size(), 1u) << listed;
  EXPECT_EQ(listed["result"][0]["quaItemName"].asString(), "WardelAlert:2");
  // Restoring puts the original bytes back; deleting the item publishes its removal.
  EXPECT_TRUE(m_client
                  ->SendRequest("quarantine", "RestoreFromQuarantine",
                                ParseJson(R"({"item": "WardelAlert:2", "addToExclusionList": false})"))
                  .isNull());
  EXPECT_EQ(ReadText(file), "bad bytes");
  EXPECT_TRUE(m_client->SendRequest("quarantine", "DeleteFromQuarantine", ParseJson(R"({"item": "WardelAlert:2"})"))
                  .isNull());
  EXPECT_EQ(quarantine.Wait("OnItemRemoved")["data"].asString(), "WardelAlert:2");

  const std::string hash(64, 'b');
  // With the hash excluded, the module's pre-alert answer is 2 and its state is 0.
  m_client->SendRequest("fileexclusion", "AddExcludedHash", ParseJson(R"({"hash": ")" + hash + R"("})"));
  Alert("excluded", "blocked", "C:\\Users\\u\\trusted.exe", hash);
  EXPECT_EQ(Journal().back()["preAlert"].asUInt(), 2u);
  EXPECT_EQ(Journal().back()["state"].asUInt(), 0u);
  // One OnWardelAlert in all, the report-only one; neither the quarantined alert nor the excluded
  // hash added one.
  EXPECT_EQ(alerts.All("OnWardelAlert").size(), 1u) << "no event for an excluded hash";
}

TEST_F(WardelPipeTest, TheProcessSensorReachesTheFirewallAndTheWebFilter) {
  Start();
  ASSERT_TRUE(WaitForLogLine(Log(), "Start success in .*"));
  // A type 1 process report reaches the firewall once, with its pid and path plus one exclusion,
  // and the web filter once, with kind 1.
  Trigger("started", R"({"process": {"type": 1, "pid": 77, "ppid": 7, "path": "C:\\Apps\\a.exe",
                        "parentPath": "C:\\Apps\\p.exe", "details": "{}"}})",
          "process");
  const auto firewall = FirewallJournal();
  const auto info = CallsOf(firewall, "method_wardel_set_process_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["params"]["processId"].asUInt(), 77u);
  EXPECT_EQ(info[0]["params"]["processPath"].asString(), "C:\\Apps\\a.exe");
  EXPECT_EQ(CallsOf(firewall, "method_sensor_exclude_process").size(), 1u);
  const auto web = CallsOf(WebFilterJournal(), "NetProtectionSetProcessInfo");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0]["kind"].asUInt(), 1u);
  EXPECT_EQ(web[0]["pid"].asUInt(), 77u);

  // Type 6 with unparsable details logs a parse error; the firewall still gets the process, but
  // the web filter does not.
  Trigger("broken", R"({"process": {"type": 6, "pid": 78, "ppid": 7, "path": "C:\\Apps\\b.exe",
                       "details": "{not json"}})",
          "process");
  EXPECT_TRUE(WaitForLogLine(Log(), "Error in process start/exit reporting while parsing json .*")) << ReadText(Log());
  EXPECT_EQ(CallsOf(FirewallJournal(), "method_wardel_set_process_info").size(), 2u);
  EXPECT_EQ(CallsOf(WebFilterJournal(), "NetProtectionSetProcessInfo").size(), 1u) << "type 6 is not for the web filter";
}

}  // namespace

namespace {

// The process reports of the module reach "systemevents" subscribers while their notifiers are on.
TEST_F(WardelPipeTest, ProcessReportsBecomeSystemEventsWhileTheirNotifiersAreOn) {
  Start();
  ASSERT_TRUE(WaitForLogLine(Log(), "Start success in .*"));
  Subscriber events(m_client, {"ProcessStart", "ProcessExit"}, "systemevents");
  // Builds a type 6 trigger whose details field is itself a JSON string; created selects a start
  // or an exit report.
  const auto report = [](bool created) {
    Json::Value details(Json::objectValue);
    details["flag_created"] = created;
    details["pid"] = 4242;
    details["parent_pid"] = 1;
    details["path"] = "C:\\Windows\\notepad.exe";
    details["sid"] = "S-1-5-18";
    Json::Value process(Json::objectValue);
    process["type"] = 6;
    process["pid"] = 4242;
    process["ppid"] = 1;
    process["path"] = "C:\\Windows\\notepad.exe";
    process["details"] = Json::FastWriter().write(details);
    Json::Value trigger(Json::objectValue);
    trigger["process"] = process;
    return Json::FastWriter().write(trigger);
  };
  // Sent while both notifiers are off, so it must publish nothing.
  Trigger("off", report(true), "process");
  // Switches on both notifiers.
  for (const char* method : {"SetProcessStartNotifierActive", "SetProcessExitNotifierActive"})
    EXPECT_TRUE(m_client->SendRequest("systemevents", method, ParseJson(R"({"value": true})")).isNull());
  Trigger("started", report(true), "process");
  // The start event renames parent_pid to parentPid and path to processPath.
  EXPECT_EQ(events.Wait("ProcessStart"),
            ParseJson(R"({"data":{"pid":4242,"parentPid":1,"processPath":"C:\\Windows\\notepad.exe","sid":"S-1-5-18"}})"));
  Trigger("ended", report(false), "process");
  // The exit event carries only the pid.
  EXPECT_EQ(events.Wait("ProcessExit"), ParseJson(R"({"data":{"pid":4242}})"));
  EXPECT_EQ(events.Count("ProcessStart"), 1u) << "none while the notifier was off";
}

}  // namespace

// The real-time module's reports as a pipe client of the installed, running
// service sees them: detections of files the stand-in module watches, and the
// behaviour detections, blocked accesses, reboot requests and behaviour
// exclusions its trigger files raise.
#include "cli/tests/tarvex_exe_fixture.h"

#include <condition_variable>
#include <mutex>
#include <regex>

#include "engine/tests/engine_machine.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Before any test starts the service, SetUp creates the module's trigger folder and a config that
// makes it watch C:\Watch.
class RtpCallbacksPipeTest : public TarvexExeTest {
 protected:
  void SetUp() override {
    TarvexExeTest::SetUp();
    fs::create_directories(Onaccess() / "trigger");
    fs::create_directories(m_root.DriveC() / "Watch");
    EngineTesting::WriteFile(Onaccess() / "config.json", R"({"watch": ["C:\\Watch"]})");
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path Onaccess() const { return m_root.DriveC() / "ProgramData" / "Onaccess"; }

  // The service refuses a stop while it protects itself: ended as a crash would end it.
  void Stop(SC_HANDLE service) {
    // Takes the pid from the service's reported status, so a test need not keep the pid that
    // StartRunning returned.
    EndProcess(service, QueryStatus(service).dwProcessId);
  }

  void Trigger(const std::string& name, const std::string& json) const {
    // Renamed into place, so the module never reads half a file.
    const fs::path temp = Onaccess() / (name + ".part");
    // The .part file lies beside the trigger folder and not in it, so nothing in that folder ever
    // has a half-written body.
    EngineTesting::WriteFile(temp, json);
    fs::rename(temp, Onaccess() / "trigger" / (name + ".json"));
  }
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::istringstream text(ReadText(Onaccess() / "journal.jsonl"));
    for (std::string line; std::getline(text, line);) {
      Json::Value entry;
      std::istringstream(line) >> entry;
      // Every line is kept, whatever its kind; callers filter by "trigger" or "callback".
      lines.push_back(entry);
    }
    return lines;
  }
  // The module's journal line for a trigger file, once written (another process: polled).
  Json::Value TriggerLine(const std::string& name) const {
    // Makes 1200 polls of 50 ms each, and each poll rereads the whole journal. The first line
    // naming name + ".json" wins.
    for (int i = 0; i < 1200; ++i) {
      for (const auto& line : Journal())
        if (line["trigger"].asString() == name + ".json") return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE matters where 0 is the expected result, as in the exclusion test: the null Value
    // returned here also reads 0 through asInt or asUInt.
    ADD_FAILURE() << "no journal line for " << name;
    return Json::Value();
  }
};

TEST_F(RtpCallbacksPipeTest, AFileDetectionReachesSubscribersWithOneQuickScanADay) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"OnMalwareDetected", "QuickScanNeeded", "OnFileAccessBlocked"}, "realtimeprotection");

  EngineTesting::WriteFile(m_root.DriveC() / "Watch" / "first.com", EngineTesting::kTestFile);
  // The file is written only now, after the subscription, so its detection is this Wait's first
  // event.
  const Json::Value first = events.Wait("OnMalwareDetected")["data"];
  EXPECT_EQ(first["filePath"].asString(), "C:\\Watch\\first.com");
  EXPECT_EQ(first["scanResult"].asInt(), 1);
  EXPECT_EQ(first["errorNumber"].asInt(), 0);
  const std::string sha256 = first["sha256"].asString();
  EXPECT_EQ(sha256.size(), 64u);
  // Checks for 64 characters and no uppercase hex letters, so the digest is reported in lowercase.
  EXPECT_EQ(sha256.find_first_of("ABCDEF"), std::string::npos) << sha256;
  // QuickScanNeeded carries no data, only the event itself.
  EXPECT_TRUE(events.Wait("QuickScanNeeded").isNull());

  EngineTesting::WriteFile(m_root.DriveC() / "Watch" / "second.com", EngineTesting::kTestFile);
  // The same content gives the same digest in the second detection.
  EXPECT_EQ(events.Wait("OnMalwareDetected", 2)["data"]["sha256"].asString(), sha256);
  // Events of one connection keep their order, and the module handles its files
  // and triggers one after another: a later event follows any recommendation.
  Trigger("after", R"({"event": "FileAccessBlocked", "pid": 1, "filePath": "C:\\x"})");
  // This event comes after everything the two detections raised, so a count of 1 shows the second
  // detection raised no further quick-scan recommendation.
  events.Wait("OnFileAccessBlocked");
  EXPECT_EQ(events.Count("QuickScanNeeded"), 1u);
  client->Stop();
  // Ended through the helper above, because the service would refuse an ordered stop.
  Stop(service.get());
}

// Detection mode 0 (the stored action "BlockAndRemediate"): the module remediates
// through the service's remediation callback, which quarantines and deletes the file.
TEST_F(RtpCallbacksPipeTest, InDetectionModeZeroTheRemediationsOutcomeIsPublished) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"OnMalwareDetected", "RemediationFinished"}, "realtimeprotection");
  Subscriber quarantine(client, {"OnItemAdded"}, "quarantine");

  const fs::path file = m_root.DriveC() / "Watch" / "remediate.com";
  EngineTesting::WriteFile(file, EngineTesting::kTestFile);
  // The detection is awaited first, so its group id and digest can be matched against the
  // remediation's.
  const Json::Value found = events.Wait("OnMalwareDetected")["data"];
  const Json::Value done = events.Wait("RemediationFinished")["data"];
  EXPECT_TRUE(done["success"].asBool()) << done.toStyledString();
  EXPECT_EQ(done["filePath"].asString(), "C:\\Watch\\remediate.com");
  // The remediation is tied to its detection by the quarantine group id and the digest.
  EXPECT_EQ(done["quarantineGroupId"], found["quarantineGroupId"]);
  EXPECT_EQ(done["sha256"], found["sha256"]);
  // The quarantine service's event arrives over the same client as the real-time events.
  EXPECT_EQ(quarantine.Wait("OnItemAdded")["data"]["originalPath"].asString(), "C:\\Watch\\remediate.com");
  EXPECT_FALSE(fs::exists(file));
  client->Stop();
  Stop(service.get());
}

TEST_F(RtpCallbacksPipeTest, BehaviourDetectionsWaitForAClientsVerdict) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"OnBehaviorDetection"}, "realtimeprotection");

  Trigger("answered", R"({"event": "BehaviorDetection", "timeout": 30, "pid": 4, "malwareName": "Gen.Behave",
                          "sha256": "ABC"})");
  const Json::Value data = events.Wait("OnBehaviorDetection")["data"];
  // Detection ids are strings counted from "0" in order of arrival. The trigger's "ABC" comes out
  // lowercased, and parentProcessId is -1 because the trigger gave none.
  EXPECT_EQ(data["id"].asString(), "0");
  EXPECT_EQ(data["sha256"].asString(), "abc");
  EXPECT_EQ(data["parentProcessId"].asInt(), -1);

  Json::Value verdict;
  verdict["behaviorDetectionId"] = "0";
  verdict["action"] = 2;
  // The inner catch checks the code and the message, then rethrows, so EXPECT_THROW still sees the
  // system_error. Action 2 is refused with 5 and points to the ignore-always request.
  EXPECT_THROW(
      try { client->SendRequest("realtimeprotection", "SetActionForBehaviorDetection", verdict); } catch (
          const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 5);
        EXPECT_NE(std::string(e.what()).find("Please use SetIgnoreAlwaysForBehaviorDetection."), std::string::npos);
        throw;
      },
      std::system_error);
  verdict["action"] = 1;
  client->SendRequest("realtimeprotection", "SetActionForBehaviorDetection", verdict);
  // The accepted action 1 reaches the module unchanged as its result.
  EXPECT_EQ(TriggerLine("answered")["result"].asInt(), 1);

  // Nobody answers: the module gets 3 once the time-out has passed.
  Trigger("unanswered", R"({"event": "BehaviorDetection", "timeout": 1})");
  // The count of 2 waits for the second detection, whose id is "1".
  EXPECT_EQ(events.Wait("OnBehaviorDetection", 2)["data"]["id"].asString(), "1");
  // With a 1 s time-out and no verdict, the module's result is 3.
  EXPECT_EQ(TriggerLine("unanswered")["result"].asInt(), 3);

  // "Ignore always" answers 2.
  Trigger("ignored", R"({"event": "BehaviorDetection", "timeout": 30})");
  EXPECT_EQ(events.Wait("OnBehaviorDetection", 3)["data"]["id"].asString(), "2");
  Json::Value ignore;
  ignore["behaviorDetectionId"] = "2";
  // Ignore-always is sent for detection "2" alone; the earlier ones are already answered.
  client->SendRequest("realtimeprotection", "SetIgnoreAlwaysForBehaviorDetection", ignore);
  EXPECT_EQ(TriggerLine("ignored")["result"].asInt(), 2);

  // The permanent disable lets a waiting detection go with 3, long before its time-out.
  Trigger("released", R"({"event": "BehaviorDetection", "timeout": 600})");
  EXPECT_EQ(events.Wait("OnBehaviorDetection", 4)["data"]["id"].asString(), "3");
  // The detection's time-out is 600 s, but TriggerLine polls for about a minute. A result of 3
  // found in that time therefore shows the early release, not the time-out.
  client->SendRequest("realtimeprotection", "DisableProtectionPermanently", Json::Value());
  EXPECT_EQ(TriggerLine("released")["result"].asInt(), 3);
  client->Stop();
  Stop(service.get());
}

TEST_F(RtpCallbacksPipeTest, WithReportOnlyStoredTheModuleGetsZeroAtOnce) {
  const fs::path settings = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
  fs::create_directories(settings.parent_path());
  // Written before the service is created, so the stored action is in place from its start.
  EngineTesting::WriteFile(settings, R"({"Rtp.DetectionAction": 2})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"OnBehaviorDetection"}, "realtimeprotection");
  // A verdict after the 30 s time-out would be 3.
  Trigger("reported", R"({"event": "BehaviorDetection", "timeout": 30, "malwareName": "Gen.Behave"})");
  EXPECT_EQ(events.Wait("OnBehaviorDetection")["data"]["id"].asString(), "0");
  // 0 arrives without any verdict request from the client.
  EXPECT_EQ(TriggerLine("reported")["result"].asInt(), 0);
  client->Stop();
  Stop(service.get());
}

TEST_F(RtpCallbacksPipeTest, TriggersPublishAndTheModuleReadsTheExclusionAfterARestart) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  {
    Subscriber events(client, {"OnFileAccessBlocked", "RebootNeeded"}, "realtimeprotection");
    Trigger("blocked", R"({"event": "FileAccessBlocked", "pid": 9, "processName": "evil.exe", "sid": "S-1-5-18",
                           "filePath": "C:\\Protected\\a.txt"})");
    // Each field of the trigger comes through to the subscriber unchanged.
    const Json::Value blocked = events.Wait("OnFileAccessBlocked")["data"];
    EXPECT_EQ(blocked["pid"].asUInt(), 9u);
    EXPECT_EQ(blocked["processName"].asString(), "evil.exe");
    EXPECT_EQ(blocked["sid"].asString(), "S-1-5-18");
    EXPECT_EQ(blocked["filePath"].asString(), "C:\\Protected\\a.txt");

    Trigger("reboot", R"({"event": "RebootNeeded", "reason": 1, "code": 3010})");
    // RebootNeeded carries no data; the trigger's reason and code do not appear in the event.
    EXPECT_TRUE(events.Wait("RebootNeeded").isNull());
  }
  {
    // The exclusion list's event comes from the configurator service, so it needs a subscriber of
    // its own.
    Subscriber configurator(client, {"BehaviorExclusionListChanged"}, "realtimeprotectionconfigurator");
    Trigger("exclusion", R"({"event": "BehaviorExclusionAdded", "exclusionInfo": "info-1", "processPath": "C:\\p.exe",
                             "parentProcessPath": "C:\\pp.exe", "malwareName": "Gen.Behave"})");
    EXPECT_TRUE(configurator.Wait("BehaviorExclusionListChanged").isNull());
  }
  // The module's result of 0 for the exclusion trigger; through TriggerLine this also reads 0 if
  // no line came, and ADD_FAILURE covers that case.
  EXPECT_EQ(TriggerLine("exclusion")["result"].asUInt(), 0u);
  const Json::Value listed =
      client->SendRequest("realtimeprotectionconfigurator", "GetBehaviorExclusionList", Json::Value())["result"];
  ASSERT_EQ(listed.size(), 1u) << listed.toStyledString();
  EXPECT_EQ(listed[0]["exclusionInfo"].asString(), "info-1");
  EXPECT_EQ(listed[0]["processPath"].asString(), "C:\\p.exe");
  const std::string stamp = listed[0]["timeStamp"].asString();
  // Expects a UTC timestamp to the second with a trailing Z.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  client->Stop();
  Stop(service.get());

  // Starts a second run on the same service handle after the crash-style end; the module's journal
  // keeps the lines of both runs.
  ASSERT_NE(StartRunning(service.get()), 0u) << ReadText(Log());
  Json::Value read;
  // Keeps the last matching line, so a read made at the later start replaces any earlier one.
  for (const auto& line : Journal())
    if (line["callback"].asString() == "GetBehaviorExclusionList") read = line;
  EXPECT_EQ(read["exclusions"].size(), 1u);
  // The exclusion stored in the first run is what the module reads back in the second.
  EXPECT_EQ(read["exclusions"][0].asString(), "info-1");
  Stop(service.get());
}

}  // namespace

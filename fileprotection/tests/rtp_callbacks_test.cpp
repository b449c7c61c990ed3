// The real-time module's callbacks: the stand-in module raises them from its
// trigger files through the binding, and the service answers with events on a
// test sink, verdicts, usage events and the stored behaviour exclusions.

#include "fileprotection/rtp_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/testing/log_capture.h"
#include "common/usage_event_tracker.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/tests/rtp_machine.h"
#include "service/tests/recording_checker.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::Tarvex;
using Velqa::GetAppSettingsStorage;
using Velqa::RealtimeProtection::RebootNeededInfo;
using Velqa::RealtimeProtection::RemediationFlags;
using Velqa::RealtimeProtection::ReleaseCStringArrayFunction;

// Events come from module threads that react to trigger files, so each wait is bounded by this
// limit instead of failing at once.
constexpr auto kLongRun = std::chrono::seconds(60);

// Each event records the service name, the event name and the payload the sink was given.
struct Event {
  std::string service;
  std::string name;
  Json::Value payload;
};

// Records every usage event; throws while `failing` is set.
class RecordingTracker : public Velqa::IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, Velqa::UsageEventProperties properties, bool common, bool queue,
                 bool evenWhenOff) override {
    // The throw happens before anything is recorded, so a failing post leaves neither the list nor
    // the flags changed.
    if (failing) throw std::runtime_error("tracker down");
    std::lock_guard lock(m_lock);
    posted.push_back({name, std::move(properties)});
    // Only the flags of the most recent post are kept.
    flags = {common, queue, evenWhenOff};
  }
  // Returns a copy made under the lock, since module threads can post while a test reads.
  std::vector<std::pair<std::string, Velqa::UsageEventProperties>> Posted() {
    std::lock_guard lock(m_lock);
    return posted;
  }
  std::atomic<bool> failing{false};
  std::tuple<bool, bool, bool> flags;

 private:
  std::mutex m_lock;
  std::vector<std::pair<std::string, Velqa::UsageEventProperties>> posted;
};

// Answers only the copy entry; nothing else of the module is used here.
class QuarantineDouble : public Velqa::Quarantine::Quarantine {
 public:
  explicit QuarantineDouble(Velqa::Quarantine::QuarantineStatus status) : m_status(status) {}
  Velqa::Quarantine::QuarantineStatus GetCopyUsingFileOperationsContext(
      Velqa::Quarantine::QuarantineCopyEntry& entry) override {
    // A non-zero status is returned with the entry untouched; zero fills in this object as context
    // and a copy function that always succeeds.
    if (m_status != 0) return m_status;
    entry.context = reinterpret_cast<Velqa::Quarantine::QuarantineHandle>(this);
    entry.function = &Copy;
    return 0;
  }

 private:
  static Velqa::Quarantine::QuarantineStatus Copy(Velqa::Quarantine::QuarantineHandle, const char*, void*,
                                                  const char*, std::uint8_t, const char*, const char*) {
    return 0;
  }
  Velqa::Quarantine::QuarantineStatus m_status;
};

class Callbacks : public RtpMachine {
 protected:
  void SetUp() override {
    // The trigger folder and the tracker must exist before Make(), because the module reads the
    // one and the callbacks look up the other.
    fs::create_directories(DataFolder() / "trigger");
    DiObjects::Register<Velqa::IUsageEventTracker>(tracker);
  }

  std::unique_ptr<RealTimeProtectionService> Make() {
    auto service = std::make_unique<RealTimeProtectionService>(m_binding, nullptr);
    service->SetEventCallback([this](const std::string& service, const std::string& event, const Json::Value& data) {
      std::lock_guard lock(m_lock);
      // The barrier's event still gets through.
      if (sinkThrows && event != "RebootNeeded") throw std::runtime_error("sink down");
      m_events.push_back({service, event, data});
      // Each stored event wakes WaitForEvent, which rechecks its count under the same lock.
      m_changed.notify_all();
      return 1;
    });
    return service;
  }
  // Waits for the n-th event of that name (1-based).
  Event WaitForEvent(const std::string& name, std::size_t n = 1) {
    std::unique_lock lock(m_lock);
    Event found;
    // The predicate counts matches from the start on each wake; it copies the n-th match out and
    // stops. On timeout, an empty Event is returned and a failure is recorded.
    const bool seen = m_changed.wait_for(lock, kLongRun, [&] {
      std::size_t count = 0;
      for (const auto& event : m_events)
        if (event.name == name && ++count == n) return found = event, true;
      return false;
    });
    EXPECT_TRUE(seen) << name;
    return found;
  }
  std::vector<Event> Events(const std::string& name) {
    std::lock_guard lock(m_lock);
    std::vector<Event> found;
    for (const auto& event : m_events)
      if (event.name == name) found.push_back(event);
    return found;
  }
  void Trigger(const std::string& name, const std::string& json) const {
    // Each trigger is a JSON file named after the trigger, and the module journals the line under
    // that file name.
    std::ofstream(DataFolder() / "trigger" / (name + ".json"), std::ios::binary) << json;
  }
  // Triggers run one after another: once this one has published its event,
  // the journal holds every trigger written before it.
  void Barrier() {
    // Counting the earlier RebootNeeded events lets each barrier get a new file name and wait for
    // its own event, not an earlier one.
    const std::size_t before = Events("RebootNeeded").size();
    Trigger("zz-barrier-" + std::to_string(before), R"({"event": "RebootNeeded", "reason": 0, "code": 0})");
    WaitForEvent("RebootNeeded", before + 1);
  }
  // The journal line of the trigger file `name`.
  Json::Value TriggerLine(const std::string& name) const {
    for (const auto& line : Journal())
      if (line["trigger"].asString() == name + ".json") return line;
    return Json::Value();
  }

  // Each test gets a fresh binding, which every service built by Make() shares.
  std::shared_ptr<RealtimeProtectionSDK> m_binding = Bind();
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
  std::atomic<bool> sinkThrows{false};
  Logging::Testing::LogCapture log;

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

TEST_F(Callbacks, TheModuleGetsTheTextsAndNoPairsForObjectsThatAreNotThere) {
  auto service = Make();
  // Takes the last initialization line, so after the service is re-created it reads the newest set
  // of fields.
  const auto record = [this] {
    Json::Value fields;
    for (const auto& line : Journal())
      if (line.isMember("initialization")) fields = line["initialization"];
    return fields;
  };
  const Json::Value fields = record();
  EXPECT_EQ(fields["programVersion"].asString(), Velqa::GetOwnVersion("0.0.0.0"));
  EXPECT_EQ(fields["productName"].asString(), "Tarvex");
  EXPECT_FALSE(fields["quarantine"].asBool());
  EXPECT_FALSE(fields["remediationGeneric"].asBool());
  EXPECT_FALSE(fields["remediationMalware"].asBool());
  EXPECT_EQ(log.Count("Can't create RemediationGenericCallback, remediation doesn't exist."), 1u);
  EXPECT_EQ(log.Count("Can't create RemediationMalwareCallback, remediation doesn't exist."), 1u);

  // The quarantine's copy entry when it has one; a failed request is logged.
  for (const Velqa::Quarantine::QuarantineStatus status : {0u, 127u}) {
    service.reset();
    DiObjects::Register<Velqa::Quarantine::IQuarantine>(std::make_shared<QuarantineDouble>(status));
    service = Make();
    EXPECT_EQ(record()["quarantine"].asBool(), status == 0) << status;
  }
  EXPECT_EQ(log.Count("Failed to get quarantine callbacks: 127"), 1u);

  service.reset();
  // A wrapper with no module is enough for both remediation callbacks to be handed over.
  DiObjects::Register(
      std::make_shared<Velqa::Tarvex::RemediationWrapper>(nullptr, nullptr, [] { return BootState{}; }));
  service = Make();
  EXPECT_TRUE(record()["remediationGeneric"].asBool());
  EXPECT_TRUE(record()["remediationMalware"].asBool());
  // Three lines: one each from the first Make and the two loop Makes; the last Make, with a
  // wrapper registered, adds none.
  EXPECT_EQ(log.Count("Can't create RemediationGenericCallback, remediation doesn't exist."), 3u);
}

TEST_F(Callbacks, ABehaviourDetectionWaitsForTheClientsVerdict) {
  auto service = Make();
  Trigger("detect", R"({"event": "BehaviorDetection", "timeout": 600, "pid": 77, "filePath": "C:\\bad.exe",
                        "parentProcessPath": "C:\\parent.exe", "malwareName": "Gen.Behave",
                        "triggerInfo": "ransom", "sha256": "ABCDEF", "quarantineGroupId": "g1"})");
  const Event event = WaitForEvent("OnBehaviorDetection");
  EXPECT_EQ(event.service, "realtimeprotection");
  const Json::Value& data = event.payload["data"];
  // The first pending detection gets id "0", which is the id that the later messages name.
  EXPECT_EQ(data["id"].asString(), "0");
  EXPECT_EQ(data["pid"].asInt(), 77);
  // Without a parentProcessId in the trigger, the event carries -1.
  EXPECT_EQ(data["parentProcessId"].asInt(), -1);
  EXPECT_EQ(data["parentProcessPath"].asString(), "C:\\parent.exe");
  // The hash is passed on in lower case.
  EXPECT_EQ(data["sha256"].asString(), "abcdef");
  EXPECT_EQ(data["triggerInfo"].asString(), "ransom");
  const auto posted = tracker->Posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().first, "RealTimeProtection OnBehaviorDetection");
  EXPECT_EQ(posted.back().second, (Velqa::UsageEventProperties{{"TriggerInfo", "ransom"},
                                                                {"MalwareName", "Gen.Behave"},
                                                                {"DetectionAction", "BlockAndRemediate"}}));
  // The detection event is posted with the flags common and queue set and evenWhenOff clear.
  EXPECT_EQ(tracker->flags, std::make_tuple(true, true, false));

  Json::Value ignore;
  ignore["behaviorDetectionId"] = "0";
  ignore["action"] = 2;
  try {
    // Action 2 is refused with error code 5 and a pointer to the ignore-always message, and the
    // detection stays pending.
    service->HandleMessage("SetActionForBehaviorDetection", ignore, 42, false);
    ADD_FAILURE() << "action 2 was taken";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
    EXPECT_EQ(std::string(e.what()).rfind("Please use SetIgnoreAlwaysForBehaviorDetection.", 0), 0u);
  }
  ignore["action"] = 1;
  service->HandleMessage("SetActionForBehaviorDetection", ignore, 42, false);
  Barrier();
  // Action 1 releases the waiting module thread, which journals 1 as its result.
  EXPECT_EQ(TriggerLine("detect")["result"].asInt(), 1);

  // The parent's id is passed on when the module has one.
  Trigger("child", R"({"event": "BehaviorDetection", "timeout": 0, "parentProcessId": 12})");
  EXPECT_EQ(WaitForEvent("OnBehaviorDetection", 2).payload["data"]["parentProcessId"].asInt(), 12);
  Barrier();
  EXPECT_EQ(TriggerLine("child")["result"].asInt(), 3);
}

// "Ignore always" answers 2, the verdict a client cannot send as an action.
TEST_F(Callbacks, IgnoreAlwaysAnswersTwoAfterTheChecker) {
  auto service = Make();
  auto checker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
  service->securityChecker = checker;
  Trigger("detect", R"({"event": "BehaviorDetection", "timeout": 600})");
  WaitForEvent("OnBehaviorDetection");
  Json::Value ignore;
  ignore["behaviorDetectionId"] = "0";
  // While the checker refuses, the message throws and the detection remains pending.
  checker->refuse = true;
  EXPECT_THROW(service->HandleMessage("SetIgnoreAlwaysForBehaviorDetection", ignore, 42, false), std::system_error);
  EXPECT_TRUE(service->PendingDetections().IsPending("0"));
  checker->refuse = false;
  service->HandleMessage("SetIgnoreAlwaysForBehaviorDetection", ignore, 42, false);
  Barrier();
  EXPECT_EQ(TriggerLine("detect")["result"].asInt(), 2);
  // The accepted call is checked as a "configuration.change" operation.
  EXPECT_EQ(checker->calls.back().operation, "configuration.change");
}

// A module thread waiting for a verdict is let go with 3 by the permanent
// disable and by the service's end; otherwise it would wait its ten minutes
// and hold up the module's uninitialisation.
TEST_F(Callbacks, APermanentDisableOrTheServicesEndReleasesAWaitingDetection) {
  const struct {
    const char* name;
    std::function<void(std::unique_ptr<RealTimeProtectionService>&)> release;
  } releases[] = {
      {"permanent disable",
       [](auto& service) {
         service->securityChecker = std::make_shared<Velqa::Tarvex::Testing::RecordingChecker>();
         service->HandleMessage("DisableProtectionPermanently", Json::Value(), 42, false);
         EXPECT_FALSE(service->PendingDetections().IsPending("0"));
       }},
      {"destruction", [](auto& service) { service.reset(); }},
  };
  for (const auto& release : releases) {
    SCOPED_TRACE(release.name);
    // The setting is restored at the start of each case, so the second case begins as the first
    // one did.
    GetAppSettingsStorage().Set("Rtp.IsPermanentEnabled", true);
    auto service = Make();
    // The name is taken from the first letter of the case name, so the two cases write different
    // trigger files.
    const std::string name = std::string("waiting-") + (release.name[0] == 'p' ? "disable" : "end");
    // Counting before the trigger means the wait targets this case's detection and not the
    // previous one.
    const std::size_t before = Events("OnBehaviorDetection").size();  // counted before the module can add one
    Trigger(name, R"({"event": "BehaviorDetection", "timeout": 600})");
    WaitForEvent("OnBehaviorDetection", before + 1);
    release.release(service);
    // After destruction there is no service left to pass a barrier event through, and the module
    // has already journaled its result.
    if (service) Barrier();  // after the destruction the module has already journaled it
    EXPECT_EQ(TriggerLine(name)["result"].asInt(), 3);
  }
}

TEST_F(Callbacks, TriggersPublishTheirEventsAndTheExclusionOutlivesARestart) {
  auto service = Make();
  Trigger("blocked", R"({"event": "FileAccessBlocked", "pid": 9, "processName": "evil.exe", "sid": "S-1-5-18",
                         "filePath": "C:\\Protected\\a.txt"})");
  const Json::Value blocked = WaitForEvent("OnFileAccessBlocked").payload["data"];
  EXPECT_EQ(blocked["pid"].asUInt(), 9u);
  EXPECT_EQ(blocked["processName"].asString(), "evil.exe");
  EXPECT_EQ(blocked["sid"].asString(), "S-1-5-18");
  EXPECT_EQ(blocked["filePath"].asString(), "C:\\Protected\\a.txt");

  Trigger("reboot", R"({"event": "RebootNeeded", "reason": 2, "code": 1641})");
  EXPECT_EQ(WaitForEvent("RebootNeeded").service, "realtimeprotection");
  // The RebootNeeded trigger also marks the service as needing a reboot.
  EXPECT_TRUE(service->IsRebootNeeded());

  Trigger("exclude", R"({"event": "BehaviorExclusionAdded", "exclusionInfo": "info-1", "processPath": "C:\\p.exe",
                         "parentProcessPath": "C:\\pp.exe", "malwareName": "Gen.Behave"})");
  Barrier();
  EXPECT_EQ(TriggerLine("exclude")["result"].asUInt(), 0u);
  const auto stored = GetAppSettingsStorage().Get("BehaviorDetectionExclusionsV2", std::vector<Json::Value>());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["exclusionInfo"].asString(), "info-1");
  EXPECT_EQ(stored[0]["processPath"].asString(), "C:\\p.exe");
  EXPECT_EQ(stored[0]["parentProcessPath"].asString(), "C:\\pp.exe");
  EXPECT_EQ(stored[0]["malwareName"].asString(), "Gen.Behave");
  const std::string stamp = stored[0]["timeStamp"].asString();
  // A stamp in the form YYYY-MM-DDThh:mm:ssZ is 20 characters long and ends in Z.
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_EQ(stamp.back(), 'Z');

  service.reset();
  // The new service hands the stored exclusion texts to the module, which journals them as
  // GetBehaviorExclusionList.
  service = Make();
  Json::Value read;
  for (const auto& line : Journal())
    if (line["callback"].asString() == "GetBehaviorExclusionList") read = line;
  EXPECT_EQ(read["exclusions"], ParseJson(R"(["info-1"])"));
  EXPECT_EQ(read["result"].asUInt(), 0u);
}

TEST_F(Callbacks, AFailingSinkOrTrackerNeverReachesTheModule) {
  auto configurator = std::make_shared<RealTimeProtectionConfiguratorService>();
  configurator->SetEventCallback([](const std::string&, const std::string&, const Json::Value&) -> int {
    throw std::runtime_error("configurator sink down");
  });
  // The configurator's sink throws as well, so the exclusion announcement fails along with the
  // service's sink and the tracker.
  DiObjects::Register<IRealTimeProtectionConfiguratorService>(configurator);
  auto service = Make();
  sinkThrows = true;
  tracker->failing = true;
  Trigger("a-detect", R"({"event": "BehaviorDetection", "timeout": 600, "malwareName": "Gen.Behave"})");
  Trigger("b-blocked", R"({"event": "FileAccessBlocked", "pid": 1})");
  Trigger("c-exclude", R"({"event": "BehaviorExclusionAdded", "exclusionInfo": "x"})");
  Barrier();
  // With the sink failing, the detection is not left pending; the module gets 3 straight away.
  EXPECT_EQ(TriggerLine("a-detect")["result"].asInt(), 3);
  EXPECT_TRUE(TriggerLine("b-blocked").isMember("callback"));
  // The exclusion callback still returns 0, and the exclusion is stored before the failed
  // announcement.
  EXPECT_EQ(TriggerLine("c-exclude")["result"].asUInt(), 0u);
  // Stored before the announcement failed.
  ASSERT_EQ(configurator->GetBehaviorExclusionList().size(), 1u);
  EXPECT_EQ(configurator->GetBehaviorExclusionList()[0].exclusionInfo, "x");
  EXPECT_FALSE(service->PendingDetections().IsPending("0"));
  // The tracker's exception is logged with its text and does not reach the module.
  EXPECT_GE(log.Count("Sending <RealTimeProtection OnBehaviorDetection> Mixpanel event failed <tracker down>"), 1u);
}

TEST_F(Callbacks, TheConfiguratorsActionAndSinkAreUsedWhenItIsThere) {
  // Detection action 2 reads as "ReportOnly": the event is published, and the module gets 0
  // without waiting for a verdict.
  GetAppSettingsStorage().Set("Rtp.DetectionAction", std::int32_t{2});
  auto configurator = std::make_shared<RealTimeProtectionConfiguratorService>();
  std::vector<std::string> configuratorEvents;
  configurator->SetEventCallback([&](const std::string& service, const std::string& event, const Json::Value&) {
    configuratorEvents.push_back(service + " " + event);
    return 1;
  });
  DiObjects::Register<IRealTimeProtectionConfiguratorService>(configurator);
  auto service = Make();

  // "ReportOnly": published, and the module gets 0 at once.
  Trigger("detect", R"({"event": "BehaviorDetection", "timeout": 600, "triggerInfo": "t"})");
  WaitForEvent("OnBehaviorDetection");
  Trigger("exclude", R"({"event": "BehaviorExclusionAdded", "exclusionInfo": "e"})");
  Barrier();
  EXPECT_EQ(TriggerLine("detect")["result"].asInt(), 0);
  EXPECT_EQ(tracker->Posted().front().second.at("DetectionAction"), "ReportOnly");
  // Only the exclusion change goes through the configurator's sink; the detection event uses the
  // service's own sink.
  EXPECT_EQ(configuratorEvents,
            (std::vector<std::string>{"realtimeprotectionconfigurator BehaviorExclusionListChanged"}));
  ASSERT_EQ(configurator->GetBehaviorExclusionList().size(), 1u);
  EXPECT_EQ(configurator->GetBehaviorExclusionList()[0].exclusionInfo, "e");
}

TEST_F(Callbacks, AFileDetectionIsPublishedAndRecommendsOneQuickScanADay) {
  auto service = Make();
  // The hash is lower-cased, and the usage event carries the command line and the detection
  // action.
  MalwareFoundCallback(service.get(), 5, "C:\\Watch\\eicar.com", "cmd /c", "EICAR-Test", "grp", "0A1B");
  const Json::Value data = WaitForEvent("OnMalwareDetected").payload["data"];
  EXPECT_EQ(data, ParseJson(R"({"pid": 5, "filePath": "C:\\Watch\\eicar.com", "malwareName": "EICAR-Test",
                                "scanResult": 1, "errorNumber": 0, "sha256": "0a1b", "quarantineGroupId": "grp"})"));
  EXPECT_EQ(tracker->Posted().back(),
            (std::pair<std::string, Velqa::UsageEventProperties>{
                "RealTimeProtection OnFileDetection",
                {{"CmdLine", "cmd /c"}, {"MalwareName", "EICAR-Test"}, {"DetectionAction", "BlockAndRemediate"}}}));
  // The first detection raises QuickScanNeeded with a null payload.
  EXPECT_EQ(Events("QuickScanNeeded").size(), 1u);
  EXPECT_TRUE(Events("QuickScanNeeded")[0].payload.isNull());

  // A second detection on the same day raises none, and a null hash is accepted.
  MalwareFoundCallback(service.get(), 5, "C:\\Watch\\second.com", "", "EICAR-Test", "", nullptr);
  WaitForEvent("OnMalwareDetected", 2);
  EXPECT_EQ(Events("QuickScanNeeded").size(), 1u);

  // Moving the stored time back 86400 seconds puts it on the previous UTC day, so the next
  // detection raises a second recommendation.
  GetAppSettingsStorage().Set("NeedQuickScanEventDatetime", static_cast<std::int64_t>(std::time(nullptr)) - 86400);
  MalwareFoundCallback(service.get(), 5, "C:\\Watch\\third.com", "", "EICAR-Test", "", "");
  WaitForEvent("OnMalwareDetected", 3);
  EXPECT_EQ(Events("QuickScanNeeded").size(), 2u);
}

TEST_F(Callbacks, ARemediationReportCarriesItsOutcomeAndFlags) {
  auto service = Make();
  RemediationFlags flags{};
  flags.rebootNeeded = 1;
  flags.generic = 1;
  // Status 5 reports success false; the rebootNeeded and generic flags map to their own fields,
  // and the others read false.
  RemediationFinishedCallback(service.get(), 5, flags, "C:\\x.exe", "Gen.Bad", "grp", "FFEE");
  EXPECT_EQ(WaitForEvent("RemediationFinished").payload["data"],
            ParseJson(R"({"filePath": "C:\\x.exe", "malwareName": "Gen.Bad", "quarantineGroupId": "grp",
                          "isGeneric": true, "success": false, "rescueMediumNeeded": false, "rebootNeeded": true,
                          "isRestartOfRemediationAfterRebootNeeded": false, "configWasChanged": false,
                          "sha256": "ffee"})"));
  // Status 0 reports success, and null texts come through as empty strings.
  RemediationFinishedCallback(service.get(), 0, RemediationFlags{}, nullptr, nullptr, nullptr, nullptr);
  const Json::Value nulls = WaitForEvent("RemediationFinished", 2).payload["data"];
  EXPECT_TRUE(nulls["success"].asBool());
  for (const char* text : {"filePath", "malwareName", "quarantineGroupId", "sha256"})
    EXPECT_EQ(nulls[text], Json::Value("")) << text;
}

TEST(RtpCallbacksWithoutContext, EachLogsItsMessageAndReturnsItsFailureValue) {
  Logging::Testing::LogCapture log;
  MalwareFoundCallback(nullptr, 1, "a", "b", "c", "d", "e");
  RtpFileAccessBlockedCallback(nullptr, 1, "a", "b", "c");
  // Of these callbacks only the behaviour detection returns a value, and without a context it is
  // 3, as for a released detection.
  EXPECT_EQ(BehaviorDetectionCallback(nullptr, 0, 1, "a", nullptr, "b", "c", "d", "e", "f"), 3);
  RebootNeededCallback(nullptr, RebootNeededInfo{1, 2});
  RemediationFinishedCallback(nullptr, 0, RemediationFlags{}, "a", "b", "c", "d");
  for (const char* expected : {"Internal error: MalwareFoundCallback called without a context.",
                               "Internal error: RtpFileAccessBlockedCallback called without a context.",
                               "Invalid context for behavior detection callback",
                               "The update of realtime protection requires a reboot"})
    EXPECT_EQ(log.Count(expected), 1u) << expected;
  // Two of the context-less calls log this same line.
  EXPECT_EQ(log.Count("RealTimeProtectionService not initialized"), 2u);
}

TEST(BehaviorExclusionList, TheModuleGetsOneBlockOfTheTextsAndGivesItBack) {
  Platform::Testing::TempSystemRoot root;
  // Both outputs start as bogus values (pointer 1, count 99) so the test can tell the call set
  // them.
  char** texts = reinterpret_cast<char**>(1);
  std::uint64_t count = 99;
  ReleaseCStringArrayFunction release = nullptr;
  EXPECT_EQ(GetBehaviorExclusionList(nullptr, &texts, &count, &release), 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release(&texts, count), 0u);
  // Release accepts a null array and returns 0.
  EXPECT_EQ(release(nullptr, 3), 0u);

  GetAppSettingsStorage().Set("BehaviorDetectionExclusionsV2",
                              ParseJson(R"([{"exclusionInfo": "one"}, {"exclusionInfo": {"bad": 1}}, 7,
                                            {"exclusionInfo": ""}, {"exclusionInfo": "three"}])"));
  EXPECT_EQ(GetBehaviorExclusionList(nullptr, &texts, &count, &release), 0u);
  // Entries without a readable text read as empty, as the configurator lists them.
  ASSERT_EQ(count, 5u);
  EXPECT_STREQ(texts[0], "one");
  EXPECT_STREQ(texts[1], "");
  EXPECT_STREQ(texts[4], "three");
  // Release has to free the block returned for all five texts.
  EXPECT_EQ(release(&texts, count), 0u);  // the sanitizer reports a block that is not freed
}

// Stored texts reach the module as C strings: one holding a NUL would arrive
// cut, naming another exclusion, so it is left out with a Warning.
TEST(BehaviorExclusionList, ATextTheModuleCannotTakeWholeIsSkipped) {
  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
  GetAppSettingsStorage().Set("BehaviorDetectionExclusionsV2",
                              ParseJson(R"([{"exclusionInfo": "\u0000"}, {"exclusionInfo": "keep"},
                                            {"exclusionInfo": "keep\u0000cut"}, {"exclusionInfo": "last"}])"));
  char** texts = nullptr;
  std::uint64_t count = 0;
  ReleaseCStringArrayFunction release = nullptr;
  EXPECT_EQ(GetBehaviorExclusionList(nullptr, &texts, &count, &release), 0u);
  // Of four stored texts two are passed on; the warnings number the skipped ones 1-based, so
  // entries 1 and 3 are the first and third.
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(texts[0], "keep");
  EXPECT_STREQ(texts[1], "last");
  EXPECT_EQ(release(&texts, count), 0u);
  const auto lines = log.Lines();
  std::vector<std::string> warnings;
  for (const auto& line : lines)
    if (line.level == Logging::LogSeverity::Warning) warnings.push_back(line.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Behavior exclusion 1 skipped: its text holds a NUL character",
                                                "Behavior exclusion 3 skipped: its text holds a NUL character"}));
  // Skipping affects only what the module receives; the stored list keeps all four entries.
  EXPECT_EQ(GetAppSettingsStorage().Get("BehaviorDetectionExclusionsV2", Json::Value()).size(), 4u)
      << "the stored list stays as it is";
}

TEST(QuickScanRecommendation, IsDueOncePerUtcCalendarDay) {
  const auto at = [](int year, int month, int day, int hour, int minute) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    // timegm reads the fields as UTC, which makes each value a fixed instant whatever the
    // machine's zone.
    return static_cast<std::int64_t>(timegm(&fields));
  };
  const struct {
    std::int64_t stored, now;
    bool due;
  } cases[] = {
      {0, at(2026, 3, 1, 12, 0), true},                                   // never sent
      {at(2026, 3, 1, 0, 0), at(2026, 3, 1, 23, 59), false},              // same UTC day
      {at(2026, 3, 1, 23, 59), at(2026, 3, 2, 0, 0), true},               // first after midnight UTC
      {at(2025, 12, 31, 10, 0), at(2026, 1, 1, 9, 0), true},              // new year, smaller day of year
      {at(2026, 3, 2, 10, 0), at(2026, 3, 1, 10, 0), false},              // clock went back a day
      {std::numeric_limits<std::int64_t>::max(), at(2026, 3, 1, 0, 0), true},  // unreadable stored time
  };
  // Due only on a later UTC calendar day: the same day or a stored time a day ahead gives false,
  // while zero and an unreadable maximum give true.
  for (const auto& c : cases) EXPECT_EQ(IsQuickScanDue(c.stored, c.now), c.due) << c.stored << " " << c.now;
}

}  // namespace

// The "realtimeprotectionconfigurator" service over the stand-in module bound
// from the build: request checks, settings with their stored copies, the
// start-time application as the module's journal records it, the protection
// lists and the stored behaviour exclusions, and the service without module.

#include "fileprotection/realtime_protection_configurator_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include <json/writer.h>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "common/usage_event_tracker.h"
#include "fileprotection/process_protection_executor.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/core/text.h"
#include "platform/testing/services.h"
#include "service/protected_process_handler.h"
#include "service/request_check.h"
#include "service/tests/recording_checker.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::Tarvex;
using Velqa::GetAppSettingsStorage;
using Velqa::Tarvex::Testing::RecordingChecker;

// The system error a call fails with; -1 for any other failure.
std::error_code ErrorOf(const std::function<void()>& call) {
  // std::system_error is caught before std::exception because it derives from it; a call that
  // returns normally gives a default error_code, whose value is 0.
  try {
    call();
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::exception&) {
    return {-1, std::generic_category()};
  }
  return {};
}

// A std::system_error derives from std::runtime_error, so it is caught first and reduced to a
// fixed text; a plain runtime error gives its message, a normal return gives an empty text, and
// any other exception leaves this function.
std::string RuntimeErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error&) {
    return "system error";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::string Compact(const Json::Value& value) {
  // An empty indentation makes the writer emit one line, so event texts and journal arguments
  // compare as exact strings such as [[256,false],[512,false]].
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The obsolete rows name themselves through the usage events.
class ObsoleteCalls : public Velqa::IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, Velqa::UsageEventProperties properties, bool, bool, bool) override {
    // Only the obsolete-usage event is recorded, as "service.interface"; every other event posted
    // to this tracker is ignored.
    if (name == "TVX Obsolete Interface Usage")
      reported.push_back(properties["Interface service name"] + "." + properties["Interface name"]);
  }
  std::vector<std::string> reported;
};

// Builds the service under test with a recording security checker and an event callback, and reads
// the module's journal and the app settings store to see what each call did.
class Configurator : public RtpMachine {
 protected:
  void WithModule(const std::string& config = "") {
    // Config is applied before Bind so the binding sees the configured answers; the binding is
    // then registered for the service to find.
    if (!config.empty()) Config(config);
    m_binding = Bind();
    DiObjects::Register(m_binding);
  }
  void WithProcessList() {
    DiObjects::Register(std::make_shared<ProcessProtectionList>(std::make_shared<ProcessProtectionExecutorRtp>()));
  }
  std::unique_ptr<RealTimeProtectionConfiguratorService> Make() {
    auto service = std::make_unique<RealTimeProtectionConfiguratorService>();
    // Each event is kept as "<service> <event> <compact data>"; the callback answers 1.
    service->SetEventCallback([this](const std::string& name, const std::string& event, const Json::Value& data) {
      events.push_back(name + " " + event + " " + Compact(data));
      return 1;
    });
    // The fixture's checker is shared, so a test can set refuse and read calls after Make.
    service->securityChecker = checker;
    return service;
  }
  // Answers and stored values pass through their text, so numbers compare by value.
  static Json::Value Call(RealTimeProtectionConfiguratorService& service, const std::string& method,
                          const std::string& parameters = "null") {
    return ParseJson(Compact(service.HandleMessage(method, ParseJson(parameters), 42, false)));
  }
  // The module's calls from this point on, as "<export> <arguments>".
  void MarkJournal() { m_mark = Journal().size(); }
  std::vector<std::string> CallsSinceMark() const {
    const auto lines = Journal();
    std::vector<std::string> calls;
    // Starts at the index saved by MarkJournal; without a mark the whole journal is returned.
    for (std::size_t i = m_mark; i < lines.size(); ++i)
      calls.push_back(lines[i]["call"].asString() + " " + Compact(lines[i]["args"]));
    return calls;
  }
  static Json::Value Stored(const std::string& key) {
    // A missing key gives a null value; the round trip through text lets integers compare by value
    // whatever integer type was stored.
    return ParseJson(Compact(GetAppSettingsStorage().Get(key, Json::Value())));
  }
  std::size_t LineOf(const std::string& text) const {
    const auto lines = log.Lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].message == text) return i;
    // Returns lines.size() when no line matches, so a result below the size proves the line was
    // logged.
    return lines.size();
  }

  std::shared_ptr<RealtimeProtectionSDK> m_binding;
  std::shared_ptr<RecordingChecker> checker = std::make_shared<RecordingChecker>();
  std::vector<std::string> events;
  Logging::Testing::LogCapture log;
  std::size_t m_mark = 0;
};

// The temporary folder the archive scan configuration is expected to receive, as UTF-8.
Json::Value TempFolder() { return Platform::ToUtf8(Velqa::GetProgramDataTempDirectory()); }

// The event text each successful settings change must produce; a null payload compacts to "null".
const std::string kChanged = "realtimeprotectionconfigurator ConfigurationChanged null";
const std::string kExclusionsChanged = "realtimeprotectionconfigurator BehaviorExclusionListChanged null";

// Every row with its guard; the checker refuses, and the parameters are of the
// wrong type, so a guarded row must fail with 5 before it reads them.
TEST_F(Configurator, EachGuardedRowAsksItsCheckBeforeReadingParameters) {
  // Each pair is a method and the check strength it must ask for; an empty strength marks a row
  // that asks no check.
  const std::pair<const char*, const char*> rows[] = {
      {"GetIsHostsFileProtectionEnabled", ""}, {"SetIsHostsFileProtectionEnabled", "Secure"},
      {"GetIsQuarantineEnabled", ""}, {"SetIsQuarantineEnabled", "Secure"},
      {"GetIsSystemCleanupEnabled", ""}, {"SetIsSystemCleanupEnabled", "Secure"},
      {"GetDetectionAction", ""}, {"SetDetectionAction", "Secure"},
      {"GetIsScanNetworkDrivesEnabled", ""}, {"SetIsScanNetworkDrivesEnabled", "Secure"},
      {"GetIsProcessProtectionEnabled", ""}, {"SetIsProcessProtectionEnabled", "Secure"},
      {"GetIsFileProtectionEnabled", ""}, {"SetIsFileProtectionEnabled", "Secure"},
      {"GetIsBehaviorDetectionsEnabled", ""}, {"SetIsBehaviorDetectionsEnabled", "Secure"},
      {"GetIsProtectionCloudScanEnabled", ""}, {"SetIsProtectionCloudScanEnabled", "Secure"},
      {"GetIsUrlCloudScanEnabled", ""}, {"SetIsUrlCloudScanEnabled", "Secure"},
      {"GetIsNamedPipeProtectionEnabled", ""}, {"SetIsNamedPipeProtectionEnabled", "Secure"},
      {"GetIsBlockWindowsSubsystemForLinuxEnabled", ""}, {"SetIsBlockWindowsSubsystemForLinuxEnabled", "Secure"},
      {"GetArchiveSettings", ""}, {"SetArchiveSettings", "Secure"},
      {"GetIsFileAccessBlockedNotificationEnabled", ""}, {"SetIsFileAccessBlockedNotificationEnabled", "Admin"},
      {"SetFilteredFileExtensions", "Secure"}, {"GetFilteredFileExtensions", ""},
      {"GetDefaultFilteredFileExtensions", ""},
      {"AddPersistentProtectedProcess", "Secure"}, {"RemovePersistentProtectedProcess", "Secure"},
      {"IsPersistentProtectedProcess", ""}, {"GetPersistentProtectedProcesses", ""},
      {"AddTrustedProcess", "Secure"}, {"RemoveTrustedProcess", "Secure"}, {"GetTrustedProcesses", ""},
      {"AddProtectedPipe", "Secure"}, {"RemoveProtectedPipe", "Secure"}, {"GetProtectedPipes", ""},
      {"ProtectPathFromModification", "Secure"}, {"UnprotectPathFromModification", "Secure"},
      {"GetPathsProtectedFromModification", ""},
      {"ProtectRegistryKeyFromModification", "Secure"}, {"UnprotectRegistryKeyFromModification", "Secure"},
      {"GetRegistryKeysProtectedFromModification", ""},
      {"RemoveFromBehaviorExclusionList", ""}, {"GetBehaviorExclusionList", ""},
      {"AddPathToProtectionList", "Secure"}, {"RemovePathFromProtectionList", "Secure"}, {"GetProtectedPaths", ""},
      {"AddRegistryKeyToProtectionList", "Secure"}, {"RemoveRegistryKeyFromProtectionList", "Secure"},
      {"GetProtectedRegistryKeys", ""},
      {"GetIsRansomwareProtectionEnabled", ""}, {"SetIsRansomwareProtectionEnabled", "Secure"},
  };
  auto service = Make();
  // The checker refuses every check, so a guarded row can only fail with 5.
  checker->refuse = true;
  for (const auto& [method, check] : rows) {
    SCOPED_TRACE(method);
    checker->calls.clear();
    const auto error = ErrorOf([&] { Call(*service, method, R"("wrongly typed")"); });
    // check is a C string; *check is false only for the empty strength.
    if (*check) {
      EXPECT_EQ(error.value(), 5);
      // Exactly one check, carrying the request id 42 that Call passes and the action
      // "configuration.change".
      EXPECT_EQ(checker->calls, (std::vector<RecordingChecker::Call>{{check, 42, "configuration.change"}}));
    } else {
      // Unguarded rows still fail, on the parameters or on the absent module, but never with 5 and
      // without asking the checker.
      EXPECT_NE(error.value(), 5);
      EXPECT_TRUE(checker->calls.empty());
    }
  }
  // No row got as far as a change, so no event was sent.
  EXPECT_TRUE(events.empty());

  // A name that differs in one letter's case is no method.
  const auto error = ErrorOf([&] { Call(*service, "getDetectionAction"); });
  // Method names match case-sensitively; an unknown name answers 127.
  EXPECT_EQ(error.value(), 127);
}

TEST_F(Configurator, ReplayedCallsSkipTheCheckAndNoCheckerRefuses) {
  auto service = Make();
  checker->refuse = true;
  {
    // The scope marks the call as replayed with the given strength, so HandleMessage with its last
    // argument true skips the refusing checker and still applies and announces the change.
    const ReplayScope replay({CheckStrength::CheckSecureAction, 7, 1});
    EXPECT_EQ(service->HandleMessage("SetIsRansomwareProtectionEnabled", ParseJson(R"({"value": false})"), 42, true),
              Json::Value());
  }
  EXPECT_TRUE(checker->calls.empty());
  EXPECT_EQ(events, std::vector<std::string>{kChanged});

  // With no checker at all, the secured setter fails with 5 rather than being let through.
  service->securityChecker = nullptr;
  EXPECT_EQ(ErrorOf([&] { Call(*service, "SetIsRansomwareProtectionEnabled", R"({"value": true})"); }).value(), 5);
  // The getter needs no module and answers the default true, since the refused call stored
  // nothing.
  EXPECT_EQ(Call(*service, "GetIsRansomwareProtectionEnabled"), ParseJson(R"({"result": true})"));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("IsRansomwareProtectionEnabled"));
}

TEST_F(Configurator, PlainSwitchesStoreWhatTheModuleKeptAndOthersWhatWasAsked) {
  // The configuration keeps three features off whatever is asked, so the stored value shows
  // whether a setter stored the module's state or the request.
  WithModule(R"({"pinnedFeatures": {"4": false, "2097152": false, "1": false}})");
  auto service = Make();
  struct Case {
    const char* setter;
    const char* getter;
    const char* key;
    bool stored;  // after asking for true
    // What the getter answers after the request.
    bool answered;
  };
  const Case cases[] = {
      {"SetIsHostsFileProtectionEnabled", "GetIsHostsFileProtectionEnabled", "BlockHostFile", false, false},
      {"SetIsScanNetworkDrivesEnabled", "GetIsScanNetworkDrivesEnabled", "ScanNetworkDrives", false, false},
      // The notification switch stores the request, not the module's state.
      {"SetIsFileAccessBlockedNotificationEnabled", "GetIsFileAccessBlockedNotificationEnabled",
       "EnableBlockedFileAccessNotification", true, false},
      {"SetIsBlockWindowsSubsystemForLinuxEnabled", "GetIsBlockWindowsSubsystemForLinuxEnabled",
       "BlockWindowsSubsystemForLinux", true, true},
  };
  // For each switch, one set call must return null and produce exactly one change event.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter);
    events.clear();
    EXPECT_EQ(Call(*service, c.setter, R"({"value": true})"), Json::Value());
    EXPECT_EQ(Stored(c.key), Json::Value(c.stored));
    EXPECT_EQ(Call(*service, c.getter), ParseJson(c.answered ? R"({"result": true})" : R"({"result": false})"));
    EXPECT_EQ(events, std::vector<std::string>{kChanged});
  }
}

TEST_F(Configurator, GroupedSwitchesGoToTheModuleInOneCall) {
  WithModule();
  auto service = Make();
  MarkJournal();
  // Both behaviour-detection features are set in a single module call.
  Call(*service, "SetIsBehaviorDetectionsEnabled", R"({"value": false})");
  // No stored clean-up value: the module's state goes with the quarantine switch.
  Call(*service, "SetIsQuarantineEnabled", R"({"value": false})");
  // The stored quarantine value now differs from what the module was told, so the clean-up
  // setter's call and the getter below show which value they use.
  GetAppSettingsStorage().Set("QuarantineActive", true);
  Call(*service, "SetIsSystemCleanupEnabled", R"({"value": false})");
  // The quarantine setter reads two features and then sets four together; the clean-up setter
  // reads one feature and sets the same four.
  const std::vector<std::string> expected = {
      "RtpSetConfigurationFeaturesV3 [[256,false],[512,false]]",
      "RtpIsConfigurationFeatureOnV3 [256]",
      "RtpIsConfigurationFeatureOnV3 [268435456]",
      "RtpSetConfigurationFeaturesV3 [[64,false],[268435456,true],[8388608,true],[8192,true]]",
      "RtpIsConfigurationFeatureOnV3 [64]",
      "RtpSetConfigurationFeaturesV3 [[64,true],[268435456,false],[8388608,true],[8192,true]]",
  };
  EXPECT_EQ(CallsSinceMark(), expected);
  EXPECT_EQ(Stored("BehaviorDetections"), Json::Value(false));
  EXPECT_EQ(Stored("Rtp.SystemCleanupEnabled"), Json::Value(false));
  // The getters prefer the stored value but still need the module.
  EXPECT_EQ(Call(*service, "GetIsQuarantineEnabled"), ParseJson(R"({"result": true})"));
  EXPECT_EQ(Call(*service, "GetIsSystemCleanupEnabled"), ParseJson(R"({"result": false})"));
  // One change event per setter.
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(Configurator, DetectionActionChangesOnlyWhenValidAndAccepted) {
  WithModule();
  // 7 is outside the accepted actions, so constructing the service logs the fallback while the
  // stored 7 is left as it was.
  GetAppSettingsStorage().Set("Rtp.DetectionAction", std::int32_t{7});
  auto service = Make();
  EXPECT_EQ(log.Count("Invalid DetectionAction value 7, falling back to BlockAndRemediate"), 1u);
  EXPECT_EQ(Call(*service, "GetDetectionAction"), ParseJson(R"({"result": 0})"));
  EXPECT_EQ(Stored("Rtp.DetectionAction"), Json::Value(7));

  MarkJournal();
  // 3 and -1 are outside the range, so both answer 87 before any module call, store write or
  // event.
  for (const char* value : {"3", "-1"}) {
    const auto error = ErrorOf([&] { Call(*service, "SetDetectionAction", std::string(R"({"value": )") + value + "}"); });
    EXPECT_EQ(error.value(), 87) << value;
  }
  EXPECT_TRUE(CallsSinceMark().empty());
  EXPECT_EQ(Stored("Rtp.DetectionAction"), Json::Value(7));
  EXPECT_TRUE(events.empty());

  // 2 is accepted: the module gets the mode, the service keeps it, and the store and one event
  // follow.
  Call(*service, "SetDetectionAction", R"({"value": 2})");
  EXPECT_EQ(CallsSinceMark(), std::vector<std::string>{"RtpSetDetectionModeV3 [2]"});
  EXPECT_EQ(service->GetDetectionAction(), 2);
  EXPECT_EQ(Stored("Rtp.DetectionAction"), Json::Value(2));
  EXPECT_EQ(events, std::vector<std::string>{kChanged});

  // A refusal keeps the action and the store; the line was written before the module answered.
  Config(R"({"status": {"RtpSetDetectionModeV3": 5}})");
  log.Clear();
  EXPECT_EQ(RuntimeErrorOf([&] { Call(*service, "SetDetectionAction", R"({"value": 1})"); }),
            "RTP detection mode configuration failed. Error: 5");
  // The change line comes before the failure line in the log.
  EXPECT_LT(LineOf("DetectionAction changed to BlockOnly"), LineOf("RTP detection mode configuration failed. Error: 5"));
  // LineOf returns the size when nothing matches, so this proves the failure line was logged.
  EXPECT_LT(LineOf("RTP detection mode configuration failed. Error: 5"), log.Lines().size());
  EXPECT_EQ(service->GetDetectionAction(), 2);
  EXPECT_EQ(Stored("Rtp.DetectionAction"), Json::Value(2));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Configurator, ExtensionListsAndArchiveLimits) {
  WithModule();
  auto service = Make();
  // With no stored key and no call yet, the getter answers null.
  EXPECT_EQ(Call(*service, "GetFilteredFileExtensions"), Json::Value());
  // An empty list answers 160 and stores nothing.
  const auto empty = ErrorOf([&] { Call(*service, "SetFilteredFileExtensions", R"({"extensions": []})"); });
  EXPECT_EQ(empty.value(), 160);
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("RtpFilteredFileExtensions"));

  // Duplicates and order are kept, both in the module call and in the stored list.
  Call(*service, "SetFilteredFileExtensions", R"({"extensions": ["js", "exe", "js"]})");
  EXPECT_EQ(Call(*service, "GetFilteredFileExtensions"), ParseJson(R"({"result": ["js", "exe", "js"]})"));
  EXPECT_EQ(Call(*service, "GetDefaultFilteredFileExtensions"),
            ParseJson(R"({"result": ["exe", "dll", "com", "scr"]})"));
  Config(R"({"status": {"RtpGetDefaultFilteredFileExtensionsV3": 1359, "RtpSetFilteredFileExtensionsV3": 87}})");
  // The defaults getter throws a system error carrying the module's status, while the setter below
  // throws a runtime error carrying its message.
  EXPECT_EQ(ErrorOf([&] { Call(*service, "GetDefaultFilteredFileExtensions"); }).value(), 1359);
  EXPECT_EQ(RuntimeErrorOf([&] { Call(*service, "SetFilteredFileExtensions", R"({"extensions": ["com"]})"); }),
            "Error setting RTP filtered file extensions. Error: 87");
  // The refused list leaves the earlier stored list in place.
  EXPECT_EQ(Stored("RtpFilteredFileExtensions"), ParseJson(R"(["js", "exe", "js"])"));

  // With no stored values, the archive getter answers these defaults.
  const Json::Value defaults = ParseJson(R"({"result": {"scanArchives": false, "archiveMaxSize": 1024000,
      "archiveTotalMaxSize": 0, "archiveMaxRecursion": 1, "archiveMaxRatio": 250, "archiveMaxCount": 25}})");
  EXPECT_EQ(Call(*service, "GetArchiveSettings"), defaults);

  Config("{}");
  events.clear();
  // 5000000000 needs more than 32 bits and 4294967295 is the largest 32-bit value; both must come
  // back unchanged.
  const std::string limits = R"({"scanArchives": false, "archiveMaxSize": 5000000000, "archiveTotalMaxSize": 7,
      "archiveMaxRecursion": 4294967295, "archiveMaxRatio": 9, "archiveMaxCount": 3})";
  Call(*service, "SetArchiveSettings", R"({"value": )" + limits + "}");
  EXPECT_EQ(Call(*service, "GetArchiveSettings")["result"], ParseJson(limits));
  // The module's state file records the limits under its own key names, together with the
  // fixture's temporary folder.
  const Json::Value state = ParseJson(Platform::Testing::ReadText(DataFolder() / "state.json"));
  Json::Value handed = ParseJson(R"({"maxCompressionRatio": 9, "maxFileCount": 3, "maxRecursionDepth": 4294967295,
                                      "maxSize": 5000000000, "totalMaxSize": 7})");
  handed["folder"] = TempFolder();
  EXPECT_EQ(Compact(state["archive"]), Compact(handed));
  EXPECT_EQ(events, std::vector<std::string>{kChanged});

  // A refused limit is neither stored nor announced; the archive switch made before it stays.
  Config(R"({"status": {"RtpSetArchiveScanConfigurationV3": 13}})");
  MarkJournal();
  EXPECT_EQ(RuntimeErrorOf([&] {
              Call(*service, "SetArchiveSettings", R"({"value": {"scanArchives": true, "archiveMaxSize": 1}})");
            }),
            "RTP configuration failed (SetArchiveScanConfiguration). Error: 13");
  // The archive switch reached the module before the refused limits call; the getter still answers
  // the earlier limits.
  EXPECT_EQ(CallsSinceMark().front(), "RtpSetConfigurationFeaturesV3 [[128,true]]");
  EXPECT_EQ(Call(*service, "GetArchiveSettings")["result"], ParseJson(limits));
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Configurator, ApplyConfigurationPushesTheStoreInOrder) {
  WithModule();
  // Every value here is stored before the service is made, so ApplyConfiguration must push each
  // one.
  auto& store = GetAppSettingsStorage();
  store.Set("BlockHostFile", false);
  store.Set("RestrictServiceManager", true);
  store.Set("QuarantineActive", false);
  store.Set("BehaviorDetections", false);
  store.Set("Rtp.DetectionAction", std::int32_t{1});
  store.Set("Rtp.IsArchiveScanEnabled", true);
  store.Set("Rtp.ArchivesMaxCount", std::uint64_t{9});
  store.SetStringList("RtpFilteredFileExtensions", {"exe", "ps1"});
  std::vector<bool> stopAccepted;
  // The handler is registered under the service name and records each stop-permission answer.
  DiObjects::Register(std::make_shared<ProtectedProcessHandler>(
      L"TarvexService", [&](bool accept) { stopAccepted.push_back(accept); }));
  auto service = Make();
  MarkJournal();
  service->ApplyConfiguration();

  // The full order: three feature reads, one call setting eight features, the quarantine group's
  // reads and call, the detection mode, the behaviour pair, the extensions, the archive switch and
  // last the archive configuration with the temporary folder.
  const std::vector<std::string> expected = {
      "RtpIsConfigurationFeatureOnV3 [32]",
      "RtpIsConfigurationFeatureOnV3 [4096]",
      "RtpIsConfigurationFeatureOnV3 [16]",
      "RtpSetConfigurationFeaturesV3 [[4,false],[2097152,false],[1,true],[1024,true],[65536,true],[32768,true],"
      "[67108864,true],[1073741824,false]]",
      "RtpIsConfigurationFeatureOnV3 [64]",
      "RtpIsConfigurationFeatureOnV3 [268435456]",
      "RtpSetConfigurationFeaturesV3 [[64,false],[268435456,true],[8388608,true],[8192,true]]",
      "RtpSetDetectionModeV3 [1]",
      "RtpSetConfigurationFeaturesV3 [[256,false],[512,false]]",
      "RtpSetFilteredFileExtensionsV3 [\"exe\",\"ps1\"]",
      "RtpSetConfigurationFeaturesV3 [[128,true]]",
      "RtpSetArchiveScanConfigurationV3 [" + Compact(TempFolder()) + "]",
  };
  EXPECT_EQ(CallsSinceMark(), expected);
  // These three switches have no stored value before the call and end up stored as true.
  for (const char* key : {"ProcessProtection", "PersistentProcessProtection", "FileProtection"})
    EXPECT_EQ(Stored(key), Json::Value(true)) << key;
  // Process protection is on: the service may not be stopped.
  EXPECT_EQ(stopAccepted, std::vector<bool>{false});
  // Applying the store sends no change events.
  EXPECT_TRUE(events.empty());
}

TEST_F(Configurator, ApplyConfigurationExtensionCases) {
  WithModule();
  // The module's own list, which the third case expects back after a refused push.
  ASSERT_EQ(m_binding->SetFilteredFileExtensions({"exe", "bat"}), 0u);
  auto service = Make();
  auto& store = GetAppSettingsStorage();
  struct Case {
    const char* name;
    const char* stored;  // null: no key
    const char* config;
    bool called;
    const char* after;  // null: no key
  };
  const Case cases[] = {
      {"no key, no call", nullptr, "{}", false, nullptr},
      {"an empty list is only a warning", "[]", "{}", false, "[]"},
      {"a refused list gives way to the module's",
       R"(["zip"])", R"({"status": {"RtpSetFilteredFileExtensionsV3": 87}})", true, R"(["exe", "bat"])"},
  };
  // One service runs all cases, so log counts and the store carry over from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      store.Set("RtpFilteredFileExtensions", ParseJson(c.stored));
    else
      store.Remove("RtpFilteredFileExtensions");
    Config(c.config);
    MarkJournal();
    service->ApplyConfiguration();
    bool called = false;
    for (const auto& call : CallsSinceMark()) called |= call.starts_with("RtpSetFilteredFileExtensionsV3");
    EXPECT_EQ(called, c.called);
    // A refused push replaces the stored list with the module's current one; an empty list is kept
    // and only warned about.
    EXPECT_EQ(Stored("RtpFilteredFileExtensions"), c.after ? ParseJson(c.after) : Json::Value());
  }
  // One warning from the empty-list case and one failure line from the refused case.
  EXPECT_EQ(log.Count("FilteredFileExtensions empty and can't be set"), 1u);
  EXPECT_EQ(log.Count("RTP configuration failed (FilteredFileExtensions). Error: 87"), 1u);

  Config(R"({"status": {"RtpSetArchiveScanConfigurationV3": 1359}})");
  // A refused archive configuration is not just logged: ApplyConfiguration throws with its status.
  EXPECT_EQ(RuntimeErrorOf([&] { service->ApplyConfiguration(); }),
            "RTP configuration failed (SetArchiveScanConfiguration). Error: 1359");
}

TEST_F(Configurator, StopPermissionFollowsProcessProtectionAndLaunchProtection) {
  WithModule();
  auto service = Make();
  // Without a handler nothing is asked.
  Call(*service, "SetIsProcessProtectionEnabled", R"({"value": false})");

  Platform::Testing::ScPtr manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // A service entry with the handler's name lets the handler read the launch protection set below.
  auto entry = Platform::Testing::CreateTestService(manager.get(), L"TarvexService", L"\"C:\\t.exe\"");
  ASSERT_TRUE(entry);
  std::vector<bool> accepted;
  DiObjects::Register(
      std::make_shared<ProtectedProcessHandler>(L"TarvexService", [&](bool accept) { accepted.push_back(accept); }));
  struct Case {
    bool protection;
    DWORD launch;
    bool accept;
  };
  // Stopping is accepted only when process protection is off and the service has no launch
  // protection.
  for (const Case c : {Case{true, SERVICE_LAUNCH_PROTECTED_NONE, false},
                       Case{false, SERVICE_LAUNCH_PROTECTED_NONE, true},
                       Case{false, SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT, false}}) {
    SERVICE_LAUNCH_PROTECTED_INFO info{c.launch};
    ASSERT_TRUE(ChangeServiceConfig2W(entry.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &info));
    accepted.clear();
    service->SetIsProcessProtectionEnabled(c.protection);
    EXPECT_EQ(accepted, std::vector<bool>{c.accept}) << c.protection << " " << c.launch;
    // The request is stored in every case, whatever the stop answer.
    EXPECT_EQ(Stored("ProcessProtection"), Json::Value(c.protection));
  }
}

TEST_F(Configurator, ModificationProtectionLists) {
  WithModule();
  auto obsolete = std::make_shared<ObsoleteCalls>();
  DiObjects::Register<Velqa::IUsageEventTracker>(obsolete);
  auto service = Make();
  // An entry added straight through the binding with these arguments is not listed by the
  // service's getter.
  ASSERT_EQ(m_binding->ProtectPathFromModification(2, "C:\\Zero", "", 0), 0u);
  EXPECT_EQ(Call(*service, "GetPathsProtectedFromModification"), Json::Value());

  MarkJournal();
  Call(*service, "ProtectPathFromModification", R"({"path": "C:\\Data"})");
  // Protecting the same path twice makes two module calls.
  Call(*service, "ProtectPathFromModification", R"({"path": "C:\\Data"})");
  Call(*service, "AddRegistryKeyToProtectionList",
       R"({"fullKeyPath": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex", "rights": {"antiMalware": 0, "system": 0, "user": 0}})");
  // Unprotecting a path that was never protected makes no module call.
  Call(*service, "UnprotectPathFromModification", R"({"path": "C:\\Elsewhere"})");
  std::size_t protects = 0, unprotects = 0;
  for (const auto& call : CallsSinceMark()) {
    protects += call.starts_with("RtpProtectPathFromModificationV3");
    unprotects += call.starts_with("RtpUnprotectPathFromModificationV3");
  }
  EXPECT_EQ(protects, 2u);
  EXPECT_EQ(unprotects, 0u);

  EXPECT_EQ(Call(*service, "GetPathsProtectedFromModification"), ParseJson(R"({"result": ["C:\\Data"]})"));
  EXPECT_EQ(Call(*service, "GetRegistryKeysProtectedFromModification"),
            ParseJson(R"({"result": ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex"]})"));
  // The protection-list getters report the rights the module holds, not the zeros requested.
  EXPECT_EQ(Call(*service, "GetProtectedPaths"),
            ParseJson(R"({"result": [{"antiMalware": 7, "system": 1, "user": 1, "item": "C:\\Data"}]})"));
  EXPECT_EQ(Call(*service, "GetProtectedRegistryKeys"),
            ParseJson(R"({"result": [{"antiMalware": 7, "system": 7, "user": 1,
                                      "item": "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvex"}]})"));

  Call(*service, "RemovePathFromProtectionList", R"({"path": "C:\\Data"})");
  // Removing the only path leaves the getter answering null, not an empty array.
  EXPECT_EQ(Call(*service, "GetPathsProtectedFromModification"), Json::Value());

  const std::vector<std::string> reported = {
      "RealTimeProtectionConfiguratorService.AddRegistryKeyToProtectionList",
      "RealTimeProtectionConfiguratorService.GetProtectedPaths",
      "RealTimeProtectionConfiguratorService.GetProtectedRegistryKeys",
      "RealTimeProtectionConfiguratorService.RemovePathFromProtectionList",
  };
  // Only these four rows report obsolete use, each once and in call order; the other rows called
  // above report nothing.
  EXPECT_EQ(obsolete->reported, reported);

  Call(*service, "AddProtectedPipe", R"({"pipe": "\\\\.\\pipe\\guarded"})");
  EXPECT_EQ(Call(*service, "GetProtectedPipes"), ParseJson(R"({"result": ["\\\\.\\pipe\\guarded"]})"));
  Call(*service, "RemoveProtectedPipe", R"({"pipe": "\\\\.\\pipe\\guarded"})");
  // Removing the only pipe gives null as well, and none of these list calls sends an event.
  EXPECT_EQ(Call(*service, "GetProtectedPipes"), Json::Value());
  EXPECT_TRUE(events.empty());
}

TEST_F(Configurator, ProcessListsGoThroughTheRegisteredList) {
  WithModule();
  auto service = Make();
  // Without a registered process list, both rows answer 17.
  EXPECT_EQ(ErrorOf([&] { Call(*service, "IsPersistentProtectedProcess", R"({"path": "C:\\a.exe"})"); }).value(), 17);
  EXPECT_EQ(ErrorOf([&] { Call(*service, "GetTrustedProcesses"); }).value(), 17);

  WithProcessList();
  fs::create_directories(m_root.DriveC() / "Tools");
  // The executable is created on the fixture's drive C before it is added.
  EngineTesting::WriteFile(m_root.DriveC() / "Tools" / "Guard.exe", "");
  EXPECT_EQ(Call(*service, "GetTrustedProcesses"), Json::Value());
  Call(*service, "AddPersistentProtectedProcess", R"({"path": "C:\\Tools\\Guard.exe"})");
  Call(*service, "AddTrustedProcess", R"({"path": "C:\\Tools\\Guard.exe"})");
  EXPECT_EQ(Call(*service, "IsPersistentProtectedProcess", R"({"path": "C:\\Tools\\Guard.exe"})"),
            ParseJson(R"({"result": true})"));
  EXPECT_EQ(Call(*service, "GetPersistentProtectedProcesses"), ParseJson(R"({"result": ["C:\\Tools\\Guard.exe"]})"));
  EXPECT_EQ(Call(*service, "GetTrustedProcesses"), ParseJson(R"({"result": ["C:\\Tools\\Guard.exe"]})"));

  Config(R"({"status": {"RtpRemovePersistentTrustedProcessV3": 5}})");
  // The module's refusal surfaces as a runtime error carrying its status, and no event is sent.
  EXPECT_EQ(RuntimeErrorOf([&] { Call(*service, "RemoveTrustedProcess", R"({"path": "C:\\Tools\\Guard.exe"})"); }),
            "RTP Error: Removing process from PersistentTrustedProcesses list failed Error: 5");
  EXPECT_TRUE(events.empty());
}

TEST_F(Configurator, RemovingABehaviourExclusion) {
  fs::create_directories(DataFolder());
  // The module's state file already holds two exclusions, yet the getter answers null.
  EngineTesting::WriteFile(DataFolder() / "state.json", R"({"behaviorExclusions": ["rule-1", "rule-2"]})");
  WithModule();
  auto service = Make();
  EXPECT_EQ(Call(*service, "GetBehaviorExclusionList"), Json::Value());
  GetAppSettingsStorage().Set(
      "BehaviorDetectionExclusionsV2",
      ParseJson(R"([{"exclusionInfo": "rule-1", "processPath": "C:\\a.exe"}, {"exclusionInfo": "Rule-1"},
                   {"exclusionInfo": "rule-1", "malwareName": "M"}])"));

  // Every stored entry whose text is exactly "rule-1" goes, whatever its other fields; "Rule-1"
  // differs in case and stays, and the answer fills its missing fields with empty texts.
  Call(*service, "RemoveFromBehaviorExclusionList", R"({"exclusionInfo": "rule-1"})");
  EXPECT_EQ(Call(*service, "GetBehaviorExclusionList"),
            ParseJson(R"({"result": [{"exclusionInfo": "Rule-1", "processPath": "", "parentProcessPath": "",
                                      "malwareName": "", "timeStamp": ""}]})"));
  // Not in the stored list: still asked of the module, written back and announced.
  Call(*service, "RemoveFromBehaviorExclusionList", R"({"exclusionInfo": "rule-2"})");
  EXPECT_EQ(events, (std::vector<std::string>{kExclusionsChanged, kExclusionsChanged}));
  // Each of the two removals called the module once.
  EXPECT_EQ(Journal("RtpRemoveFromBehaviorExclusionListV3").size(), 2u);

  // The module's refusal leaves the stored list alone.
  Config(R"({"status": {"RtpRemoveFromBehaviorExclusionListV3": 1168}})");
  EXPECT_EQ(RuntimeErrorOf([&] { Call(*service, "RemoveFromBehaviorExclusionList", R"({"exclusionInfo": "Rule-1"})"); }),
            "Failed to remove item form behavior exclusion list. Error: 1168");
  EXPECT_EQ(Stored("BehaviorDetectionExclusionsV2"), ParseJson(R"([{"exclusionInfo": "Rule-1"}])"));
  EXPECT_EQ(events.size(), 2u);

  // A text with a NUL never reached the module; cut, it would remove "Rule-1" there.
  Config("{}");
  GetAppSettingsStorage().Set("BehaviorDetectionExclusionsV2",
                              ParseJson(R"([{"exclusionInfo": "Rule-1"}, {"exclusionInfo": "Rule-1\u0000x"}])"));
  Call(*service, "RemoveFromBehaviorExclusionList", R"({"exclusionInfo": "Rule-1\u0000x"})");
  // The entry with the NUL is removed from the store and announced, though the module is never
  // called.
  EXPECT_EQ(Stored("BehaviorDetectionExclusionsV2"), ParseJson(R"([{"exclusionInfo": "Rule-1"}])"));
  EXPECT_EQ(Journal("RtpRemoveFromBehaviorExclusionListV3").size(), 3u) << "only the refused call of before";
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(Configurator, WithoutTheModuleOnlyTheModuleFreeRowsAnswer) {
  auto service = Make();
  const auto error = ErrorOf([&] { Call(*service, "GetIsFileProtectionEnabled"); });
  // Rows that need the module fail with this error from the service's own category and log the
  // internal-error line once.
  EXPECT_EQ(error.value(), 0x2110001);
  EXPECT_STREQ(error.category().name(), "tvx_errors");
  EXPECT_EQ(log.Count("Internal error: RTP-SDK not initialized correctly."), 1u);
  // A stored quarantine or clean-up switch still needs the module for its default.
  GetAppSettingsStorage().Set("QuarantineActive", true);
  GetAppSettingsStorage().Set("Rtp.SystemCleanupEnabled", true);
  for (const char* method : {"GetProtectedPipes", "GetPathsProtectedFromModification", "GetDefaultFilteredFileExtensions",
                             "GetIsQuarantineEnabled", "GetIsSystemCleanupEnabled"})
    EXPECT_EQ(ErrorOf([&] { Call(*service, method); }).value(), 0x2110001) << method;
  // ApplyConfiguration fails the same way.
  EXPECT_EQ(ErrorOf([&] { service->ApplyConfiguration(); }).value(), 0x2110001);

  // These rows answer from the store or their defaults without the module.
  EXPECT_EQ(Call(*service, "GetArchiveSettings")["result"]["archiveMaxSize"], Json::Value(1024000));
  EXPECT_EQ(Call(*service, "GetDetectionAction"), ParseJson(R"({"result": 0})"));
  EXPECT_EQ(Call(*service, "GetFilteredFileExtensions"), Json::Value());
  EXPECT_EQ(Call(*service, "GetBehaviorExclusionList"), Json::Value());
  EXPECT_EQ(Call(*service, "GetIsRansomwareProtectionEnabled"), ParseJson(R"({"result": true})"));
}

}  // namespace

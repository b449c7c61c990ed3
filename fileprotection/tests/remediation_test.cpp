// The remediation module binding, the service-side wrapper with its store and
// replay after a restart, and the remediation callbacks, over the stand-ins.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/testing/log_capture.h"
#include "fileprotection/export_resolver.h"
#include "fileprotection/quarantine.h"
#include "platform/files/module.h"
#include "fileprotection/tests/remediation_machine.h"
#include "platform/testing/child_process.h"
#include "service/update_uninstall_sync.h"

namespace {

using namespace RemediationTesting;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::RemediationGenericCallback;
using Velqa::Tarvex::RemediationMalwareCallback;

const BootState kBootA{1000, "boot-a"};
const BootState kBootB{50, "boot-b"};

class Remediation : public RemediationMachine {};

// Each case sets the library's create status and expects the text of the exception that Module()
// throws; the second loop then checks that a folder without the library and an empty folder name
// fail in their own ways.
TEST_F(Remediation, ACreateFailureNamesTheStatusAndAMissingLibraryItsPath) {
  struct Case {
    const char* config;
    const char* text;
  };
  // A status with a known name is printed by that name (3 gives CorruptedRdfFileError), while one
  // without a name is printed as its number, as 30 shows.
  for (const Case& c : {Case{R"({"createStatus": 3})", "Could not create remediation. Error: CorruptedRdfFileError"},
                        Case{R"({"createStatus": 30})", "Could not create remediation. Error: 30"}}) {
    RemediationConfig(c.config);
    // std::system_error derives from std::runtime_error, so it is caught first here; a create
    // failure must land in the second handler as a plain runtime_error.
    try {
      Module();
      ADD_FAILURE() << "created";
    } catch (const std::system_error&) {
      ADD_FAILURE() << "a system error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // The failed instance was not destroyed (there was none) and the library was let go.
  EXPECT_TRUE(RemediationJournal("RemediationDestroyV2").empty());

  // The folder exists but holds no remediation.dll, so the load fails with a system_error whose
  // code is 126 and whose text names the full expected path.
  fs::create_directories(m_root.DriveC() / "Empty");
  try {
    Module(L"C:\\Empty");
    ADD_FAILURE() << "loaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 126);
    EXPECT_NE(std::string(e.what()).find("Could not find C:\\Empty\\remediation.dll library."), std::string::npos)
        << e.what();
  }
  try {
    // An empty folder name is refused with a plain runtime_error, and no load is tried.
    Module(L"");
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "remediationBinaryDirectory should specify the directory with remediation.dll");
  }
}

TEST_F(Remediation, TheModuleGetsItsFolderAndProxyAndAnswersItsQueries) {
  {
    // The proxy is given as server, port, user and password, and the created record at the end of
    // the test shows how each field reaches the library.
    auto module = Module(BinFolderWindows(), {"proxy.example", 3128, "user", "secret"});
    RemediationConfig(R"({"remediable": ["Eicar", "Trojan.X"]})");
    std::vector<std::string> names{"kept"};
    // The names are appended to the vector, not written over it, so "kept" stays first and the two
    // configured names follow it.
    EXPECT_TRUE(module->GetRemediableDetectionNames(names));
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "Eicar", "Trojan.X"}));
    const VersionValue rdf = module->ReadRdfVersion();
    EXPECT_EQ(rdf[0], 2);
    EXPECT_EQ(module->ReadRemediationVersion()[0], 7);
  }
  // The journal keeps the arguments of each create call: the interface version the binding asks
  // for (10), the single binary folder as UTF-8, and the proxy.
  const Json::Value created = RemediationJournal("RemediationCreateV7").at(0);
  EXPECT_EQ(created["version"].asUInt(), 10u);
  EXPECT_EQ(created["value"].asUInt(), 1u);
  EXPECT_EQ(created["folders"], ParseJson("[" + Json::Value(Velqa::PathToUtf8(BinFolderWindows())).toStyledString() + "]"));
  // The password is journaled only by its length, which is 6 for "secret", so the test can check
  // it without the library keeping the text.
  EXPECT_EQ(created["proxy"], ParseJson(R"({"server":"proxy.example","port":3128,"user":"user","passwordLength":6})"));
  // The module left scope at the end of the block above, so its one instance was destroyed exactly
  // once.
  EXPECT_EQ(RemediationJournal("RemediationDestroyV2").size(), 1u);

  // Without a proxy server the module gets no server at all.
  Module();
  // The second create call is journal entry 1; without a proxy server its proxy record has no
  // server member at all.
  EXPECT_TRUE(RemediationJournal("RemediationCreateV7").at(1)["proxy"]["server"].isNull());
}

TEST_F(Remediation, TheModuleRefusesAnotherInterfaceVersionAndADetectionWithoutAFile) {
  namespace Exports = Velqa::Remediation::Exports;
  const HMODULE library =
      LoadLibraryExW((BinFolderWindows() + L"\\remediation.dll").c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ASSERT_NE(library, nullptr);
  const auto create =
      reinterpret_cast<Exports::Create>(reinterpret_cast<void*>(GetProcAddress(library, "RemediationCreateV7")));
  ASSERT_NE(create, nullptr);
  RemediationConfigurationRecord configuration(BinFolderWindows(), {});
  // Asking for interface version 9, below the 10 the binding sends, makes create return 20 and
  // leave the handle null.
  const RemediationVersionRecord older{9, 0};
  RemediationHandle handle = nullptr;
  EXPECT_EQ(create(&older, &configuration.Get(), &m_callbacks, &handle), 20u);
  EXPECT_EQ(handle, nullptr);
  FreeLibrary(library);

  auto wrapper = Wrapper(kBootA);
  auto detection = Detect("C:\\Data\\bad.bin", "Eicar", true, true);
  // With the file handle cleared, RemediateDetection answers 21 and copies nothing; once the
  // detection is released the file is still on disk.
  detection->parameters.file = nullptr;
  EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 21u);
  EXPECT_TRUE(m_copied.empty());
  detection.reset();
  EXPECT_TRUE(Exists("bad.bin"));
}

TEST_F(Remediation, AnExportIsLookedUpOnceWhateverTheThreads) {
  namespace Exports = Velqa::Remediation::Exports;
  const HMODULE library =
      LoadLibraryExW((BinFolderWindows() + L"\\remediation.dll").c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ASSERT_NE(library, nullptr);
  // One resolver is shared by all eight threads, so each of them races to resolve the same export
  // name on first use.
  Velqa::ExportResolver resolver;
  // Every thread of the first use sees the one resolved entry.
  Exports::Create create = nullptr;
  std::vector<std::thread> threads;
  std::atomic<int> seen{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      resolver.Resolve(create, library, "RemediationCreateV7");
      if (create) ++seen;
    });
  for (auto& thread : threads) thread.join();
  // All eight threads must see a non-null entry, including those that did not do the lookup
  // themselves.
  EXPECT_EQ(seen.load(), 8);
  // Once resolved, the name is not looked up again, not even in no module at all.
  Exports::Create again = nullptr;
  // With the name already resolved, a null module neither throws nor fills the target, so the
  // second Resolve performs no lookup at all.
  EXPECT_NO_THROW(resolver.Resolve(again, nullptr, "RemediationCreateV7"));
  EXPECT_EQ(again, nullptr);
  // A missing export is not remembered: each use fails again.
  Exports::Destroy missing = nullptr;
  // The loop runs twice to show that a failed lookup is not cached: the second attempt throws
  // again instead of returning a remembered null.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      resolver.Resolve(missing, library, "RemediationDestroyV1");
      ADD_FAILURE() << "resolved";
    } catch (const std::system_error& e) {
      // Calling rfind with position 0 tests only whether the text starts with this message; any
      // detail that follows is ignored.
      EXPECT_EQ(std::string(e.what()).rfind("Could not find RemediationDestroyV1 function.", 0), 0u) << e.what();
    }
  }
  FreeLibrary(library);
}

TEST_F(Remediation, ADetectionIsCopiedToTheQuarantineAndDeleted) {
  auto wrapper = Wrapper(kBootA);
  auto detection = Detect("C:\\Data\\bad.bin", "Eicar", true, true);
  // The detection is both quarantined and deleted: the copy gets the file bytes, the group id and
  // the detection name, and status 0 comes back with no restart asked for.
  const RemediationCallResult result = wrapper->RemediateDetection(detection->parameters);
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.restartAfterReboot, 0);
  ASSERT_EQ(m_copied.size(), 1u);
  EXPECT_EQ(m_copied[0].bytes, "bad bytes");
  EXPECT_EQ(m_copied[0].groupId, "group-1");
  EXPECT_EQ(m_copied[0].name, "Eicar");
  detection.reset();
  EXPECT_FALSE(Exists("bad.bin"));
  // Without a restart flag, nothing is written to the replay store.
  EXPECT_FALSE(fs::exists(StoreFile()));

  // A refused copy touches nothing.
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "bad.bin", "bad bytes");
  // A non-zero copy status makes the whole remediation fail with status 1, and the file is left in
  // place.
  m_copyStatus = 5;
  detection = Detect("C:\\Data\\bad.bin", "Eicar", true, true);
  EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 1u);
  detection.reset();
  EXPECT_TRUE(Exists("bad.bin"));
}

TEST_F(Remediation, OneRemediationAtATimeAndNoneWhileTheLockIsRefused) {
  auto wrapper = Wrapper(kBootA);
  auto detection = Detect("C:\\Data\\bad.bin", "Eicar", true, false);
  // Without the service's lock object the wrapper still admits one at a time.
  std::uint64_t nested = 0;
  // The nested call runs while the outer call is inside the copy, so the wrapper's own guard
  // refuses it with 24 even without the service's lock object.
  m_duringCopy = [&] { nested = wrapper->RemediateDetection(detection->parameters).status; };
  EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 0u);
  EXPECT_EQ(nested, 24u);
  m_duringCopy = nullptr;

  auto sync = std::make_shared<Velqa::Tarvex::UpdateUninstallSync>();
  // From here on, the wrapper also consults the registered UpdateUninstallSync before each
  // remediation.
  DiObjects::Register(sync);
  const auto before = RemediationJournal("RemediationRemediateDetectionV9").size();
  {
    // While the test holds the remediation lock, both detection and generic calls answer 24.
    const auto held = sync->TryLockRemediation();
    ASSERT_TRUE(held);
    EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 24u);
    const RemediationGenericParameters generic{"g", "1", "2", nullptr, 0};
    EXPECT_EQ(wrapper->RemediateGeneric(generic).status, 24u);
  }
  {
    // An update lock blocks remediation in the same way.
    const auto update = sync->AcquireUpdateLock(1);
    ASSERT_TRUE(update);
    EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 24u);
  }
  // None of the refused calls reached the library and none of them copied, so the journal size and
  // the single copy are unchanged.
  EXPECT_EQ(RemediationJournal("RemediationRemediateDetectionV9").size(), before);
  EXPECT_EQ(m_copied.size(), 1u);
  // Once both locks are released the same detection goes through again.
  EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 0u);

  // Without a module: 1.
  TarvexWrapper empty(nullptr, &m_table, [] { return kBootA; });
  EXPECT_EQ(empty.RemediateDetection(detection->parameters).status, 1u);
}

TEST_F(Remediation, TheCallbacksCopyTheResultAndAnswer24ForAnEmptyContextOrAFailure) {
  auto wrapper = Wrapper(kBootA);
  auto detection = Detect("C:\\Data\\bad.bin", "Eicar", false, false);
  RemediationConfig(R"({"restartNeeded": ["Eicar"]})");
  // The result starts at 99 in both fields so the test can tell that the callback wrote status and
  // flags itself.
  Velqa::Remediation::RemediationResult result{99, 99, 0};
  EXPECT_TRUE(RemediationMalwareCallback(wrapper.get(), &detection->parameters, &result));
  EXPECT_EQ(result.status, 0u);
  // Because "restartNeeded" lists Eicar, the flags come back as 1.
  EXPECT_EQ(result.flags, 1u);

  Logging::Testing::LogCapture log;
  result = {99, 99, 0};
  // A null context fails the call, sets the result to 24 with flags 0, and logs one line per
  // callback.
  EXPECT_FALSE(RemediationMalwareCallback(nullptr, &detection->parameters, &result));
  EXPECT_EQ(result.status, 24u);
  EXPECT_EQ(result.flags, 0u);
  const RemediationGenericParameters generic{"g", "1", "2", nullptr, 0};
  EXPECT_FALSE(RemediationGenericCallback(nullptr, &generic, &result));
  EXPECT_EQ(log.Count("Context for RemediationMalwareCallback is empty."), 1u);
  EXPECT_EQ(log.Count("Context for RemediationGenericCallback is empty."), 1u);

  // A module without the generic export makes the wrapper throw; the callback answers 24.
  const fs::path variant = m_root.DriveC() / "Variant";
  fs::create_directories(variant);
  fs::copy_file(Platform::Testing::HelperProgram("remediation_no_generic.dll"), variant / "remediation.dll");
  // This library lacks the generic export, so the wrapper throws on first use; the callback logs
  // the exception text and answers 24 instead of letting it escape.
  auto throwing = Wrapper(kBootA, Module(L"C:\\Variant"));
  result = {99, 99, 0};
  EXPECT_FALSE(RemediationGenericCallback(throwing.get(), &generic, &result));
  EXPECT_EQ(result.status, 24u);
  EXPECT_EQ(log.Count("RemediateGeneric threw an exception: Could not find RemediationRemediateGenericV4 function."),
            1u);

  const fs::path other = m_root.DriveC() / "Variant2";
  fs::create_directories(other);
  fs::copy_file(Platform::Testing::HelperProgram("remediation_no_detection.dll"), other / "remediation.dll");
  // The same check for a library that lacks the detection export: status 24, flags cleared, and
  // one log line.
  throwing = Wrapper(kBootA, Module(L"C:\\Variant2"));
  result = {99, 99, 0};
  EXPECT_FALSE(RemediationMalwareCallback(throwing.get(), &detection->parameters, &result));
  EXPECT_EQ(result.status, 24u);
  EXPECT_EQ(result.flags, 0u);
  EXPECT_EQ(
      log.Count("RemediateDetection threw an exception: Could not find RemediationRemediateDetectionV9 function."),
      1u);
}

TEST_F(Remediation, ARestartFlagIsStoredProtectedAndReplayedOnceAfterTheRestart) {
  RemediationConfig(R"({"restartNeeded": ["Eicar"]})");
  {
    auto wrapper = Wrapper(kBootA);
    auto detection = Detect("C:\\Data\\bad.bin", "Eicar", false, true);
    // The configured restart turns the result into restartAfterReboot 1 instead of finishing now.
    EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).restartAfterReboot, 1);
  }
  const Json::Value stored = Store();
  // The record is keyed by kBootA's first field, 1000, and keeps the path, the boot id and the
  // telemetry pairs needed to replay it later.
  ASSERT_EQ(stored.getMemberNames(), std::vector<std::string>{"1000"});
  EXPECT_EQ(stored["1000"]["filePath"].asString(), "C:\\Data\\bad.bin");
  EXPECT_EQ(stored["1000"]["bootId"].asString(), "boot-a");
  EXPECT_EQ(stored["1000"]["additionalTelemetryInformationProperties"]["scanId"].asString(), "42");
  // The path is also handed to the real-time module for protection from modification until the
  // replay.
  EXPECT_EQ(Journal("RtpProtectPathFromModificationV3").back()["args"],
            ParseJson(R"([2,"C:\\Data\\bad.bin","",0])"));
  EXPECT_TRUE(Exists("bad.bin"));

  // The same boot, later: nothing happens.
  Wrapper({5000, "boot-a"}).reset();
  EXPECT_EQ(Store().getMemberNames(), std::vector<std::string>{"1000"});
  EXPECT_EQ(RemediationJournal("RemediationRemediateDetectionV9").size(), 1u);

  // The next boot: remediated once, with the marker, and the store is gone.
  RemediationConfig("{}");
  Wrapper(kBootB).reset();
  const auto calls = RemediationJournal("RemediationRemediateDetectionV9");
  ASSERT_EQ(calls.size(), 2u);
  // The replayed call carries the stored scanId together with the marker pair that tells the
  // library this is a restart after reboot.
  EXPECT_EQ(calls[1]["pairs"], ParseJson(R"({"Remediation Is Restart After Reboot":"true","scanId":"42"})"));
  EXPECT_EQ(calls[1]["filePath"].asString(), "C:\\Data\\bad.bin");
  EXPECT_EQ(calls[1]["status"].asUInt(), 0u);
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_FALSE(Exists("bad.bin"));
}

// The cases show that a stored boot id takes precedence over uptime, and that uptime decides only
// when no boot id was stored.
TEST_F(Remediation, ReplayChoosesRecordsByBootAndOtherwiseByUptime) {
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "a.bin", "a");
  const std::string record = R"("engineVersion":"1","quarantineGroupId":"g","vdfVersion":"2",)"
                             R"("detectionName":"Eicar","filePath":"C:\\Data\\a.bin")";
  struct Case {
    const char* name;
    std::string stored;
    BootState now;
    bool replayed;
  };
  // Case by case against now = 100 on boot-b: a different boot replays even with uptime 5; the
  // same boot never replays, even with uptime 500; with no boot id, 100 ≥ 100 replays and 99 < 100
  // does not.
  const Case cases[] = {
      {"written early in the last boot, read late in this one",
       "{" + record + R"(,"systemUpTime":5,"bootId":"boot-a"})", {100, "boot-b"}, true},
      {"written in this boot with a higher uptime than now",
       "{" + record + R"(,"systemUpTime":500,"bootId":"boot-b"})", {100, "boot-b"}, false},
      {"no boot, uptime not below now", "{" + record + R"(,"systemUpTime":100})", {100, "boot-b"}, true},
      {"no boot, uptime below now", "{" + record + R"(,"systemUpTime":99})", {100, "boot-b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore(R"({"7": )" + c.stored + "}");
    const auto before = RemediationJournal("RemediationRemediateDetectionV9").size();
    Wrapper(c.now).reset();
    EXPECT_EQ(RemediationJournal("RemediationRemediateDetectionV9").size(), before + (c.replayed ? 1 : 0));
    // The store file remains exactly when its single record was not replayed.
    EXPECT_EQ(fs::exists(StoreFile()), !c.replayed);
  }
}

TEST_F(Remediation, TwoRecordsOfOneSecondAndAGenericNeedingAnotherRestartAllSurviveUntilTheirReplay) {
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "second.bin", "second");
  RemediationConfig(R"({"restartNeeded": ["Eicar", "Other"], "restartGeneric": true})");
  {
    auto wrapper = Wrapper(kBootA);
    auto first = Detect("C:\\Data\\bad.bin", "Eicar", false, false);
    auto second = Detect("C:\\Data\\second.bin", "Other", false, false);
    wrapper->RemediateDetection(first->parameters);
    wrapper->RemediateDetection(second->parameters);
    const std::vector<RemediationKeyValue> pairs{{"reason", "registry"}};
    wrapper->RemediateGeneric({"g", "1", "2", pairs.data(), pairs.size()});
  }
  // Both detections ran under the same value 1000, so the second record is keyed "1000-1" instead
  // of replacing the first; the generic record has its own key.
  EXPECT_EQ(Store().getMemberNames(), (std::vector<std::string>{"1000", "1000-1", "generic"}));

  // After the restart both detections are replayed; the generic one asks for
  // yet another restart and is kept for it.
  RemediationConfig(R"({"restartGeneric": true})");
  Wrapper(kBootB).reset();
  std::set<std::string> replayed;
  for (const auto& call : RemediationJournal("RemediationRemediateDetectionV9"))
    if (call["pairs"].isMember("Remediation Is Restart After Reboot")) replayed.insert(call["detectionName"].asString());
  EXPECT_EQ(replayed, (std::set<std::string>{"Eicar", "Other"}));
  const Json::Value stored = Store();
  EXPECT_EQ(stored.getMemberNames(), std::vector<std::string>{"generic"});
  // The generic record is written again under the new boot, with its telemetry pairs kept.
  EXPECT_EQ(stored["generic"]["bootId"].asString(), "boot-b");
  EXPECT_EQ(stored["generic"]["additionalTelemetryInformationProperties"]["reason"].asString(), "registry");
  EXPECT_EQ(RemediationJournal("RemediationRemediateGenericV4").back()["pairs"]["Remediation Is Restart After Reboot"],
            "true");
}

TEST_F(Remediation, MalformedNullAndUnopenableRecordsDoNotStopTheReplay) {
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "good.bin", "good");
  // Record 1 has no engineVersion, 2 is null, 3 names a missing file, 4 is complete, and generic
  // has a non-numeric uptime; with now = 1, each record's uptime of 9 qualifies it for replay.
  WriteStore(R"({
    "1": {"systemUpTime": 9, "quarantineGroupId": "g", "vdfVersion": "2", "detectionName": "NoEngine",
          "filePath": "C:\\Data\\bad.bin"},
    "2": null,
    "3": {"systemUpTime": 9, "engineVersion": "1", "quarantineGroupId": "g", "vdfVersion": "2",
          "detectionName": "Missing", "filePath": "C:\\Data\\missing.bin"},
    "4": {"systemUpTime": 9, "engineVersion": "1", "quarantineGroupId": "g", "vdfVersion": "2",
          "detectionName": "Ignored", "malwareName": "Good", "filePath": "C:\\Data\\good.bin",
          "deleteInfectedFile": true},
    "generic": {"systemUpTime": "soon", "engineVersion": "1", "quarantineGroupId": "g", "vdfVersion": "2"}
  })");
  Logging::Testing::LogCapture log;
  Wrapper({1, "boot-b"}).reset();
  const auto calls = RemediationJournal("RemediationRemediateDetectionV9");
  ASSERT_EQ(calls.size(), 1u);
  // The one call made uses record 4, and it is named by its malwareName "Good", not by its
  // detectionName.
  EXPECT_EQ(calls[0]["detectionName"].asString(), "Good");
  EXPECT_FALSE(Exists("good.bin"));
  EXPECT_TRUE(RemediationJournal("RemediationRemediateGenericV4").empty());
  // Two of the bad records are logged as replay failures, and the missing file gets a line of its
  // own.
  EXPECT_EQ(log.Count("Restart remediation after reboot failed: "), 2u);
  EXPECT_EQ(log.Count("Failed to open remediation handle from file C:\\Data\\missing.bin"), 1u);
  // Only the record whose file could not be opened waits for the next replay.
  EXPECT_EQ(Store().getMemberNames(), std::vector<std::string>{"3"});

  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "missing.bin", "now here");
  // Once the file exists, the next boot replays record 3 and the empty store is removed.
  Wrapper({1, "boot-c"}).reset();
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(Remediation, AReplayUnderWayKeepsTheRealTimeModuleItWorksThrough) {
  WriteStore(R"({"1": {"systemUpTime": 9, "bootId": "boot-a", "engineVersion": "1", "quarantineGroupId": "g",
                       "vdfVersion": "2", "detectionName": "Eicar", "quarantineInfectedFileBeforeDeletion": true,
                       "deleteInfectedFile": true, "filePath": "C:\\Data\\bad.bin"}})");
  std::promise<void> entered, released;
  // The copy blocks until the test releases it, which holds the replay in the middle of its work.
  m_duringCopy = [&] {
    entered.set_value();
    released.get_future().wait();
  };
  auto wrapper = Wrapper(kBootB);
  // Wrapper() has already returned while the copy is blocked, so the replay runs outside the
  // constructing thread.
  entered.get_future().wait();
  // The service stops meanwhile: the registry lets go of the real-time module.
  DiObjects::Register(std::shared_ptr<RealtimeProtectionSDK>());
  m_sdk.reset();
  released.set_value();
  // Releasing the wrapper lets the replay finish; the copy and the deletion are then visible,
  // which shows the module stayed usable throughout.
  wrapper.reset();
  ASSERT_EQ(m_copied.size(), 1u);
  EXPECT_EQ(m_copied[0].bytes, "bad bytes");
  EXPECT_FALSE(Exists("bad.bin"));
}

TEST_F(Remediation, AStoreThatCannotBeReadIsDeletedWithoutRemediating) {
  // The store text is cut off mid-object, so it cannot be parsed; the wrapper deletes it without
  // remediating, and bad.bin stays.
  WriteStore(R"({"1": {"systemUpTime": 9, "engineVersion": "1", "quarantineGroupId": "g", )");
  Wrapper(kBootB).reset();
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_TRUE(RemediationJournal("RemediationRemediateDetectionV9").empty());
  EXPECT_TRUE(Exists("bad.bin"));
}

TEST_F(Remediation, AFileHeldWithoutSharingIsTriedWithLessSharingAndAsTheConsoleUser) {
  auto wrapper = Wrapper(kBootA);
  // The helper holds the file without sharing and prints "held" once it has it open.
  Platform::Testing::ChildProcess holder(Platform::Testing::HelperProgram("file_hold"), {"C:\\Data\\bad.bin"}, true);
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line, "held");
  // The fourth argument of each RtpOpenFileV3 call is the share mode that was tried.
  const auto shares = [&] {
    std::vector<std::uint32_t> tried;
    for (const auto& call : Journal("RtpOpenFileV3")) tried.push_back(call["args"][3].asUInt());
    return tried;
  };
  Velqa::FileContextPtr file;
  std::uint32_t error = 0;
  EXPECT_FALSE(wrapper->OpenFileWithMinimalShareMode(L"C:\\Data\\bad.bin", file,
                                                     Velqa::FileOperations::OpenModeRead, error));
  EXPECT_EQ(error, 32u);
  // Each try drops share flags from the one before it (7, then 3, then 1), and all of them fail
  // with error 32.
  EXPECT_EQ(shares(), (std::vector<std::uint32_t>{7, 3, 1}));

  // At replay the service (the local system here) tries again as the console user.
  fs::create_directories(m_root.Path() / "os");
  // A console session with a user is written, so that the replay has someone to retry as.
  EngineTesting::WriteFile(m_root.Path() / "os" / "sessions.json",
                                  R"({"ConsoleSession": 1, "Sessions": [{"Id": 1, "Station": "Console", "State": 0,)"
                                  R"( "User": "alice", "Uid": 1001}]})");
  WriteStore(R"({"1": {"systemUpTime": 9, "bootId": "boot-a", "engineVersion": "1", "quarantineGroupId": "g",
                       "vdfVersion": "2", "detectionName": "Eicar", "filePath": "C:\\Data\\bad.bin"}})");
  Logging::Testing::LogCapture log;
  Wrapper(kBootB).reset();
  // The replay adds two more rounds of 7, 3, 1, the first as the service and the second as the
  // console user, for nine opens in all.
  EXPECT_EQ(shares(), (std::vector<std::uint32_t>{7, 3, 1, 7, 3, 1, 7, 3, 1}));
  EXPECT_EQ(log.Count("Couldn't create handle from file: C:\\Data\\bad.bin. Error: 32"), 2u);
  // Since the file could not be opened, the record stays for the next replay.
  EXPECT_EQ(Store().getMemberNames(), std::vector<std::string>{"1"});

  // Once the holder lets go the file opens.
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_TRUE(wrapper->OpenFileWithMinimalShareMode(L"C:\\Data\\bad.bin", file,
                                                    Velqa::FileOperations::OpenModeRead, error));
}

}  // namespace

namespace {

TEST_F(Remediation, TheQuarantineModuleReceivesTheFileThroughTheCallback) {
  auto quarantine = std::make_shared<Velqa::Quarantine::Quarantine>();
  // A real quarantine is set up here, not the copy recorder used by the other tests.
  ASSERT_EQ(quarantine->Initialize("C:\\ProgramData\\Tarvex\\quarantine", m_log, &m_table,
                                   Velqa::PathToUtf8(BinFolderWindows()), 0),
            0u);
  // The copy entry is pointed at the real quarantine through CopyToQuarantineCallback, so the
  // remediation's copy ends up as a quarantine item.
  m_pairs.copyToQuarantine = {quarantine.get(), reinterpret_cast<void*>(&Velqa::Tarvex::CopyToQuarantineCallback)};
  auto wrapper = Wrapper(kBootA);
  auto detection = Detect("C:\\Data\\bad.bin", "Eicar", true, true);
  EXPECT_EQ(wrapper->RemediateDetection(detection->parameters).status, 0u);
  detection.reset();
  EXPECT_FALSE(Exists("bad.bin"));

  Velqa::Quarantine::QuarantineItemList items;
  ASSERT_EQ(quarantine->GetItems(items), 0u);
  ASSERT_EQ(items.Count(), 1u);
  EXPECT_STREQ(items[0].originalPath, "C:\\Data\\bad.bin");
  EXPECT_STREQ(items[0].malwareName, "Eicar");
  EXPECT_STREQ(items[0].groupId, "group-1");
  // What went in comes back byte for byte.
  ASSERT_EQ(quarantine->Restore(items[0].itemName), 0u);
  EXPECT_EQ(EngineTesting::ReadFile(m_root.DriveC() / "Data" / "bad.bin"), "bad bytes");
}

}  // namespace

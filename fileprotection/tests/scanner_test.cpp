// The scanner service over the stand-in on-demand scan module and the engine
// the loader brings up in this process, as the service runs them: each test
// runs as an installed copy beside the engine stand-ins.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "common/testing/log_capture.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/tests/engine_machine.h"
#include "fileprotection/export_resolver.h"
#include "fileprotection/file_operations.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/remediation_module.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/scanner.h"
#include "fileprotection/tests/rtp_machine.h"
#include "platform/files/module.h"
#include "service/update_uninstall_sync.h"

namespace {

namespace fs = std::filesystem;
using Velqa::Tarvex::DiObjects;
using Velqa::Tarvex::Scanner;

// One event as the sink received it: the service it came from (for example "scanner-1000"), its
// name, and the whole payload, whose "data" member Of reads.
struct ScanEvent {
  std::string service;
  std::string name;
  Json::Value data;
};

// Every event the scanner raised, and a wait for the next ones.
class Events {
 public:
  // The returned callback captures this. ScannerTest declares m_events before m_scanner, so the
  // scanner holding the callback is destroyed first.
  Messaging::EventSink Sink() {
    return [this](const std::string& service, const std::string& name, const Json::Value& payload) {
      // The hook runs before m_lock is taken. A hook that calls back into the scanner therefore
      // cannot block on this lock, and a hook that throws leaves its event unrecorded.
      if (m_onEvent) m_onEvent();
      std::lock_guard guard(m_lock);
      m_events.push_back({service, name, payload});
      m_changed.notify_all();
      return 1;
    };
  }
  // The events of one name, their "data" members.
  // Runs on the reporting thread before each event is kept.
  void OnEvent(std::function<void()> onEvent) { m_onEvent = std::move(onEvent); }
  // The default service is the first instance's name. Other instances' events are selected by
  // passing "scanner-" plus their id.
  std::vector<Json::Value> Of(const std::string& name, const std::string& service = "scanner-1000") {
    std::lock_guard guard(m_lock);
    std::vector<Json::Value> found;
    for (const auto& event : m_events)
      if (event.name == name && event.service == service) found.push_back(event.data["data"]);
    return found;
  }
  // Names come back in arrival order, so back() is the last event that service raised.
  std::vector<std::string> Names(const std::string& service = "scanner-1000") {
    std::lock_guard guard(m_lock);
    std::vector<std::string> names;
    for (const auto& event : m_events)
      if (event.service == service) names.push_back(event.name);
    return names;
  }
  // Waits up to 60 seconds until at least count events of that name and service are recorded. The
  // assertion only returns from this helper, so the calling test goes on and fails at its later
  // checks.
  void WaitFor(const std::string& name, std::size_t count, const std::string& service = "scanner-1000") {
    std::unique_lock guard(m_lock);
    const bool arrived = m_changed.wait_for(guard, std::chrono::seconds(60), [&] {
      return std::count_if(m_events.begin(), m_events.end(), [&](const ScanEvent& event) {
               return event.name == name && event.service == service;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
    ASSERT_TRUE(arrived) << count << " x " << name << " on " << service;
  }
  // Every event is one object with "data" alone.
  bool AllWrapped() {
    std::lock_guard guard(m_lock);
    return std::all_of(m_events.begin(), m_events.end(), [](const ScanEvent& event) {
      return event.data.isObject() && event.data.size() == 1 && event.data.isMember("data");
    });
  }

 private:
  std::function<void()> m_onEvent;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<ScanEvent> m_events;
};

// Each test first checks InCopy() and returns when it is not running as the installed copy.
// Outside the copy, SetUp stops after the base class.
class ScannerTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
    WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
    // m_hook keeps the callback returned by the registration alive for the fixture's lifetime.
    m_hook = Velqa::Tarvex::CoreSdkLoaderFactory::RegisterCoreSdkLoader(EngineTesting::kValidId,
                                                                        Logging::GetLogCallbacksV2());
    // ScanMe starts with two files, one clean and one holding the engine's test file. Several
    // tests count on exactly these two, for example a total of 2.
    fs::create_directories(DataFolder());
    fs::create_directories(Drive() / "ScanMe");
    EngineTesting::WriteFile(Drive() / "ScanMe" / "clean.txt", "nothing to see");
    EngineTesting::WriteFile(Drive() / "ScanMe" / "eicar.com", EngineTesting::kTestFile);
  }
  // The scanner is destroyed before the registered objects are cleared.
  void TearDown() override {
    m_scanner.reset();
    DiObjects::Clear();
  }

  static fs::path Drive() { return ProgramFolder().parent_path().parent_path(); }
  static fs::path DataFolder() { return Drive() / "ProgramData" / "Manualscan"; }
  static void Config(const std::string& json) { EngineTesting::WriteFile(DataFolder() / "config.json", json); }
  // Returns every journal line, or only those whose "call" member equals call. A missing journal
  // gives an empty list.
  static std::vector<Json::Value> Journal(const std::string& call = "") {
    std::vector<Json::Value> lines;
    std::ifstream in(DataFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json::Value value = RtpTesting::ParseJson(line);
      if (call.empty() || value["call"].asString() == call) lines.push_back(value);
    }
    return lines;
  }
  static std::wstring ModuleFolder() { return Platform::ToWindowsPath(EngineTesting::BinFolder()); }

  Scanner& MakeScanner(const std::wstring& folder = ModuleFolder()) {
    m_scanner = std::make_unique<Scanner>(Velqa::FileOperations::FileOperationsTableV2{}, folder);
    m_scanner->SetEventCallback(m_events.Sink());
    return *m_scanner;
  }
  // Every method except RequestInstance gets an instanceId. The default "1000" is the instance
  // whose events arrive under "scanner-1000".
  Json::Value Call(const std::string& method, Json::Value parameters = Json::Value(Json::objectValue),
                   const std::string& instance = "1000") {
    if (method != "RequestInstance") parameters["instanceId"] = instance;
    return m_scanner->HandleMessage(method, parameters, 0, false);
  }
  static Json::Value Paths(std::initializer_list<const char*> paths) {
    Json::Value parameters(Json::objectValue);
    parameters["paths"] = Json::Value(Json::arrayValue);
    for (const char* path : paths) parameters["paths"].append(path);
    return parameters;
  }
  // The code of the system error a request fails with, or its text for other errors.
  template <typename Request>
  static std::pair<int, std::string> Failure(Request request) {
    try {
      request();
    } catch (const std::system_error& e) {
      return {e.code().value(), e.what()};
    } catch (const std::exception& e) {
      return {-1, e.what()};
    }
    return {0, ""};
  }

  Logging::Testing::LogCapture m_log;
  Events m_events;
  std::unique_ptr<Scanner> m_scanner;
  std::shared_ptr<Velqa::CoreSdk::CheckProxyChangeCallback> m_hook;
};

// Each RequestInstance returns the next name: "scanner-1000", then "scanner-1001".
TEST_F(ScannerTest, AFolderScanReportsItsFilesTheDetectionAndTheSummary) {
  if (!InCopy()) return;
  MakeScanner();
  EXPECT_EQ(Call("RequestInstance")["result"], "scanner-1000");
  EXPECT_EQ(Call("RequestInstance")["result"], "scanner-1001");
  EXPECT_TRUE(Call("GetOpenScanSessions").isNull());

  // Start returns null and the scan runs on, so the test waits for the session's end before
  // reading events.
  EXPECT_TRUE(Call("Start", Paths({"C:\\ScanMe"})).isNull());
  m_events.WaitFor("ScanSessionFinished", 1);

  // The total is calculated once, as 2 for the two files in ScanMe.
  const auto totals = m_events.Of("TotalAmountOfFilesToBeScannedCalculated");
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].asUInt64(), 2u);
  // Files are reported in the order clean.txt, then eicar.com, with scan result 0 for the clean
  // file and 1 for the detection.
  const auto finished = m_events.Of("FileScanFinished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]["filePath"], "C:\\ScanMe\\clean.txt");
  EXPECT_EQ(finished[0]["scanResult"], 0);
  EXPECT_EQ(finished[1]["filePath"], "C:\\ScanMe\\eicar.com");
  EXPECT_EQ(finished[1]["scanResult"], 1);
  EXPECT_EQ(m_events.Of("CurrentScannedFileChanged"),
            (std::vector<Json::Value>{"C:\\ScanMe\\clean.txt", "C:\\ScanMe\\eicar.com"}));
  const auto malware = m_events.Of("MalwareFound");
  ASSERT_EQ(malware.size(), 1u);
  EXPECT_EQ(malware[0]["filePath"], "C:\\ScanMe\\eicar.com");
  EXPECT_EQ(malware[0]["malwareName"], "Eicar");
  EXPECT_EQ(malware[0]["sha256"], "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  EXPECT_EQ(malware[0]["quarantineGroupId"].asString().size(), 38u);
  // Without a remediation wrapper the module has nothing to remediate with.
  EXPECT_EQ(m_log.Count("Can't create RemediationMalwareCallback, remediation doesn't exist."), 1u);
  // The detection still gets a RemediationFinished event, which fails and carries the detection's
  // hash. It is counted once in remediationFailedCount.
  const auto remediations = m_events.Of("RemediationFinished");
  ASSERT_EQ(remediations.size(), 1u);
  EXPECT_EQ(remediations[0]["success"], false);
  EXPECT_EQ(remediations[0]["sha256"], malware[0]["sha256"]);
  // Status 0 when the scan starts and 2 at its end, the same value as endScanStatus in the
  // summary.
  EXPECT_EQ(m_events.Of("StatusChanged"), (std::vector<Json::Value>{0, 2}));
  EXPECT_EQ(m_events.Names().back(), "ScanSessionFinished");
  const Json::Value summary = m_events.Of("ScanSessionFinished")[0];
  EXPECT_EQ(summary["totalAmountOfFilesToBeScanned"].asUInt64(), 2u);
  EXPECT_EQ(summary["scannedFilesCount"].asUInt64(), 2u);
  EXPECT_EQ(summary["cleanFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["detectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["infectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["remediationFailedCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["endScanStatus"], 2);
  EXPECT_TRUE(m_events.AllWrapped());
  EXPECT_EQ(m_log.Count("Scanned files: 2"), 1u);
  EXPECT_EQ(m_log.Count("Scan end status: 2"), 1u);

  // The module was created with the service's folder and got the paths as given.
  const auto created = Journal("OnDemandScanCreateV5");
  ASSERT_EQ(created.size(), 1u);
  // The first service folder given to the module is the directory of the running executable.
  EXPECT_EQ(created[0]["options"]["serviceFolders"][0],
            Velqa::PathToUtf8(Velqa::GetModuleDirectory(nullptr)));
  EXPECT_EQ(Journal("OnDemandScanStartV2")[0]["paths"][0], "C:\\ScanMe");

  // Queried from instance 1001, the list holds instance 1000's session with isCurrentSession
  // false. A session started from paths has no predefinedScanProfiles member.
  const Json::Value open = Call("GetOpenScanSessions", Json::Value(Json::objectValue), "1001")["result"];
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["sessionId"], "1000");
  EXPECT_EQ(open[0]["isCurrentSession"], false);
  EXPECT_EQ(open[0]["scanStatus"], 2);
  EXPECT_FALSE(open[0].isMember("predefinedScanProfiles"));
  const Json::Value current = Call("GetCurrentScanSession")["result"];
  EXPECT_EQ(current["isCurrentSession"], true);
  EXPECT_EQ(current["detectedFilesCount"].asUInt64(), 1u);

  // A finished session starts again in the same module instance, counting from zero.
  Call("Start", Paths({"C:\\ScanMe"}));
  // The second plain Start runs in the instance already created. The journal still holds one
  // CreateV5 and one GetRuntimeOptions after the two starts.
  m_events.WaitFor("ScanSessionFinished", 2);
  EXPECT_EQ(m_events.Of("ScanSessionFinished")[1]["scannedFilesCount"].asUInt64(), 2u);
  EXPECT_EQ(Journal("OnDemandScanCreateV5").size(), 1u);
  EXPECT_EQ(Journal("OnDemandScanGetRuntimeOptions").size(), 1u);

  // ReinitializeInstances reaches the module's Reinitialize export once for the one live instance.
  m_scanner->ReinitializeInstances();
  EXPECT_EQ(Journal("OnDemandScanReinitialize").size(), 1u);

  // Released after its end, a session is not reported again as cancelled.
  EXPECT_EQ(Call("ReleaseInstance")["result"], true);
  EXPECT_EQ(Journal("OnDemandScanStop").size(), 1u);
  EXPECT_EQ(Journal("OnDemandScanDestroy").size(), 1u);
  EXPECT_EQ(m_events.Of("StatusChanged"), (std::vector<Json::Value>{0, 2, 0, 2}));
  EXPECT_EQ(m_events.Of("ScanSessionFinished").size(), 2u);
  EXPECT_TRUE(Call("GetOpenScanSessions").isNull());
}

TEST_F(ScannerTest, ProfilesScanTheirFoldersAndStayWithTheSession) {
  if (!InCopy()) return;
  EngineTesting::WriteFile(Drive() / "Users" / "someone" / "a.txt", "a");
  EngineTesting::WriteFile(Drive() / "Users" / "someone" / "b" / "c.txt", "c");
  std::set<std::string> users;
  for (const auto& entry : fs::recursive_directory_iterator(Drive() / "Users"))
    if (entry.is_regular_file()) users.insert(Velqa::WideToUtf8(Platform::ToWindowsPath(entry.path())));
  Config(R"({"profiles": {"3": ["C:\\ScanMe\\clean.txt"]}})");
  MakeScanner();
  struct Case {
    std::vector<int> profiles;
    std::set<std::string> files;
  };
  std::set<std::string> both = users;
  both.insert("C:\\ScanMe\\clean.txt");
  const Case cases[] = {{{1}, users}, {{3}, {"C:\\ScanMe\\clean.txt"}}, {{1, 3}, both}};
  int instance = 1000;
  for (const Case& c : cases) {
    // Each case uses a new instance (1000, 1001, 1002), so its events are told apart by service
    // name and each waits for its own first ScanSessionFinished.
    const std::string id = std::to_string(instance++);
    Json::Value parameters(Json::objectValue);
    for (int profile : c.profiles) parameters["predefinedScans"].append(profile);
    Call("Start", parameters, id);
    m_events.WaitFor("ScanSessionFinished", 1, "scanner-" + id);
    std::set<std::string> scanned;
    for (const auto& file : m_events.Of("FileScanFinished", "scanner-" + id)) scanned.insert(file["filePath"].asString());
    EXPECT_EQ(scanned, c.files);
    // The session reports the profile list exactly as it was sent in predefinedScans.
    EXPECT_EQ(Call("GetCurrentScanSession", Json::Value(Json::objectValue), id)["result"]["predefinedScanProfiles"],
              parameters["predefinedScans"]);
  }
  // Three sessions stay open, and only the querying instance 1001 is marked current.
  const Json::Value open = Call("GetOpenScanSessions", Json::Value(Json::objectValue), "1001")["result"];
  ASSERT_EQ(open.size(), 3u);
  for (const auto& session : open)
    EXPECT_EQ(session["isCurrentSession"], session["sessionId"] == "1001") << session["sessionId"].asString();
  // An unknown instance gets an empty record: empty sessionId, scanStatus 1 and all counters zero.
  // The lookup failure is logged once.
  const Json::Value none = Call("GetCurrentScanSession", Json::Value(Json::objectValue), "4711")["result"];
  EXPECT_EQ(none.toStyledString(), RtpTesting::ParseJson(R"({"sessionId": "", "scanStatus": 1, "isCurrentSession": false,
      "totalAmountOfFilesToBeScanned": 0, "scannedFilesCount": 0, "cleanFilesCount": 0, "detectedFilesCount": 0,
      "excludedFilesCount": 0, "scanErrorFilesCount": 0, "repairedEngineFilesCount": 0,
      "remediationSuccessCount": 0, "remediationFailedCount": 0})").toStyledString());
  EXPECT_EQ(m_log.Count("Couldn't find current scanner session with ID: '4711'"), 1u);
}

// The module binding and the module's own checks, without the scanner.
TEST_F(ScannerTest, TheModuleChecksItsCreationAndKeepsEveryOptionOfEachInstance) {
  if (!InCopy()) return;
  using namespace Velqa::OnDemandScan;
  namespace Exports = Velqa::OnDemandScan::Exports;
  // The records are zero-initialized. The engine record points at an empty scanner-function table,
  // and noEngine differs from full only in its null engine pointer.
  const Velqa::CoreSdk::LocalScannerFunctions scanning{};
  Velqa::CoreSdk::CoreInitializeParameters engine{};
  engine.localScannerFunctions = &scanning;
  const OnDemandScanOptionsRecord options{};
  OnDemandScanCreationRecord full{};
  full.options = &options;
  full.engineParameters = &engine;
  OnDemandScanCreationRecord noEngine = full;
  noEngine.engineParameters = nullptr;

  const HMODULE module = LoadOnDemandScanLibrary(ModuleFolder());
  const auto create = reinterpret_cast<Exports::Create>(GetProcAddress(module, "OnDemandScanCreateV5"));
  const auto destroy = reinterpret_cast<Exports::Destroy>(GetProcAddress(module, "OnDemandScanDestroy"));
  ASSERT_TRUE(create && destroy);
  struct Case {
    OnDemandScanCreationVersion version;
    const void* record;
    OnDemandScanCode code;
  };
  // Only version 5.0 is accepted: 4.0 and 5.1 give code 4. A null record gives 2, a missing engine
  // record gives 8, and the full record at 5.0 gives 0.
  const Case cases[] = {{{4, 0}, &full, 4}, {{5, 1}, &full, 4}, {{5, 0}, nullptr, 2}, {{5, 0}, &noEngine, 8},
                        {{5, 0}, &full, 0}};
  for (const Case& c : cases) {
    OnDemandScanHandle instance = nullptr;
    EXPECT_EQ(create(&c.version, c.record, 0, 0, &instance), c.code) << c.version.major << "." << c.version.minor;
    // A handle is produced exactly when creation returns 0. Destroy takes the handle's address.
    EXPECT_EQ(instance != nullptr, c.code == 0);
    if (instance) destroy(&instance);
  }

  // An export is looked up once: a cell emptied after its lookup stays empty.
  Velqa::ExportResolver resolver;
  Exports::Control cell = nullptr;
  resolver.Resolve(cell, module, "OnDemandScanStop");
  EXPECT_NE(cell, nullptr);
  cell = nullptr;
  resolver.Resolve(cell, module, "OnDemandScanStop");
  EXPECT_EQ(cell, nullptr);
  // A missing export throws a system_error with code 127 and a message naming the function.
  try {
    resolver.Resolve(cell, module, "OnDemandScanJump");
    ADD_FAILURE() << "a missing export was resolved";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 127);
    EXPECT_NE(std::string(e.what()).find("Could not find OnDemandScanJump function."), std::string::npos);
  }
  FreeLibrary(module);

  // Every setter's value comes back from its getter, in its own instance only.
  using Options = RuntimeChangeableOptionsWrapper;
  // Two wrappers are built from the same creation record. Each has its own runtime options, and
  // the checks below use that to show settings do not leak between instances.
  OnDemandScanWrapper first(ModuleFolder(), &full, 0, 0);
  OnDemandScanWrapper second(ModuleFolder(), &full, 0, 0);
  std::shared_ptr<Options> set, other;
  ASSERT_EQ(first.GetRuntimeOptions(set), 0u);
  ASSERT_EQ(second.GetRuntimeOptions(other), 0u);
  struct Number {
    OnDemandScanCode (Options::*set)(std::uint64_t);
    OnDemandScanCode (Options::*get)(std::uint64_t&);
  };
  const Number numbers[] = {{&Options::SetUrlCacheSize, &Options::GetUrlCacheSize},
                            {&Options::SetArchiveMaxSize, &Options::GetArchiveMaxSize},
                            {&Options::SetArchiveTotalMaxSize, &Options::GetArchiveTotalMaxSize},
                            {&Options::SetArchiveMaxRecursion, &Options::GetArchiveMaxRecursion},
                            {&Options::SetArchiveMaxRatio, &Options::GetArchiveMaxRatio},
                            {&Options::SetArchiveMaxCount, &Options::GetArchiveMaxCount}};
  struct Byte {
    OnDemandScanCode (Options::*set)(std::uint8_t);
    OnDemandScanCode (Options::*get)(std::uint8_t&);
  };
  const Byte bytes[] = {{&Options::SetHeuristicLevel, &Options::GetHeuristicLevel},
                        {&Options::SetFileScanType, &Options::GetFileScanType},
                        {&Options::SetArchiveExclusionMode, &Options::GetArchiveExclusionMode}};
  struct Flag {
    OnDemandScanCode (Options::*set)(bool);
    OnDemandScanCode (Options::*get)(bool&);
  };
  const Flag flags[] = {
      {&Options::SetIsArchiveScanEnabled, &Options::GetIsArchiveScanEnabled},
      {&Options::SetIsEngineRepairEnabled, &Options::GetIsEngineRepairEnabled},
      {&Options::SetDeleteDetectedFile, &Options::GetDeleteDetectedFile},
      {&Options::SetPerformSystemCleanupBeforeRemediation, &Options::GetPerformSystemCleanupBeforeRemediation},
      {&Options::SetQuarantineDetectedFileBeforeDeletion, &Options::GetQuarantineDetectedFileBeforeDeletion},
      {&Options::SetIsProtectionCloudScanEnabled, &Options::GetIsProtectionCloudScanEnabled},
      {&Options::SetIsUrlCloudScanEnabled, &Options::GetIsUrlCloudScanEnabled}};
  // Distinct values per option, so that crossed exports show.
  const auto roundTrip = [&](const auto& pairs, auto value) {
    using Value = decltype(value);
    for (const auto& [setter, getter] : pairs) {
      // untouched starts at 7. The other instance's getter must overwrite it with the default, not
      // leave the argument as it was.
      Value read{}, untouched = static_cast<Value>(7);
      EXPECT_EQ(((*set).*setter)(value), 0u);
      EXPECT_EQ(((*set).*getter)(read), 0u);
      EXPECT_EQ(read, value);
      EXPECT_EQ(((*other).*getter)(untouched), 0u);
      EXPECT_EQ(untouched, Value{});
      value = static_cast<Value>(value + 1);
    }
  };
  roundTrip(numbers, std::uint64_t{1} << 40);
  roundTrip(bytes, std::uint8_t{201});
  roundTrip(flags, true);
  std::vector<std::int32_t> types, otherTypes = {5};
  // The archive list round-trips with its order and its negative entry. The second instance
  // reports an empty list.
  EXPECT_EQ(set->SetArchivesToExcludeFromScan({3, -1, 9}), 0u);
  EXPECT_EQ(set->GetArchivesToExcludeFromScan(types), 0u);
  EXPECT_EQ(types, (std::vector<std::int32_t>{3, -1, 9}));
  otherTypes.clear();
  EXPECT_EQ(other->GetArchivesToExcludeFromScan(otherTypes), 0u);
  EXPECT_TRUE(otherTypes.empty());
  std::wstring unpack;
  // A non-ASCII unpack folder must come back as the same wide string.
  EXPECT_EQ(set->SetUnpackDirectory(L"C:\\Unpack\\\u00e9t\u00e9"), 0u);
  EXPECT_EQ(set->GetUnpackDirectory(unpack), 0u);
  EXPECT_EQ(unpack, L"C:\\Unpack\\\u00e9t\u00e9");
}

TEST_F(ScannerTest, CustomizedOptionsReachARunningModuleInTheirOrder) {
  if (!InCopy()) return;
  MakeScanner();
  // The setters a customized start is expected to call, in this order.
  // SetArchivesToExcludeFromScan is appended only in the cases that send an archive list.
  const std::vector<std::string> order = {
      "SetIsProtectionCloudScanEnabled", "SetUrlCacheSize", "SetIsArchiveScanEnabled",
      "SetIsEngineRepairEnabled", "SetIsUrlCloudScanEnabled", "SetArchiveMaxSize", "SetArchiveTotalMaxSize",
      "SetArchiveMaxRecursion", "SetArchiveMaxRatio", "SetArchiveMaxCount", "SetHeuristicLevel", "SetFileScanType",
      "SetUnpackDirectory", "SetDeleteDetectedFile", "SetPerformSystemCleanupBeforeRemediation",
      "SetQuarantineDetectedFileBeforeDeletion", "SetArchiveExclusionMode"};
  const std::string temp = Velqa::PathToUtf8(Velqa::GetProgramDataTempDirectory());
  struct Case {
    const char* configuration;
    bool excludesArchives;
    std::map<std::string, Json::Value> values;  // by setter
  };
  // Case one has archive mode 7, which becomes exclusion mode 1, and heuristics 258, which becomes
  // 2; its list [3] is not sent. Case two has mode 2 with two types, so the list is sent after the
  // other setters. Case three is empty.
  const Case cases[] = {
      {R"({"archiveScanMode": 7, "heuristicsLevel": 258, "excludedArchiveTypes": [3]})", false,
       {{"SetArchiveExclusionMode", 1}, {"SetHeuristicLevel", 2}}},
      {R"({"archiveScanMode": 2, "excludedArchiveTypes": [3, 9], "archiveMaxSize": 77, "engineRepair": true})", true,
       {{"SetArchiveExclusionMode", 2}, {"SetArchiveMaxSize", 77}, {"SetIsEngineRepairEnabled", 1}}},
      {R"({})", false, {}},
  };
  int instance = 1000;
  for (const Case& c : cases) {
    const std::string id = std::to_string(instance++);
    // A plain start on each instance comes first. The customized start that follows must then
    // reach the module instance that is already running.
    Call("Start", Paths({"C:\\ScanMe\\clean.txt"}), id);
    m_events.WaitFor("ScanSessionFinished", 1, "scanner-" + id);
    // Only journal lines written after this point belong to the customized start.
    const std::size_t before = Journal().size();
    Json::Value parameters = Paths({"C:\\ScanMe\\clean.txt"});
    parameters["scanConfiguration"] = RtpTesting::ParseJson(c.configuration);
    Call("StartCustomized", parameters, id);
    m_events.WaitFor("ScanSessionFinished", 2, "scanner-" + id);

    std::vector<std::string> setters;
    std::map<std::string, Json::Value> values;
    const auto journal = Journal();
    for (std::size_t i = before; i < journal.size(); ++i) {
      const std::string call = journal[i]["call"].asString();
      // rfind with position 0 tests for the prefix. substr drops "OnDemandScan", so
      // "OnDemandScanSetUrlCacheSize" becomes "SetUrlCacheSize".
      if (call.rfind("OnDemandScanSet", 0) != 0) continue;
      setters.push_back(call.substr(std::strlen("OnDemandScan")));
      values[setters.back()] = journal[i]["value"];
    }
    std::vector<std::string> expected = order;
    if (c.excludesArchives) expected.push_back("SetArchivesToExcludeFromScan");
    EXPECT_EQ(setters, expected) << c.configuration;
    for (const auto& [setter, value] : c.values) EXPECT_EQ(values[setter], value) << c.configuration << setter;
    if (c.excludesArchives) {
      EXPECT_EQ(values["SetArchivesToExcludeFromScan"], RtpTesting::ParseJson("[3, 9]"));
    }
    // With an empty configuration, every journaled value except the unpack folder reads as 0
    // (false counts as 0). The unpack folder is the ProgramData temp directory.
    if (std::string(c.configuration) == "{}") {
      // Missing members read as off and 0, and the unpack folder is the service's temporary folder.
      for (const auto& [setter, value] : values) {
        if (setter != "SetUnpackDirectory") {
          EXPECT_EQ(value.asUInt64(), 0u) << setter;
        }
      }
      EXPECT_EQ(values["SetUnpackDirectory"], temp);
    }
  }
}

TEST_F(ScannerTest, AModuleThatCannotBeCreatedFailsTheStartWithItsCodeText) {
  if (!InCopy()) return;
  MakeScanner();
  const std::pair<int, const char*> cases[] = {{8, "Could not create OnDemand-Scan. Error: NotInitialized"},
                                               {42, "Could not create OnDemand-Scan. Error: 42"},
                                               {0, "Could not create OnDemand-Scan. Null object returned."}};
  for (const auto& [status, text] : cases) {
    Config(R"({"createStatus": )" + std::to_string(status) + "}");
    const auto [code, what] = Failure([&] { Call("Start", Paths({"C:\\ScanMe"})); });
    EXPECT_EQ(what, text);
    EXPECT_TRUE(Call("GetOpenScanSessions").isNull()) << "no session is left behind";
  }
  // A failed create leaves no session and no instance behind, so Destroy is never journaled.
  EXPECT_TRUE(Journal("OnDemandScanDestroy").empty()) << "no instance to destroy";
  // A folder without the module fails with code 126. The module file name is appended directly to
  // the folder, which ends with a backslash.
  const auto [code, what] = Failure([&] { MakeScanner(L"C:\\Nowhere\\"); Call("Start", Paths({"C:\\ScanMe"})); });
  EXPECT_EQ(code, 126);
  EXPECT_NE(what.find("Could not load C:\\Nowhere\\manualscan.dll library."), std::string::npos) << what;
  EXPECT_EQ(Failure([&] { MakeScanner(L""); Call("Start", Paths({"C:\\ScanMe"})); }).second,
            "sdkBinaryDirectory should specify the directory with manualscan.dll");
  // Without an engine loader the module gets no engine record.
  Config("{}");
  // Clearing the registered objects removes the engine loader. The module then gets no engine
  // record and refuses with NotInitialized, the same 8 as the noEngine case above.
  DiObjects::Clear();
  MakeScanner();
  EXPECT_EQ(Failure([&] { Call("Start", Paths({"C:\\ScanMe"})); }).second,
            "Could not create OnDemand-Scan. Error: NotInitialized");
}

TEST_F(ScannerTest, ASessionWhoseOptionsCannotBeReachedIsReplacedByANewModuleInstance) {
  if (!InCopy()) return;
  Config(R"({"failRuntimeOptionsFrom": 1})");
  MakeScanner();
  Call("Start", Paths({"C:\\ScanMe"}));
  m_events.WaitFor("ScanSessionFinished", 1);
  Call("Start", Paths({"C:\\ScanMe"}));
  m_events.WaitFor("ScanSessionFinished", 2);
  EXPECT_EQ(m_log.Count("Failed to get interface for setting demand configuration."), 1u);
  // The unreachable instance is destroyed and a second one created. The second scan still reports
  // both files.
  EXPECT_EQ(Journal("OnDemandScanCreateV5").size(), 2u);
  EXPECT_EQ(Journal("OnDemandScanDestroy").size(), 1u) << "the first instance went with its session";
  EXPECT_EQ(m_events.Of("ScanSessionFinished")[1]["scannedFilesCount"].asUInt64(), 2u);
}

TEST_F(ScannerTest, ARunningScanRefusesASecondStartAndFollowsPauseAndResume) {
  if (!InCopy()) return;
  // Six more files make eight in all. The 100 ms delay per file keeps the scan running while the
  // test starts, pauses and resumes it.
  for (int i = 0; i < 6; ++i) EngineTesting::WriteFile(Drive() / "ScanMe" / ("f" + std::to_string(i)), "x");
  Config(R"({"fileDelayMs": 100})");
  MakeScanner();
  Call("RequestInstance");
  Call("RequestInstance");
  Call("Start", Paths({"C:\\ScanMe"}));
  m_events.WaitFor("StatusChanged", 1);

  // A second start on the running instance is refused with code 1247, whether customized or plain.
  const auto refused = Failure([&] { Call("StartCustomized", Paths({"C:\\ScanMe"})); });
  EXPECT_EQ(refused.first, 1247);
  EXPECT_NE(refused.second.find("Tried to start an already running or preparing to pause or paused scanner."),
            std::string::npos);
  Call("Pause");
  // Pausing adds two status changes after the first, three in all.
  m_events.WaitFor("StatusChanged", 3);
  EXPECT_TRUE(m_scanner->HasActiveScan());
  EXPECT_EQ(Failure([&] { Call("Start", Paths({"C:\\ScanMe"})); }).first, 1247) << "paused counts as active";
  Call("Resume");
  m_events.WaitFor("ScanSessionFinished", 1);
  EXPECT_EQ(m_events.Of("StatusChanged"), (std::vector<Json::Value>{0, 4, 5, 0, 2}));
  // 8 = the 2 original files plus the 6 added.
  EXPECT_EQ(m_events.Of("ScanSessionFinished")[0]["scannedFilesCount"].asUInt64(), 8u) << "the first scan kept its own count";
  EXPECT_EQ(Journal("OnDemandScanCreateV5").size(), 1u);
  // The refused starts never asked for the runtime options.
  EXPECT_TRUE(Journal("OnDemandScanGetRuntimeOptions").empty()) << "the running scan's options were left alone";
  EXPECT_FALSE(m_scanner->HasActiveScan());
  // A finished scan has nothing to pause: it stays finished.
  Call("Pause");
  Call("Resume");
  EXPECT_EQ(m_events.Of("StatusChanged").size(), 5u);
  EXPECT_FALSE(m_scanner->HasActiveScan());

  struct Refusal {
    const char* method;
    Json::Value parameters;
    int code;
    const char* text;
  };
  Json::Value empty(Json::objectValue);
  empty["paths"] = Json::Value(Json::arrayValue);
  empty["predefinedScans"] = Json::Value(Json::arrayValue);
  Json::Value unknownProfile(Json::objectValue);
  // 77 is a profile the module does not know. The module refuses it with code 9, which the start
  // reports.
  unknownProfile["predefinedScans"].append(77);
  // The unknown-instance refusals first: a start creates the session.
  const Refusal refusals[] = {
      {"Pause", Json::Value(Json::objectValue), -1, "Can't pause unknown scanner instance: '1001'"},
      {"Resume", Json::Value(Json::objectValue), -1, "Can't resume unknown scanner instance: '1001'"},
      {"Stop", Json::Value(Json::objectValue), -1, "Can't stop unknown scanner instance: '1001'"},
      {"Scan", Json::Value(Json::objectValue), 127, "Method not found (Scan)."},
      {"Start", empty, 87, "Tried to start scanner with empty list of items."},
      {"Start", unknownProfile, 9, "Scan could not be started. Error Code: 9"},
  };
  for (const Refusal& r : refusals) {
    const auto [code, what] = Failure([&] { Call(r.method, r.parameters, "1001"); });
    EXPECT_EQ(code, r.code) << r.method;
    // Only the message prefix is compared, so details after it do not matter.
    EXPECT_EQ(what.substr(0, std::strlen(r.text)), r.text) << r.method;
  }
  // Releasing an instance that was never requested still returns true.
  EXPECT_EQ(Call("ReleaseInstance", Json::Value(Json::objectValue), "4711")["result"], true);

  // No scan starts while the service shuts down, an update starts or an uninstall is pending.
  const auto sync = std::make_shared<Velqa::Tarvex::UpdateUninstallSync>();
  DiObjects::Register(sync);
  // The shutdown lock is held until the end of the test. While it lives, a start fails with code
  // 170.
  const auto shutdown = sync->LockShutdown();
  const auto [code, what] = Failure([&] { Call("Start", Paths({"C:\\ScanMe"}), "1002"); });
  EXPECT_EQ(code, 170);
  EXPECT_NE(what.find("Tried to start scanner while update or uninstall is in progress."), std::string::npos);
}

TEST_F(ScannerTest, AStopThatTakesTooLongGoesOnInTheBackgroundAndIsNotRepeatedOnRelease) {
  if (!InCopy()) return;
  ::setenv("TARVEX_TIME_SCALE", "0.02", 1);  // the 5-second wait becomes 100 ms
  for (int i = 0; i < 6; ++i) EngineTesting::WriteFile(Drive() / "ScanMe" / ("f" + std::to_string(i)), "x");
  Config(R"({"fileDelayMs": 100, "stopDelayMs": 1000})");
  MakeScanner();
  Call("Start", Paths({"C:\\ScanMe"}));
  m_events.WaitFor("StatusChanged", 1);
  // Stop returns null once the wait runs out, and the stop goes on in the background.
  EXPECT_TRUE(Call("Stop").isNull());
  EXPECT_EQ(m_log.Count("Stopping the scanner with id 1000 takes too long. No response returned to the client."), 1u);
  // Releasing the instance does not call the module's Stop again. The journal holds one Stop, and
  // the session ends with status 3.
  EXPECT_EQ(Call("ReleaseInstance")["result"], true);
  m_events.WaitFor("ScanSessionFinished", 1);
  EXPECT_EQ(m_events.Of("StatusChanged").back(), 3);
  EXPECT_EQ(Journal("OnDemandScanStop").size(), 1u);
  EXPECT_TRUE(Call("GetOpenScanSessions").isNull());
}

TEST_F(ScannerTest, TheDefaultConfigurationCarriesTheCategoriesAndTheModulesArchiveList) {
  if (!InCopy()) return;
  MakeScanner();
  struct Case {
    const char* config;
    Json::Value archives;  // null: no member
  };
  const Case cases[] = {{"{}", Json::Value()}, {R"({"defaultArchiveExclusions": [3, 7]})", RtpTesting::ParseJson("[3,7]")}};
  for (const Case& c : cases) {
    Config(c.config);
    const Json::Value result = Call("GetDefaultConfiguration")["result"];
    EXPECT_EQ(result["archiveScan"], true);
    // 1073741824 is 2^30 bytes. These defaults are the same with or without an archive list in the
    // config.
    EXPECT_EQ(result["archiveMaxSize"].asUInt64(), 1073741824u);
    EXPECT_EQ(result["archiveTotalMaxSize"].asUInt64(), 0u);
    EXPECT_EQ(result["archiveMaxRecursion"].asUInt64(), 20u);
    EXPECT_EQ(result["archiveMaxRatio"].asUInt64(), 250u);
    EXPECT_EQ(result["heuristicsLevel"], 2);
    EXPECT_EQ(result["archiveScanMode"], 1);
    for (const char* flag : {"protectionCloud", "engineRepair", "deleteInfectedFile",
                             "quarantineInfectedFileBeforeDeletion", "performSystemCleanupBeforeRemediation",
                             "isUrlCloudScanEnabled"})
      EXPECT_EQ(result[flag], true) << flag;
    EXPECT_EQ(result.get("excludedArchiveTypes", Json::Value()), c.archives) << c.config;
    EXPECT_EQ(result["threatCategories"], "") << "nothing stored: no categories, not the engine's list";
  }
  // The stored choices alone, in their stored order, each with its sign.
  for (const char* stored : {"-ADSPY", "-SPR,+APPL,-XYZ"}) {
    Velqa::GetAppSettingsStorage().Set("ThreatCategories", stored);
    EXPECT_EQ(Call("GetDefaultConfiguration")["result"]["threatCategories"], stored);
  }
  DiObjects::Clear();
  // With the registered objects cleared, the categories are empty again.
  EXPECT_EQ(Call("GetDefaultConfiguration")["result"]["threatCategories"], "") << "without an engine loader";
}

// The road of one detection: the host's remediation opens, quarantines and
// deletes the file through the real-time module's file operations.
class RemediatingScannerTest : public ScannerTest {
 protected:
  // The file-operations table must be set up before the callbacks are built from it. The
  // registered wrapper keeps a pointer to m_table, so the fixture must outlive it until TearDown
  // clears the registry.
  void SetUp() override {
    ScannerTest::SetUp();
    if (!InCopy()) return;
    const auto sdk = std::make_shared<Velqa::RealtimeProtection::CppLoader::RealtimeProtectionSDK>(
        Platform::ToWindowsPath(EngineTesting::BinFolder() / "onaccess.dll"));
    DiObjects::Register(sdk);
    Velqa::SetupFileOperations(m_table, true);
    // Only the quarantine copy is replaced, with this test's function and this fixture as its
    // context.
    m_pairs.copyToQuarantine = {this, reinterpret_cast<void*>(&CopyToQuarantine)};
    m_callbacks = Velqa::Tarvex::BuildRemediationCallbacks(m_pairs, m_logCallbacks, m_table);
    const Velqa::Remediation::RemediationConfigurationRecord configuration(ModuleFolder(), Velqa::ProxySettings{});
    DiObjects::Register(std::make_shared<Velqa::Tarvex::RemediationWrapper>(
        std::make_shared<Velqa::Remediation::RemediationWrapper>(ModuleFolder(), configuration.Get(), m_callbacks),
        &m_table));
  }

  // Takes the whole file through the table's read entry, as the quarantine module does.
  static std::uint32_t CopyToQuarantine(void* context, const char* groupId, Velqa::FileOperations::FOC* file,
                                        const char*, std::uint8_t, const char*, const char*) {
    using namespace Velqa::FileOperations;
    // Reads the file in 64-byte chunks until a read fails or returns 0 bytes. For example, a
    // 70-byte file takes reads of 64, 6 and then 0, and the copy is stored under its group id.
    auto* self = static_cast<RemediatingScannerTest*>(context);
    const auto& read = self->m_table.entries[EntryRead];
    std::string bytes;
    char chunk[64];
    std::uint64_t done = 0;
    std::uint32_t error = 0;
    while (reinterpret_cast<Functions::ReadWrite>(read.function)(read.context, file, chunk, sizeof chunk, &done,
                                                                 &error) &&
           done > 0)
      bytes.append(chunk, done);
    self->m_quarantined[groupId] = bytes;
    return 0;
  }

  Velqa::FileOperations::FileOperationsTableV2 m_table{};
  Velqa::Tarvex::RemediationHostPairs m_pairs;
  Logging::LogCallbacksV2 m_logCallbacks = Logging::GetLogCallbacksV2();
  Velqa::Remediation::RemediationCallbacks m_callbacks{};
  std::map<std::string, std::string> m_quarantined;
};

TEST_F(RemediatingScannerTest, ADetectedFileIsQuarantinedAndDeletedAndTheSessionCountsIt) {
  if (!InCopy()) return;
  // This scanner gets the set-up table instead of an empty one, so the module's file operations
  // can open and delete files.
  m_scanner = std::make_unique<Scanner>(m_table, ModuleFolder());
  m_scanner->SetEventCallback(m_events.Sink());
  // Told to keep detected files, the module only reports them.
  Json::Value keep = Paths({"C:\\ScanMe"});
  keep["scanConfiguration"] = RtpTesting::ParseJson(R"({"deleteInfectedFile": false})");
  Call("StartCustomized", keep, "1001");
  m_events.WaitFor("ScanSessionFinished", 1, "scanner-1001");
  EXPECT_EQ(m_events.Of("MalwareFound", "scanner-1001").size(), 1u);
  EXPECT_TRUE(m_events.Of("RemediationFinished", "scanner-1001").empty());
  // With deletion turned off, no remediation runs, no Remediate line is journaled, and the
  // detected file stays.
  EXPECT_TRUE(Journal("Remediate").empty());
  EXPECT_TRUE(fs::exists(Drive() / "ScanMe" / "eicar.com"));

  Call("Start", Paths({"C:\\ScanMe"}));
  m_events.WaitFor("ScanSessionFinished", 1);

  const auto malware = m_events.Of("MalwareFound");
  const auto remediations = m_events.Of("RemediationFinished");
  ASSERT_EQ(malware.size(), 1u);
  ASSERT_EQ(remediations.size(), 1u);
  EXPECT_EQ(remediations[0]["success"], true);
  EXPECT_EQ(remediations[0]["isGeneric"], false);
  EXPECT_EQ(remediations[0]["filePath"], "C:\\ScanMe\\eicar.com");
  // The remediation and the detection carry the same quarantine group id, which keys the bytes the
  // copy stored.
  EXPECT_EQ(remediations[0]["quarantineGroupId"], malware[0]["quarantineGroupId"]);
  const Json::Value summary = m_events.Of("ScanSessionFinished")[0];
  EXPECT_EQ(summary["remediationSuccessCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["repairedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["remediationFailedCount"].asUInt64(), 0u);
  EXPECT_EQ(m_log.Count("Successful remediation: 1"), 1u);

  // The quarantine copy held the whole test file. The detected file is deleted, the clean one
  // kept.
  EXPECT_EQ(m_quarantined[malware[0]["quarantineGroupId"].asString()], EngineTesting::kTestFile);
  EXPECT_FALSE(fs::exists(Drive() / "ScanMe" / "eicar.com"));
  EXPECT_TRUE(fs::exists(Drive() / "ScanMe" / "clean.txt"));
  const auto remediated = Journal("Remediate");
  ASSERT_EQ(remediated.size(), 1u);
  EXPECT_EQ(remediated[0]["status"].asUInt64(), 0u);
}

// The session callbacks, driven by a scripted module.
class SessionCallbacksTest : public ScannerTest {
 protected:
  // Writes the lines to a file and points MANUALSCAN_SCRIPT at it. The scripted module reads its
  // reports from there.
  void Script(const std::string& name, const std::string& lines) {
    const fs::path script = Drive() / (name + ".txt");
    EngineTesting::WriteFile(script, lines);
    ::setenv("MANUALSCAN_SCRIPT", script.c_str(), 1);
  }
  // Copies the scripted module in as manualscan.dll. Returns the folder as a Windows path with a
  // trailing backslash, as the scanner expects.
  static std::wstring ScriptFolder() {
    const fs::path folder = Drive() / "Script";
    fs::create_directories(folder);
    fs::copy_file(EngineTesting::BinFolder() / ".." / "tests" / "manualscan_script.dll", folder / "manualscan.dll",
                  fs::copy_options::overwrite_existing);
    return L"C:\\Script\\";
  }
};

TEST_F(SessionCallbacksTest, CountersFlagsAndEventsFollowTheModulesReports) {
  if (!InCopy()) return;
  MakeScanner(ScriptFolder());
  const std::string sha = "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F";
  Script("running", "status 0\ntotal 3\nfile 7 C:\\a\nfile 1 C:\\b\nmalware C:\\b Eicar {G} " + sha +
                        "\nremediation 5 0 0 0 0 1 C:\\b Eicar {G} " + sha +
                        "\nremediation 0 1 0 1 1 0 C:\\b Eicar {G} " + sha + "\nstatus 5\nstatus 4\n");
  // This module reports from inside its start: neither the start's tail nor a
  // callback may hold the instance lock the session queries take.
  std::atomic<int> queries{0};
  // Every event runs session queries from inside the module's reports. Nine events are raised
  // before Start returns, so a lock held across the reports would stall this test.
  m_events.OnEvent([&] {
    m_scanner->HasActiveScan();
    Call("GetOpenScanSessions");
    ++queries;
  });
  Call("Start", Paths({"C:\\b"}));
  m_events.OnEvent(nullptr);
  EXPECT_EQ(queries, 9);
  EXPECT_EQ(m_log.Count("On-demand scan callback failed"), 0u);
  EXPECT_EQ(m_events.Of("StatusChanged"), (std::vector<Json::Value>{0, 5, 4}));
  EXPECT_TRUE(m_events.Of("ScanSessionFinished").empty());
  const Json::Value session = Call("GetCurrentScanSession")["result"];
  EXPECT_EQ(session["totalAmountOfFilesToBeScanned"].asUInt64(), 3u);
  // A file of kind 7 counts as scanned but neither clean nor detected. Two files give scanned 2,
  // clean 0 and detected 1.
  EXPECT_EQ(session["scannedFilesCount"].asUInt64(), 2u) << "kind 7 counts as scanned only";
  EXPECT_EQ(session["cleanFilesCount"].asUInt64(), 0u);
  EXPECT_EQ(session["detectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(session["remediationSuccessCount"].asUInt64(), 1u) << "the generic remediation counts nowhere";
  EXPECT_EQ(session["remediationFailedCount"].asUInt64(), 0u);
  EXPECT_EQ(m_events.Of("FileScanFinished")[0]["scanResult"], 7);
  // The upper-case hash the script reports is published in lower case.
  EXPECT_EQ(m_events.Of("MalwareFound")[0]["sha256"], "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  const auto remediations = m_events.Of("RemediationFinished");
  ASSERT_EQ(remediations.size(), 2u);
  EXPECT_EQ(remediations[0]["isGeneric"], true);
  EXPECT_EQ(remediations[0]["success"], false);
  EXPECT_EQ(remediations[1]["success"], true);
  EXPECT_EQ(remediations[1]["rebootNeeded"], true);
  EXPECT_EQ(remediations[1]["configWasChanged"], true);
  EXPECT_EQ(remediations[1]["isRestartOfRemediationAfterRebootNeeded"], true);
  EXPECT_EQ(remediations[1]["sha256"], "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");

  // An export the module lacks fails the request with the lookup's error.
  const auto [code, what] = Failure([&] { Call("Pause"); });
  EXPECT_EQ(code, 127);
  EXPECT_NE(what.find("Could not find OnDemandScanPause function."), std::string::npos) << what;

  // A module that never reports its stop: the session is ended by force, silently.
  EXPECT_TRUE(m_scanner->HasActiveScan());
  // The module never reports a stop. StopAllInstances ends the session itself, logs once and
  // raises no status change, and the session then reads status 1.
  m_scanner->StopAllInstances();
  EXPECT_EQ(m_log.Count("Scan status was not correctly set, OnStatusChanged callback not called"), 1u);
  EXPECT_FALSE(m_scanner->HasActiveScan());
  EXPECT_EQ(m_events.Of("StatusChanged").size(), 3u);
  EXPECT_EQ(Call("GetCurrentScanSession")["result"]["scanStatus"], 1);
  // RemoveFinishedInstances drops the forcibly ended session, leaving no open sessions.
  m_scanner->RemoveFinishedInstances();
  EXPECT_TRUE(Call("GetOpenScanSessions").isNull());

  // Ten detected files, three successful remediations, one failed remediation that needs a reboot,
  // then final status 3. The summary reports 10, 3 and 1.
  std::string lines = "status 0\nstatus 5\nstatus 4\n";
  for (int i = 0; i < 10; ++i) lines += "file 1 C:\\b\n";
  for (int i = 0; i < 3; ++i) lines += "remediation 0 0 0 0 0 0 C:\\b Eicar {G} " + sha + "\n";
  lines += "remediation 2 1 0 0 0 0 C:\\b Eicar {G} " + sha + "\nstatus 3\n";
  Script("ending", lines);
  // The log is cleared so the counts below cover only this second session.
  m_log.Clear();
  Call("Start", Paths({"C:\\b"}), "1001");
  EXPECT_EQ(m_events.Names("scanner-1001").back(), "ScanSessionFinished");
  EXPECT_EQ(m_events.Of("StatusChanged", "scanner-1001"), (std::vector<Json::Value>{0, 5, 4, 3}));
  const Json::Value summary = m_events.Of("ScanSessionFinished", "scanner-1001")[0];
  EXPECT_EQ(summary["infectedFilesCount"].asUInt64(), 10u);
  EXPECT_EQ(summary["repairedFilesCount"].asUInt64(), 3u);
  EXPECT_EQ(summary["repairErrorCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["isRebootNeeded"], true);
  EXPECT_EQ(summary["endScanStatus"], 3);
  // No "Repaired files" line appears in this session's summary log.
  EXPECT_EQ(m_log.Count("Repaired files: "), 0u);
  EXPECT_EQ(m_log.Count("A system restart is required to complete the remediation"), 1u);

  // A failing event sink stays on this side of the module boundary.
  Script("failing", "status 0\nstatus 2\n");
  // The sink throws before recording, so this session's events are lost. The scanner logs each
  // failure, and the start does not throw.
  m_events.OnEvent([] { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(Call("Start", Paths({"C:\\b"}), "1002"));
  m_events.OnEvent(nullptr);
  // The session still reaches status 2, and two failures are logged for the two status reports.
  EXPECT_EQ(Call("GetCurrentScanSession", Json::Value(Json::objectValue), "1002")["result"]["scanStatus"], 2);
  EXPECT_EQ(m_log.Count("On-demand scan callback failed: sink broke"), 2u) << "one per status report";
}

// WriteScanSummary logs in the OnDemandSummary category, one line per counter in a fixed order.
// The failed count is a warning.
TEST(ScanSummaryLog, WritesTheLinesTheCountersCallFor) {
  using Logging::LogSeverity;
  struct Case {
    Velqa::Tarvex::ScanSummary summary;
    std::vector<std::pair<LogSeverity, std::string>> lines;
  };
  Velqa::Tarvex::ScanSummary detections;
  detections.scannedFiles = 12;
  detections.detectedFiles = 10;
  detections.successfulRemediations = 3;
  detections.failedRemediations = 1;
  detections.rebootNeeded = true;
  detections.endStatus = 2;
  // both adds a total, repaired engine files and a rescue medium. Its lines gain a total line and
  // a "Repaired files" line, and the rescue-medium line replaces the restart line even though
  // rebootNeeded is still set.
  Velqa::Tarvex::ScanSummary both = detections;
  both.totalFiles = 12;
  both.repairedEngineFiles = 2;
  both.rescueMediumNeeded = true;
  const Case cases[] = {
      {detections,
       {{LogSeverity::Information, "Scanned files: 12"},
        {LogSeverity::Information, "Detected files: 10"},
        {LogSeverity::Information, "Successful remediation: 3"},
        {LogSeverity::Warning, "Failed remediation: 1"},
        {LogSeverity::Information, "A system restart is required to complete the remediation"},
        {LogSeverity::Information, "Scan end status: 2"}}},
      {both,
       {{LogSeverity::Information, "Total amount of files to be scanned: 12"},
        {LogSeverity::Information, "Scanned files: 12"},
        {LogSeverity::Information, "Detected files: 10"},
        {LogSeverity::Information, "Repaired files: 2"},
        {LogSeverity::Information, "Successful remediation: 3"},
        {LogSeverity::Warning, "Failed remediation: 1"},
        {LogSeverity::Information, "A rescue medium is required to complete the remediation"},
        {LogSeverity::Information, "Scan end status: 2"}}},
  };
  for (const Case& c : cases) {
    Logging::Testing::LogCapture log;
    Scanner::WriteScanSummary(c.summary);
    std::vector<std::pair<LogSeverity, std::string>> lines;
    for (const auto& line : log.Lines()) {
      EXPECT_EQ(line.category, "OnDemandSummary");
      lines.emplace_back(line.level, line.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace

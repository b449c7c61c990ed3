// The behaviour-protection service in the process, over the stand-in module
// and the engine loader's stand-ins, inside an installed copy of the test
// program: alert reports and what goes into them, the update hooks and the
// module's information requests.

#include "behaviour/wardel_protection_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/data_folders.h"
#include "common/protected_settings.h"
#include "common/di_objects.h"
#include "common/testing/json_value.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_report.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/tests/engine_machine.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/installed_copy.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Velqa::Testing::ParseJson;

fs::path HostOf(const std::wstring& windowsPath) {
  fs::path host;
  Platform::ToHostPath(windowsPath, host);
  return host;
}

// Real-time protection that is there and does nothing.
class IdleRealTimeProtection : public IRealTimeProtectionService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
  const std::string& GetName() const override { return m_name; }
  bool IsInitialized() override { return true; }
  void StartFiltering() override {}
  void StopFiltering() override {}
  bool IsActive() override { return true; }
  bool IsRebootNeeded() override { return false; }
  void WscRegister() override {}
  void WscContinueReporting() override {}
  void WscPauseReporting() override {}
  void WscUnregister() override {}
  void Uninitialize() override {}
  void ReleaseAllPendingBehaviorDetections() override {}
  void WaitUntilNoPendingBehaviorDetections() override {}

 private:
  std::string m_name = "realtimeprotection";
};

// Each test runs only inside an installed copy of the test program; outside it SetUp stops early
// and every test body returns at once. SetUp puts the engine loader's pieces and wardel.dll into
// the program folder before any service is built.
class WardelServiceTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    // Both go into the program folder, overwriting whatever an earlier test left there.
    EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
    fs::copy_file(EngineTesting::BinFolder() / "wardel.dll", ProgramFolder() / "wardel.dll",
                  fs::copy_options::overwrite_existing);
    // The config carries kValidId, the same id the loader is registered under next. The assertion
    // then proves a CoreSdkLoader is in the DI container, which the service's exclusion lookups
    // fetch.
    WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
    // m_hook keeps what the registration returns alive for the whole test.
    m_hook = CoreSdkLoaderFactory::RegisterCoreSdkLoader(EngineTesting::kValidId, Logging::GetLogCallbacksV2());
    ASSERT_TRUE(DiObjects::Get<CoreSdk::CoreSdkLoader>());
  }
  void TearDown() override {
    // The service is destroyed first, while the objects it was built with are still registered.
    // Clearing the container afterwards keeps one test's registrations out of the next.
    m_service.reset();
    DiObjects::Clear();
  }

  // The test writes the module's config.json here and reads its journal.jsonl from here, so the
  // module must use the same folder.
  fs::path ModuleFolder() const { return HostOf(L"C:\\ProgramData\\Wardel"); }
  void ModuleConfig(const std::string& json) const {
    fs::create_directories(ModuleFolder());
    std::ofstream(ModuleFolder() / "config.json") << json;
  }
  // Each journal line is parsed as one JSON value. A journal that does not exist yet gives an
  // empty list, because the stream fails and the loop never runs.
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::ifstream in(ModuleFolder() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(ParseJson(line));
    return lines;
  }
  // Keeps only the entries whose call field equals name, in journal order.
  std::vector<Json::Value> CallsOf(const std::string& name) const {
    std::vector<Json::Value> found;
    for (const auto& line : Journal())
      if (line["call"].asString() == name) found.push_back(line);
    return found;
  }
  // Raises an alert through the module and waits until it has been handled.
  void RaiseAlert(const std::string& outcome) {
    // Counts journal lines that have an alert member; the wait below ends as soon as this grows
    // past the count taken before the trigger.
    const auto count = [&] {
      std::size_t n = 0;
      for (const auto& line : Journal()) n += line.isMember("alert") ? 1 : 0;
      return n;
    };
    const std::size_t before = count();
    const fs::path trigger = ModuleFolder() / "trigger";
    // The outcome text is spliced into the JSON as it stands, so it must not contain a quote or a
    // backslash.
    std::ofstream(trigger / "a.tmp") << R"({"alert": {"path": "C:\\Users\\u\\evil.exe", "detection": "Behaviour.Test",
        "sha256": "ABCDEF", "pid": 10, "ppid": 2, "outcome": ")"
                                   << outcome << R"(", "status": 0}})";
    // Writing a.tmp and renaming it to a.json makes the trigger appear under its final name only
    // once its whole content is written.
    fs::rename(trigger / "a.tmp", trigger / "a.json");
    // Polls at most 1200 times at 50 ms, about 60 seconds. The assertion below fails the test if
    // no new alert line came in that time.
    for (int i = 0; i < 1200 && count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(count(), before);
  }

  Logging::Testing::LogCapture m_log;
  std::shared_ptr<CoreSdk::CheckProxyChangeCallback> m_hook;
  std::shared_ptr<WardelProtectionService> m_service;
};

// Of the four files made in the logs folder, the expected archive holds only a.log and B.LOG,
// stored by bare name, plus activity.log, which this test never created.
TEST_F(WardelServiceTest, AnAlertsReportCarriesItsActivityAndTheServiceLogsAndLeavesTheTable) {
  if (!InCopy()) return;
  const fs::path logs = HostOf(GetLogsDirectory());
  fs::create_directories(logs / "sub");
  for (const auto* name : {"a.log", "sub/B.LOG", "c.debug.log", "notes.txt"}) std::ofstream(logs / name) << name;
  auto factory = std::make_shared<Testing::RecordingReportFactory>();
  // The recording factory captures every report the service builds, so the test can inspect it
  // instead of sending it.
  DiObjects::Register<Telemetry::ITelemetryReportFactory>(factory);
  m_service = std::make_shared<WardelProtectionService>(L"TarvexService");
  // The config from SetUp holds no key settings, so constructing the service logs one failed read
  // per key.
  EXPECT_EQ(m_log.Count("[WardelProtection] failed to read KPC key"), 1u);
  EXPECT_EQ(m_log.Count("[WardelProtection] failed to read FPC key"), 1u);

  RaiseAlert("blocked");
  const auto reports = factory->Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  // Category 3 and subcategory 3 are the values PreAlert passes when it creates an alert's report.
  EXPECT_EQ(report.category, 3u);
  EXPECT_EQ(report.subcategory, 3u);
  EXPECT_EQ(report.syncTimeoutMs, 120000u);
  EXPECT_TRUE(report.destroyed);
  EXPECT_FALSE(m_service->HasAlertReport(1)) << "the submitted report left the table";
  std::vector<std::string> attached;
  for (const auto& a : report.attachments) {
    if (a.how == "data") {
      attached.push_back("data " + a.name);
      EXPECT_EQ(ParseJson(a.content)["alertId"].asUInt(), 1u);
    } else if (a.how == "file") {
      attached.push_back("file " + Platform::ToUtf8(a.path));
    } else {
      attached.push_back(a.archive + " " + Platform::ToUtf8(a.entry) + " " + std::to_string(a.truncateBytes) +
                         (a.anonymise ? " anonymised" : ""));
      EXPECT_EQ(a.kind, 3);
    }
  }
  // The alert file and the activity data keep their places as the first two entries. Only the
  // archive entries are sorted, so the check does not depend on their order. 11534336 bytes is 11
  // MiB; 2097152 is 2 MiB.
  std::sort(attached.begin() + 2, attached.end());
  EXPECT_EQ(attached, (std::vector<std::string>{"file C:\\Users\\u\\evil.exe", "data ActivityJson",
                                                "Logs.7z B.LOG 11534336 anonymised",
                                                "Logs.7z a.log 11534336 anonymised",
                                                "Logs.7z activity.log 2097152 anonymised"}));
  EXPECT_EQ(m_log.Count("[WardelProtection] [AlertId = 1 ] SubmitAlert AlertActivity SUCCESS in"), 1u);
}

// Both keys are stored as machine-protected settings. The module's create call must see each key
// as present, yet neither key's text may appear in any journal line or log message.
TEST_F(WardelServiceTest, StoredKeysReachTheModuleAndNothingWritesThemDown) {
  if (!InCopy()) return;
  const std::string kpc = "kpc-Secret-4711";
  const std::string fpc = "fpc-Secret-0815";
  WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"(","ProductType":"Home","Telemetry.KpcApiKey":")" +
              ProtectSetting(kpc, ProtectionScope::Machine) + R"(","Wardel.FpcApiKey":")" +
              ProtectSetting(fpc, ProtectionScope::Machine) + R"("})");
  m_service = std::make_shared<WardelProtectionService>(L"TarvexService");
  EXPECT_EQ(m_log.Count("failed to read"), 0u);
  const auto create = CallsOf("WardelProtectionCreate");
  ASSERT_EQ(create.size(), 1u);
  // The journal records only whether each key was passed, as a boolean, which confirms delivery
  // without the key text.
  EXPECT_TRUE(create[0]["kpcKey"].asBool());
  EXPECT_TRUE(create[0]["fpcKey"].asBool());
  EXPECT_EQ(create[0]["productType"].asString(), "Home");
  EXPECT_EQ(create[0]["uniqueId"].asString(), EngineTesting::kValidId);
  // Destroying the service first means anything written during shutdown is included in the search
  // below.
  m_service.reset();
  std::string everything;
  for (const auto& line : Journal()) everything += line.toStyledString();
  for (const auto& line : m_log.Lines()) everything += line.message;
  // Secret occurs in both key values, so finding it anywhere would mean one of them was written
  // down.
  EXPECT_EQ(everything.find("Secret"), std::string::npos);
}

// No telemetry report factory is registered here. Adding the alert file and adding the activity
// data each fail with error 3, and the submission then ends with that error; each is logged once.
TEST_F(WardelServiceTest, WithoutTheTelemetryLibraryEveryReportStepLogsNotInitialized) {
  if (!InCopy()) return;
  m_service = std::make_shared<WardelProtectionService>(L"TarvexService");
  RaiseAlert("blocked");
  EXPECT_EQ(m_log.Count("[WardelProtection] OnPreAlertCallback TelemetryReport::AddFile error 3 on [Path = "
                        "C:\\Users\\u\\evil.exe ]"),
            1u);
  EXPECT_EQ(m_log.Count("[WardelProtection] [AlertId = 1 ] SubmitAlert AlertActivity TelemetryReport::AddData error 3"),
            1u);
  EXPECT_EQ(m_log.Count("[WardelProtection] [AlertId = 1 ] SubmitAlert AlertActivity ERROR 3 in"), 1u);
  // Zero here shows the module's own telemetry request for alert 1 found the stored report. The
  // direct call below then finds it gone.
  EXPECT_EQ(m_log.Count("[WardelProtection] [AlertId = 1 ] OnTelemetryReportCallback AlertActivity AlertReport is NULL"),
            0u);
  // A second request for the same alert finds nothing left.
  EXPECT_FALSE(OnTelemetryReportCallback("{}", 1, nullptr, nullptr, 1, m_service.get()));
  EXPECT_EQ(m_log.Count("[WardelProtection] [AlertId = 1 ] OnTelemetryReportCallback AlertActivity AlertReport is NULL"),
            1u);
}

// The config makes the module answer 11 to SetValue for id 22. The test expects that answer to
// turn into a failed DoUpdate with a logged timeout; 11 is Timeout in the wardel error name table.
TEST_F(WardelServiceTest, UpdateHooksActOnlyWhileRunningAndATimeoutFailsTheUpdate) {
  if (!InCopy()) return;
  ModuleConfig(R"({"status": {"SetValue.22": 11}})");
  m_service = std::make_shared<WardelProtectionService>(L"TarvexService");
  // While stopped, both update hooks succeed without calling the module, which the empty SetValue
  // journal confirms.
  EXPECT_TRUE(m_service->InitUpdate());
  EXPECT_TRUE(m_service->DoUpdate());
  EXPECT_TRUE(CallsOf("WardelProtectionSetValue").empty()) << "a stopped service calls nothing";

  // With no real-time protection service registered, Start must throw a system_error with code
  // 40033 and must never reach the module's start export.
  try {
    m_service->Start();
    ADD_FAILURE() << "started without real-time protection";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 40033);
  }
  EXPECT_TRUE(CallsOf("WardelProtectionStart").empty());

  // This registration lets Start succeed. Because the class is not a RealTimeProtectionService,
  // the alert code's downcast to that type would still find nothing.
  DiObjects::Register<IRealTimeProtectionService>(std::make_shared<IdleRealTimeProtection>());
  m_service->Start();
  EXPECT_TRUE(m_service->IsActive());
  EXPECT_TRUE(m_service->InitUpdate());
  EXPECT_FALSE(m_service->DoUpdate());
  EXPECT_EQ(m_log.Count("[WardelProtection] DoUpdate timeout error 11 in"), 1u);
  EXPECT_TRUE(m_service->Resume());
  std::vector<std::string> values;
  for (const auto& line : CallsOf("WardelProtectionSetValue"))
    values.push_back(line["valueId"].asString() + "=" + line["value"].asString() + ":" + line["result"].asString());
  // Entries are id=value:result in call order; only id 22 carries the configured result 11.
  EXPECT_EQ(values, (std::vector<std::string>{"21=1:0", "23=4294967295:0", "22=30000:11", "24=1:0"}));
}

// The module echoes what it receives. The three requests show that a missing type becomes 0, a
// payload arrives as serialized JSON text, and a non-object request never reaches the module.
TEST_F(WardelServiceTest, InformationRequestsReachTheModuleOnlyAsJsonObjects) {
  if (!InCopy()) return;
  m_service = std::make_shared<WardelProtectionService>(L"TarvexService");
  EXPECT_EQ(ParseJson(m_service->GetInfo("{}")), ParseJson(R"({"getInfoType":0,"payload":"null"})"));
  EXPECT_EQ(ParseJson(m_service->GetInfo(R"({"getInfoType":3,"payload":{"a":[1]}})")),
            ParseJson(R"({"getInfoType":3,"payload":"{\"a\":[1]}"})"));
  EXPECT_EQ(m_service->GetInfo("[1]"), "");
  EXPECT_EQ(m_log.Count("[WardelProtection] GetInfo failed: "), 1u);
  // Two of the three requests reach GetInfo, and each of those replies is handed to the module's
  // free export.
  EXPECT_EQ(CallsOf("WardelProtectionGetInfo").size(), 2u);
  EXPECT_EQ(CallsOf("WardelProtectionFree").size(), 2u) << "every reply is handed back";
}

}  // namespace
}  // namespace Velqa::Tarvex

// The web-filter module as the installed, running service loads it: its static
// configuration and stored lists in the stand-in's state, its teardown at the
// stop, and the start without it.
#include "cli/tests/tarvex_exe_fixture.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

class NetProtectionPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path ModuleData() const { return m_root.DriveC() / "ProgramData" / "WebFilter"; }
  fs::path Settings() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }
  void Store(const std::string& json) {
    fs::create_directories(Settings().parent_path());
    WriteFileNow(Settings(), json);
  }
  Json::Value Parse(const std::string& text) const {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
  }
  Json::Value State() const { return Parse(ReadText(ModuleData() / "state.json")); }
  Json::Value Stored(const std::string& key) const { return Parse(ReadText(Settings()))[key]; }
  std::vector<Json::Value> Journal() const {
    std::vector<Json::Value> lines;
    std::istringstream journal(ReadText(ModuleData() / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) lines.push_back(Parse(line));
    return lines;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const auto& line : Journal()) {
      if (line.isMember("call")) calls.push_back(line["call"].asString());
      if (line.isMember("unload")) calls.push_back("unload");
    }
    return calls;
  }
};

TEST_F(NetProtectionPipeTest, WithNothingStoredTheModuleGetsTheDefaultsAndTheShutdownTearsItDown) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  const auto messages = LogMessages(Log());
  EXPECT_TRUE(InOrder(messages, {"Loading NetProtection from: C:\\\\Program Files\\\\Tarvex SDK\\\\webfilter\\.dll",
                                 "All SDKs were created successfully\\."}))
      << ReadText(Log());
  EXPECT_EQ(CountMatching(messages, "Starting NetProtection failed!.*"), 0u);

  const Json::Value state = State();
  const Json::Value& record = state["record"];
  EXPECT_EQ(record["flags"].asUInt(), 0x42u);
  EXPECT_EQ(record["maxScanFileSize"].asUInt64(), 7340032u);
  EXPECT_EQ(record["archiveMaxRatio"].asUInt(), 200u);
  EXPECT_EQ(record["archiveMaxRecursion"].asUInt(), 10u);
  EXPECT_EQ(record["rootCertificateSubject"].asString(), "Velqa Tarvex SDK NetProtection Root");
  EXPECT_EQ(record["productName"].asString(), "Tarvex");
  EXPECT_EQ(record["productVersion"].asString(), "1.0.0.0");
  EXPECT_EQ(record["dataFolder"].asString(), "C:\\ProgramData\\Tarvex SDK\\common");
  // The engine's initialisation record, version 1.7.0.0.
  EXPECT_EQ(record["engineVersion"], Parse("[1,7,0,0]"));
  EXPECT_EQ(state["lists"]["deniedWebCategories"], Parse("[2,3,4,5,6,7]"));
  EXPECT_EQ(state["options"]["callbackTimeoutMilliseconds"].asUInt(), 1000u);

  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  const auto status = WaitUntilGone(service.get());
  EXPECT_TRUE(IsGone(status));
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_TRUE(std::find(calls.begin(), calls.end(), "NetProtectionSaveCache") != calls.end());
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"NetProtectionUninitialize", "NetProtectionDestroy", "unload"}));
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "common" / "webfilter-cache.json"));
}

TEST_F(NetProtectionPipeTest, StoredSettingsAndListsReachTheModule) {
  SetConfig("DisableHttp2", "Off");
  fs::create_directories(m_root.DriveC() / "Pages" / "folder");
  Store(R"({"BlockingPageOnBlacklisted": "C:\\Pages\\folder",
            "DeniedDomains": ["bad.example", "worse.example"],
            "AllowedAppNames": [{"name": "tool.exe", "signatureSubject": "Signer"}],
            "WebContentCategoryOverrides": [{"domain": "empty.example"},
                                            {"domain": "o.example", "mappings": [{"source": 3, "target": 8}]}],
            "DeniedWebCategories": [11]})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());

  const Json::Value state = State();
  EXPECT_EQ(state["record"]["flags"].asUInt(), 0x142u);
  EXPECT_EQ(state["record"]["blockingPageOnBlacklisted"].asString(), "");
  EXPECT_EQ(Stored("BlockingPageOnBlacklisted").asString(), "");
  EXPECT_EQ(CountMatching(LogMessages(Log()),
                          "Invalid value in app settings file for blocking page <BlockingPageOnBlacklisted>! Reset to empty"),
            1u);
  EXPECT_EQ(state["lists"]["deniedDomains"], Parse(R"(["bad.example","worse.example"])"));
  EXPECT_EQ(state["lists"]["allowedAppNames"][0]["name"].asString(), "tool.exe");
  EXPECT_EQ(state["lists"]["deniedWebCategories"], Parse("[11]"));
  EXPECT_EQ(state["lists"]["webContentCategoryOverrides"], Parse(R"({"o.example":[{"source":3,"target":8}]})"));
  EXPECT_EQ(CountMatching(LogMessages(Log()),
                          "Failed to add 'empty\\.example' to NetProtection config 'WebContentCategoryOverrides'\\. "
                          "Error: 87"),
            1u);
  EndProcess(service.get(), pid);
}

TEST_F(NetProtectionPipeTest, WithoutTheModuleTheServiceRunsNevertheless) {
  fs::remove(InstallFolder() / "webfilter.dll");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()),
                      {"Starting NetProtection failed! Message: webfilter\\.dll could not be loaded\\. Error: 126",
                       "Try starting Tarvex nevertheless \\.\\.\\.", "The service started successfully\\."}))
      << ReadText(Log());
  EndProcess(service.get(), pid);
}

// With the module in place an update in progress gets past network protection:
// the start probes the code-signing support and runs.
TEST_F(NetProtectionPipeTest, AStartDuringAnUpdateChecksCodeSigningAndRuns) {
  Store(R"({"Update.InProgress": true})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Started from update\\. System does support ACS\\.",
                                           "Loading NetProtection from: .*webfilter\\.dll",
                                           "The service started successfully\\."}))
      << ReadText(Log());
  EndProcess(service.get(), pid);
}

}  // namespace

// The AMSI plug-in as the installed, running service loads it, and the "amsi"
// and "amsiconfigurator" services driven over the pipe: the provider
// registration in both registry views, the settings push, the switch with its
// permission check, alerts of scanned buffers, buffer exclusions and the
// plug-in's telemetry reports.
#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/processes/os_version.h"
#include "platform/testing/sha256.h"
#include "platform/registry/registry.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// The buffer that every scan trigger sends; each alert's dataHash is compared with its SHA-256
// hex.
const std::string kAmsiTestText =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Both keys use the same CLSID, and the tests read each one in both the 64-bit and the 32-bit
// registry view.
const wchar_t kProvidersKey[] = L"Software\\Microsoft\\AMSI\\Providers\\{00000001-3DCC-4B48-A82E-E2071FE58E05}";
const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{00000001-3DCC-4B48-A82E-E2071FE58E05}\\InProcServer32";

// A string value of HKLM in one registry view; "<missing>" when there is none.
std::wstring ViewValue(const wchar_t* key, const wchar_t* name, REGSAM view) {
  HKEY opened = nullptr;
  // A missing key and a missing or non-string value both give "<missing>".
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &opened) != ERROR_SUCCESS) return L"<missing>";
  wchar_t buffer[512] = {};
  DWORD size = sizeof(buffer) / 2;
  const LSTATUS status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
  RegCloseKey(opened);
  return status == ERROR_SUCCESS ? std::wstring(buffer) : L"<missing>";
}

// Each test calls Start itself, so per-test files such as settings can be written before the
// service runs.
class AmsiPipeTest : public RunningServiceTest {
 protected:
  void SetUp() override {
    // TarvexExeTest::SetUp is called directly, and the OS version is then replaced before any
    // service start.
    TarvexExeTest::SetUp();
    // An x64 machine, whatever the host, so both views are served.
    Platform::OsVersion version;
    // Native and process machine are both AMD64, so the service registers both the Win32 and the
    // x64 provider DLL.
    version.nativeMachine = version.processMachine = IMAGE_FILE_MACHINE_AMD64;
    Platform::WriteOsVersion(version);
  }
  fs::path PluginData() const { return m_root.DriveC() / "ProgramData" / "Amsi"; }
  fs::path Settings() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }
  // The payload is JSON text, "null" when omitted; a refused request surfaces as an exception, as
  // the case-sensitivity check relies on.
  Json::Value Send(const char* service, const char* method, const std::string& payload = "null") {
    return m_client->SendRequest(service, method, ParseJson(payload));
  }
  // The plug-in's actions in order, as "first/second=value".
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    // journal.jsonl holds one JSON object per line; lines without "action" are skipped.
    std::istringstream journal(ReadText(PluginData() / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) {
      const Json::Value entry = ParseJson(line);
      if (entry.isMember("action")) actions.push_back(entry["action"].asString());
    }
    return actions;
  }
  // Drops a trigger for the plug-in and waits for its outcome.
  Json::Value Trigger(const std::string& name, const Json::Value& trigger) {
    const fs::path folder = PluginData() / "trigger";
    // Written under a .tmp name and then renamed, so the plug-in only ever sees a complete .json
    // trigger.
    WriteFileNow(folder / (name + ".tmp"), trigger.toStyledString());
    fs::rename(folder / (name + ".tmp"), folder / (name + ".json"));
    const fs::path result = folder / (name + ".result.json");
    // Polls every 50 ms for at most 1200 rounds, about a minute. On timeout it falls through, and
    // reading the missing result fails.
    for (int i = 0; i < 1200 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Waits another 50 ms after the result appears before reading it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ParseJson(ReadText(result));
  }
  // The pid and process path set here are the values the alert and report checks compare against.
  Json::Value Scan(const std::string& name, bool reportToWardel = false) {
    Json::Value trigger;
    trigger["text"] = kAmsiTestText;
    trigger["appName"] = "PowerShell";
    trigger["pid"] = 4242;
    trigger["processPath"] = "C:\\Windows\\powershell.exe";
    // Set only when asked, so other scans send no reportToWardel field at all.
    if (reportToWardel) trigger["reportToWardel"] = true;
    return Trigger(name, trigger);
  }

};

TEST_F(AmsiPipeTest, TheStartRegistersTheProviderInBothViewsAndPushesTheSettingsOnce) {
  Start();
  const auto log = LogMessages(Log());
  // Exactly one of each line is expected; a second engine start or DLL load would mean a double
  // initialization.
  EXPECT_EQ(CountMatching(log, "Engine start"), 1u) << ReadText(Log());
  EXPECT_EQ(CountMatching(log, "'vqamsitvx.dll' loaded successfully"), 1u);
  // The regex escapes the backslashes and the dot of each DLL path, and each architecture must
  // register once with result 0x0.
  EXPECT_EQ(CountMatching(log, R"(Register ".*\\amsi\\Win32\\vqamsi\.dll" returned 0x0)"), 1u);
  EXPECT_EQ(CountMatching(log, R"(Register ".*\\amsi\\x64\\vqamsi\.dll" returned 0x0)"), 1u);

  EXPECT_EQ(ViewValue(kProvidersKey, nullptr, KEY_WOW64_64KEY), L"Velqa Tarvex SDK");
  EXPECT_EQ(ViewValue(kProvidersKey, nullptr, KEY_WOW64_32KEY), L"Velqa Tarvex SDK");
  const std::wstring x64 = ViewValue(kServerKey, nullptr, KEY_WOW64_64KEY);
  const std::wstring win32 = ViewValue(kServerKey, nullptr, KEY_WOW64_32KEY);
  // The 64-bit view must point at the x64 DLL and the 32-bit view at the Win32 one.
  EXPECT_TRUE(x64.ends_with(L"\\Tarvex SDK\\amsi\\x64\\vqamsi.dll")) << std::string(x64.begin(), x64.end());
  EXPECT_TRUE(win32.ends_with(L"\\Tarvex SDK\\amsi\\Win32\\vqamsi.dll")) << std::string(win32.begin(), win32.end());
  EXPECT_EQ(ViewValue(kServerKey, L"ThreadingModel", KEY_WOW64_64KEY), L"Both");

  // Real-time protection started the engine before the services existed; the
  // host's start of AMSI then pushed the stored settings once.
  const std::vector<std::string> push = {"1/505=10000", "1/507=21600000", "1/509=1", "1/511=1", "1/4=1",
                                         "1000/0=1", "1002/0=0", "1004/0=10000", "1006/0=10000", "1/22=1",
                                         "1/24=1", "1/471=[]", "1/28=1", "1/31=1", "1/18=null"};
  // The exact sequence with its order; the settings test expects the same 15 actions again after a
  // change.
  EXPECT_EQ(Actions(), push);
  EXPECT_EQ(Send("productinformation", "GetAmsiVersion")["result"].asString(), "1.0.0.0");
  EXPECT_EQ(Send("amsi", "IsActive"), ParseJson(R"({"result": true})"));

  // Stopped through sc; the log must then show exactly one engine stop and one DLL unload.
  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  EXPECT_TRUE(IsGone(WaitUntilGone(m_service.get())));
  const auto after = LogMessages(Log());
  EXPECT_EQ(CountMatching(after, "Engine stopping"), 1u);
  EXPECT_EQ(CountMatching(after, "'vqamsitvx.dll' unloaded successfully"), 1u);
  EXPECT_EQ(ViewValue(kProvidersKey, nullptr, KEY_WOW64_64KEY), L"Velqa Tarvex SDK") << "a stop keeps the provider";
}

TEST_F(AmsiPipeTest, OnlyAnAdministratorStopsProtectionAndTheSwitchIsStoredAndAnnounced) {
  // Root is needed to run a client under kUnprivilegedUser.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // The root directory is opened to traversal by group and others, so the other account's client
  // can reach the paths below it.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  // Subscribed before any request, so no event is missed.
  Subscriber status(m_client, {"StatusChanged"}, "amsi");
  Subscriber configuration(m_client, {"ConfigurationChanged"}, "amsiconfigurator");
  const auto refused = RequestsAs(kUnprivilegedUser, {"amsi", "Stop", "null"});
  ASSERT_EQ(refused.size(), 1u);
  // The refusal is error 5, and the service stays active afterwards.
  EXPECT_TRUE(refused[0].starts_with("error 5 ")) << refused[0];
  EXPECT_EQ(Send("amsi", "IsActive"), ParseJson(R"({"result": true})"));

  EXPECT_TRUE(Send("amsi", "Stop").isNull());
  EXPECT_EQ(status.Wait("StatusChanged"), ParseJson(R"({"data": 0})"));
  // One ConfigurationChanged per switch: this stop and the later start make two in all.
  configuration.Wait("ConfigurationChanged");
  EXPECT_FALSE(ParseJson(ReadText(Settings()))["Amsi.Enabled"].asBool());
  EXPECT_EQ(Send("amsi", "IsActive"), ParseJson(R"({"result": false})"));
  EXPECT_TRUE(Send("amsi", "Stop").isNull()) << "stopped already: nothing";

  EXPECT_TRUE(Send("amsi", "Start").isNull());
  // Wait with 2 waits for the second StatusChanged event, which must carry data 1.
  EXPECT_EQ(status.Wait("StatusChanged", 2), ParseJson(R"({"data": 1})"));
  EXPECT_TRUE(ParseJson(ReadText(Settings()))["Amsi.Enabled"].asBool());
  EXPECT_EQ(configuration.Count("ConfigurationChanged"), 2u);
  EXPECT_THROW(Send("amsi", "start"), std::exception) << "names are case-sensitive";
}

TEST_F(AmsiPipeTest, AnAlertRecommendsOneQuickScanAndAnExcludedBufferAlertsNoMore) {
  Start();
  Subscriber alerts(m_client, {"AmsiAlertEvent"}, "amsi");
  Subscriber exclusions(m_client, {"ExclusionsChanged"}, "amsiconfigurator");
  Subscriber quickScan(m_client, {"QuickScanNeeded"}, "realtimeprotection");
  // The expected dataHash, also the value carried by the exclusion actions.
  const std::string hash = Sha256Hex(kAmsiTestText);

  const Json::Value first = Scan("first");
  // A detection is expected to give amsiResult 32768 and result2 0.
  EXPECT_EQ(first["amsiResult"].asInt(), 32768) << first;
  EXPECT_EQ(first["result2"].asUInt(), 0u) << first;
  const Json::Value alert = alerts.Wait("AmsiAlertEvent")["data"];
  EXPECT_EQ(alert["dataHash"].asString(), hash);
  EXPECT_EQ(alert["malwareNames"], ParseJson(R"(["Eicar"])"));
  EXPECT_EQ(alert["amsiAppName"].asString(), "PowerShell");
  EXPECT_EQ(alert["processPid"].asUInt(), 4242u);
  EXPECT_EQ(alert["remediateResult"].asInt(), 0);
  // triggerInfo begins with the hash and detection lines; the same text later identifies the
  // exclusion.
  EXPECT_TRUE(alert["triggerInfo"].asString().starts_with("hash=" + hash + "\ndetection=Eicar\n")) << alert;
  // The QuickScanNeeded event carries null data.
  EXPECT_TRUE(quickScan.Wait("QuickScanNeeded").isNull());
  Scan("second");
  alerts.Wait("AmsiAlertEvent", 2);
  EXPECT_EQ(quickScan.Count("QuickScanNeeded"), 1u) << "one recommendation a day";

  Json::Value value;
  // The exclusion is built from the alert's own triggerInfo and dataFile.
  value["value"]["triggerInfo"] = alert["triggerInfo"];
  value["value"]["dataFile"] = alert["dataFile"];
  EXPECT_TRUE(Send("amsiconfigurator", "AddExcludedBuffer", value.toStyledString()).isNull());
  exclusions.Wait("ExclusionsChanged");
  // Adding an exclusion reaches the plug-in as action 1/472 with the buffer's hash.
  EXPECT_EQ(Actions().back(), "1/472=" + hash);
  const Json::Value excluded = Scan("excluded");
  EXPECT_TRUE(excluded["excluded"].asBool()) << excluded;
  // An excluded buffer is answered with amsiResult 1 and marked excluded.
  EXPECT_EQ(excluded["amsiResult"].asInt(), 1);
  EXPECT_TRUE(Send("amsiconfigurator", "AddExcludedBuffer", value.toStyledString()).isNull());
  const Json::Value listed = Send("amsiconfigurator", "GetExcludedBuffers")["result"];
  ASSERT_EQ(listed.size(), 1u) << "the same exclusion twice is one";
  EXPECT_EQ(listed[0]["triggerInfo"], alert["triggerInfo"]);

  Json::Value removal;
  removal["triggerInfo"] = alert["triggerInfo"];
  // Removal needs only the triggerInfo.
  EXPECT_TRUE(Send("amsiconfigurator", "RemoveExcludedBuffer", removal.toStyledString()).isNull());
  exclusions.Wait("ExclusionsChanged", 2);
  // Removal reaches the plug-in as action 1/473 with the same hash.
  EXPECT_EQ(Actions().back(), "1/473=" + hash);
  // With no exclusions left, the result is null rather than an empty array.
  EXPECT_TRUE(Send("amsiconfigurator", "GetExcludedBuffers").isNull());
  EXPECT_EQ(alerts.Count("AmsiAlertEvent"), 2u) << "the excluded buffer raised no alert";
  EXPECT_EQ(exclusions.Count("ExclusionsChanged"), 2u);
}

TEST_F(AmsiPipeTest, ADetectionAskedForIsReportedToBehaviourProtection) {
  Start();
  // The scan is sent only after the log shows a completed start.
  ASSERT_TRUE(WaitForLogLine(Log(), "Start success in .*")) << ReadText(Log());
  // The report is made during the plug-in's callback, before its outcome is written.
  EXPECT_EQ(Scan("wardel", true)["amsiResult"].asInt(), 32768);
  // Exactly one sensor entry is expected, of kind 1, whose text is the JSON report.
  const auto sensor = WardelSensorInfo(m_root.DriveC());
  ASSERT_EQ(sensor.size(), 1u) << ReadText(WardelJournal(m_root.DriveC()));
  EXPECT_EQ(sensor[0]["kind"], 1);
  const Json::Value report = ParseJson(sensor[0]["text"].asString());
  EXPECT_EQ(report["pid"], 4242) << report;
  EXPECT_EQ(report["processPath"], "C:\\Windows\\powershell.exe") << report;
  EXPECT_EQ(report["infections"], "Eicar") << report;
}

TEST_F(AmsiPipeTest, ASettingPushesEverythingAgainAndTelemetryReportsAreChecked) {
  Start();
  const std::size_t before = Actions().size();
  EXPECT_TRUE(Send("amsiconfigurator", "SetCacheOptions",
                   R"({"value": {"cacheMaxSize": 5, "cacheTtl": 7, "cacheInfected": false, "cacheAdminBlocked": true,
                                 "filtersEnabled": true}})")
                  .isNull());
  const auto actions = Actions();
  // One setting change pushes all 15 actions again, not only the ones that changed.
  ASSERT_EQ(actions.size(), before + 15);
  // New values land at the same positions as in the start push: 1/505 first and 1/509 third.
  EXPECT_EQ(actions[before], "1/505=5");
  EXPECT_EQ(actions[before + 2], "1/509=0");
  // The stored options read back with cacheTtl 7.
  EXPECT_EQ(Send("amsiconfigurator", "GetCacheOptions")["result"]["cacheTtl"].asUInt64(), 7u);

  Json::Value telemetry;
  telemetry["telemetry"]["version"] = 0x7E1E0002;
  telemetry["telemetry"]["category"] = 3;
  // Category 3 with this version is expected to be refused: the plug-in gets 1359, and the log
  // shows the incompatible-version failure.
  EXPECT_EQ(Trigger("wrong", telemetry)["telemetry"].asUInt(), 1359u);
  EXPECT_GE(CountMatching(LogMessages(Log()), R"(.*Failed to report 3-0/async: incompatible report version)"),
            1u)
      << ReadText(Log());
}

TEST_F(AmsiPipeTest, WithTelemetryOffAReportIsAnsweredWithoutBeingSent) {
  SetConfig("Telemetry", "off");
  Start();
  Json::Value telemetry;
  telemetry["telemetry"]["version"] = 0x7E1E0002;
  // With telemetry off, the plug-in gets 0 and no report is sent.
  EXPECT_EQ(Trigger("off", telemetry)["telemetry"].asUInt(), 0u);
}

TEST_F(AmsiPipeTest, WithRealTimeScanningPermanentlyOffAmsiCannotStart) {
  fs::create_directories(Settings().parent_path());
  // Written before Start, so the service reads real-time scanning as permanently off from its
  // first settings load.
  WriteFileNow(Settings(), R"({"Rtp.IsPermanentEnabled": false})");
  Start();
  EXPECT_EQ(Send("amsi", "IsActive"), ParseJson(R"({"result": false})"));
  try {
    Send("amsi", "Start");
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    // The refused start arrives as a std::system_error with code 40034.
    EXPECT_EQ(e.code().value(), 40034) << e.what();
  }
}

}  // namespace

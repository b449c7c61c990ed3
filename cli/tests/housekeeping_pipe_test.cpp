// The housekeeping of a start as the installed service does it: the Security
// Center information file, the one-time removal of the filter providers behind
// the web filter's drivers, the engine's unpacked archive files and the data folders.
#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/files/file.h"
#include "platform/files/file_info.h"

#include <regex>
#include <set>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// A, B and C carry the exact display name "Velqa Operations". kOtherCase carries the same name in
// lower case, and kForeign carries another name. The tests expect only the three exact matches to
// go, which leaves kOtherCase and kForeign.
constexpr char kVelqaA[] = "{1B1F5E4C-0000-4A3E-9C51-000000000001}";
constexpr char kVelqaB[] = "{1B1F5E4C-0000-4A3E-9C51-000000000002}";
constexpr char kVelqaC[] = "{1B1F5E4C-0000-4A3E-9C51-000000000003}";
constexpr char kOtherCase[] = "{1B1F5E4C-0000-4A3E-9C51-000000000004}";
constexpr char kForeign[] = "{7D3C0A11-2222-4B4B-8A8A-0000000000AA}";

class HousekeepingPipeTest : public TarvexExeTest {
 protected:
  // Every path lies inside the emulated system root. The provider list under its wfp folder is the
  // file that the service's cleanup reads and rewrites.
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path DebugLog() const { return LogsFolder() / "TarvexService.debug.log"; }
  fs::path Data() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK"; }
  fs::path Temp() const { return Data() / "temp"; }
  fs::path Ini() const { return InstallFolder() / "SecurityProductInformation.ini"; }
  fs::path Providers() const { return m_root.Path() / "wfp" / "providers.json"; }
  Json::Value Settings() const { return ParseJson(ReadText(Data() / "settings" / "AppSettings.json")); }

  // Rewrites the whole list with all five providers, and the Velqa ones are not adjacent, so a
  // repeated call restores what an earlier start removed.
  void WriteProviders() {
    Json::Value list(Json::arrayValue);
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {kVelqaA, "Velqa Operations"},
             {kForeign, "Other Firewall"},
             {kVelqaB, "Velqa Operations"},
             {kOtherCase, "velqa operations"},
             {kVelqaC, "Velqa Operations"}}) {
      Json::Value item;
      item["key"] = key;
      item["displayName"] = name;
      list.append(item);
    }
    Json::Value root;
    root["providers"] = list;
    fs::create_directories(Providers().parent_path());
    WriteFileNow(Providers(), root.toStyledString());
  }

  // A set makes the check independent of the order in the file. A size of 5 means nothing was
  // removed, and 2 means the three exact matches were removed.
  std::set<std::string> ProviderKeys() const {
    std::set<std::string> keys;
    const Json::Value root = ParseJson(ReadText(Providers()));
    for (const auto& item : root["providers"]) keys.insert(item["key"].asString());
    return keys;
  }

  // Both network drivers, as the web filter installs them; `stopDelayMs` is how
  // long a stop of the first one takes (negative: it never stops).
  void CreateDrivers(long long stopDelayMs = 0) {
    // The loop variable is a std::string by value because the braced list holds C strings, and
    // concatenating two C strings with "+" needs one std::string operand.
    for (const std::string name : {"webfilter_network_filter", "webfilter_network_filter2"})
      ASSERT_EQ(Sc({"create", name, "type=", "kernel", "binPath=", "system32\\drivers\\" + name + ".sys"}).first, 0);
    // Only a nonzero delay rewrites the first driver's record to add StopDelayMs. The second
    // driver keeps its defaults.
    if (stopDelayMs != 0) {
      const fs::path record = m_root.Path() / "services" / "webfilter_network_filter.json";
      Json::Value entry = ParseJson(ReadText(record));
      entry["StopDelayMs"] = static_cast<Json::Int64>(stopDelayMs);
      WriteFileNow(record, entry.toStyledString());
    }
  }

  // Reads the number after "STATE :" in the sc query output. With no match it returns 0, which is
  // no Win32 service state, so any comparison with a SERVICE_* constant fails.
  DWORD DriverState(const std::string& name) {
    const auto [code, output] = Sc({"query", name});
    EXPECT_EQ(code, 0) << output;
    std::smatch match;
    return std::regex_search(output, match, std::regex("STATE +: (\\d+)")) ? std::stoul(match[1]) : 0;
  }
};

TEST_F(HousekeepingPipeTest, StartWritesTheInformationFileRemovesProvidersOnceAndCleansTheTempFolder) {
  SetConfig("LogLevel", "Debug");
  // An older version's file, with a key and a section this one no longer writes.
  WriteFileNow(Ini(), "[Products]\r\nName=Old\r\nLegacyKey=1\r\n[Extra]\r\nA=B\r\n");
  WriteProviders();
  CreateDrivers();
  // Only the first driver runs before the service starts, so only it can be stopped; the test
  // later expects no stop line for the second.
  ASSERT_EQ(Sc({"start", "webfilter_network_filter"}).first, 0);

  // Only qirm_ke_1.tmp should be deleted. The test keeps qirm_ke_2.TMP, whose extension differs in
  // case, x_qirm_ke_3.tmp, with its prefix, the folder qirm_ke_4.tmp, the link qirm_ke_5.tmp to a
  // file outside temp, and qirm_ke_6.tmp, which the holder keeps open.
  fs::create_directories(Temp() / "qirm_ke_4.tmp");
  for (const char* name : {"qirm_ke_1.tmp", "qirm_ke_2.TMP", "x_qirm_ke_3.tmp", "qirm_ke_6.tmp"})
    WriteFileNow(Temp() / name, "unpacked");
  fs::create_directories(m_root.DriveC() / "Elsewhere");
  WriteFileNow(m_root.DriveC() / "Elsewhere" / "precious.txt", "keep me");
  fs::create_symlink(m_root.DriveC() / "Elsewhere" / "precious.txt", Temp() / "qirm_ke_5.tmp");
  // Waiting for the helper's "held" line makes sure qirm_ke_6.tmp is open before the service
  // starts its cleanup.
  ChildProcess holder(HelperProgram("file_hold"), {"C:\\ProgramData\\Tarvex SDK\\temp\\qirm_ke_6.tmp"}, true);
  std::string held;
  ASSERT_TRUE(holder.ReadLine(held));
  ASSERT_EQ(held, "held");

  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  const auto log = LogMessages(Log());

  std::smatch version;
  const std::string all = ReadText(Log());
  // The version is taken from the service's own log line so the expected file need not fix it. The
  // expected text also shows that Name is replaced and that LegacyKey and [Extra] are dropped.
  ASSERT_TRUE(std::regex_search(all, version, std::regex("Starting service version \\[([0-9.]+)\\]")));
  EXPECT_EQ(ReadText(Ini()),
            "[Products]\r\nName=Velqa Tarvex SDK\r\nVersion=" + version[1].str() +
                "\r\nCompany=Velqa Software Ltd.\r\nUpgrade=FALSE\r\nEnvironment=Both\r\n"
                "PathToSignedReportingExe=C:\\Program Files\\Tarvex SDK\\wsc_reporter.exe\r\n"
                "Runtime_platform=amd64\r\n");

  // The driver stop must come before the three provider deletions, one deletion for each
  // exact-name provider.
  EXPECT_TRUE(InOrder(log, {"Stopped netprotection driver: webfilter_network_filter\\.",
                            "Successfully deleted WFP provider 'Velqa Operations'\\.",
                            "Successfully deleted WFP provider 'Velqa Operations'\\.",
                            "Successfully deleted WFP provider 'Velqa Operations'\\."}));
  EXPECT_EQ(CountMatching(log, "Stopped netprotection driver: webfilter_network_filter2\\."), 0u);
  EXPECT_EQ(ProviderKeys(), (std::set<std::string>{kOtherCase, kForeign}));
  EXPECT_EQ(DriverState("webfilter_network_filter"), SERVICE_STOPPED);
  // This flag in AppSettings.json is what the second start below reads to skip the cleanup.
  EXPECT_TRUE(Settings()["WfpProvidersCleaned"].asBool());

  EXPECT_FALSE(fs::exists(Temp() / "qirm_ke_1.tmp"));
  for (const char* name : {"qirm_ke_2.TMP", "x_qirm_ke_3.tmp", "qirm_ke_4.tmp", "qirm_ke_6.tmp"})
    EXPECT_TRUE(fs::exists(Temp() / name)) << name;
  EXPECT_TRUE(fs::is_symlink(Temp() / "qirm_ke_5.tmp"));
  EXPECT_EQ(ReadText(m_root.DriveC() / "Elsewhere" / "precious.txt"), "keep me");
  // The in-use file appears exactly once at debug level, and the deleted file also appears exactly
  // once.
  EXPECT_EQ(CountMatching(LogMessages(DebugLog()),
                          "Can't open unpacked archive file \".*\\\\temp\\\\qirm_ke_6\\.tmp\" for deletion\\. "
                          "The file is in use\\. Error: 32"),
            1u);
  EXPECT_EQ(CountMatching(LogMessages(DebugLog()), "Deleted unpacked archive file \".*qirm_ke_1\\.tmp\""), 1u);

  // Masking with the three elevated bits and the directory bit ignores any other attribute. Each
  // ELEVATED folder must be a directory that carries read-only, hidden and system.
  constexpr DWORD kElevated = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const wchar_t* folder : {L"C:\\ProgramData\\Tarvex SDK\\settings\\ELEVATED",
                                L"C:\\ProgramData\\Tarvex SDK\\common\\ELEVATED"}) {
    const DWORD attributes = GetFileAttributesW(folder);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(attributes & (kElevated | FILE_ATTRIBUTE_DIRECTORY), kElevated | FILE_ATTRIBUTE_DIRECTORY);
  }
  // Closing the holder's input lets it release the file and exit before the service is ended.
  holder.CloseInput();
  holder.Wait();
  EndProcess(service.get(), pid);

  // Done once per installation: the next start touches neither driver nor provider.
  WriteProviders();
  // The driver is started again and the log is removed, so the counts below cover only this second
  // start.
  ASSERT_EQ(Sc({"start", "webfilter_network_filter"}).first, 0);
  fs::remove(Log());
  pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(Log()), "WFP providers already cleaned\\. Skipping cleanup\\."), 1u);
  EXPECT_EQ(DriverState("webfilter_network_filter"), SERVICE_RUNNING);
  EXPECT_EQ(ProviderKeys().size(), 5u);
  EndProcess(service.get(), pid);
}

// drivers creates both drivers and starts the first one. engineUnavailable writes the marker file
// that makes opening the engine fail. logLine is a regex that must match logLines times.
// providersDeleted expects 2 keys left instead of 5. cleaned is the expected WfpProvidersCleaned
// value.
struct CleanupCase {
  const char* name;
  bool drivers;
  long long stopDelayMs;  // of the running first driver
  bool engineUnavailable;
  const char* logLine;
  size_t logLines;  // how often it is logged
  bool providersDeleted;
  bool cleaned;
  // Lets gtest print a case by its name only.
  friend void PrintTo(const CleanupCase& c, std::ostream* out) { *out << c.name; }
};

class ProviderCleanupTest : public HousekeepingPipeTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(ProviderCleanupTest, OutcomeOfTheCleanup) {
  const CleanupCase& c = GetParam();
  WriteProviders();
  if (c.drivers) {
    CreateDrivers(c.stopDelayMs);
    ASSERT_EQ(Sc({"start", "webfilter_network_filter"}).first, 0);
  }
  if (c.engineUnavailable) WriteFileNow(m_root.Path() / "wfp" / "engine-unavailable", "");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  const auto log = LogMessages(Log());
  // The whole log is printed on a mismatch to show what the cleanup did instead.
  EXPECT_EQ(CountMatching(log, c.logLine), c.logLines) << ReadText(Log());
  EXPECT_EQ(ProviderKeys().size(), c.providersDeleted ? 2u : 5u);
  EXPECT_EQ(Settings()["WfpProvidersCleaned"].asBool(), c.cleaned);
  EndProcess(service.get(), pid);
}

// DriverNeverStops keeps all five providers but still sets the flag, so no later start retries the
// cleanup. EngineUnavailable leaves the flag false. The name lambda turns each case's name into
// its test name, e.g. ".../WithoutDrivers".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderCleanupTest,
    ::testing::Values(
        // No driver installed counts as none running.
        CleanupCase{"WithoutDrivers", false, 0, false, "Successfully deleted WFP provider 'Velqa Operations'\\.", 3,
                    true, true},
        CleanupCase{"DriverNeverStops", true, -1, false,
                    "Failed to stop netprotection driver: webfilter_network_filter\\. Cleanup of WFP providers "
                    "skipped\\. Service did not stop in time\\.",
                    1, false, true},
        // A driver that takes a moment still counts as stopped once it is.
        CleanupCase{"DriverStopsSlowly", true, 1500, false,
                    "Stopped netprotection driver: webfilter_network_filter\\.", 1, true, true},
        CleanupCase{"EngineUnavailable", false, 0, true,
                    "Exception during WFP provider cleanup: Failed to open WFP engine: .*", 1, false, false}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

TEST_F(HousekeepingPipeTest, AnOldInformationFileThatCannotBeRemovedFailsTheStart) {
  // A folder with a child at the information file's path cannot be removed like a file. The start
  // must fail with Code=39 before any SDK is created.
  fs::create_directories(Ini() / "stuck");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  const auto status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(WaitForLogLine(Log(), "Error starting service! Code=39\\. Message=.*remove.*"));
  EXPECT_EQ(CountMatching(LogMessages(Log()), "All SDKs were created successfully\\."), 0u);
}

// A start from an update leaves the providers and the drivers to the next start.
TEST_F(HousekeepingPipeTest, NoProviderCleanupWhileAnUpdateIsInProgress) {
  WriteProviders();
  CreateDrivers();
  ASSERT_EQ(Sc({"start", "webfilter_network_filter"}).first, 0);
  fs::create_directories(Data() / "settings");
  // Update.InProgress is set before the service runs, so the very first start sees an update.
  WriteFileNow(Data() / "settings" / "AppSettings.json", R"({"Update.InProgress": true})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  RunOldInstanceOfAnUpdate();
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  // Past the internal services: with the web-filter module in place the start goes on.
  ASSERT_TRUE(WaitForLogLine(Log(), "All SDKs were created successfully\\.")) << ReadText(Log());
  // No line at all about WFP or the drivers may appear, and the providers and the running driver
  // stay as they were.
  EXPECT_EQ(CountMatching(LogMessages(Log()), ".*(WFP|netprotection driver).*"), 0u) << ReadText(Log());
  EXPECT_EQ(ProviderKeys().size(), 5u);
  EXPECT_EQ(DriverState("webfilter_network_filter"), SERVICE_RUNNING);
  // The flag is absent rather than false, so it does not mark the cleanup as done.
  EXPECT_FALSE(Settings().isMember("WfpProvidersCleaned"));
  const auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // The new instance is ended first, then the old instance of the update is stopped.
  EndProcess(service.get(), status.dwProcessId);
  StopOldInstance();
}

}  // namespace

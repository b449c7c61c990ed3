/*
 * Drives error telemetry end to end on a temporary system root. The fixture writes a
 * configuration, app settings, rotated service logs and program-folder files, registers a
 * recording report factory and a telemetry service, and then creates the logger objects. Tests
 * raise warnings and errors through the public entry points, poll the recording factory until
 * submitted reports appear, and read duplicate counts from state.db with SQLite. Other tests call
 * the metadata builder, the rotated-log filter, the module report customization and the DNS probe
 * directly. SetUp switches the configuration path before writing files and registering reporting,
 * and TearDown undoes these steps in reverse order.
 */
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/telemetry_callbacks.h"
#include "common/telemetry_reporter.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_report.h"
#include "platform/core/system_root.h"
#include "platform/testing/dns_responder.h"
#include "platform/testing/temp_root.h"
#include "platform/tracing/event_log.h"
#include "telemetry/event_log_export.h"
#include "telemetry/telemetry_entry_points.h"
#include "telemetry/telemetry_logger.h"
#include "telemetry/telemetry_logger_cache.h"

namespace Velqa::Tarvex {
namespace {

// An empty implementation, because the gates only need some ITelemetryService registered; the gate
// test clears this registration to close that gate and registers a new one to reopen it.
class RoadTelemetryService : public ITelemetryService {};

const std::wstring kProgramFolder = L"C:\\Program Files\\Tarvex";
// The warning test expects this id back unchanged as mixpanel_id in the report's extra.
const std::string kMixpanelId = "0123456789abcdef0123456789abcdef01234567";

// Converts a Windows path with Platform::ToHostPath; a failed conversion is recorded as a test
// failure, and whatever path it left is still returned.
std::filesystem::path RoadHost(const std::wstring& path) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(path, host));
  return host;
}

// Creates any missing parent folders, then replaces the whole file in binary mode so the text
// lands byte for byte.
void WriteText(const std::wstring& path, const std::string& text) {
  const auto host = RoadHost(path);
  std::filesystem::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary | std::ios::trunc) << text;
}

// Invalid JSON is recorded as a test failure that shows the text, and whatever the parser filled
// in is still returned.
Json::Value ParseText(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << text;
  return value;
}

// A machine with the service's logs and settings, error telemetry set up over
// a report factory that records what each report carries.
class TelemetryRoadTest : public ::testing::Test {
 protected:
  // Keeps the previous configuration path for TearDown, then writes a Tarvex.json with telemetry
  // on, proxy credentials and an API key, so the warning test can check that these are masked in
  // the report.
  void SetUp() override {
    m_configPath = GetConfigStorage().FilePath();
    GetConfigStorage().SetFilePath(kProgramFolder + L"\\Tarvex.json");
    WriteText(kProgramFolder + L"\\Tarvex.json",
              R"({"ApplicationModuleFolder":"C:\\Program Files\\Tarvex","Telemetry":"on",)"
              R"("ProxySettings":{"server":"proxy.lan","port":3128,"user":"bob","password":"c2VjcmV0"},)"
              R"("Telemetry.DcsApiKey":"protected"})");
    WriteText(GetSettingsDirectory() + L"\\AppSettings.json", R"({"ServiceSwapToken":"token","Other":1})");
    // The service logs have rotation numbers none, 1 and 3, so a report keeps the first two and
    // skips the third, as the rotation filter test spells out.
    WriteText(GetLogsDirectory() + L"\\TarvexService.log", "current");
    WriteText(GetLogsDirectory() + L"\\TarvexService.1.log", "older");
    WriteText(GetLogsDirectory() + L"\\TarvexService.3.log", "oldest");
    // The program folder holds one .log file and one other file, so the report can be checked to
    // take only the .log file from it.
    WriteText(kProgramFolder + L"\\setup.log", "setup");
    WriteText(kProgramFolder + L"\\readme.txt", "not a log");
    // Makes recorded archive attachments carry file content, which the tests then compare with the
    // text written here.
    m_factory->readArchiveFiles = true;
    DiObjects::Register<Telemetry::ITelemetryReportFactory>(m_factory);
    DiObjects::Register<ITelemetryService>(std::make_shared<RoadTelemetryService>());
    RegisterTelemetryReporting();
    // The id and the 7 come back in each report's extra as mixpanel_id and
    // partial_update_rollout_cohort_id.
    CreateTelemetryLoggerObjects(std::make_shared<TelemetrySdkAdapter>(), {kMixpanelId, 7});
  }

  // Undoes SetUp in reverse: the logger first, then both registrations, then the configuration
  // path that SetUp replaced.
  void TearDown() override {
    UninitializeTelemetryLogger();
    DiObjects::Register<ITelemetryService>(nullptr);
    DiObjects::Register<Telemetry::ITelemetryReportFactory>(nullptr);
    GetConfigStorage().SetFilePath(m_configPath);
  }

  // The reports once `count` of them are submitted; fails after 30 s.
  std::vector<Testing::RecordedReport> Submitted(std::size_t count) const {
    // A report counts as submitted once syncTimeoutMs is set. The loop re-reads the factory every
    // 20 ms and returns what it has at the deadline, which may be fewer than count, so callers
    // assert the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::vector<Testing::RecordedReport> done;
      for (const auto& report : m_factory->Reports())
        if (report.syncTimeoutMs) done.push_back(report);
      if (done.size() >= count || std::chrono::steady_clock::now() > deadline) return done;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Rows of state.db as "HASH|COUNT".
  std::vector<std::string> StoredCounts() const {
    std::vector<std::string> rows;
    // No database file means nothing was stored yet, and that reads as an empty result.
    const auto host = RoadHost(GetSettingsDirectory() + L"\\state.db");
    if (!std::filesystem::exists(host)) return rows;
    sqlite3* db = nullptr;
    sqlite3_open(host.c_str(), &db);
    // Waits up to 5 s on locks, because the logger may be writing the same database while the test
    // reads it.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, "select HASH, COUNT from TELEMETRY;",
        [](void* context, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(context)->push_back(std::string(values[0]) + "|" + values[1]);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }

  // Names of the attachments added as archive entries only, so data attachments such as
  // tvx_error.json are left out.
  static std::vector<std::wstring> Entries(const Testing::RecordedReport& report) {
    std::vector<std::wstring> entries;
    for (const auto& attachment : report.attachments)
      if (attachment.how == "archive") entries.push_back(attachment.entry);
    return entries;
  }

  // Returns null when the report has no archive entry with that name.
  static const Testing::RecordedAttachment* Entry(const Testing::RecordedReport& report, const std::wstring& name) {
    for (const auto& attachment : report.attachments)
      if (attachment.how == "archive" && attachment.entry == name) return &attachment;
    return nullptr;
  }

  // Built with the fixture, before SetUp runs, so every path that SetUp maps falls under it.
  Platform::Testing::TempSystemRoot m_root;
  std::wstring m_configPath;
  // Shared with DiObjects, so the test reads what the code under test recorded through the same
  // object.
  std::shared_ptr<Testing::RecordingReportFactory> m_factory = std::make_shared<Testing::RecordingReportFactory>();
};

TEST_F(TelemetryRoadTest, AWarningWithLogsIsReportedOnceWithItsMetadataLogsAndMaskedSettings) {
  // These properties reappear in the report metadata under extra, next to the fixed keys that the
  // logger adds.
  ReportTelemetryWarning("Realtime protection requires a reboot", {{"reason_code", "0"}, {"error_code", "5"}});
  const auto reports = Submitted(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report.category, 5u);
  EXPECT_EQ(report.subcategory, 1u);
  ASSERT_FALSE(report.attachments.empty());
  // The metadata travels as the first attachment, ahead of the archive entries.
  EXPECT_EQ(report.attachments[0].name, "tvx_error.json");
  const Json::Value error = ParseText(report.attachments[0].content);
  EXPECT_EQ(error["version"], 1);
  EXPECT_EQ(error["module_name"], "tarvex");
  EXPECT_EQ(error["reason"], "Realtime protection requires a reboot");
  EXPECT_EQ(error["type"], 2);
  EXPECT_EQ(error["count"], 1);
  const Json::Value& extra = error["extra"];
  EXPECT_EQ(extra["reason_code"], "0");
  EXPECT_EQ(extra["error_code"], "5");
  EXPECT_EQ(extra["mixpanel_id"], kMixpanelId);
  EXPECT_EQ(extra["partial_update_rollout_cohort_id"], 7);
  ASSERT_TRUE(extra["submitted_at"].isString());
  // Twenty characters fit a UTC stamp such as 1970-01-02T00:00:00Z, the form the metadata test
  // pins exactly.
  EXPECT_EQ(extra["submitted_at"].asString().size(), 20u);
  EXPECT_EQ(extra["submitted_at"].asString().back(), 'Z');

  // Rotated logs from number 3 on stay out; the module folder gives its ".log" files only.
  std::vector<std::wstring> entries = Entries(report);
  // Sorted so that the check does not depend on the order in which entries were added.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"AppSettings.json", L"Tarvex.json", L"TarvexService.1.log",
                                                 L"TarvexService.log", L"setup.log"}));
  const auto* log = Entry(report, L"TarvexService.log");
  EXPECT_EQ(log->kind, 3);
  EXPECT_TRUE(log->anonymise);
  EXPECT_EQ(log->archive, "logs.tar.zst");
  EXPECT_EQ(log->content, "current");
  // Settings leave the machine masked, from copies outside the program folder.
  const auto* config = Entry(report, L"Tarvex.json");
  EXPECT_EQ(config->kind, 1);
  EXPECT_EQ(config->truncateBytes, 10000000u);
  EXPECT_EQ(config->path.find(kProgramFolder), std::wstring::npos);
  const Json::Value configCopy = ParseText(config->content);
  // Masking replaces secret values with ***, while other fields such as the proxy server keep
  // their values.
  EXPECT_EQ(configCopy["ProxySettings"]["password"], "***");
  EXPECT_EQ(configCopy["ProxySettings"]["user"], "***");
  EXPECT_EQ(configCopy["ProxySettings"]["server"], "proxy.lan");
  EXPECT_EQ(configCopy["Telemetry.DcsApiKey"], "***");
  EXPECT_EQ(ParseText(Entry(report, L"AppSettings.json")->content)["ServiceSwapToken"], "***");
  // The copy goes once the submission returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s, because the copy is removed some time after the submission returns
  // rather than at once.
  while (std::filesystem::exists(RoadHost(config->path)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists(RoadHost(config->path)));

  // The same warning again is only counted.
  ReportTelemetryWarning("Realtime protection requires a reboot", {{"reason_code", "0"}, {"error_code", "5"}});
  // The hash covers message, severity, module name and properties, so the repeat maps to the same
  // row; that row holds count 1, and no second report reaches the factory.
  const std::uint64_t hash = ComputeEventHash("Realtime protection requires a reboot", TelemetryLoggerSeverity::Warning,
                                              "tarvex", {{"reason_code", "0"}, {"error_code", "5"}});
  EXPECT_EQ(StoredCounts(), std::vector<std::string>{std::to_string(hash) + "|1"});
  // Gives a second report 200 ms to appear before the check that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(m_factory->Reports().size(), 1u);
}

TEST_F(TelemetryRoadTest, TheGatesStoreAndQueueNothing) {
  // Each case closes one gate. The empty-message case closes none and is stopped by its empty text
  // instead.
  const struct {
    const char* what;
    std::function<void()> close;
    std::string message;
  } cases[] = {
      {"telemetry off", [] { GetConfigStorage().Set("Telemetry", "off"); }, "Gated"},
      {"not \"on\" exactly", [] { GetConfigStorage().Set("Telemetry", "On"); }, "Gated"},
      {"error telemetry inactive", [] { GetAppSettingsStorage().Set("ErrorTelemetry.Active", false); }, "Gated"},
      {"no telemetry service", [] { DiObjects::Register<ITelemetryService>(nullptr); }, "Gated"},
      {"no adapter", [] { DiObjects::Register<ITelemetrySdkAdapter>(nullptr); }, "Gated"},
      {"empty message", [] {}, ""},
  };
  // Each case reopens every gate at its end, so the next case closes only its own gate. The
  // adapter is saved first because one case clears its registration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto adapter = DiObjects::Get<ITelemetrySdkAdapter>();
    c.close();
    Logging::Testing::LogCapture log;
    // Both the entry point and the error callback are tried, and neither may store a count or log
    // anything.
    ReportTelemetryError(c.message, {{"code", "1"}});
    ReportErrorCallback(nullptr, 3, {}, c.message.c_str(), nullptr, 0, true);
    EXPECT_TRUE(StoredCounts().empty());
    // The set-up's sender thread may reach its idle wait only now, on a loaded machine.
    for (const auto& line : log.Lines())
      if (line.message.find("AsyncTelemetrySender: Waiting for events to send") == std::string::npos)
        ADD_FAILURE() << line.category << ": " << line.message;
    GetConfigStorage().Set("Telemetry", "on");
    GetAppSettingsStorage().Set("ErrorTelemetry.Active", true);
    DiObjects::Register<ITelemetryService>(std::make_shared<RoadTelemetryService>());
    DiObjects::Register<ITelemetrySdkAdapter>(adapter);
  }
  // After all cases, waits 200 ms so that any queued report could reach the factory, which must
  // still have none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(m_factory->Reports().empty());
}

TEST_F(TelemetryRoadTest, ModuleReportsGoByKindAndAFailedSendIsRetriedWithItsCount) {
  const TelemetryProperty properties[] = {{"code", "12"}};
  const TelemetryCallbacks* record = GetTelemetryCallbacks();
  // This kind-13 call must not yield a submitted report, because reports[0] is then checked to be
  // the second call's report.
  record->reportWithoutLogs->callback(nullptr, 13, {1, 0, 0, 0}, "Unknown module", properties, 1);
  // From here on the recording factory answers 5 to the synchronous submit, which the sender logs
  // as a failure and marks for retry.
  m_factory->syncAnswer = 5;
  Logging::Testing::LogCapture log;
  // The version array {2, 3, 4, 5} comes back dotted as module_version 2.3.4.5.
  record->reportWithoutLogs->callback(nullptr, 3, {2, 3, 4, 5}, "Module failed", properties, 1);
  const auto reports = Submitted(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Entries(reports[0]).empty());  // without logs
  const Json::Value error = ParseText(reports[0].attachments.at(0).content);
  EXPECT_EQ(error["module_name"], "tarvex");
  EXPECT_EQ(error["module_version"], "2.3.4.5");
  EXPECT_EQ(error["type"], 3);
  EXPECT_EQ(error["extra"]["code"], "12");
  // Waits up to 10 s for the retry line, since the send runs on the sender thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.Count("mark it for retry") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log.Count("TelemetryReportMessageSendable: Sending event failed with error code 5"), 1u);
  EXPECT_EQ(log.Count("Telemetry send failed with error code: 5, mark it for retry"), 1u);
  const std::uint64_t hash = ComputeEventHash("Module failed", TelemetryLoggerSeverity::Error, "tarvex", {{"code", "12"}});
  // The retry is written right after its log line.
  const std::vector<std::string> expected{std::to_string(hash) + "|1"};
  // Uses the same deadline and polls until state.db holds exactly the single row with count 1.
  while (StoredCounts() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(StoredCounts(), expected);
}

TEST_F(TelemetryRoadTest, AnErrorCarriesTheRecentBlueScreensAndAStoppedLoggerCollectsNoServiceLogs) {
  Platform::EventLog::Event bugCheck;
  // Dated one hour before now, with seconds scaled to the event's time units by the multiplier and
  // offset on this line.
  bugCheck.timeCreated = (static_cast<unsigned long long>(std::time(nullptr)) - 3600) * 10000000ULL + 116444736000000000ULL;
  bugCheck.provider = "BugCheck";
  bugCheck.eventId = 1001;
  bugCheck.eventType = 1;
  bugCheck.strings = {"0x0000009f"};
  // Appended to the System log before the error is raised, so the error's report can take it into
  // its CSV.
  ASSERT_TRUE(Platform::EventLog::Append("System", bugCheck));
  ReportTelemetryError("Update failed");
  auto reports = Submitted(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto* csv = Entry(reports[0], L"EventlogCsv.csv");
  ASSERT_NE(csv, nullptr);
  EXPECT_EQ(csv->kind, 6);
  EXPECT_FALSE(csv->anonymise);
  // The CSV row carries the event id and provider between commas, and the insertion string is
  // followed by " && " and CRLF.
  EXPECT_NE(csv->content.find(",1001,BugCheck,"), std::string::npos);
  EXPECT_NE(csv->content.find("0x0000009f && \r\n"), std::string::npos);

  // Once the logger is stopped, the next report has no service logs, but it still has both
  // settings files and the program folder's setup.log.
  DiObjects::Get<TelemetryLogger>()->SetStopped();
  ReportTelemetryError("Another failure");
  // Submitted(2) returns both reports, so the second error is at index 1.
  reports = Submitted(2);
  ASSERT_EQ(reports.size(), 2u);
  std::vector<std::wstring> entries = Entries(reports[1]);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::wstring>{L"AppSettings.json", L"Tarvex.json", L"setup.log"}));
}

TEST_F(TelemetryRoadTest, SettingUpTwiceMakesOneSetOfObjects) {
  const auto adapter = DiObjects::Get<ITelemetrySdkAdapter>();
  const auto logger = DiObjects::Get<TelemetryLogger>();
  const auto cache = DiObjects::Get<ITelemetryLoggerCache>();
  ASSERT_TRUE(adapter && logger && cache);
  EXPECT_EQ(DiObjects::Get<ITelemetryLogger>(), std::static_pointer_cast<ITelemetryLogger>(logger));
  // A second set-up with another id and adapter leaves the first objects registered.
  CreateTelemetryLoggerObjects(std::make_shared<TelemetrySdkAdapter>(), {"other", 1});
  EXPECT_EQ(DiObjects::Get<ITelemetrySdkAdapter>(), adapter);
  EXPECT_EQ(DiObjects::Get<TelemetryLogger>(), logger);
  EXPECT_EQ(DiObjects::Get<ITelemetryLoggerCache>(), cache);
  // Uninitializing clears all five registrations, including the event log export.
  UninitializeTelemetryLogger();
  EXPECT_FALSE(DiObjects::Get<ITelemetrySdkAdapter>() || DiObjects::Get<TelemetryLogger>() ||
               DiObjects::Get<ITelemetryLogger>() || DiObjects::Get<ITelemetryLoggerCache>() ||
               DiObjects::Get<IEventLogExport>());
}

TEST(TelemetryMetadataTest, PropertiesAreCutAtWholeCharactersAndTheFixedKeysWin) {
  TelemetryProperties many;
  // With 31 properties, the metadata keeps k1 to k30, drops k31 and records the cut in
  // extra_truncated_at; with 30 properties that marker is absent.
  for (int i = 1; i <= 31; ++i) many.emplace_back("k" + std::to_string(i), "v");
  const Json::Value truncated = BuildReportMetadata(many, "id", 3, 0);
  EXPECT_EQ(truncated["extra_truncated_at"], "30");
  EXPECT_TRUE(truncated.isMember("k30"));
  EXPECT_FALSE(truncated.isMember("k31"));
  many.pop_back();
  EXPECT_FALSE(BuildReportMetadata(many, "id", 3, 0).isMember("extra_truncated_at"));

  // Keys are cut at 50 bytes and values at 500, and each cut adds "...". A 51-byte key becomes 50
  // k's plus "...", a 500-byte value stays whole, and a 501-byte value becomes its first 500 bytes
  // plus "...".
  const std::string key51(51, 'k'), value500(500, 'v');
  // "é" is two bytes: the 50th byte would split one.
  const std::string accented = std::string(49, 'a') + "\xC3\xA9" + "zz";
  const Json::Value cut = BuildReportMetadata(
      {{key51, "x"}, {"whole", value500}, {"long", value500 + "w"}, {accented, "1"}, {"submitted_at", "mine"}},
      "id", -1, 86400);
  EXPECT_TRUE(cut.isMember(std::string(50, 'k') + "..."));
  EXPECT_EQ(cut["whole"].asString(), value500);
  EXPECT_EQ(cut["long"].asString(), value500 + "...");
  EXPECT_TRUE(cut.isMember(std::string(49, 'a') + "..."));
  EXPECT_EQ(cut["submitted_at"], "1970-01-02T00:00:00Z");
  EXPECT_EQ(cut["mixpanel_id"], "id");
  EXPECT_EQ(cut["partial_update_rollout_cohort_id"], -1);
  // The same rule applies at 500 bytes: a three-byte character starting at byte 500 would end at
  // byte 502, so the text keeps only the 499 r's.
  EXPECT_EQ(CutText(std::string(499, 'r') + "\xE2\x82\xAC", 500), std::string(499, 'r') + "...");
}

TEST(TelemetryMetadataTest, RotatedServiceLogsFromNumberThreeAreSkipped) {
  const struct {
    const char* path;
    bool skipped;
  } cases[] = {
      {"TarvexService.log", false},
      {"TarvexService.2.log", false},
      {"TarvexService.3.log", true},
      {"tarvexservice2.12.LOG", true},
      {"C:\\ProgramData\\Tarvex SDK\\logs\\TarvexService.4.log", true},
      {"TarvexService.debug.5.log", false},
      {"TarvexService.3.log.bak", false},
      {"TarvexService.99999999999999999999.log", true},
  };
  // Case and folder do not matter, and a 20-digit number is still skipped. Number 2, text after
  // .log, or a .debug part before the number keeps the file.
  for (const auto& c : cases) EXPECT_EQ(IsRotatedServiceLogToSkip(c.path), c.skipped) << c.path;
}

TEST(ModuleReportCustomizationTest, NameResolutionFailuresOfTheUpdateModuleGetDiagnostics) {
  Platform::Testing::TempSystemRoot root;
  const std::wstring configPath = GetConfigStorage().FilePath();
  GetConfigStorage().SetFilePath(kProgramFolder + L"\\Tarvex.json");
  // Writes the update server URL together with the DNS test domain and server that the diagnostics
  // read from configuration.
  const auto writeConfig = [](const std::string& url) {
    WriteText(kProgramFolder + L"\\Tarvex.json", R"({"UpdateServerUrl":")" + url +
                                                     R"(","Telemetry.DnsTestDomain":"vendor.example",)"
                                                     R"("Telemetry.DnsTestServer":"127.0.0.1:5353"})");
  };
  using S = TelemetryLoggerSeverity;
  const TelemetryProperties curl = {{"curl_error_code", "CURLE_COULDNT_RESOLVE_HOST"}};
  const struct {
    const char* what;
    std::uint32_t kind;
    TelemetryProperties properties;
    bool internet;
    std::int32_t failingTest;  // -1: every query succeeds
    std::string url;
    S severity;
    bool withLogs;
    std::vector<std::string> added;
  } cases[] = {
      {"another module", 1, curl, false, -1, "https://update.example", S::Error, true, {}},
      {"no curl code", 8, {{"code", "1"}}, true, -1, "https://update.example", S::Error, true, {"internet_available=true"}},
      {"other curl code", 8, {{"curl_error_code", "CURLE_OPERATION_TIMEDOUT"}}, false, -1, "https://update.example",
       S::Error, true, {"internet_available=false"}},
      {"offline", 8, curl, false, 0, "https://update.example", S::Warning, false,
       {"internet_available=false", "dns_test_microsoft_system=9003 vendor.example system",
        "dns_test_microsoft_via_8888=0 vendor.example 127.0.0.1:5353",
        "dns_test_download_server_system=0 update.example system",
        "dns_test_download_server_via_8888=0 update.example 127.0.0.1:5353"}},
      {"online, DNS fine", 8, curl, true, -1, "http://UPDATE.example:8080/path", S::Warning, false, {}},
      {"online, one query fails", 8, curl, true, 3, "https://update.example", S::Error, true, {}},
      {"no update host", 8, curl, true, -1, "ftp://update.example", S::Error, true, {"internet_available=true"}},
  };
  std::vector<std::string> asked;
  // In the offline case, query 0 fails with 9003. Severity drops to Warning, logs are dropped, and
  // four dns_test properties follow internet_available=false, each tagged here with the host and
  // server it asked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig(c.url);
    int query = 0;
    const ConnectivityDiagnostics diagnostics{
        [&] { return c.internet; },
        [&](const std::string& host, const std::optional<std::string>& server) -> std::int32_t {
          // Queries are numbered in the order they are asked, so failingTest picks one by
          // position, and -1 matches none.
          const int index = query++;
          // The status carries what was asked, so the added texts show it.
          asked.push_back(host + " " + server.value_or("system"));
          return index == c.failingTest ? 9003 : 0;
        }};
    // Cleared for each case so that askedIndex lines up with this case's queries.
    asked.clear();
    TelemetryProperties properties = c.properties;
    S severity = S::Error;
    bool withLogs = true;
    // Starts from Error with logs, so severity or withLogs changes only when the customization
    // changes them.
    ApplyModuleReportCustomization(diagnostics, c.kind, properties, severity, withLogs);
    EXPECT_EQ(severity, c.severity);
    EXPECT_EQ(withLogs, c.withLogs);
    // Cases with no expected additions skip this check, so they do not assert that nothing was
    // added.
    if (!c.added.empty()) {
      std::vector<std::string> added;
      std::size_t askedIndex = 0;
      // Only properties appended after the case's own are compared, and each DNS one is extended
      // with the query it reported, in order.
      for (std::size_t i = c.properties.size(); i < properties.size(); ++i) {
        std::string text = properties[i].first + "=" + properties[i].second;
        if (properties[i].first.starts_with("dns_test_")) text += " " + asked.at(askedIndex++);
        added.push_back(text);
      }
      EXPECT_EQ(added, c.added);
    }
  }
  GetConfigStorage().SetFilePath(configPath);
}

TEST(ModuleReportCustomizationTest, TheDnsTestAsksTheGivenServerWithItsPort) {
  // The responder knows one name, so the probe answers 0 for that name and 9003 for an unknown
  // one.
  Platform::Testing::DnsResponder responder(std::map<std::string, std::string>{{"update.example.test", "10.0.0.1"}});
  EXPECT_EQ(DnsQueryTest("update.example.test", responder.Address()), 0);
  EXPECT_EQ(DnsQueryTest("missing.example.test", responder.Address()), 9003);
  EXPECT_EQ(responder.Asked(), (std::vector<std::string>{"update.example.test", "missing.example.test"}));
  // A malformed server, or a port that is missing, zero, too large or not numeric, gives 87 before
  // any query goes out, as the query count still at 2 shows.
  for (const char* server : {"not an address", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:5x"})
    EXPECT_EQ(DnsQueryTest("update.example.test", std::string(server)), 87) << server;
  EXPECT_EQ(responder.Queries(), 2);
}

}  // namespace
}  // namespace Velqa::Tarvex

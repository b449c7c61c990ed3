// Error telemetry of the installed, running service: its start, reports of the
// service and of the real-time module reaching the event store state.db and a
// loopback data-collection service, and the usage-event tracker's stop.

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/tests/tarvex_exe_fixture.h"
#include "common/protected_settings.h"
#include "engine/tests/engine_machine.h"
#include "platform/testing/certificates.h"
#include "platform/testing/dns_responder.h"
#include "platform/testing/telemetry_services.h"
#include "platform/tracing/event_log.h"
#include "telemetry_sdk/core/tests/read_archive.h"

namespace Velqa::Tarvex {
namespace {

// The fixture drives the installed service through the base fixture's Start, SetConfig and Log.
// Its helpers feed the real-time module trigger files, then read back what reached state.db, the
// loopback endpoint and the collection fake.
class TelemetryStartPipeTest : public RunningServiceTest {
 protected:
  void SetUp() override {
    RunningServiceTest::SetUp();
    // The trigger folder must exist before any RunTrigger, because RunTrigger renames its file
    // into it and fs::rename does not create missing parent folders.
    fs::create_directories(OnaccessData() / "trigger");
  }

  // This folder on the test root's drive C holds config.json, the trigger folder and
  // journal.jsonl, the files through which the tests talk to the real-time module.
  fs::path OnaccessData() const { return m_root.DriveC() / "ProgramData" / "Onaccess"; }

  // Starts the service tracking at `endpoint` and lets the real-time module
  // detect a file, whose usage event is posted there.
  void StartAndDetect(Platform::Testing::LoopbackHttpServer& endpoint) {
    // ASSERT_TRUE in a void helper only returns from the helper, so callers wrap StartAndDetect in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(TrackAt(endpoint));
    fs::create_directories(m_root.DriveC() / "Watch");
    // The watch list is written before Start, and the detected file only after it, so the file
    // appears in a folder the module already watches.
    EngineTesting::WriteFile(OnaccessData() / "config.json", R"({"watch": ["C:\\Watch"]})");
    Start();
    EngineTesting::WriteFile(m_root.DriveC() / "Watch" / "found.com", EngineTesting::kTestFile);
    ASSERT_TRUE(WaitForPostedEvent(endpoint, "OnFileDetection")) << ReadText(Log());
  }
  // The event store that the telemetry tests query; several tests check that it was never created.
  fs::path StateDb() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "state.db"; }

  // Hands the real-time module one trigger and waits for its journal line.
  Json::Value RunTrigger(const std::string& name, const std::string& json) {
    // The trigger is written under a .part name and then renamed into the trigger folder, so the
    // module never picks up half-written JSON.
    const fs::path part = OnaccessData() / (name + ".part");
    WriteFileNow(part, json);
    fs::rename(part, OnaccessData() / "trigger" / (name + ".json"));
    // Polls up to 1200 times at 50 ms, about 60 s. Each round rereads the whole journal and
    // returns the first line whose "trigger" equals the file name, e.g. "reboot.json" for the name
    // "reboot".
    for (int i = 0; i < 1200; ++i) {
      std::istringstream journal(ReadText(OnaccessData() / "journal.jsonl"));
      for (std::string line; std::getline(journal, line);) {
        Json::Value entry;
        std::istringstream(line) >> entry;
        if (entry["trigger"].asString() == name + ".json") return entry;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On time-out the test is marked failed but goes on with a null value, so a following
    // ["reported"].asBool() reads false instead of crashing.
    ADD_FAILURE() << "no journal line for " << name;
    return Json::Value();
  }

  // The rows of a query on state.db, columns joined by "|".
  std::vector<std::string> Query(const std::string& statement) const {
    std::vector<std::string> rows;
    // An absent state.db gives no rows without opening it, because sqlite3_open would create the
    // file and break the tests that expect it not to exist.
    if (!fs::exists(StateDb())) return rows;
    sqlite3* db = nullptr;
    sqlite3_open(StateDb().c_str(), &db);
    // Waits up to 5 s on a lock held by the running service instead of failing the query at once
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, statement.c_str(),
        [](void* context, int columns, char** values, char**) {
          std::string row;
          // Joins each row's columns with "|", with NULL as an empty string; e.g. MESSAGE, TYPE,
          // MODULE, METADATA of the reboot warning give "Realtime protection requires a
          // reboot|2|tarvex|reason_code:0;error_code:5".
          for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
          // The context is the &rows passed to sqlite3_exec below; returning 0 lets sqlite3_exec
          // go on to the next row.
          static_cast<std::vector<std::string>*>(context)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }

  // The files the collection service got once it has every one of `names`; fails after 60 s.
  std::map<std::string, std::string> UploadedOnce(const Platform::Testing::DataCollectionFake& collection,
                                                  const std::vector<std::string>& names) {
    // The same 60 s poll as RunTrigger. It returns the whole map as soon as every required name is
    // present, so other uploaded files may be in it too.
    for (int i = 0; i < 1200; ++i) {
      auto files = collection.UploadedFiles();
      if (std::all_of(names.begin(), names.end(), [&](const std::string& name) { return files.count(name) > 0; }))
        return files;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The failure message carries the event count and the service log; the files uploaded so far
    // are still returned so the caller's checks can run.
    ADD_FAILURE() << "not uploaded; " << collection.Events().size() << " events\n" << ReadText(Log());
    return collection.UploadedFiles();
  }

  // Unpacks an uploaded archive into a map from entry name to content; a name repeated in the
  // archive keeps its last entry's data.
  static std::map<std::string, std::string> ArchiveEntries(const std::string& archive) {
    std::map<std::string, std::string> entries;
    for (auto& entry : Velqa::Telemetry::Testing::ReadArchive({archive.begin(), archive.end()}))
      entries[entry.name] = std::move(entry.data);
    return entries;
  }
};

TEST_F(TelemetryStartPipeTest, TheStartReadsTheKeysAndReportsOfServiceAndModuleReachTheStore) {
  // The service starts with no API keys and no proxy configured, which the log checks below rely
  // on.
  Start();
  // The log's bracketed tags, "[Telemetry]" among them, are not part of the matched message.
  EXPECT_TRUE(WaitForLogLine(Log(), "Reading Api keys")) << ReadText(Log());
  // No KPC key was set, so its read failure is logged during the key reading.
  EXPECT_TRUE(WaitForLogLine(Log(), "failed to read KPC key"));
  // Either outcome of the start passes, but a failed start must log a numeric code.
  EXPECT_TRUE(WaitForLogLine(Log(), R"(Service (has started\.|failed to start\. Code: \d+\.))"));
  // No ProxySettings were configured, so no proxy line may appear.
  EXPECT_EQ(ReadText(Log()).find("[Telemetry] ProxySettings used"), std::string::npos) << "no proxy is set";

  // The module's reboot request becomes the service's own warning.
  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  // The reboot request is stored as a TYPE 2 row of module tarvex, with its reason and code as
  // "key:value" pairs joined by ";" in METADATA.
  EXPECT_EQ(Query("select MESSAGE, TYPE, MODULE, METADATA from TELEMETRY;"),
            std::vector<std::string>{"Realtime protection requires a reboot|2|tarvex|reason_code:0;error_code:5"});
  // Pins the exact CREATE text, column order and spacing included, as sqlite_master keeps it.
  EXPECT_EQ(Query("select sql from sqlite_master where name='TELEMETRY';"),
            std::vector<std::string>{"CREATE TABLE TELEMETRY(HASH    TEXT PRIMARY KEY,COUNT   INT,CREATED TEXT,"
                                     "MESSAGE TEXT,TYPE INT,MODULE TEXT,MAJOR INT,MINOR INT,REVISION INT,BUILD INT,"
                                     "METADATA TEXT,FILES TEXT)"});

  // The module's own report through the record's entries; kind 13 names no module.
  EXPECT_TRUE(RunTrigger("unknown", R"({"event": "Telemetry", "kind": 13, "message": "Nobody", "withLogs": true})")
                  ["reported"].asBool());
  // Kind 1 is stored under module realtimeprotection with TYPE 3. The version array fills MAJOR
  // through BUILD, 1 and 4 being checked, and the properties become "code:7;exception:boom".
  EXPECT_TRUE(RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": false,
                                       "properties": [["code", "7"], ["exception", "boom"]], "version": [1, 2, 3, 4]})")
                  ["reported"].asBool());
  // An empty message is still acknowledged as reported, yet the count below shows that it adds no
  // row.
  EXPECT_TRUE(RunTrigger("silent", R"({"event": "Telemetry", "kind": 1, "message": "", "withLogs": true})")
                  ["reported"].asBool());
  EXPECT_EQ(Query("select MESSAGE, TYPE, MODULE, MAJOR, BUILD, METADATA from TELEMETRY where MODULE <> 'tarvex';"),
            std::vector<std::string>{"Filter failed|3|realtimeprotection|1|4|code:7;exception:boom"});
  // The two rows are the reboot warning and "Filter failed"; neither the kind 13 report nor the
  // empty message is stored.
  EXPECT_EQ(Query("select count(*) from TELEMETRY;"), std::vector<std::string>{"2"});
}

TEST_F(TelemetryStartPipeTest, WithTelemetryOffNothingIsStored) {
  // With telemetry off the service still starts and reads its keys, which the test waits for
  // before sending triggers.
  SetConfig("Telemetry", "off");
  Start();
  EXPECT_TRUE(WaitForLogLine(Log(), "Reading Api keys")) << ReadText(Log());
  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": true})");
  // Neither trigger creates the store at all, not even an empty state.db.
  EXPECT_FALSE(fs::exists(StateDb()));
}

TEST_F(TelemetryStartPipeTest, WithErrorTelemetryInactiveNothingIsStoredNorSent) {
  Platform::Testing::DataCollectionFake collection;
  collection.AcceptEveryFile();
  // The fake is set as the production endpoint, so any upload would show up in
  // collection.Events().
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  fs::create_directories(SettingsFile().parent_path());
  // The settings file is written before Start, so the inactive switch is read from the beginning.
  WriteFileNow(SettingsFile(), R"({"ErrorTelemetry.Active": false})");
  Start();
  EXPECT_TRUE(WaitForLogLine(Log(), "Service has started\\.")) << ReadText(Log());
  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": true})");
  // A report is stored before it is queued.
  EXPECT_FALSE(fs::exists(StateDb()));
  // With nothing stored, nothing is queued, so the collection fake sees no event.
  EXPECT_TRUE(collection.Events().empty());
}

TEST_F(TelemetryStartPipeTest, ARealTimeDetectionPostsItsUsageEventWithTheCommonProperties) {
  Platform::Testing::LoopbackHttpServer endpoint;
  // Answers 200 so that the usage event's transfer completes.
  endpoint.AnswerStatus(200);
  ASSERT_NO_FATAL_FAILURE(StartAndDetect(endpoint));
  std::string body;
  for (const auto& request : endpoint.Requests())
    if (request.body.find("OnFileDetection") != std::string::npos) body = request.body;
  EXPECT_NE(body.find(R"("event":"RealTimeProtection OnFileDetection")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("RealtimeProtection active":"true")"), std::string::npos) << body;
  // The installed copy runs network protection too.
  EXPECT_NE(body.find(R"("NetProtection active":"true")"), std::string::npos) << body;
  // Only the presence of the version property is checked, not its value.
  EXPECT_NE(body.find(R"("Tvx Version":")"), std::string::npos) << body;
}

TEST_F(TelemetryStartPipeTest, AWarningReachesTheCollectionServiceWithItsLogsAndMaskedSettingsOnce) {
  Platform::Testing::DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  const std::string dcsKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string kpcKey = "kpc-Key-4711";
  // Both keys are stored protected for the machine scope; the checks below look for their clear
  // text in the upload header and in the logs.
  SetConfig("Telemetry.DcsApiKey", ProtectSetting(dcsKey, ProtectionScope::Machine));
  SetConfig("Telemetry.KpcApiKey", ProtectSetting(kpcKey, ProtectionScope::Machine));
  // A stored password without a server: masked in the copy, and no proxy in use.
  Json::Value proxy;
  proxy["server"] = "";
  proxy["port"] = 0;
  proxy["user"] = "bob";
  proxy["password"] = ProtectSetting("proxy-Secret-99", ProtectionScope::User);
  SetConfig("ProxySettings", proxy);
  // The user folder and the earlier log line that names it let the test check that the uploaded
  // log replaces the profile path with %userprofile%.
  fs::create_directories(m_root.DriveC() / "Users" / "alice");
  fs::create_directories(LogsFolder());
  WriteFileNow(Log(), "earlier run: C:\\Users\\alice\\Documents\\notes.txt\n");
  // Two rotated logs: only the .1 log is expected in the archive, not the .3 log.
  WriteFileNow(LogsFolder() / "TarvexService.1.log", "older\n");
  WriteFileNow(LogsFolder() / "TarvexService.3.log", "oldest\n");
  Start();
  ASSERT_TRUE(WaitForLogLine(Log(), "Service has started\\.")) << ReadText(Log());
  const std::string startLog = ReadText(Log());
  // Neither key read fails, and no proxy is used because the server is empty.
  EXPECT_EQ(startLog.find("failed read DCS key"), std::string::npos) << startLog;
  EXPECT_EQ(startLog.find("failed to read KPC key"), std::string::npos) << startLog;
  EXPECT_EQ(startLog.find("ProxySettings used"), std::string::npos) << startLog;

  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  // With logs, the reboot warning uploads a metadata file and a logs archive.
  auto uploaded = UploadedOnce(collection, {"tvx_error.json", "logs.tar.zst"});
  ASSERT_EQ(collection.Events().size(), 1u);
  // The decrypted DCS key travels as the X-VELQA-APIKEY header.
  EXPECT_EQ(collection.Events()[0].Header("X-VELQA-APIKEY"), dcsKey);
  const Json::Value metadata = ParseJson(uploaded["tvx_error.json"]);
  EXPECT_EQ(metadata["version"], 1) << metadata;
  EXPECT_EQ(metadata["module_name"], "tarvex");
  EXPECT_EQ(metadata["reason"], "Realtime protection requires a reboot");
  EXPECT_EQ(metadata["type"], 2);
  EXPECT_EQ(metadata["count"], 1);
  const Json::Value& extra = metadata["extra"];
  EXPECT_EQ(extra["reason_code"], "0") << extra;
  EXPECT_EQ(extra["error_code"], "5");
  // The id must be exactly 40 hex digits.
  EXPECT_TRUE(std::regex_match(extra["mixpanel_id"].asString(), std::regex("[0-9a-fA-F]{40}"))) << extra;
  EXPECT_TRUE(extra["partial_update_rollout_cohort_id"].isNumeric()) << extra;
  // The submission time ends in "Z", a UTC timestamp.
  EXPECT_TRUE(extra["submitted_at"].asString().ends_with("Z")) << extra;

  const auto entries = ArchiveEntries(uploaded["logs.tar.zst"]);
  for (const char* name : {"TarvexService.log", "TarvexService.1.log", "AppSettings.json", "Tarvex.json"})
    EXPECT_TRUE(entries.count(name)) << name;
  // Only the .1 rotated log is packed; the .3 log stays out.
  EXPECT_FALSE(entries.count("TarvexService.3.log"));
  const std::string& serviceLog = entries.count("TarvexService.log") ? entries.at("TarvexService.log") : "";
  EXPECT_NE(serviceLog.find("earlier run: C:\\%userprofile%\\Documents\\notes.txt"), std::string::npos) << serviceLog;
  EXPECT_EQ(serviceLog.find("alice"), std::string::npos);
  const Json::Value config = ParseJson(entries.count("Tarvex.json") ? entries.at("Tarvex.json") : "");
  // The password, the user and both API keys are replaced by "***", while other settings are
  // copied as stored.
  EXPECT_EQ(config["ProxySettings"]["password"], "***") << config;
  EXPECT_EQ(config["ProxySettings"]["user"], "***");
  EXPECT_EQ(config["Telemetry.DcsApiKey"], "***");
  EXPECT_EQ(config["Telemetry.KpcApiKey"], "***");
  EXPECT_EQ(config["Telemetry.DcsUrl.Production"], collection.EventsUrl()) << "the rest as stored";

  // The repeat is only counted; a different report still goes out.
  RunTrigger("reboot2", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  // The repeated warning adds no second row for tarvex, and the stored COUNT reads 1.
  EXPECT_EQ(Query("select COUNT from TELEMETRY where MODULE = 'tarvex';"), std::vector<std::string>{"1"});
  RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": false})");
  // The first report's two files, then this one's metadata.
  for (int i = 0; i < 1200 && collection.Uploads().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // UploadedFiles holds the latest content under each name, so tvx_error.json now carries the
  // second report.
  uploaded = collection.UploadedFiles();
  EXPECT_EQ(ParseJson(uploaded["tvx_error.json"])["reason"], "Filter failed");
  // The two events are the first warning and "Filter failed"; the repeat sent none.
  EXPECT_EQ(collection.Events().size(), 2u);

  // The clear keys never reach a log.
  for (const auto& entry : fs::recursive_directory_iterator(LogsFolder())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadText(entry.path());
    EXPECT_EQ(text.find(dcsKey), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(kpcKey), std::string::npos) << entry.path();
  }
}

TEST_F(TelemetryStartPipeTest, AnErrorWithLogsCarriesTheRecentBlueScreenRecords) {
  Platform::Testing::DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  // Current Unix seconds minus the given days and one more hour, scaled to 100 ns units and
  // shifted by a fixed offset to the event record's time form. The extra hour keeps daysAgo(0) in
  // the past.
  const auto daysAgo = [](int days) {
    return (static_cast<unsigned long long>(std::time(nullptr)) - days * 86400ULL - 3600) * 10000000ULL +
           116444736000000000ULL;
  };
  Platform::EventLog::Event bugCheck;
  bugCheck.provider = "BugCheck";
  bugCheck.eventId = 1001;
  bugCheck.eventType = 1;
  bugCheck.computerName = "TVX-TEST-PC";
  // This record, 20 days old, is expected to be left out of the upload.
  bugCheck.timeCreated = daysAgo(20);
  bugCheck.strings = {"0x00000050"};
  ASSERT_TRUE(Platform::EventLog::Append("System", bugCheck));
  // The second record is current and the only one expected in the CSV.
  bugCheck.timeCreated = daysAgo(0);
  bugCheck.strings = {"0x0000009f"};
  ASSERT_TRUE(Platform::EventLog::Append("System", bugCheck));
  Start();

  RunTrigger("error", R"({"event": "Telemetry", "kind": 1, "message": "Driver failed", "withLogs": true})");
  const auto uploaded = UploadedOnce(collection, {"tvx_error.json", "logs.tar.zst"});
  // Kind 1 with logs is reported as type 3, as state.db stores it in the first test.
  EXPECT_EQ(ParseJson(uploaded.at("tvx_error.json"))["type"], 3);
  const auto entries = ArchiveEntries(uploaded.at("logs.tar.zst"));
  ASSERT_TRUE(entries.count("EventlogCsv.csv")) << entries.size() << " entries";
  const std::string& csv = entries.at("EventlogCsv.csv");
  const std::string header = "Log Name,Number,Level,Date and Time,EventId,Source,ComputerName,Message\r\n";
  ASSERT_EQ(csv.substr(0, header.size()), header) << csv;
  const std::string line = csv.substr(header.size());
  EXPECT_TRUE(line.starts_with("System,")) << csv;
  // The line ends with the event id, source, computer name and the record's string followed by "
  // && ".
  EXPECT_TRUE(line.ends_with("1001,BugCheck,TVX-TEST-PC,0x0000009f && \r\n")) << csv;
  // The only "\r\n" after the header is at the end, so the 20-day-old record is absent.
  EXPECT_EQ(line.find("\r\n"), line.size() - 2) << "one line only: " << csv;
}

TEST_F(TelemetryStartPipeTest, ANameResolutionFailureOfTheUpdateModuleOfflineIsAWarningWithDnsStatuses) {
  Platform::Testing::DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  // The responder knows only update.example.test, so the test domain cannot resolve.
  Platform::Testing::DnsResponder responder(std::map<std::string, std::string>{{"update.example.test", "10.0.0.1"}});
  SetConfig("UpdateServerUrl", "https://update.example.test/tarvex");
  SetConfig("Telemetry.DnsTestDomain", "vendor.example.test");
  SetConfig("Telemetry.DnsTestServer", responder.Address());
  // The machine reports no internet and names the responder as its only DNS server.
  WriteFileNow(Platform::MachineFolder("os") / "network.json",
               R"({"Internet": false, "DnsServers": [")" + responder.Address() + R"("]})");
  Start();

  // Kind 13 is acknowledged as reported but sends nothing, as the event count below confirms.
  EXPECT_TRUE(RunTrigger("unknown", R"({"event": "Telemetry", "kind": 13, "message": "Nobody", "withLogs": true})")
                  ["reported"].asBool());
  RunTrigger("update", R"({"event": "Telemetry", "kind": 8, "message": "Download failed", "withLogs": true,
                           "properties": [["curl_error_code", "CURLE_COULDNT_RESOLVE_HOST"]]})");
  // Only the metadata is awaited, because no logs archive is expected for this report.
  const auto uploaded = UploadedOnce(collection, {"tvx_error.json"});
  EXPECT_EQ(collection.Events().size(), 1u) << "kind 13 reports nothing";
  // Although the trigger asked for logs, this warning is uploaded without an archive.
  EXPECT_FALSE(uploaded.count("logs.tar.zst"));
  const Json::Value metadata = ParseJson(uploaded.at("tvx_error.json"));
  EXPECT_EQ(metadata["reason"], "Download failed");
  // Kind 8 becomes type 2 here, unlike kind 1, which became type 3.
  EXPECT_EQ(metadata["type"], 2) << metadata;
  const Json::Value& extra = metadata["extra"];
  EXPECT_EQ(extra["curl_error_code"], "CURLE_COULDNT_RESOLVE_HOST");
  EXPECT_EQ(extra["internet_available"], "false") << extra;
  // Both lookups of the test domain report the same failure status, while both lookups of the
  // update host report 0.
  EXPECT_EQ(extra["dns_test_microsoft_system"], "9003");
  EXPECT_EQ(extra["dns_test_microsoft_via_8888"], "9003");
  EXPECT_EQ(extra["dns_test_download_server_system"], "0");
  EXPECT_EQ(extra["dns_test_download_server_via_8888"], "0");
  // Both the machine's resolvers and the named server are the loopback responder.
  EXPECT_EQ(responder.Asked(), (std::vector<std::string>{"vendor.example.test", "vendor.example.test",
                                                          "update.example.test", "update.example.test"}));
}

TEST_F(TelemetryStartPipeTest, TheStopAbortsAUsageEventTransferThatNeverEnds) {
  Platform::Testing::LoopbackHttpServer endpoint;
  // The endpoint never answers, so the usage event's transfer stays open until something aborts
  // it.
  endpoint.StallAnswers(true);
  ASSERT_NO_FATAL_FAILURE(StartAndDetect(endpoint));

  // Process protection, on by default, would refuse the stop.
  m_client->SendRequest("realtimeprotectionconfigurator", "SetIsProcessProtectionEnabled", ParseJson(R"({"value": false})"));
  m_client->Stop();
  m_client.reset();
  // Timing starts after the client is gone, so only the service's own stop is measured.
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(Sc({"stop", "TarvexService"}).first, 0);
  // The service may take up to 120 s to disappear; the bounds below are what the test actually
  // checks.
  ASSERT_TRUE(IsGone(WaitUntilGone(m_service.get(), std::chrono::seconds(120))));
  m_pid = 0;
  const auto took = std::chrono::steady_clock::now() - stopped;
  // The drain waits its 10 s, then the abort ends the transfer at once, not at its own 300 s time-out.
  EXPECT_GE(took, std::chrono::seconds(10));
  // Finishing well under 60 s shows the transfer was aborted rather than left to time out.
  EXPECT_LT(took, std::chrono::seconds(60));
  // The tracker is uninitialized, the drain times out, the tracker reports itself stopped, and
  // only then are the SDKs stopped.
  EXPECT_TRUE(InOrder(LogMessages(Log()),
                      {"Uninitialize Mixpanel", "AsyncTelemetrySender: Timeout while waiting for async events to finish\\. .*",
                       "MixpanelEventTracker: Stopped", "Stopping Sdks\\.\\.\\."}))
      << ReadText(Log());
}

}  // namespace
}  // namespace Velqa::Tarvex

// Error telemetry of the installed, running service: its start, and reports of
// the service and of the real-time module reaching the event store state.db.

#include <sqlite3.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli/tests/tarvex_exe_fixture.h"
#include "engine/tests/engine_machine.h"
#include "platform/testing/certificates.h"

namespace Velqa::Tarvex {
namespace {

class TelemetryStartPipeTest : public RunningServiceTest {
 protected:
  void SetUp() override {
    RunningServiceTest::SetUp();
    fs::create_directories(OnaccessData() / "trigger");
  }

  fs::path OnaccessData() const { return m_root.DriveC() / "ProgramData" / "Onaccess"; }
  fs::path StateDb() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "state.db"; }

  // Hands the real-time module one trigger and waits for its journal line.
  Json::Value RunTrigger(const std::string& name, const std::string& json) {
    const fs::path part = OnaccessData() / (name + ".part");
    WriteFileNow(part, json);
    fs::rename(part, OnaccessData() / "trigger" / (name + ".json"));
    for (int i = 0; i < 1200; ++i) {
      std::istringstream journal(ReadText(OnaccessData() / "journal.jsonl"));
      for (std::string line; std::getline(journal, line);) {
        Json::Value entry;
        std::istringstream(line) >> entry;
        if (entry["trigger"].asString() == name + ".json") return entry;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no journal line for " << name;
    return Json::Value();
  }

  // The rows of a query on state.db, columns joined by "|".
  std::vector<std::string> Query(const std::string& statement) const {
    std::vector<std::string> rows;
    if (!fs::exists(StateDb())) return rows;
    sqlite3* db = nullptr;
    sqlite3_open(StateDb().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, statement.c_str(),
        [](void* context, int columns, char** values, char**) {
          std::string row;
          for (int i = 0; i < columns; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "");
          static_cast<std::vector<std::string>*>(context)->push_back(row);
          return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
  }
};

TEST_F(TelemetryStartPipeTest, TheStartReadsTheKeysAndReportsOfServiceAndModuleReachTheStore) {
  Start();
  // The log's bracketed tags, "[Telemetry]" among them, are not part of the matched message.
  EXPECT_TRUE(WaitForLogLine(Log(), "Reading Api keys")) << ReadText(Log());
  EXPECT_TRUE(WaitForLogLine(Log(), "failed to read KPC key"));
  EXPECT_TRUE(WaitForLogLine(Log(), R"(Service (has started\.|failed to start\. Code: \d+\.))"));
  EXPECT_EQ(ReadText(Log()).find("[Telemetry] ProxySettings used"), std::string::npos) << "no proxy is set";

  // The module's reboot request becomes the service's own warning.
  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  EXPECT_EQ(Query("select MESSAGE, TYPE, MODULE, METADATA from TELEMETRY;"),
            std::vector<std::string>{"Realtime protection requires a reboot|2|tarvex|reason_code:0;error_code:5"});
  EXPECT_EQ(Query("select sql from sqlite_master where name='TELEMETRY';"),
            std::vector<std::string>{"CREATE TABLE TELEMETRY(HASH    TEXT PRIMARY KEY,COUNT   INT,CREATED TEXT,"
                                     "MESSAGE TEXT,TYPE INT,MODULE TEXT,MAJOR INT,MINOR INT,REVISION INT,BUILD INT,"
                                     "METADATA TEXT,FILES TEXT)"});

  // The module's own report through the record's entries; kind 13 names no module.
  EXPECT_TRUE(RunTrigger("unknown", R"({"event": "Telemetry", "kind": 13, "message": "Nobody", "withLogs": true})")
                  ["reported"].asBool());
  EXPECT_TRUE(RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": false,
                                       "properties": [["code", "7"], ["exception", "boom"]], "version": [1, 2, 3, 4]})")
                  ["reported"].asBool());
  EXPECT_TRUE(RunTrigger("silent", R"({"event": "Telemetry", "kind": 1, "message": "", "withLogs": true})")
                  ["reported"].asBool());
  EXPECT_EQ(Query("select MESSAGE, TYPE, MODULE, MAJOR, BUILD, METADATA from TELEMETRY where MODULE <> 'tarvex';"),
            std::vector<std::string>{"Filter failed|3|realtimeprotection|1|4|code:7;exception:boom"});
  EXPECT_EQ(Query("select count(*) from TELEMETRY;"), std::vector<std::string>{"2"});
}

TEST_F(TelemetryStartPipeTest, WithTelemetryOffNothingIsStored) {
  SetConfig("Telemetry", "off");
  Start();
  EXPECT_TRUE(WaitForLogLine(Log(), "Reading Api keys")) << ReadText(Log());
  RunTrigger("reboot", R"({"event": "RebootNeeded", "reason": 0, "code": 5})");
  RunTrigger("module", R"({"event": "Telemetry", "kind": 1, "message": "Filter failed", "withLogs": true})");
  EXPECT_FALSE(fs::exists(StateDb()));
}

TEST_F(TelemetryStartPipeTest, ARealTimeDetectionPostsItsUsageEventWithTheCommonProperties) {
  Platform::Testing::LoopbackHttpServer endpoint;
  endpoint.EnableTls();
  endpoint.AnswerStatus(200);
  ASSERT_TRUE(Platform::Testing::TrustInMachineRoot(endpoint.CaCertificateDer()));
  SetConfig("Mixpanel.Host", endpoint.HostAndPort());
  fs::create_directories(m_root.DriveC() / "Watch");
  EngineTesting::WriteFile(OnaccessData() / "config.json", R"({"watch": ["C:\\Watch"]})");
  Start();
  EngineTesting::WriteFile(m_root.DriveC() / "Watch" / "found.com", EngineTesting::kTestFile);
  ASSERT_TRUE(WaitForPostedEvent(endpoint, "OnFileDetection")) << ReadText(Log());
  std::string body;
  for (const auto& request : endpoint.Requests())
    if (request.body.find("OnFileDetection") != std::string::npos) body = request.body;
  EXPECT_NE(body.find(R"("event":"RealTimeProtection OnFileDetection")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("RealtimeProtection active":"true")"), std::string::npos) << body;
  // The installed copy runs network protection too.
  EXPECT_NE(body.find(R"("NetProtection active":"true")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("Tvx Version":")"), std::string::npos) << body;
}

}  // namespace
}  // namespace Velqa::Tarvex

// Remediations the module could only finish after a restart of the system, as
// the installed, running service finishes them at its next start: records of an
// earlier boot are remediated through the real modules and leave the store,
// records of this boot wait.
#include "cli/tests/tarvex_exe_fixture.h"

#include "engine/tests/engine_machine.h"
#include "platform/processes/exit_code.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

class RemediationPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path Store() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "temp" / "remediation.store"; }
  fs::path Journal() const { return m_root.DriveC() / "ProgramData" / "Remediation" / "journal.jsonl"; }

  std::vector<Json::Value> Remediations() const {
    std::vector<Json::Value> lines;
    std::istringstream text(ReadText(Journal()));
    for (std::string line; std::getline(text, line);) {
      Json::Value entry;
      std::istringstream(line) >> entry;
      if (entry["call"].asString() == "RemediationRemediateDetectionV9") lines.push_back(entry);
    }
    return lines;
  }
  // Until the module has remediated `count` detections (another process: polled).
  std::vector<Json::Value> WaitForRemediations(std::size_t count) const {
    for (int i = 0; i < 1200; ++i) {
      auto lines = Remediations();
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Remediations();
  }
  static bool WaitUntilGone(const fs::path& file) {
    for (int i = 0; i < 1200 && fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !fs::exists(file);
  }
  Json::Value StoredRecords() const {
    Json::Value root;
    std::istringstream(ReadText(Store())) >> root;
    return root;
  }

  static Json::Value Record(const std::string& bootId, Json::UInt64 upTime, const std::string& path) {
    Json::Value record(Json::objectValue);
    record["systemUpTime"] = upTime;
    record["bootId"] = bootId;
    record["engineVersion"] = "1.0";
    record["quarantineGroupId"] = "group-restart";
    record["vdfVersion"] = "2.0";
    record["additionalTelemetryInformationProperties"]["scanId"] = "7";
    record["detectionName"] = "Eicar-Test-Signature";
    record["quarantineInfectedFileBeforeDeletion"] = true;
    record["deleteInfectedFile"] = true;
    record["performSystemCleanup"] = false;
    record["filePath"] = path;
    return record;
  }
};

TEST_F(RemediationPipeTest, AtTheFirstStartAfterARestartStoredRemediationsAreFinished) {
  fs::create_directories(m_root.DriveC() / "Data");
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "earlier.com", EngineTesting::kTestFile);
  EngineTesting::WriteFile(m_root.DriveC() / "Data" / "current.com", EngineTesting::kTestFile);
  // One record of an earlier boot written late in it, one of this boot whose
  // uptime alone would have it taken for an earlier one.
  Json::Value store(Json::objectValue);
  store["86400"] = Record("an-earlier-boot", 86400, "C:\\Data\\earlier.com");
  store["99999999"] = Record(Platform::BootId(), 99999999, "C:\\Data\\current.com");
  fs::create_directories(Store().parent_path());
  EngineTesting::WriteFile(Store(), store.toStyledString());

  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());

  const auto calls = WaitForRemediations(1);
  ASSERT_EQ(calls.size(), 1u) << ReadText(Log());
  EXPECT_EQ(calls[0]["filePath"].asString(), "C:\\Data\\earlier.com");
  EXPECT_EQ(calls[0]["detectionName"].asString(), "Eicar-Test-Signature");
  EXPECT_EQ(calls[0]["quarantineGroupId"].asString(), "group-restart");
  EXPECT_EQ(calls[0]["pairs"]["Remediation Is Restart After Reboot"].asString(), "true");
  EXPECT_EQ(calls[0]["pairs"]["scanId"].asString(), "7");
  EXPECT_EQ(calls[0]["status"].asUInt(), 0u) << calls[0];

  // The quarantined copy is what a client sees; the file itself is gone.
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  const Json::Value items = client->SendRequest("quarantine", "GetItems", Json::Value())["result"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["originalPath"].asString(), "C:\\Data\\earlier.com") << items;
  // The file goes when the replay lets go of it.
  EXPECT_TRUE(WaitUntilGone(m_root.DriveC() / "Data" / "earlier.com"));
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "Data" / "current.com"));
  EXPECT_EQ(StoredRecords().getMemberNames(), std::vector<std::string>{"99999999"});
  client->Stop();
  EndProcess(service.get(), pid);
}

}  // namespace

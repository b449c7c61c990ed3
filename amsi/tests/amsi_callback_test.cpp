/*
 * Tests AmsiPluginCallback, the conversion from scan record to alert, and the sensor-report
 * editing. The tests use a real AmsiEngine built on an all-empty operations table. Alerts are
 * caught through the engine's alert callback, and ScanRecordFixture supplies a record whose text
 * views point into the fixture's own strings.
 */
#include "amsi/amsi_callback.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "amsi/amsi_engine.h"
#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

using namespace Amsi;

// A scan record with the texts it points to.
struct ScanRecordFixture {
  // The record holds pointer and length views of these strings, so Refresh must run after any of
  // them changes.
  std::u16string appName = u"PowerShell";
  std::u16string dataFile;
  std::u16string processPath = u"C:\\Windows\\powershell.exe";
  std::string engineName = "Tarvex", ruleName, detection = "Eicar";
  std::string hashName = "SCAN_FILE_HASH", hashValue = "ABCDEF", groupName = "scan_quarantine_group", group = "g1";
  // These arrays are what record.detectionNames and record.entries point to.
  PluginText names[1]{};
  AmsiNameValue entries[2]{};
  AmsiScanRecord record{};

  ScanRecordFixture() {
    // The callback checks this size against its own. The later test sets it to 479 to provoke the
    // mismatch path.
    record.size = sizeof(AmsiScanRecord);
    // 2026-12-15 04:00:00.123 UTC
    const std::uint64_t ticks = (1797307200ull * 1000 + 123) * 10000 + 116444736000000000ull;
    std::memcpy(record.scanTime, &ticks, 8);
    // Bytes 0, 8, 16 and so on up to 248 give the hex text in kHashText. For example, byte 31 is
    // 248, which is written as f8.
    for (int i = 0; i < 32; ++i) record.bufferHash[i] = static_cast<std::uint8_t>(i * 8);
    record.bufferSize = 68;
    record.processId = 4242;
    record.amsiResult = 32768;
    record.userAlert[0] = record.userAlert[1] = 1;
    record.isUtf8 = 1;
    Refresh();
  }
  // The views have to be rebuilt because reassigning a string may move its characters. Refresh
  // also resets detectionCount to 1.
  void Refresh() {
    record.appName = {appName.c_str(), appName.size()};
    record.dataFile = {dataFile.c_str(), dataFile.size()};
    record.processPath = {processPath.c_str(), processPath.size()};
    record.engineName = {engineName.c_str(), engineName.size()};
    record.ruleName = {ruleName.c_str(), ruleName.size()};
    names[0] = {detection.c_str(), detection.size()};
    record.detectionNames = names;
    record.detectionCount = 1;
    // The callback takes the SCAN_FILE_HASH value as the alert's sha256 and the
    // scan_quarantine_group value as its quarantineGroupId.
    entries[0] = {{hashName.c_str(), hashName.size()}, {hashValue.c_str(), hashValue.size()}};
    entries[1] = {{groupName.c_str(), groupName.size()}, {group.c_str(), group.size()}};
    record.entries = entries;
    record.entryCount = 2;
  }
};

const std::string kHashText = "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8";

// DiObjects is cleared after each test. The members are built in declaration order, so root exists
// before the engine and is destroyed after it.
class AmsiCallbackTest : public ::testing::Test {
 protected:
  AmsiCallbackTest() {
    engine.SetAlertCallback([this](AmsiAlert alert) { alerts.push_back(std::move(alert)); });
  }
  ~AmsiCallbackTest() override { DiObjects::Clear(); }
  std::uint32_t Call(const char* method, const void* data) {
    // The first argument is null, and the engine itself is passed as the callback's context
    // pointer.
    return AmsiPluginCallback(nullptr, method, data, &engine);
  }

  Platform::Testing::TempSystemRoot root;
  FileOperations::FileOperationsTableV2 table{};
  AmsiEngine engine{table};
  std::vector<AmsiAlert> alerts;
  ScanRecordFixture scan;
};

// A null or empty method fails, as does each method that needs a record and is given none.
// method_amsi_closesession3 needs no record. method_amsi_scan5 with a record answers 0 but raises
// no alert.
TEST_F(AmsiCallbackTest, MethodsAnswerTheirCodesAndOnlyAWholeRecordAlerts) {
  Logging::Testing::LogCapture log;
  const struct {
    const char* method;
    bool record;
    std::uint32_t result;
  } cases[] = {
      {nullptr, true, 87},
      {"", true, 87},
      {"method_amsi_result", true, 120},
      {"method_amsi_scan5", false, 87},
      {"method_amsi_result2", false, 87},
      {"method_telemetry", false, 87},
      {"method_amsi_closesession3", false, 0},
      {"method_amsi_scan5", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.record ? &scan.record : nullptr), c.result) << c.method;
  EXPECT_TRUE(alerts.empty()) << "a scan notification alerts nothing";

  // A size one byte short fails both methods with 1359, logs the mismatch and the callout
  // exception once each, and raises no alert.
  scan.record.size = 479;
  EXPECT_EQ(Call("method_amsi_result2", &scan.record), 1359u);
  EXPECT_EQ(Call("method_amsi_scan5", &scan.record), 1359u);
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(log.Count("Scan structure size mismatch (479 != 480"), 2u);
  EXPECT_EQ(log.Count("Callout exception: AmsiScan size mismatch"), 2u);

  // Only method_amsi_result2 with a correctly sized record and both flags set produces an alert.
  scan.record.size = 480;
  EXPECT_EQ(Call("method_amsi_result2", &scan.record), 0u);
  ASSERT_EQ(alerts.size(), 1u);
  const AmsiAlert& alert = alerts[0];
  EXPECT_EQ(alert.timestamp, "2026-12-15T04:00:00.123Z");
  EXPECT_EQ(alert.dataHash, kHashText);
  EXPECT_EQ(alert.malwareNames, std::vector<std::string>{"Eicar"});
  EXPECT_EQ(alert.amsiAppName, "PowerShell");
  EXPECT_EQ(alert.processPid, 4242u);
  EXPECT_EQ(alert.sha256, "abcdef") << "found ignoring case, lower-cased";
  EXPECT_EQ(alert.quarantineGroupId, "g1");
  // 5 + 64 + 17 covers "hash=", the 64 digits and "\ndetection=Eicar\n".
  EXPECT_EQ(alert.triggerInfo.substr(0, 5 + 64 + 17), "hash=" + kHashText + "\ndetection=Eicar\n");
  EXPECT_EQ(alert.parentPid, 0u) << "no parent record";

  scan.record.userAlert[1] = 0;
  EXPECT_EQ(Call("method_amsi_result2", &scan.record), 0u);
  EXPECT_EQ(alerts.size(), 1u) << "both alert flags are needed";
}

// Without remediation, results from 0x4000 to 0x4FFF give 1 and anything else gives 0. With
// remediation and status 0 the result is 2, whatever the amsiResult. A non-zero status such as 24
// gives 0. The amsiResult is sign-extended into the alert's uint64, so -1 becomes the largest
// value.
TEST_F(AmsiCallbackTest, RemediationResultAndDetectingEngineFollowTheRecord) {
  const struct {
    std::int32_t amsiResult;
    std::uint8_t remediated;
    std::uint32_t status;
    std::int32_t expected;
  } results[] = {{0x4000, 0, 0, 1}, {0x4FFF, 0, 0, 1}, {0x5000, 0, 0, 0}, {32768, 0, 0, 0},
                 {32768, 1, 0, 2},  {0x4000, 1, 0, 2}, {32768, 1, 24, 0}, {-1, 0, 0, 0}};
  for (const auto& c : results) {
    scan.record.amsiResult = c.amsiResult;
    scan.record.remediated = c.remediated;
    scan.record.remediationStatus = c.status;
    const AmsiAlert alert = AlertFromScanRecord(scan.record);
    EXPECT_EQ(alert.remediateResult, c.expected) << c.amsiResult << " " << int{c.remediated} << " " << c.status;
    EXPECT_EQ(alert.amsiResult, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.amsiResult)));
  }
  const struct {
    const char* engineName;
    const char* ruleName;
    const char* expected;
  } engines[] = {{"Tarvex", "Rule1", "Tarvex/Rule1"}, {"", "Rule1", ""}, {"Tarvex", "", "Tarvex"}};
  for (const auto& c : engines) {
    scan.engineName = c.engineName;
    scan.ruleName = c.ruleName;
    scan.Refresh();
    EXPECT_EQ(AlertFromScanRecord(scan.record).detectEngine, c.expected);
  }
  // Invalid UTF-16 (a lone surrogate) becomes the empty text.
  scan.appName = std::u16string(u"Power") + char16_t(0xD800) + u"Shell";
  scan.Refresh();
  EXPECT_EQ(AlertFromScanRecord(scan.record).amsiAppName, "");
}

// "memorybuffer." is 13 characters and the hash is 64, so only a name of exactly 77 characters
// with that lower-case prefix counts as a memory buffer.
TEST_F(AmsiCallbackTest, OnlyTheMemoryBufferNameOfExactlySeventySevenCharactersIsOne) {
  const std::u16string memory = u"memorybuffer." + std::u16string(kHashText.begin(), kHashText.end());
  ASSERT_EQ(memory.size(), 77u);
  const struct {
    std::u16string name;
    bool memoryBuffer;
  } cases[] = {{memory, true}, {memory.substr(0, 76), false}, {u"C:\\scripts\\x.ps1", false}, {u"", false},
               {u"memorybuffeR." + memory.substr(13), false}};
  for (const auto& c : cases) {
    scan.dataFile = c.name;
    scan.Refresh();
    EXPECT_EQ(IsMemoryBufferName(scan.record), c.memoryBuffer) << std::string(c.name.begin(), c.name.end());
  }
}

// The report's process_pid and process_path become pid and processPath. The detection names become
// infections, and the record's data file becomes path.
TEST_F(AmsiCallbackTest, TheBehaviourReportGetsTheMembersBehaviourProtectionReads) {
  const char* text = R"({"process_pid": 4242, "process_path": "C:\\p.exe", "classify_related_file": "C:\\x.ps1"})";
  scan.dataFile = u"C:\\x.ps1";
  scan.Refresh();
  Json::Value edited;
  Json::Reader().parse(EditSensorReport(text, scan.record), edited);
  EXPECT_EQ(edited["pid"].asUInt(), 4242u);
  EXPECT_EQ(edited["processPath"].asString(), "C:\\p.exe");
  EXPECT_EQ(edited["infections"].asString(), "Eicar");
  EXPECT_EQ(edited["path"].asString(), "C:\\x.ps1");

  scan.dataFile = u"memorybuffer." + std::u16string(kHashText.begin(), kHashText.end());
  scan.record.detectionCount = 0;
  scan.Refresh();
  // Refresh has just set the count back to 1, so it is zeroed again to test an empty detection
  // list.
  scan.record.detectionCount = 0;
  Json::Reader().parse(EditSensorReport(R"({"other": 1})", scan.record), edited);
  EXPECT_FALSE(edited.isMember("path")) << "a memory buffer has no path";
  EXPECT_TRUE(edited["pid"].isNull()) << "a missing source reads as null";
  EXPECT_EQ(edited["infections"].asString(), "");
  // Empty, null and malformed report text all throw runtime_error.
  EXPECT_THROW(EditSensorReport("", scan.record), std::runtime_error);
  EXPECT_THROW(EditSensorReport(nullptr, scan.record), std::runtime_error);
  EXPECT_THROW(EditSensorReport("{", scan.record), std::runtime_error);
}

// A report with a wrong version is refused and logged as incompatible. The correct version still
// answers 1359, because the telemetry library has not been started in the test.
TEST_F(AmsiCallbackTest, TelemetryIsAnsweredAndDescribedWithoutBeingSentWhenItCannotBe) {
  Logging::Testing::LogCapture log;
  TelemetrySpecs::Report spec{};
  spec.version = 0x7E1E0002;
  spec.category = 3;
  spec.subcategory = 7;
  EXPECT_EQ(Call("method_telemetry", &spec), 1359u);
  EXPECT_EQ(log.Count("[Telemetry] Failed to report 3-7/async: incompatible report version"), 1u);
  spec.version = TelemetrySpecs::kReportVersion;
  EXPECT_EQ(Call("method_telemetry", &spec), 1359u) << "the library is not started";
  EXPECT_EQ(log.Count("async reporting failed after "), 1u);
}

}  // namespace
}  // namespace Velqa::Tarvex

// On-demand scans as a pipe client of the installed, running service runs
// them: instances, a folder scan with its detection, remediation and summary,
// the refusals and the default configuration.
#include "cli/tests/tarvex_exe_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/tests/engine_machine.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Every scanner event the tests read, subscribed at once, so All() can count any kind after a
// session ends.
const std::vector<std::string> kEvents = {"TotalAmountOfFilesToBeScannedCalculated",
                                          "CurrentScannedFileChanged",
                                          "FileScanFinished",
                                          "MalwareFound",
                                          "RemediationFinished",
                                          "StatusChanged",
                                          "ScanSessionFinished"};

// The "data" of each payload.
std::vector<Json::Value> Data(const std::vector<Json::Value>& payloads) {
  std::vector<Json::Value> data;
  // A payload without "data" adds a null entry, so the count still matches the number of events.
  for (const auto& payload : payloads) data.push_back(payload["data"]);
  return data;
}

// SetUp puts one clean file and one detected file in C:\ScanMe, so a plain folder scan counts 2
// files and 1 detection; tests that add files raise these counts.
class ScannerPipeTest : public TarvexExeTest {
 protected:
  void SetUp() override {
    TarvexExeTest::SetUp();
    fs::create_directories(m_root.DriveC() / "ScanMe");
    EngineTesting::WriteFile(m_root.DriveC() / "ScanMe" / "clean.txt", "nothing to see");
    EngineTesting::WriteFile(m_root.DriveC() / "ScanMe" / "eicar.com", EngineTesting::kTestFile);
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  fs::path Manualscan() const { return m_root.DriveC() / "ProgramData" / "Manualscan"; }

  static Json::Value Paths(const char* path) {
    // append turns the null "paths" member into a one-element array: {"paths": [path]}.
    Json::Value payload(Json::objectValue);
    payload["paths"].append(path);
    return payload;
  }
  // Gives {code, message} for a system_error, {-1, message} for any other exception and {0, ""} on
  // success, so a refusal can be checked without EXPECT_THROW.
  static std::pair<int, std::string> Failure(const std::shared_ptr<Messaging::Messenger>& client,
                                             const std::string& service, const char* method,
                                             const Json::Value& payload) {
    try {
      client->SendRequest(service, method, payload);
    } catch (const std::system_error& e) {
      return {e.code().value(), e.what()};
    } catch (const std::exception& e) {
      return {-1, e.what()};
    }
    return {0, {}};
  }
};

TEST_F(ScannerPipeTest, AFolderScanFindsQuarantinesAndSummarisesTheTestFile) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // Instance names are numbered from 1000 in order of request on this run, so the second request
  // gets scanner-1001.
  EXPECT_EQ(client->SendRequest("scanner", "RequestInstance", Json::Value())["result"], "scanner-1000");
  EXPECT_EQ(client->SendRequest("scanner", "RequestInstance", Json::Value())["result"], "scanner-1001");
  // An instance with no sessions answers null.
  EXPECT_TRUE(client->SendRequest("scanner-1000", "GetOpenScanSessions", Json::Value()).isNull());

  // Subscribed before Start so that no event of the session is missed.
  Subscriber events(client, kEvents, "scanner-1000");
  EXPECT_TRUE(client->SendRequest("scanner-1000", "Start", Paths("C:\\ScanMe")).isNull());
  const Json::Value summary = events.Wait("ScanSessionFinished")["data"];
  // 2 is clean.txt plus eicar.com.
  EXPECT_EQ(events.Wait("TotalAmountOfFilesToBeScannedCalculated")["data"].asUInt64(), 2u);
  EXPECT_EQ(events.All("FileScanFinished").size(), 2u);
  const auto malware = Data(events.All("MalwareFound"));
  ASSERT_EQ(malware.size(), 1u);
  EXPECT_EQ(malware[0]["filePath"], "C:\\ScanMe\\eicar.com");
  EXPECT_EQ(malware[0]["sha256"], "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  const auto remediations = Data(events.All("RemediationFinished"));
  ASSERT_EQ(remediations.size(), 1u);
  EXPECT_EQ(remediations[0]["success"], true);
  EXPECT_EQ(summary["scannedFilesCount"].asUInt64(), 2u);
  EXPECT_EQ(summary["detectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["infectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["remediationSuccessCount"].asUInt64(), 1u);
  // The same 2 is expected below for the administrator's scan that ran to its end.
  EXPECT_EQ(summary["endScanStatus"].asInt(), 2);
  EXPECT_FALSE(fs::exists(m_root.DriveC() / "ScanMe" / "eicar.com"));
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "ScanMe" / "clean.txt"));
  const Json::Value items = client->SendRequest("quarantine", "GetItems", Json::Value())["result"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["originalPath"], "C:\\ScanMe\\eicar.com");
  // The quarantine item carries the detection's group id, which links the two.
  EXPECT_EQ(items[0]["groupId"], malware[0]["quarantineGroupId"]);

  // The defaults carry the stored category choices alone, as stored; the
  // configuration's list stays the engine's whole list with the choices applied.
  const auto defaults = [&] {
    return client->SendRequest("scanner", "GetDefaultConfiguration", Json::Value())["result"];
  };
  // While nothing is stored, threatCategories is empty and the rest are the service's defaults.
  Json::Value expected = ParseJson(R"({"archiveScan": true, "archiveMaxSize": 1073741824, "archiveTotalMaxSize": 0,
      "archiveMaxRecursion": 20, "archiveMaxRatio": 250, "archiveMaxCount": 0, "fileScanType": 0,
      "heuristicsLevel": 2, "archiveScanMode": 1, "protectionCloud": true, "engineRepair": true,
      "deleteInfectedFile": true, "quarantineInfectedFileBeforeDeletion": true,
      "performSystemCleanupBeforeRemediation": true, "isUrlCloudScanEnabled": true, "threatCategories": ""})");
  EXPECT_EQ(defaults(), expected);
  // Sends a single inactive entry; the stored form lists only that choice, with a minus: "-ADSPY".
  client->SendRequest("configuration", "PrefixList_Set", ParseJson(R"({"prefixList": [
      {"prefix": "ADSPY", "description": "", "shortDescription": "", "isActive": false}]})"));
  const fs::path state = m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json";
  EXPECT_EQ(ParseJson(ReadText(state))["ThreatCategories"], "-ADSPY");
  expected["threatCategories"] = "-ADSPY";
  EXPECT_EQ(defaults(), expected);
  const Json::Value whole = client->SendRequest("configuration", "PrefixList_Get", Json::Value())["result"];
  // The whole list still has 13 entries although only one was sent; ADSPY is now inactive and
  // ADWARE keeps its active flag.
  ASSERT_EQ(whole.size(), 13u);
  EXPECT_EQ(whole[0]["prefix"], "ADSPY");
  EXPECT_EQ(whole[0]["isActive"], false);
  EXPECT_EQ(whole[1]["prefix"], "ADWARE");
  EXPECT_EQ(whole[1]["isActive"], true);
  Json::Value stored = ParseJson(ReadText(state));
  stored["ThreatCategories"] = "-SPR,+APPL";
  // Editing the file directly shows that the defaults reread the stored string and return it
  // unsorted: "-SPR" before "+APPL".
  WriteFileNow(state, stored.toStyledString());
  expected["threatCategories"] = "-SPR,+APPL";
  EXPECT_EQ(defaults(), expected) << "in stored order";
  client->Stop();
  EndProcess(service.get(), pid);
}

TEST_F(ScannerPipeTest, RefusalsLeaveARunningScanAlone) {
  // Eight more files make 10 in all. The file delay slows the scan, so the refusals below arrive
  // while it runs.
  for (int i = 0; i < 8; ++i)
    EngineTesting::WriteFile(m_root.DriveC() / "ScanMe" / ("slow" + std::to_string(i) + ".txt"), "slow");
  fs::create_directories(Manualscan());
  EngineTesting::WriteFile(Manualscan() / "config.json", R"({"fileDelayMs": 200})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  client->SendRequest("scanner", "RequestInstance", Json::Value());
  // Two instances are requested, so scanner-1001 exists but has no scan of its own.
  client->SendRequest("scanner", "RequestInstance", Json::Value());

  Json::Value empty(Json::objectValue);
  empty["paths"] = Json::Value(Json::arrayValue);
  empty["predefinedScans"] = Json::Value(Json::arrayValue);
  // A start whose path list and predefined-scan list are both empty is refused with 87.
  EXPECT_EQ(Failure(client, "scanner-1000", "Start", empty).first, 87);

  Subscriber events(client, kEvents, "scanner-1000");
  client->SendRequest("scanner-1000", "Start", Paths("C:\\ScanMe"));
  // A StatusChanged means the scan has started before the second Start is sent.
  events.Wait("StatusChanged");
  const auto second = Failure(client, "scanner-1000", "Start", Paths("C:\\ScanMe"));
  // A second Start on the instance that is already scanning is refused with 1247.
  EXPECT_EQ(second.first, 1247);
  const auto pause = Failure(client, "scanner-1001", "Pause", Json::Value(Json::objectValue));
  // Pause on an instance that is known but has no scan still answers with "unknown scanner
  // instance", naming the instance by its number alone.
  EXPECT_NE(pause.second.find("Can't pause unknown scanner instance: '1001'"), std::string::npos) << pause.second;
  // An unknown method gives 127, as on the real-time service.
  EXPECT_EQ(Failure(client, "scanner-1000", "Scan", Json::Value(Json::objectValue)).first, 127);

  const Json::Value summary = events.Wait("ScanSessionFinished")["data"];
  EXPECT_EQ(summary["scannedFilesCount"].asUInt64(), 10u) << "the first scan kept its own count";
  EXPECT_EQ(summary["detectedFilesCount"].asUInt64(), 1u);
  // Only one session finished, so none of the refused requests started another.
  EXPECT_EQ(events.All("ScanSessionFinished").size(), 1u);
  client->Stop();
  EndProcess(service.get(), pid);
}

TEST_F(ScannerPipeTest, ExclusionsAndTheClientsOptionsReachTheScan) {
  fs::create_directories(m_root.DriveC() / "ScanMe" / "skip");
  EngineTesting::WriteFile(m_root.DriveC() / "ScanMe" / "skip" / "eicar.com", EngineTesting::kTestFile);
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Json::Value exclusion(Json::objectValue);
  // The exclusion names the folder with a trailing backslash, and it covers the file inside it.
  exclusion["path"] = "C:\\ScanMe\\skip\\";
  client->SendRequest("fileexclusion", "AddExcludedPath", exclusion);
  const std::string instance = client->SendRequest("scanner", "RequestInstance", Json::Value())["result"].asString();

  Subscriber events(client, kEvents, instance);
  Json::Value start = Paths("C:\\ScanMe");
  // The client's options switch off deletion, which is why no remediation follows the detection.
  start["scanConfiguration"] = ParseJson(R"({"deleteInfectedFile": false, "archiveScanMode": 2})");
  EXPECT_TRUE(client->SendRequest(instance, "StartCustomized", start).isNull());
  const Json::Value summary = events.Wait("ScanSessionFinished")["data"];
  std::map<std::string, int> results;
  // Maps each path to its scanResult: this scan gives 0 for clean, 1 for detected and 2 for
  // excluded.
  for (const auto& file : Data(events.All("FileScanFinished"))) results[file["filePath"].asString()] = file["scanResult"].asInt();
  EXPECT_EQ(results, (std::map<std::string, int>{{"C:\\ScanMe\\clean.txt", 0},
                                                 {"C:\\ScanMe\\eicar.com", 1},
                                                 {"C:\\ScanMe\\skip\\eicar.com", 2}}));
  // The excluded file is counted apart from detections, so only the top-level eicar.com is
  // detected.
  EXPECT_EQ(summary["excludedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["detectedFilesCount"].asUInt64(), 1u);
  EXPECT_EQ(summary["remediationSuccessCount"].asUInt64(), 0u);
  EXPECT_EQ(Data(events.All("MalwareFound")).size(), 1u);
  EXPECT_TRUE(events.All("RemediationFinished").empty()) << "the client kept its detected files";
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "ScanMe" / "eicar.com"));
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "ScanMe" / "skip" / "eicar.com"));
  Json::Value bad = Paths("C:\\ScanMe");
  bad["scanConfiguration"] = ParseJson(R"({"archiveMaxSize": "big"})");
  // A string where a number belongs ("big") is refused with a non-zero code.
  EXPECT_NE(Failure(client, instance, "StartCustomized", bad).first, 0) << "a wrong type is refused";
  // Releasing the instance answers true.
  EXPECT_EQ(client->SendRequest(instance, "ReleaseInstance", Json::Value())["result"], true);
  client->Stop();
  EndProcess(service.get(), pid);
}

// A standard user (uid 65534) against an administrator's running scan and a
// folder only root may read.
TEST_F(ScannerPipeTest, AnotherAccountScansOnlyWhatItMayReadAndLeavesOthersInstancesAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // Lets uid 65534 traverse the root folder to reach the pipe; the private folder below is then
  // closed to everyone but root.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path secret = m_root.DriveC() / "private";
  fs::create_directories(secret);
  EngineTesting::WriteFile(secret / "salaries.txt", "root only");
  fs::permissions(secret, fs::perms::owner_all);
  for (int i = 0; i < 8; ++i)
    EngineTesting::WriteFile(m_root.DriveC() / "ScanMe" / ("slow" + std::to_string(i) + ".txt"), "slow");
  fs::create_directories(Manualscan());
  // A 500 ms file delay keeps the administrator's scan running while all eleven requests of the
  // other account are answered.
  EngineTesting::WriteFile(Manualscan() / "config.json", R"({"fileDelayMs": 500})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  ASSERT_EQ(client->SendRequest("scanner", "RequestInstance", Json::Value())["result"], "scanner-1000");
  Subscriber events(client, kEvents, "scanner-1000");
  client->SendRequest("scanner-1000", "Start", Paths("C:\\ScanMe"));
  events.Wait("StatusChanged");

  // The subscribe tag is sent as a method name, so subscriptions are tested as requests among the
  // others.
  const std::string subscribe(Messaging::SubscribeTag);
  const auto answers = RequestsAs(65534, {"scanner", "RequestInstance", "null",                     //
                                          "scanner-1001", "Start", R"({"paths": ["C:\\private"]})",  //
                                          "scanner-1001", "StartCustomized",
                                          R"({"paths": ["C:\\ScanMe", "C:\\private\\salaries.txt"],
                                              "scanConfiguration": {}})",
                                          "scanner-1000", "Stop", "{}",                   //
                                          "scanner-1000", "Pause", "{}",                  //
                                          "scanner-1000", "Resume", "{}",                 //
                                          "scanner-1000", "GetCurrentScanSession", "{}",  //
                                          "scanner-1000", "ReleaseInstance", "{}",        //
                                          "scanner-1000", subscribe, R"({"eventName": "FileScanFinished"})",
                                          "scanner-1002", subscribe, R"({"eventName": "FileScanFinished"})",
                                          "scanner-1001", "GetCurrentScanSession", "{}"});
  // Eleven requests give eleven answers, one each in order.
  ASSERT_EQ(answers.size(), 11u);
  // The other account may request an instance of its own and gets the next number, 1001.
  EXPECT_EQ(answers[0], R"(ok {"result":"scanner-1001"})");
  // Answers 1 to 9 are all refused with 5. They are its own instance's two starts on paths it may
  // not read, even one mixed with the readable C:\ScanMe, each action on the administrator's
  // scanner-1000, and subscriptions to scanner-1000 and to scanner-1002, which nobody requested.
  for (std::size_t i = 1; i < 10; ++i)
    EXPECT_TRUE(answers[i].starts_with("error 5 Administrator rights required")) << i << ": " << answers[i];
  EXPECT_TRUE(answers[10].starts_with("ok ")) << "its own instance answers it: " << answers[10];

  // The administrator's scan went on to its end, and nothing of the private folder was scanned.
  const Json::Value summary = events.Wait("ScanSessionFinished")["data"];
  EXPECT_EQ(summary["scannedFilesCount"].asUInt64(), 10u);
  EXPECT_EQ(summary["endScanStatus"].asInt(), 2);
  // The module's journal never names the private folder, so the refused starts scanned nothing of
  // it.
  EXPECT_EQ(ReadText(Manualscan() / "journal.jsonl").find("private"), std::string::npos);

  // An administrator may act on any instance, the other account's too.
  EXPECT_TRUE(client->SendRequest("scanner-1001", "GetCurrentScanSession", Json::Value())["result"].isObject());
  // The administrator can release the other account's instance, which answers true.
  EXPECT_EQ(client->SendRequest("scanner-1001", "ReleaseInstance", Json::Value())["result"], true);
  client->Stop();
  EndProcess(service.get(), pid);
}

}  // namespace

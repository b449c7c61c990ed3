// The closed modules as the installed, running service creates them at start:
// the engine core, the real-time and remediation modules, the road of one
// detection, and the start's end when one is missing.
#include "cli/tests/tarvex_exe_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// The standard anti-malware test file.
const std::string kTestFile = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-") + "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The events a client received, by name, awaited as they arrive.
class Events {
 public:
  // The callback to subscribe with; it lives as long as this object.
  const Messaging::EventCallback* For(const std::string& name) {
    std::lock_guard lock(m_lock);
    return &m_callbacks.emplace_back([this, name](const Json::Value& payload) {
      std::lock_guard guard(m_lock);
      m_received.emplace_back(name, payload);
      m_changed.notify_all();
    });
  }
  // The first event of that name, null when none came within a minute.
  Json::Value WaitFor(const std::string& name) {
    std::unique_lock lock(m_lock);
    Json::Value found;
    m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& [event, payload] : m_received)
        if (event == name) return found = payload, true;
      return false;
    });
    return found;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::list<Messaging::EventCallback> m_callbacks;
  std::vector<std::pair<std::string, Json::Value>> m_received;
};

class FactoryPipeTest : public TarvexExeTest {
 protected:
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  // The calls a stand-in module journaled, one entry per call.
  std::vector<Json::Value> Journal(const char* module) const {
    std::vector<Json::Value> entries;
    std::istringstream journal(ReadText(m_root.DriveC() / "ProgramData" / module / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) std::istringstream(line) >> entries.emplace_back();
    return entries;
  }
};

TEST_F(FactoryPipeTest, StartLoadsTheEngineAndServesTheRealTimeModule) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  Json::Value proxy(Json::objectValue);
  proxy["server"] = "proxy.example";
  proxy["port"] = 3128;
  SetConfig("ProxySettings", proxy);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Temp folder for CoreSDK .*", "No update => normal RTP start",
                                           "Realtime Protection service started successfully\\.",
                                           "All SDKs were created successfully\\.",
                                           "The service started successfully\\."}))
      << ReadText(Log());

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  EXPECT_TRUE(client->SendRequest("realtimeprotection", "IsActive", Json::Value())["result"].asBool());
  EXPECT_EQ(Result(client, "GetEngineVersion"), "1.0.0.0");
  client->Stop();

  // The module was created once, from the program's folder, and filters.
  std::vector<std::string> calls;
  for (const auto& entry : Journal("Onaccess")) calls.push_back(entry["call"].asString());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "RtpCreateV3"), 1);
  EXPECT_TRUE(InOrder(calls, {"RtpCreateV3", "RtpInitializeV4", "RtpStartV3"}));

  // The remediation module was created with the product's proxy and the program's folder.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Initializing remediation with proxy proxy\\.example:3128"), 1u);
  const auto remediation = Journal("Remediation");
  const auto created = std::find_if(remediation.begin(), remediation.end(),
                                    [](const Json::Value& entry) { return entry["call"] == "RemediationCreateV7"; });
  ASSERT_NE(created, remediation.end());
  EXPECT_EQ((*created)["proxy"]["server"], "proxy.example") << *created;
  EXPECT_EQ((*created)["proxy"]["port"], 3128) << *created;
  ASSERT_EQ((*created)["folders"].size(), 1u) << *created;
  EXPECT_EQ((*created)["folders"][0], "C:\\Program Files\\Tarvex SDK\\") << *created;
  EndProcess(service.get(), pid);
}

// The road of one detection: an on-demand scan finds the test file, the
// remediation module quarantines and deletes it, and the quarantine lists it.
TEST_F(FactoryPipeTest, ADetectionIsRemediatedIntoTheQuarantine) {
  const fs::path folder = m_root.DriveC() / "ScanMe";
  fs::create_directories(folder);
  std::ofstream(folder / "clean.txt") << "nothing to see";
  std::ofstream(folder / "eicar.com") << kTestFile;
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Loading NetProtection from: .*webfilter\\.dll",
                                           "All SDKs were created successfully\\.", "The service started successfully\\."}));

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Events events;
  client->SubscribeEvent("quarantine", "OnItemAdded", events.For("OnItemAdded"));
  const std::string id = client->SendRequest("scanner", "RequestInstance", Json::Value())["result"].asString();
  ASSERT_FALSE(id.empty());
  for (const char* name : {"MalwareFound", "RemediationFinished", "ScanSessionFinished"})
    client->SubscribeEvent("scanner-" + id, name, events.For(name));
  Json::Value start(Json::objectValue);
  start["instanceId"] = id;
  start["paths"].append("C:\\ScanMe");
  client->SendRequest("scanner", "Start", start);

  const Json::Value finished = events.WaitFor("ScanSessionFinished");
  ASSERT_FALSE(finished.isNull()) << ReadText(Log());
  EXPECT_EQ(finished["data"]["detectedFilesCount"].asUInt64(), 1u) << finished;
  const Json::Value found = events.WaitFor("MalwareFound")["data"];
  EXPECT_EQ(found["filePath"].asString(), "C:\\ScanMe\\eicar.com") << found;
  const Json::Value remediated = events.WaitFor("RemediationFinished")["data"];
  EXPECT_TRUE(remediated["success"].asBool()) << remediated;
  const Json::Value added = events.WaitFor("OnItemAdded")["data"];
  EXPECT_EQ(added["originalPath"].asString(), "C:\\ScanMe\\eicar.com") << added;
  EXPECT_FALSE(found["quarantineGroupId"].asString().empty()) << found;
  EXPECT_EQ(added["groupId"].asString(), found["quarantineGroupId"].asString()) << added << found;

  EXPECT_FALSE(fs::exists(folder / "eicar.com"));
  EXPECT_TRUE(fs::exists(folder / "clean.txt"));
  // The modules write through the process log callbacks the factory handed them.
  EXPECT_TRUE(WaitForLogLine(Log(), "Item .+ added")) << ReadText(Log());
  const Json::Value items = client->SendRequest("quarantine", "GetItems", Json::Value())["result"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["originalPath"].asString(), "C:\\ScanMe\\eicar.com") << items;

  // Restored with its path and hash excluded (7), the file is back as it was and
  // a second scan of the folder finds nothing.
  Json::Value restore(Json::objectValue);
  restore["item"] = items[0]["quaItemName"];
  restore["addToExclusionList"] = 7;
  EXPECT_NO_THROW(client->SendRequest("quarantine", "RestoreFromQuarantineWithExclusionOptions", restore));
  EXPECT_EQ(ReadText(folder / "eicar.com"), kTestFile);
  Events again;
  const std::string second = client->SendRequest("scanner", "RequestInstance", Json::Value())["result"].asString();
  client->SubscribeEvent("scanner-" + second, "ScanSessionFinished", again.For("ScanSessionFinished"));
  start["instanceId"] = second;
  client->SendRequest("scanner", "Start", start);
  const Json::Value rescanned = again.WaitFor("ScanSessionFinished");
  ASSERT_FALSE(rescanned.isNull()) << ReadText(Log());
  EXPECT_EQ(rescanned["data"]["detectedFilesCount"].asUInt64(), 0u) << rescanned;
  EXPECT_TRUE(fs::exists(folder / "eicar.com"));
  client->Stop();
  EndProcess(service.get(), pid);
}

// Without the on-demand scan module the service runs; a scan cannot start.
TEST_F(FactoryPipeTest, WithoutTheScanModuleTheServiceRunsButScansDoNotStart) {
  fs::remove(InstallFolder() / "manualscan.dll");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  const std::string id = client->SendRequest("scanner", "RequestInstance", Json::Value())["result"].asString();
  EXPECT_FALSE(id.empty());
  Json::Value start(Json::objectValue);
  start["instanceId"] = id;
  start["paths"].append("C:\\");
  EXPECT_THROW(client->SendRequest("scanner", "Start", start), std::system_error);
  client->Stop();
  EndProcess(service.get(), pid);
}

// A module that is missing or refuses to be created ends the start with the
// step's code, or with the system error's own; so does a missing web-filter
// module while an update is in progress.
TEST_F(FactoryPipeTest, AModuleThatCannotBeCreatedEndsTheStart) {
  struct Case {
    const char* name;
    const char* missing;  // in the installation folder, or null
    const char* controlFile;  // under C:\ProgramData, or null
    const char* control;      // its content
    DWORD exitCode;
    const char* message;  // of the start's failure line
  };
  const Case cases[] = {
      {"no real-time module", "onaccess.dll", nullptr, nullptr, 1003,
       "Failed to load the real-time protection sdk library \\(Code: \\d+ - Error: 1003 .*"},
      {"no quarantine module", "quarantine.dll", nullptr, nullptr, 40010, "Could not initialize quarantine\\. Status: 126"},
      {"quarantine refused", nullptr, "Quarantine/config.json", R"({"status": {"QuarantineCreateV4": 5}})", 40010,
       "Could not initialize quarantine\\. Status: 5"},
      {"remediation refused", nullptr, "Remediation/config.json", R"({"createStatus": 3})", 40012,
       "Could not create remediation\\. Error: CorruptedRdfFileError"},
      {"no remediation module", "remediation.dll", nullptr, nullptr, 126,
       "Could not find .*remediation\\.dll library\\..*"},
      {"no web-filter module during an update", "webfilter.dll", "Tarvex SDK/settings/AppSettings.json",
       R"({"Update.InProgress": true})", 40006, "webfilter\\.dll could not be loaded\\. Error: 126"},
      {"no firewall module", "firewall.dll", nullptr, nullptr, 126, "The specified module could not be found\\."},
  };
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path missing = c.missing ? InstallFolder() / c.missing : fs::path();
    if (c.missing) fs::rename(missing, missing.string() + ".away");
    const fs::path control = c.controlFile ? m_root.DriveC() / "ProgramData" / c.controlFile : fs::path();
    if (c.controlFile) {
      fs::create_directories(control.parent_path());
      std::ofstream(control) << c.control;
    }
    fs::remove(Log());
    // During an update the twin runs: the start is no recovery.
    const bool duringUpdate = c.control && std::string(c.control).find("Update.InProgress") != std::string::npos;
    if (duringUpdate) RunOldInstanceOfAnUpdate();
    ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
    const auto status = WaitUntilGone(service.get());
    StopOldInstance();
    if (c.missing) fs::rename(missing.string() + ".away", missing);
    if (c.controlFile) fs::remove(control);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, c.exitCode);
    EXPECT_NE(Sc({"query", "TarvexService"}).second.find("SERVICE_EXIT_CODE  : " + std::to_string(c.exitCode)),
              std::string::npos);
    const std::string line = "Error starting service! Code=" + std::to_string(c.exitCode) + "\\. Message=" + c.message;
    EXPECT_EQ(CountMatching(LogMessages(Log()), line), 1u) << ReadText(Log());
    // The quarantine's own failure is logged with its text alone as well.
    if (c.exitCode == 40010) {
      EXPECT_EQ(CountMatching(LogMessages(Log()), c.message), 1u) << ReadText(Log());
    }
  }
}

}  // namespace

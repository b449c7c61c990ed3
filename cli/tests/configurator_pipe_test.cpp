// The "realtimeprotectionconfigurator" service of the installed, running
// service with the stand-in real-time module, driven over the pipe: what the
// start pushes into the module and mirrors back, settings and their event,
// path protection felt by another program, and the stop permission.
#include "cli/tests/tarvex_exe_fixture.h"

#include <algorithm>

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// The service name that every request and the event subscription are addressed to.
const char* const kService = "realtimeprotectionconfigurator";

// Writes the value as single-line text. Both sides of each comparison go through this function, so
// its formatting, including the trailing newline, cancels out.
std::string Compact(const Json::Value& value) { return Json::FastWriter().write(value); }

class ConfiguratorPipeTest : public TarvexExeTest {
 protected:
  // The helper waits for the service's start line in the log before connecting, so the client only
  // connects once the service reports itself started.
  void Start() {
    m_service = CreateTarvexService();
    ASSERT_TRUE(m_service);
    ASSERT_TRUE(StartWith(m_service.get()));
    m_status = WaitForState(m_service.get(), SERVICE_RUNNING);
    ASSERT_TRUE(WaitForLogLine(Log(), "The service started successfully\\.")) << ReadText(Log());
    m_client = Messaging::ConnectToServer(kPipe, "1.0");
  }
  // The order is: close the client, kill the process recorded at start, then wait until the
  // service is gone. The recorded process id stays zero if Start never reached the running state,
  // and then the kill is skipped.
  void TearDown() override {
    if (m_client) m_client->Stop();
    if (m_status.dwProcessId) ::kill(static_cast<pid_t>(m_status.dwProcessId), SIGKILL);
    if (m_service) WaitUntilGone(m_service.get());
  }

  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  // The payload is parsed as JSON. The default "null" serves methods that take no arguments.
  Json::Value Send(const char* method, const std::string& payload = "null") {
    return m_client->SendRequest(kService, method, ParseJson(payload));
  }
  // The module's export calls of that name, their arguments as text.
  std::vector<std::string> ModuleCalls(const std::string& name) const {
    // The journal holds one JSON object per line. The function keeps, in file order, the compacted
    // "args" of each entry whose "call" equals the name.
    std::vector<std::string> calls;
    std::istringstream journal(ReadText(m_root.DriveC() / "ProgramData" / "Onaccess" / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) {
      const Json::Value entry = ParseJson(line);
      if (entry["call"].asString() == name) calls.push_back(Compact(entry["args"]));
    }
    return calls;
  }
  // Another program of the machine writing a file there: 0 or its error.
  int WriteAsAnotherProgram(const std::string& path) {
    // The helper's exit code is returned as it stands. The tests expect 5 while the path is
    // protected and 0 otherwise.
    ChildProcess writer(HelperProgram("rtp_write_file"), {path});
    return writer.Wait();
  }

  ScPtr m_service;
  SERVICE_STATUS_PROCESS m_status{};
  std::shared_ptr<Messaging::Messenger> m_client;
};

TEST_F(ConfiguratorPipeTest, TheStartPushesTheStoreAndMirrorsTheModule) {
  fs::create_directories(SettingsFile().parent_path());
  // The stored hosts-file switch is false before the start, so the test can see the start push
  // that stored value into the module.
  WriteFileNow(SettingsFile(), R"({"BlockHostFile": false})");
  Start();

  EXPECT_EQ(Compact(Send("GetArchiveSettings")),
            Compact(ParseJson(R"({"result":{"scanArchives":false,"archiveMaxSize":1024000,"archiveTotalMaxSize":0,
                              "archiveMaxRecursion":1,"archiveMaxRatio":250,"archiveMaxCount":25}})")));
  EXPECT_TRUE(Send("GetBehaviorExclusionList").isNull());
  EXPECT_EQ(Send("GetIsHostsFileProtectionEnabled"), ParseJson(R"({"result": false})"));

  // The eight stored switches went in one call, the hosts file first and off.
  bool pushed = false;
  // Any one matching call is enough. Only the leading pairs of the argument text are pinned; what
  // follows them may differ.
  for (const auto& args : ModuleCalls("RtpSetConfigurationFeaturesV3"))
    pushed |= args.starts_with("[[4,false],[2097152,false],[1,true],[1024,true],[65536,true],[32768,true],");
  EXPECT_TRUE(pushed);
  // After the start, the settings file holds true for these keys even though the file was written
  // without them.
  const Json::Value settings = ParseJson(ReadText(SettingsFile()));
  for (const char* key : {"ProcessProtection", "PersistentProcessProtection", "FileProtection"})
    EXPECT_EQ(settings[key], Json::Value(true)) << key;
}

// A client of another account reads, but every guarded row refuses it before
// anything changes.
TEST_F(ConfiguratorPipeTest, AnotherAccountsClientChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for another account's client";
  // Lets account 65534 pass through the test root to reach the installed program.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Start();
  fs::create_directories(m_root.DriveC() / "Data");
  // RequestsAs takes flat triples of service, method and payload and gives one answer text per
  // request. The answers here are for three guarded requests, then one read.
  const auto answers = RequestsAs(65534, {kService, "SetIsScanNetworkDrivesEnabled", R"({"value": false})",  //
                                          kService, "ProtectPathFromModification", R"({"path": "C:\\Data"})",
                                          kService, "SetIsProcessProtectionEnabled", R"({"value": false})",
                                          kService, "GetIsScanNetworkDrivesEnabled", "null"});
  ASSERT_EQ(answers.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(answers[i].starts_with("error 5 Administrator rights required")) << answers[i];
  EXPECT_EQ(answers[3], "ok {\"result\":true}");
  // Every check that follows confirms that nothing changed: no stored key, no listed path, the
  // other program can still write, and process protection is still on.
  EXPECT_FALSE(ParseJson(ReadText(SettingsFile())).isMember("ScanNetworkDrives"));
  const Json::Value paths = Send("GetPathsProtectedFromModification")["result"];
  EXPECT_EQ(std::find(paths.begin(), paths.end(), Json::Value("C:\\Data")), paths.end()) << paths;
  EXPECT_EQ(WriteAsAnotherProgram("C:\\Data\\note.txt"), 0);
  EXPECT_EQ(Send("GetIsProcessProtectionEnabled"), ParseJson(R"({"result": true})"));
}

TEST_F(ConfiguratorPipeTest, AnElevatedClientChangesSettingsProtectionAndTheStop) {
  Start();
  // The callback sets the promise. The subscription is made before the change so the event cannot
  // be missed.
  std::promise<void> changed;
  Messaging::EventCallback onChange = [&](const Json::Value&) { changed.set_value(); };
  m_client->SubscribeEvent(kService, "ConfigurationChanged", &onChange);
  EXPECT_TRUE(Send("SetIsScanNetworkDrivesEnabled", R"({"value": false})").isNull());
  EXPECT_EQ(changed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Unsubscribing after the first event keeps a second event from calling set_value on a promise
  // that is already satisfied, which would throw.
  m_client->UnsubscribeEvent(kService, "ConfigurationChanged", &onChange);
  EXPECT_EQ(Send("GetIsScanNetworkDrivesEnabled"), ParseJson(R"({"result": false})"));

  fs::create_directories(m_root.DriveC() / "Data");
  Send("ProtectPathFromModification", R"({"path": "C:\\Data"})");
  // Beside the service's own folders, which its self protection holds.
  const Json::Value paths = Send("GetPathsProtectedFromModification")["result"];
  EXPECT_NE(std::find(paths.begin(), paths.end(), Json::Value("C:\\Data")), paths.end()) << paths;
  // While the path is protected another program's write fails with 5. After the path is
  // unprotected the write succeeds.
  EXPECT_EQ(WriteAsAnotherProgram("C:\\Data\\note.txt"), 5);
  Send("UnprotectPathFromModification", R"({"path": "C:\\Data"})");
  EXPECT_EQ(WriteAsAnotherProgram("C:\\Data\\note.txt"), 0);

  Send("SetIsProcessProtectionEnabled", R"({"value": true})");
  // With process protection on, sc stop is refused. The shell sees only the low 8 bits of 1052.
  const auto refused = Sc({"stop", "TarvexService"});
  EXPECT_EQ(refused.first, 1052 & 0xFF) << refused.second;
  Send("SetIsProcessProtectionEnabled", R"({"value": false})");
  m_client->Stop();
  m_client.reset();
  // Protection is turned off and the client is closed first, and only then is the stop expected to
  // succeed.
  const auto stopped = Sc({"stop", "TarvexService"});
  EXPECT_EQ(stopped.first, 0) << stopped.second;
  EXPECT_EQ(WaitForState(m_service.get(), SERVICE_STOPPED).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace

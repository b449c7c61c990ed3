// Updates through the "updater" service of the installed, running service:
// the engine and signatures from a loopback server, and a refused program
// package that is rolled back.
#include "cli/tests/tarvex_exe_fixture.h"
#include "modules/tests/update_packages.h"
#include "platform/testing/loopback_http.h"
#include "platform/tracing/event_trace.h"

namespace {

using namespace TarvexExe;
namespace fs = std::filesystem;
using UpdatePackageTesting::PackageKey;
using UpdatePackageTesting::WritePackage;

// Each test installs and starts the service, serves packages signed with m_key from the loopback
// server, and drives the "updater" service over the pipe.
class UpdaterPipeTest : public TarvexExeTest {
 protected:
  // Calls the base SetUp first. The config then trusts packages signed with m_key, downloads from
  // the loopback server and logs at Debug level, so the expected log lines are written.
  void SetUp() override {
    TarvexExeTest::SetUp();
    fs::create_directories(m_root.Path() / "os");
    // The drive states its free space, so the run does not depend on the host's disk.
    WriteFileNow(m_root.Path() / "os" / "drives.json",
                 R"({"Drives": [{"Letter": "C", "Type": 3, "Device": "\\Device\\HarddiskVolume3",)"
                 R"( "Volume": "{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}", "FreeBytes": 100000000000}]})");
    SetConfig("Update.PackagePublicKey", m_key.PublicPem());
    SetConfig("LogLevel", "Debug");
    SetConfig("UpdateServerUrl", Server());
  }

  // The loopback server serves the root's server folder, so this URL's /download/ path is the
  // Packages() folder. The URL with its trailing slash is also what Update.LastUrl must hold after
  // a run.
  std::string Server() const { return "http://" + m_http.HostAndPort() + "/download/"; }
  fs::path Packages() const { return m_root.Path() / "server" / "download"; }
  fs::path Log() const { return LogsFolder() / "TarvexService.log"; }
  Json::Value Settings() const {
    return ParseJson(ReadText(m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"));
  }

  // Until the run's clean-up has freed both update flags: its result comes before that.
  static void WaitUntilIdle(const std::shared_ptr<Messaging::Messenger>& client) {
    // Polls IsUpdateRunning every 100 ms and returns once it answers false. After 600 polls (about
    // 60 s) it returns without failing the test itself.
    for (int i = 0; i < 600 && client->SendRequest("updater", "IsUpdateRunning", Json::Value())["result"].asBool(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Builds {"downloadServer": server}. With an empty string the member is still sent.
  static Json::Value StartRequest(const std::string& server) {
    Json::Value request(Json::objectValue);
    request["downloadServer"] = server;
    return request;
  }

  // The statuses as "current/total", in order.
  static std::vector<std::string> Steps(Subscriber& events) {
    // One entry per StatusChanged event, in arrival order; for example, currentStep 3 of
    // totalSteps 7 becomes "3/7".
    std::vector<std::string> steps;
    for (const auto& payload : events.All("StatusChanged"))
      steps.push_back(std::to_string(payload["data"]["currentStep"].asInt()) + "/" +
                      std::to_string(payload["data"]["totalSteps"].asInt()));
    return steps;
  }

  // Signs the packages; SetUp puts its public half into the config.
  PackageKey m_key;
  // Declared after m_key and built from the base's m_root; it serves the files under the root's
  // server folder.
  LoopbackHttpServer m_http{m_root.Path() / "server"};
};

TEST_F(UpdaterPipeTest, EngineAndSignaturesComeFromTheLoopbackServerAndRefusalsStartNothing) {
  WritePackage(Packages(), "engine", "2.0.0.0",
               {{"scanner-manifest.json",
                 R"({"engine": {"version": "2.0.0.0", "date": "2026-12-10T00:00:00"},)"
                 R"( "signatures": {"version": "2.0.0.1", "date": "2026-12-10T00:00:00"}})"},
                {"signatures.txt", ReadText(InstallFolder() / "coresdk" / "signatures.txt")}},
               m_key);
  // Another account's client reaches the pipe through the machine's folders.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  // A zero pid means the service never reached running; the log is printed to show why.
  ASSERT_NE(pid, 0u) << ReadText(Log());

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // Before any update the answer is the epoch in UTC.
  EXPECT_EQ(client->SendRequest("updater", "LastSuccessfulUpdate", Json::Value())["result"].asString(),
            "1970-01-01T00:00:00Z");
  // The lower-case method name is refused with 127, so method names are matched with their case.
  EXPECT_EQ(Refusal(client, "updater", "startupdate").first, 127);
  // Another server needs the right to change the configured one; the configured one does not.
  const auto answers = RequestsAs(kUnprivilegedUser, {"updater", "StartUpdate", R"({"downloadServer": "C:\\x"})"});
  ASSERT_EQ(answers.size(), 1u);
  // rfind at position 0 tests the prefix: the answer must begin with "error 5 ".
  EXPECT_EQ(answers[0].rfind("error 5 ", 0), 0u) << answers[0];
  // No "Update start" line shows that neither refused request began a run.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Update start"), 0u);

  // Subscribed before the start so no status of the run is missed.
  Subscriber events(client, {"StatusChanged", "UpdateFinished"}, "updater");
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", StartRequest(Server()))["result"].asBool());
  const Json::Value finished = events.Wait("UpdateFinished");
  // Result 0 is success; otherwise the log is printed.
  EXPECT_EQ(finished["data"], 0) << ReadText(Log());
  // All seven steps arrive, each once and in order.
  EXPECT_EQ(Steps(events), (std::vector<std::string>{"1/7", "2/7", "3/7", "4/7", "5/7", "6/7", "7/7"}));

  EXPECT_EQ(Result(client, "GetEngineVersion"), "2.0.0.0");
  EXPECT_EQ(Result(client, "GetVdfVersion"), "2.0.0.1");
  const std::string last = client->SendRequest("updater", "LastSuccessfulUpdate", Json::Value())["result"].asString();
  // The stored time has moved off the epoch and still ends in Z.
  EXPECT_NE(last, "1970-01-01T00:00:00Z");
  EXPECT_EQ(last.back(), 'Z');
  const Json::Value settings = Settings();
  // After success the settings hold the update info and the server used, the in-progress flag is
  // cleared, and no backup folder is left.
  EXPECT_TRUE(settings["LastUpdateInfo"].isString());
  EXPECT_EQ(settings["Update.LastUrl"], Server());
  EXPECT_EQ(settings["Update.InProgress"], false);
  EXPECT_FALSE(fs::exists(InstallFolder() / "updateBackup"));
  const auto lines = LogMessages(Log());
  // Eight phase lines, one more than the seven statuses, and exactly one engine/signature update
  // line.
  EXPECT_EQ(CountMatching(lines, "Execute update phase: .*"), 8u);
  EXPECT_EQ(CountMatching(lines, "Engine/vdf was updated"), 1u);

  // Without this wait, the next start could meet the previous run's flags instead of starting the
  // run checked below.
  WaitUntilIdle(client);
  // A start while an update runs (its backup alone outlasts a request) ends at once with its refusal.
  Subscriber again(client, {"UpdateFinished"}, "updater");
  // The first start begins a run; the second, with an empty server, arrives while that run is
  // going.
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", StartRequest(Server()))["result"].asBool());
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", StartRequest(""))["result"].asBool());
  // Wait with a number waits for that many events. The refused start's 3 arrives first, and the
  // running update's 0 second.
  EXPECT_EQ(again.Wait("UpdateFinished", 1)["data"], 3);
  EXPECT_EQ(again.Wait("UpdateFinished", 2)["data"], 0);
  WaitUntilIdle(client);
  // Without a server of its own, a client without rights starts an update too.
  const auto started = RequestsAs(kUnprivilegedUser, {"updater", "StartUpdate", "{}"});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].rfind("ok ", 0), 0u) << started[0];
  // The third event on the same subscriber is this run's success.
  EXPECT_EQ(again.Wait("UpdateFinished", 3)["data"], 0);

  EndProcess(service.get(), pid);
}

TEST_F(UpdaterPipeTest, AProgramPackageChangedAfterSigningIsRolledBack) {
  // The package is signed over the text "not the program".
  WritePackage(Packages(), "tarvex-sdk", "99.0.0.0", {{"tarvex.exe", "not the program"}}, m_key);
  {
    // Opened for reading and writing, so the file is not truncated. put overwrites the first byte,
    // making the text "Not the program" after signing. The block closes the stream before the
    // service reads the file.
    std::fstream file(Packages() / "tarvex-sdk" / "files" / "tarvex.exe", std::ios::in | std::ios::out);
    file.put('N');
  }
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  // Maps each regular file's path, relative to the install folder, to its contents. Paths starting
  // with "updateBackup" are left out, so the rollback's own backup does not count as a change.
  const auto tree = [this] {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(InstallFolder())) {
      const std::string relative = fs::relative(entry.path(), InstallFolder()).string();
      if (entry.is_regular_file() && relative.rfind("updateBackup", 0) != 0) files[relative] = ReadText(entry.path());
    }
    return files;
  };
  const auto before = tree();

  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"StatusChanged", "UpdateFinished"}, "updater");
  // An empty object uses the configured server.
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", Json::Value(Json::objectValue))["result"].asBool());
  // Result 5 ends the refused, rolled-back run.
  EXPECT_EQ(events.Wait("UpdateFinished")["data"], 5) << ReadText(Log());
  // Steps 4 to 6 never appear; the run goes from 3/7 straight to 7/7.
  EXPECT_EQ(Steps(events), (std::vector<std::string>{"1/7", "2/7", "3/7", "7/7"}));
  const auto lines = LogMessages(Log());
  // The failure with update lib error 6, then the rollback of the sdks phase, then the rollback's
  // stop line, in that order.
  EXPECT_TRUE(InOrder(lines, {"Update failed! tarvex-sdk update failed! Update lib error was 6.*", "Rollback update phase: Update sdks",
                              "Rollback - Other service is stopped\\."}));
  // Every installed file is back exactly as it was before the start.
  EXPECT_TRUE(tree() == before);
  EXPECT_EQ(Settings()["Update.InProgress"], false);

  EndProcess(service.get(), pid);
}

TEST_F(UpdaterPipeTest, ADeadProxyIsPassedByAnUnreachableServerFailsAndARunningScanRefusesTheUpdate) {
  Json::Value proxy(Json::objectValue);
  proxy["server"] = "127.0.0.1";
  proxy["port"] = 9;
  SetConfig("ProxySettings", proxy);
  fs::create_directories(m_root.DriveC() / "ScanMe");
  // Eight files for the on-demand scan below.
  for (int i = 0; i < 8; ++i) WriteFileNow(m_root.DriveC() / "ScanMe" / ("slow" + std::to_string(i) + ".txt"), "slow");
  fs::create_directories(m_root.DriveC() / "ProgramData" / "Manualscan");
  // The Manualscan config sets fileDelayMs to 500, so the scan of the eight files is still running
  // when the update request comes.
  WriteFileNow(m_root.DriveC() / "ProgramData" / "Manualscan" / "config.json", R"({"fileDelayMs": 500})");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  Subscriber events(client, {"UpdateFinished"}, "updater");

  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", Json::Value(Json::objectValue))["result"].asBool());
  // Result 0: the dead proxy did not fail the update.
  EXPECT_EQ(events.Wait("UpdateFinished", 1)["data"], 0) << ReadText(Log());
  WaitUntilIdle(client);
  // Six modules and the engine, each once.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Failed to download update\\. Trying to download without proxy\\."), 7u);

  // An unreachable server ends the run with 2.
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", StartRequest("http://127.0.0.1:1/download/"))["result"].asBool());
  EXPECT_EQ(events.Wait("UpdateFinished", 2)["data"], 2) << ReadText(Log());
  WaitUntilIdle(client);

  // Subscribed to the scanner instance before its start, so the first status is caught.
  Subscriber scan(client, {"StatusChanged", "ScanSessionFinished"}, "scanner-1000");
  client->SendRequest("scanner", "RequestInstance", Json::Value());
  Json::Value paths(Json::objectValue);
  paths["paths"].append("C:\\ScanMe");
  client->SendRequest("scanner-1000", "Start", paths);
  // The first status shows the scan has begun before the update request is sent.
  scan.Wait("StatusChanged");
  EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", Json::Value(Json::objectValue))["result"].asBool());
  // The request is answered, but the running scan makes the service ignore it.
  EXPECT_TRUE(WaitForLogLine(Log(), "OnDemandScan is still running, update request is ignored\\."));
  scan.Wait("ScanSessionFinished");
  // Still two UpdateFinished events: the ignored request published none, even after the scan
  // ended.
  EXPECT_EQ(events.Count("UpdateFinished"), 2u);

  EndProcess(service.get(), pid);
}

TEST_F(UpdaterPipeTest, TheStartRepairsMissingSignaturesAndUpdateSdkUpdatesFromTheConfiguredServer) {
  // The installed signatures, kept to compare with the repaired file.
  const std::string signatures = ReadText(InstallFolder() / "coresdk" / "signatures.txt");
  // An engine package with the installed manifest and signatures, signed with m_key.
  WritePackage(Packages(), "engine", "1.0.0.0",
               {{"scanner-manifest.json", ReadText(InstallFolder() / "coresdk" / "scanner-manifest.json")},
                {"signatures.txt", signatures}},
               m_key);
  // With the signatures gone, the start must repair them: one repair line with VdfMerged in the
  // debug log, and the file back with the same text.
  fs::remove(InstallFolder() / "coresdk" / "signatures.txt");
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexService.debug.log"),
                          "Repair local scanner modules directories, result:.*, repairFlags: VdfMerged"),
            1u);
  EXPECT_EQ(ReadText(InstallFolder() / "coresdk" / "signatures.txt"), signatures);

  // The program's updateSdk command asks the running service for an update from the configured
  // server and must exit 0.
  ChildProcess command(Program(), {"updateSdk"});
  const std::string output = command.ReadAll();
  EXPECT_EQ(command.Wait(), 0) << output;
  // The result reaches the client before the run's last line.
  EXPECT_TRUE(WaitForLogLine(Log(), "Update done\\. Result 0")) << ReadText(Log());
  // Exactly one run ended.
  EXPECT_EQ(CountMatching(LogMessages(Log()), "Update done\\. Result 0"), 1u);

  EndProcess(service.get(), pid);
}

TEST_F(UpdaterPipeTest, AProgramPackageHandsTheServiceOverToItsTwin) {
  // The package's engine library comes from the update_next folder beside the build's bin folder.
  const fs::path nextEngine = BuildBinFolder().parent_path() / "update_next" / "qirm.dll";
  // The file name in the package is a backslash path under coresdk.
  WritePackage(Packages(), "tarvex-sdk", "1.0.9.0", {{"coresdk\\qirm.dll", ReadText(nextEngine)}}, m_key);
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  // The twin service must already exist; its handle is used to wait for its start and to end it.
  ScPtr twin(OpenServiceW(m_manager.get(), L"TarvexService2", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(twin);
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  {
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    Subscriber events(client, {"UpdateFinished"}, "updater");
    EXPECT_TRUE(client->SendRequest("updater", "StartUpdate", StartRequest(Server()))["result"].asBool());
    // Result 1 ends the run in the old service.
    EXPECT_EQ(events.Wait("UpdateFinished")["data"], 1) << ReadText(Log());
  }
  // Waits up to 150 s for the old service to go, then expects exit code 0.
  const auto stopped = WaitUntilGone(service.get(), std::chrono::seconds(150));
  EXPECT_TRUE(IsGone(stopped)) << ReadText(Log());
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  const auto running = WaitForState(twin.get(), SERVICE_RUNNING);
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  const fs::path twinLog = LogsFolder() / "TarvexService2.log";
  // The twin's own log shows that it started.
  ASSERT_TRUE(WaitForLogLine(twinLog, "The service started successfully\\.")) << ReadText(twinLog);
  // Debug lines among them: the debug log has every line.
  // The reload traces the hand-over into the logs folder; the twin's post-update steps end that trace.
  EXPECT_TRUE(InOrder(LogMessages(LogsFolder() / "TarvexService.debug.log"),
                      {"ETL: Trace session 'TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5' started successfully.*",
                       "Service reload needed", "Other service was started", "Shutdown old service \\.\\.\\."}));
  // The twin waited once for the old service to stop.
  EXPECT_EQ(CountMatching(LogMessages(twinLog), "PostUpdate - Wait until old service stopped"), 1u);

  // The same pipe name now reaches the twin, which reports the packaged core engine version
  // 1.0.9.0.
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  EXPECT_EQ(Result(client, "GetCoreEngineVersion"), "1.0.9.0");
  WaitUntilIdle(client);
  // The settings are read only after the twin has reset its flags.
  ASSERT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService2.debug.log", "PostUpdate - Reset UpdateInProgress flags"));
  const Json::Value settings = Settings();
  EXPECT_EQ(settings["Update.InProgress"], false);
  EXPECT_EQ(settings["Update.RestoreWasNeeded"], false);
  // No trace session whose name begins with "TvxTrace_" is left, and the trace file is gone.
  for (const auto& session : Platform::EventTrace::ListSessions())
    EXPECT_NE(Platform::ToUtf8(session.name).rfind("TvxTrace_", 0), 0u) << Platform::ToUtf8(session.name);
  EXPECT_FALSE(fs::exists(LogsFolder() / "TvxTrace.etl"));

  // The twin is killed with SIGKILL, by its own service name.
  EndProcess(twin.get(), running.dwProcessId, SIGKILL, "TarvexService2");
}

}  // namespace

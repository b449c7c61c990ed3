// The installed service after an update that was cut off, and its own first
// update after an installation: both entries created with sc.exe, started by
// the service manager.
#include <ctime>

#include "cli/tests/tarvex_exe_fixture.h"
#include "modules/tests/update_packages.h"
#include "platform/testing/certificates.h"
#include "platform/testing/loopback_http.h"

namespace {

using namespace TarvexExe;
namespace fs = std::filesystem;

// Every test here runs with debug logging, since several checks read the debug logs.
class UpdateRecoveryPipeTest : public TarvexExeTest {
 protected:
  void SetUp() override {
    TarvexExeTest::SetUp();
    SetConfig("LogLevel", "Debug");
  }
  // Defaults to the first service's log; passing "TarvexService2" gives the twin's.
  fs::path Log(const char* name = "TarvexService") const { return LogsFolder() / (std::string(name) + ".log"); }
  Json::Value Settings() const { return ParseJson(ReadText(SettingsFile())); }
  // Creates the settings folder first, since the fresh root may not have it yet.
  void WriteSettings(const std::string& json) const {
    fs::create_directories(SettingsFile().parent_path());
    WriteFileNow(SettingsFile(), json);
  }
};

// Builds a cut-off update: backups of two changed files, new contents in place, one added file,
// Update.InProgress true and three ETL trace files. Started through sc.exe, the first service must
// restore the backups, post the recovery events, exit with zero codes and leave the twin running.
TEST_F(UpdateRecoveryPipeTest, AStartAfterAnInterruptedUpdateRestoresTheBackupAndHandsOverToTheTwin) {
  ScPtr service = CreateTarvexService();
  ASSERT_TRUE(service);
  ScPtr twin(OpenServiceW(m_manager.get(), L"TarvexService2", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(twin);
  // The update had replaced two files and added one when it was cut off.
  const std::map<std::string, std::string> backedUp = {{"changed.txt", "old bytes"},
                                                       {"sub/changed.cfg", "old settings"}};
  for (const auto& [file, old] : backedUp) {
    fs::create_directories((InstallFolder() / "updateBackup" / file).parent_path());
    WriteFileNow(InstallFolder() / "updateBackup" / file, old);
    fs::create_directories((InstallFolder() / file).parent_path());
    WriteFileNow(InstallFolder() / file, "new bytes of " + file);
  }
  WriteFileNow(InstallFolder() / "added.txt", "added by the update");
  WriteSettings(R"({"Update.InProgress": true})");
  // The updater's trace and its rolling copies, left by the run that updated.
  const std::vector<std::string> traces = {"TvxTrace.etl", "TvxTrace1.etl", "TvxTrace2.etl"};
  fs::create_directories(LogsFolder());
  for (const auto& trace : traces) WriteFileNow(LogsFolder() / trace, "trace");
  // The recovery posts its usage events to the track endpoint.
  Platform::Testing::LoopbackHttpServer endpoint;
  endpoint.AnswerStatus(200);
  // Track posts go to the loopback endpoint, which answers status 200.
  ASSERT_TRUE(TrackAt(endpoint));

  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  // Allows up to 150 s for the first service to vanish on its own after the recovery.
  const auto stopped = WaitUntilGone(service.get(), std::chrono::seconds(150));
  EXPECT_TRUE(IsGone(stopped)) << ReadText(Log());
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  const auto running = WaitForState(twin.get(), SERVICE_RUNNING);
  ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << ReadText(Log());
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService2"), "The service started successfully\\."))
      << ReadText(Log("TarvexService2"));

  const auto lines = LogMessages(Log());
  EXPECT_TRUE(InOrder(lines, {"Starting update recovery service\\. Version \\[.*\\]\\.",
                              "Deferred recovery had to be performed"}))
      << ReadText(Log());
  EXPECT_TRUE(WaitForPostedEvent(endpoint, "TVX Deferred Recovery Start")) << ReadText(Log());
  EXPECT_TRUE(WaitForPostedEvent(endpoint, "TVX Deferred Recovery Finished")) << ReadText(Log());
  // No rejected event, no normal-start line and no recovery error may appear in the first
  // service's log.
  EXPECT_EQ(CountMatching(lines, "MixpanelEventTracker: Reject event .*"), 0u);
  EXPECT_EQ(CountMatching(lines, "No recovery service required\\. Starting service \\.\\.\\."), 0u);
  EXPECT_EQ(CountMatching(lines, "Error in recovery after failed update: .*"), 0u);
  // Restored files carry the backup bytes, while the added file keeps the update's contents, so
  // the restore reverts only backed-up files.
  for (const auto& [file, old] : backedUp) EXPECT_EQ(ReadText(InstallFolder() / file), old) << file;
  EXPECT_EQ(ReadText(InstallFolder() / "added.txt"), "added by the update");

  // The twin's post-update steps remove the backup and clear both flags; a
  // restore that was needed starts no engine update.
  ASSERT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService2.debug.log", "PostUpdate - Reset UpdateInProgress flags"))
      << ReadText(LogsFolder() / "TarvexService2.debug.log");
  // The reset-flags line was awaited first, so the twin's post-update steps are finished before
  // its debug log is read.
  const auto twinLines = LogMessages(LogsFolder() / "TarvexService2.debug.log");
  EXPECT_TRUE(InOrder(twinLines, {"No recovery service required\\. Starting service \\.\\.\\.",
                                  "PostUpdate - Cleanup backup directory attempt from new service",
                                  "PostUpdate - Reset UpdateRestoreWasNeeded flag"}));
  EXPECT_EQ(CountMatching(twinLines, "PostUpdate - Trigger engine/vdf update"), 0u);
  // The pattern matches TvxTrace.etl, TvxTrace1.etl and TvxTrace2.etl, so the count must equal the
  // three trace files created above.
  EXPECT_EQ(CountMatching(twinLines, "ETL: Removing trace session file .*\\\\TvxTrace[12]?\\.etl"), traces.size());
  EXPECT_FALSE(fs::exists(InstallFolder() / "updateBackup"));
  for (const auto& trace : traces) EXPECT_FALSE(fs::exists(LogsFolder() / trace)) << trace;
  const Json::Value settings = Settings();
  EXPECT_EQ(settings["Update.InProgress"], false);
  EXPECT_EQ(settings["Update.RestoreWasNeeded"], false);

  // A pipe request shows the twin now serves clients.
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
  client->Stop();
  // The twin is ended with SIGKILL under its own name.
  EndProcess(twin.get(), running.dwProcessId, SIGKILL, "TarvexService2");
}

// The first update after an installation: with the default server it fails
// and the service serves on; with the configured loopback server it succeeds.
TEST_F(UpdateRecoveryPipeTest, AFreshInstallationUpdatesAtItsStart) {
  // Writes a description of drive C, with its device, volume and free space, into the fake root's
  // os folder before the service is created.
  fs::create_directories(m_root.Path() / "os");
  WriteFileNow(m_root.Path() / "os" / "drives.json",
               R"({"Drives": [{"Letter": "C", "Type": 3, "Device": "\\Device\\HarddiskVolume3",)"
               R"( "Volume": "{3b5a0c1e-7d24-4f6a-9c41-0c0000000003}", "FreeBytes": 100000000000}]})");
  ScPtr service = CreateTarvexService(false, true);
  ASSERT_TRUE(service);
  // Polls IsUpdateRunning every 100 ms, at most 600 times (about a minute), and returns silently
  // either way.
  const auto waitUntilIdle = [](const std::shared_ptr<Messaging::Messenger>& client) {
    for (int i = 0; i < 600 && client->SendRequest("updater", "IsUpdateRunning", Json::Value())["result"].asBool(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  {
    SCOPED_TRACE("the default server");
    const DWORD pid = StartRunning(service.get());
    ASSERT_NE(pid, 0u) << ReadText(Log());
    ASSERT_TRUE(WaitForLogLine(Log(), "Update failed! .*")) << ReadText(Log());
    EXPECT_TRUE(InOrder(LogMessages(Log()), {"Triggering first update after installation\\.",
                                             "Fallback Update is executed async\\.", "Update failed! .*"}));
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    waitUntilIdle(client);
    EXPECT_EQ(Result(client, "GetTvxVersion"), "1.0.0.0");
    EXPECT_EQ(client->SendRequest("updater", "LastSuccessfulUpdate", Json::Value())["result"].asString(),
              "1970-01-01T00:00:00Z");
    client->Stop();
    EndProcess(service.get(), pid);
  }
  SCOPED_TRACE("the loopback server");
  UpdatePackageTesting::PackageKey key;
  LoopbackHttpServer http{m_root.Path() / "server"};
  UpdatePackageTesting::WritePackage(
      m_root.Path() / "server" / "download", "engine", "2.0.0.0",
      {{"scanner-manifest.json", R"({"engine": {"version": "2.0.0.0", "date": "2026-12-10T00:00:00"},)"
                                 R"( "signatures": {"version": "2.0.0.1", "date": "2026-12-10T00:00:00"}})"},
       {"signatures.txt", ReadText(InstallFolder() / "coresdk" / "signatures.txt")}},
      key);
  SetConfig("Update.PackagePublicKey", key.PublicPem());
  SetConfig("UpdateServerUrl", "http://" + http.HostAndPort() + "/download/");
  // Removing the log makes WaitForLogLine and InOrder see only this second start.
  fs::remove(Log());
  // The UTC start time, in the same ISO format as LastSuccessfulUpdate, so a plain string
  // comparison orders the two.
  char started[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(started, sizeof(started), "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  const DWORD pid = StartRunning(service.get());
  ASSERT_NE(pid, 0u) << ReadText(Log());
  ASSERT_TRUE(WaitForLogLine(Log(), "Update done\\. Result 0")) << ReadText(Log());
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"Triggering first update after installation\\.",
                                           "Fallback Update is executed async\\.", "Update done\\. Result 0"}));
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  waitUntilIdle(client);
  const std::string last = client->SendRequest("updater", "LastSuccessfulUpdate", Json::Value())["result"].asString();
  // A last update at or after the start time shows this run recorded it.
  EXPECT_GE(last, std::string(started));
  EXPECT_EQ(Result(client, "GetEngineVersion"), "2.0.0.0");
  client->Stop();
  EndProcess(service.get(), pid);
}

}  // namespace

// The two service entries of an installed tarvex.exe: launch protection at
// start and the hand-over to the twin, the twin's refusal without a token, and
// the service's stop, also when it hangs.
#include "cli/tests/tarvex_exe_fixture.h"

#include "platform/core/machine_file.h"
#include "platform/services/service_database.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

// Fixture for the two service entries, TarvexService and its twin TarvexService2. It has helpers
// to set and read launch protection, to read and write the service's settings file, and to end
// both entries after each test.
class TwinServiceTest : public TarvexExeTest {
 public:
  // Opened with full access, since the tests both change an entry's configuration and stop it. A
  // name that is not registered gives an empty ScPtr.
  ScPtr Open(const wchar_t* name) { return ScPtr(OpenServiceW(m_manager.get(), name, SERVICE_ALL_ACCESS)); }

  // An ASSERT inside a void helper returns only from the helper. GetLastError is printed when the
  // change fails.
  static void SetLevel(SC_HANDLE service, DWORD level) {
    SERVICE_LAUNCH_PROTECTED_INFO info{level};
    ASSERT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_LAUNCH_PROTECTED, &info)) << GetLastError();
  }
  // What "sc.exe qprotection" names.
  std::string Protection(const std::string& name) {
    const auto query = Sc({"qprotection", name});
    const auto at = query.second.find("PROTECTION LEVEL: ");
    if (query.first != 0 || at == std::string::npos) return "query failed";
    return query.second.substr(at + 18, query.second.find('.', at) - at - 18);
  }

  fs::path StateFile() const { return m_root.DriveC() / "ProgramData" / "Tarvex SDK" / "settings" / "AppSettings.json"; }
  // A missing settings file gives an empty object, so lookups on it yield null values.
  Json::Value State() const {
    Json::Value state(Json::objectValue);
    if (fs::exists(StateFile())) std::istringstream(ReadText(StateFile())) >> state;
    return state;
  }
  // Reads the file, changes one key and writes it back, so other keys already in the file are
  // kept. The settings folder is created first for a fresh machine.
  void SetState(const std::string& key, const Json::Value& value) {
    Json::Value state = State();
    state[key] = value;
    fs::create_directories(StateFile().parent_path());
    WriteFileNow(StateFile(), state.toStyledString());
  }
  fs::path Log(const std::string& name) const { return LogsFolder() / (name + ".log"); }
  // Until the manager no longer runs nor means to restart the service, for at most 20 s.
  static bool SupervisorLetGo(const std::string& name) {
    const std::string key = Platform::ServiceDatabase::Key(Platform::FromUtf8(name));
    // 400 polls 50 ms apart give the 20 s limit.
    for (int i = 0; i < 400; ++i) {
      if (Platform::ServiceDatabase::LoadStatus(key).supervisor == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The probe program whose presence and answer decide launch protection; the ProbeMissing case
  // deletes it.
  fs::path Probe() const { return InstallFolder() / "acsprobe.exe"; }

  // Every process of both entries ended, whatever the test left running; some
  // tests start the entries again after it.
  void TearDown() override {
    // Restarts are switched off before the kill so the manager does not bring the process back.
    // Each entry is then waited out, so the next start finds it stopped.
    for (const char* name : {"TarvexService", "TarvexService2"}) {
      // Without a service manager handle nothing can be opened, and an entry that cannot be opened
      // is skipped.
      ScPtr service = m_manager ? Open(Platform::FromUtf8(name).c_str()) : ScPtr();
      if (!service) continue;
      SwitchRestartsOff(name);
      const auto status = QueryStatus(service.get());
      if (status.dwProcessId) ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
      WaitUntilGone(service.get());
    }
  }
};

TEST_F(TwinServiceTest, SwitchingLaunchProtectionOffHandsOverToTheTwin) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  ScPtr twin = Open(L"TarvexService2");
  // Both entries start at ANTIMALWARE_LIGHT, so the first instance has a protection level to undo
  // before it hands over.
  SetLevel(first.get(), SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  SetLevel(twin.get(), SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);

  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  // The twin is awaited first. The hand-over then ends the first instance with both of its exit
  // codes 0.
  EXPECT_EQ(WaitForState(twin.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  const auto old = WaitUntilGone(first.get());
  EXPECT_EQ(old.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(old.dwWin32ExitCode, 0u);
  EXPECT_EQ(old.dwServiceSpecificExitCode, 0u);
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService2"), "The service started successfully\\."))
      << ReadText(Log("TarvexService2"));

  // After the hand-over neither entry keeps launch protection.
  EXPECT_EQ(Protection("TarvexService"), "NONE");
  EXPECT_EQ(Protection("TarvexService2"), "NONE");
  const Json::Value state = State();
  // asString gives "" both for an empty token and for a missing key, and asBool gives false for a
  // missing key. So either a cleared value or an absent one passes.
  EXPECT_EQ(state["ServiceSwapToken"].asString(), "");
  EXPECT_FALSE(state["Update.RestoreWasNeeded"].asBool());
  // InOrder checks that the lines appear in this order, not that they are the only ones. Each
  // entry is a regular expression, hence the escaped dots.
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService")),
                      {"Adjust amppl: Services should not be amppl", "Downgraded service <TarvexService> to non amppl",
                       "Downgraded service <TarvexService2> to non amppl", "Service-swap is initiated",
                       "ServiceSwapper: Started other service 'TarvexService2' with swap token\\.",
                       "Service-swap done", "New service started\\. Old service is now stopped\\."}))
      << ReadText(Log("TarvexService"));
  const auto twinLog = LogMessages(Log("TarvexService2"));
  EXPECT_TRUE(InOrder(twinLog, {"Adjust amppl: Adjustment done and nothing was changed",
                                "PostUpdate - Wait until old service stopped", "PostUpdate - Perform post update steps",
                                "The service started successfully\\."}))
      << ReadText(Log("TarvexService2"));
  // The twin never reached its timeout, because the old instance stopped by itself.
  EXPECT_EQ(CountMatching(twinLog, "PostUpdate - Old service did not stop in time"), 0u);
}

// One first start of an entry created with launch protection, under one machine setup, together
// with what that start must leave behind.
struct FirstStartCase {
  const char* name;
  // Set up before the start.
  std::function<void(TwinServiceTest&)> arrange;
  // True when the twin ends up serving and the first instance stops with code 0.
  bool handsOver;
  const char* level;                 // of both entries afterwards
  std::optional<bool> acsSupported;  // stored answer of the probe
  const char* logLine;               // in "TarvexService.log"
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const FirstStartCase& c, std::ostream* out) { *out << c.name; }

class FirstStartTest : public TwinServiceTest, public ::testing::WithParamInterface<FirstStartCase> {};

TEST_P(FirstStartTest, DefaultSettingBringsBothEntriesInLine) {
  const auto& c = GetParam();
  // The argument asks for the entry to be created with launch protection.
  ScPtr first = CreateTarvexService(/*launchProtection=*/true);
  ASSERT_TRUE(first);
  ScPtr twin = Open(L"TarvexService2");
  // Runs the case's machine setup after both entries exist and before the start.
  c.arrange(*this);
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  // The "started" line is awaited in the log of whichever entry is expected to serve.
  const fs::path log = Log(c.handsOver ? "TarvexService2" : "TarvexService");
  ASSERT_TRUE(WaitForLogLine(log, "The service started successfully\\.")) << ReadText(Log("TarvexService"));
  if (c.handsOver) {
    EXPECT_EQ(WaitUntilGone(first.get()).dwWin32ExitCode, 0u);
    EXPECT_EQ(QueryStatus(twin.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  } else {
    EXPECT_EQ(QueryStatus(first.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // A process id of 0 shows that the twin was never started.
    EXPECT_EQ(QueryStatus(twin.get()).dwProcessId, 0u);
  }
  // Both entries must end on the same level, whether it was raised or left unchanged.
  EXPECT_EQ(Protection("TarvexService"), c.level);
  EXPECT_EQ(Protection("TarvexService2"), c.level);
  const Json::Value state = State();
  // An empty optional means the probe's answer must not be stored at all.
  if (c.acsSupported)
    EXPECT_EQ(state["AcsSupportAvailable"], Json::Value(*c.acsSupported));
  else
    EXPECT_FALSE(state.isMember("AcsSupportAvailable"));
  // Each case logs its own line exactly once in the first entry's log, even when the twin serves.
  EXPECT_EQ(CountMatching(LogMessages(Log("TarvexService")), c.logLine), 1u) << ReadText(Log("TarvexService"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstStartTest,
    ::testing::Values(
        FirstStartCase{"ProbeAccepts", [](TwinServiceTest&) {}, true, "ANTIMALWARE_LIGHT", true,
                       "Upgraded service <TarvexService2> to amppl"},
        FirstStartCase{"MachineRefusesTheSigning",
                       [](TwinServiceTest&) {
                         // A machine file saying that the product's signing is not accepted. With
                         // it the case expects no raise, level NONE and a stored probe answer of
                         // false.
                         Json::Value integrity(Json::objectValue);
                         integrity["ProductSigningAccepted"] = false;
                         Platform::WriteMachineJson(Platform::MachineFolder("os") / "codeintegrity.json", integrity);
                       },
                       false, "NONE", false, "Adjust amppl: Adjustment done and nothing was changed"},
        FirstStartCase{"ProbeMissing",
                       [](TwinServiceTest& test) { fs::remove(test.Probe()); }, false,
                       "NONE", std::nullopt, "Failed to adjust services for amppl"},
        FirstStartCase{"NoLaunchProtectionOnThisSystem",
                       [](TwinServiceTest&) {
                         // An empty marker file. With it the protection query fails, and the start
                         // logs a skip with an error number.
                         WriteFileNow(Platform::MachineFolder("services") / "launch-protection-unsupported", "");
                       },
                       false, "query failed", true,
                       "Skipped enable amppl for service <TarvexService> because this OS seems to not support it\\. "
                       "Error: [0-9]+"}),
    [](const auto& info) { return std::string(info.param.name); });

// A twin started by hand, without a token, next to a running instance of the
// first build that knows tokens is refused; next to an older one it runs.
TEST_F(TwinServiceTest, TheTwinNeedsATokenOnlyNextToABuildThatKnowsTokens) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  ScPtr twin = Open(L"TarvexService2");
  // Each pair names the program the first entry runs and whether a twin started by hand must be
  // refused next to it.
  for (const auto& [program, refused] : {std::pair{"tarvex_6403.exe", true}, std::pair{"tarvex_6402.exe", false}}) {
    SCOPED_TRACE(program);
    // Each round reads a fresh twin log, so lines from the previous round cannot satisfy its
    // checks.
    fs::remove(Log("TarvexService2"));
    // Points the first entry at the round's program, quoting the path because it contains spaces.
    ASSERT_EQ(Sc({"config", "TarvexService", "binPath=",
                  std::string("\"C:\\Program Files\\Tarvex SDK\\") + program + "\" start TarvexService"})
                  .first,
              0);
    // sc's output names the error: its exit code keeps only the low byte.
    const auto started = Sc({"start", "TarvexService"});
    ASSERT_EQ(started.first, 0) << started.second;
    const auto running = WaitForState(first.get(), SERVICE_RUNNING);
    ASSERT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

    // sc.exe reports success even when the twin then refuses. The refusal shows only as a stop
    // with exit codes 0 and the log lines below.
    const auto twinStarted = Sc({"start", "TarvexService2"});
    ASSERT_EQ(twinStarted.first, 0) << twinStarted.second;
    if (refused) {
      const auto status = WaitUntilGone(twin.get());
      EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
      EXPECT_EQ(status.dwWin32ExitCode, 0u);
      EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
      EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService2")),
                          {"ServiceSwapper: No swap token argument found\\. Service: 'TarvexService'\\.",
                           "Another Tarvex service is already running\\. This instance cannot start without a valid "
                           "authorization token\\."}))
          << ReadText(Log("TarvexService2"));
    } else {
      EXPECT_EQ(WaitForState(twin.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
      // Next to the older build, the twin's swap checks log nothing at all.
      EXPECT_EQ(CountMatching(LogMessages(Log("TarvexService2")), "ServiceSwapper: .*"), 0u);
    }
    // Ends both entries so the next round starts from stopped entries. The fixture's own TearDown
    // runs again at the end of the test.
    TearDown();
  }
}

// An update's new instance started with its token next to an old instance that
// never stops: after the (time-scaled) 240 s wait the old process is ended, the
// update finishes and both update flags are reset.
TEST_F(TwinServiceTest, AfterAnUpdateTheNewInstanceEndsAnOldOneThatNeverStops) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  ScPtr twin = Open(L"TarvexService2");
  // The old instance is started first and keeps running, so the new one has to end it.
  const DWORD old = StartRunning(first.get());
  ASSERT_NE(old, 0u);
  // The same token is stored in the settings and passed on the command line.
  const std::string token = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  SetState("ServiceSwapToken", token);
  SetState("Update.RestoreWasNeeded", true);
  // The new instance's 240 s wait becomes 12 s.
  ::setenv("TARVEX_TIME_SCALE", "0.05", 1);
  const auto started = Sc({"start", "TarvexService2", "--swap-token=" + token});
  ::unsetenv("TARVEX_TIME_SCALE");
  ASSERT_EQ(started.first, 0) << started.second;
  // Waiting for this line first places the in-progress mark after the new instance's start checks.
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService2"), "PostUpdate - Wait until old service stopped"))
      << ReadText(Log("TarvexService2"));
  // Marked only now: an update under way at the start would need the network
  // protection module, which this machine does not have.
  SetState("Update.InProgress", true);
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService2"), "The service started successfully\\."))
      << ReadText(Log("TarvexService2"));

  // The old entry ends only after the new instance's wait has run out and it has ended the old
  // process.
  const auto ended = WaitUntilGone(first.get());
  EXPECT_EQ(ended.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // kill with signal 0 only checks whether the process exists; a non-zero result means it is gone.
  EXPECT_NE(::kill(static_cast<pid_t>(old), 0), 0) << "the old process is gone";
  EXPECT_EQ(QueryStatus(twin.get()).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService2")),
                      {"PostUpdate - Wait until old service stopped", "PostUpdate - Old service did not stop in time",
                       "PostUpdate - Old service was terminated in time", "PostUpdate - Perform post update steps",
                       "The service started successfully\\."}))
      << ReadText(Log("TarvexService2"));
  const Json::Value state = State();
  // Both update flags read false, whether they were reset or removed.
  EXPECT_FALSE(state["Update.InProgress"].asBool());
  EXPECT_FALSE(state["Update.RestoreWasNeeded"].asBool());
  EXPECT_EQ(state["ServiceSwapToken"].asString(), "") << "a token is good for one start";
  // The ended instance is not started again by its restart actions, which are
  // back as an installation wants them.
  EXPECT_TRUE(SupervisorLetGo("TarvexService")) << "the old instance is restarted";
  EXPECT_NE(Sc({"qfailure", "TarvexService"}).second.find("FAILURE_ACTIONS              : 1"), std::string::npos);
}

// tarvex.exe replaced by the build whose real-time stand-ins let it take stops.
class StopTest : public TwinServiceTest {
 protected:
  // The program is replaced before the entry is created, so the entry runs the stop test host
  // under the program's path.
  void SetUp() override {
    TwinServiceTest::SetUp();
    fs::remove(Program());
    fs::copy_file(BuildBinFolder().parent_path() / "tests" / "stop_test_host", Program());
    m_first = CreateTarvexService();
    ASSERT_TRUE(m_first);
  }
  // Started and serving.
  DWORD Start() {
    fs::remove(Log("TarvexService"));
    EXPECT_EQ(Sc({"start", "TarvexService"}).first, 0);
    const auto status = WaitForState(m_first.get(), SERVICE_RUNNING);
    EXPECT_TRUE(WaitForLogLine(Log("TarvexService"), "The service started successfully\\."));
    return status.dwProcessId;
  }
  ScPtr m_first;
};

TEST_F(StopTest, StopAndShutdownTakeTheServiceDownInOrder) {
  Start();
  // Undone by the stop: the entries' start types as an installation wants them.
  for (const auto& [name, type] : {std::pair{"TarvexService", "disabled"}, std::pair{"TarvexService2", "auto"}}) {
    const auto changed = Sc({"config", name, "start=", type});
    ASSERT_EQ(changed.first, 0) << changed.second;
  }
  // A plain stop, which must put back the start types changed above.
  ASSERT_EQ(Sc({"stop", "TarvexService"}).first, 0);
  auto status = WaitUntilGone(m_first.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService")),
                      {"The service is stopping\\.",
                       "Fixed service start mode for service <TarvexService> from <OnDemand> to <Automatic>",
                       "Fixed service start mode for service <TarvexService2> from <Automatic> to <OnDemand>",
                       "Shutdown step start: Uninitialize Mixpanel", "Shutdown step start: StopSdkServices",
                       "Shutdown step done: RealtimeProtectionService \\([0-9]+ ms\\)",
                       "Shutdown step done: StopAuxiliaryServices \\([0-9]+ ms\\)",
                       "Shutdown step done: DiObjects.Clear \\([0-9]+ ms\\)",
                       "Shutdown step done: m_coreSdk.reset \\([0-9]+ ms\\)", "Service stop with exit code 0",
                       "The service has stopped\\."}))
      << ReadText(Log("TarvexService"));
  // Start type 2 is automatic and 3 is on demand, which matches the start-mode changes in the log.
  EXPECT_NE(Sc({"qc", "TarvexService"}).second.find("START_TYPE         : 2"), std::string::npos);
  EXPECT_NE(Sc({"qc", "TarvexService2"}).second.find("START_TYPE         : 3"), std::string::npos);

  // Started again to take the shutdown path, which logs its own steps.
  Start();
  ASSERT_EQ(Sc({"shutdown", "TarvexService"}).first, 0);
  status = WaitUntilGone(m_first.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  const auto lines = LogMessages(Log("TarvexService"));
  EXPECT_TRUE(InOrder(lines, {"Service stop on system restart or shutdown", "Shutdown step start: dispatcher wrappers",
                              "Shutdown step done: IPC server reset \\([0-9]+ ms\\)"}))
      << ReadText(Log("TarvexService"));
  // A shutdown logs neither the stopping line nor the stopped line of a plain stop.
  EXPECT_EQ(CountMatching(lines, "The service is stopping\\."), 0u);
  EXPECT_EQ(CountMatching(lines, "The service has stopped\\."), 0u);
}

TEST_F(StopTest, AHangingStopEndsTheProcessWithoutRestartAndAShutdownOnlyLogs) {
  // With hang.txt in the install folder, this host's stop does not finish, as the watchdog lines
  // below show.
  WriteFileNow(InstallFolder() / "hang.txt", "");
  // With this setting the watchdog writes a dump before it ends the process.
  SetState("Debug.MakeDumpIfHang", true);
  // The watchdog's 180 s become 3.6 s, its 60 s at a shutdown 1.2 s.
  ::setenv("TARVEX_TIME_SCALE", "0.02", 1);
  Start();
  // The handler never answers: the process ends under the request (1062).
  Sc({"stop", "TarvexService"});
  const auto status = WaitUntilGone(m_first.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The manager records a service-specific error, with 1053 as the specific code.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1053u);
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService")),
                      {"Shutdown step start: FallbackUpdateCheckerAsync.Shutdown",
                       "Setting service state to stop takes longer than expected\\.",
                       "Making self dump after 180 seconds of hang during stop\\.", "Stopping Ipc Server\\.\\.\\.",
                       "Self terminate because service did not stop in time OnStop"}))
      << ReadText(Log("TarvexService"));
  // Restarts were switched off before the process ended.
  const auto failure = Sc({"qfailure", "TarvexService"}).second;
  // No failure action is left, so the manager does not restart the ended process.
  EXPECT_EQ(failure.find("FAILURE_ACTIONS              : 1"), std::string::npos) << failure;
  // The dump is written under the product's WER folder, in folders named by version, program and
  // entry.
  const fs::path dump =
      m_root.DriveC() / "ProgramData" / "Tarvex SDK WER" / "1.0.0.0" / "tarvex.exe" / "TarvexService.Manual";
  ASSERT_TRUE(fs::exists(dump));
  // The dump is readable and writable by its owner only.
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Every folder from the dump's own folder up to, but not including, ProgramData must be
  // owner-only. The loop also stops at the root if ProgramData is never met.
  for (fs::path folder = dump.parent_path(); folder.filename() != "ProgramData" && folder != folder.parent_path();
       folder = folder.parent_path())
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;

  // The process id is kept to show later that the shutdown did not end this process.
  const DWORD pid = Start();
  // Its handler never returns, so sc.exe is not waited for.
  ChildProcess shutdown(InstallFolder() / "sc.exe", {"shutdown", "TarvexService"});
  // The watchdog has noticed the slow shutdown.
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService"), "Setting service state to stop takes longer than expected\\."));
  ::unsetenv("TARVEX_TIME_SCALE");
  const auto lines = LogMessages(Log("TarvexService"));
  EXPECT_EQ(CountMatching(lines, "Service stop on system restart or shutdown"), 1u);
  EXPECT_EQ(CountMatching(lines, "Making self dump.*"), 0u);
  EXPECT_EQ(CountMatching(lines, "Self terminate.*"), 0u);
  // At a shutdown the watchdog only logs, so the same process still serves the entry.
  EXPECT_EQ(QueryStatus(m_first.get()).dwProcessId, pid) << "the shutdown goes on";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  shutdown.Wait();
}

// The installed program itself takes a stop once process protection is off
// and the entry has no launch protection.
TEST_F(TwinServiceTest, TheServiceTakesAStopOnceProcessProtectionIsOff) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  // With process protection off in the settings, the service takes a stop request.
  SetState("ProcessProtection", false);
  ASSERT_NE(StartRunning(first.get()), 0u);
  const auto stopped = Sc({"stop", "TarvexService"});
  ASSERT_EQ(stopped.first, 0) << stopped.second;
  const auto status = WaitUntilGone(first.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // The stop runs through the shutdown steps to the final line.
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService")),
                      {"The service is stopping\\.", "Shutdown step done: StopSdkServices \\([0-9]+ ms\\)",
                       "Shutdown step done: m_coreSdk.reset \\([0-9]+ ms\\)", "The service has stopped\\."}))
      << ReadText(Log("TarvexService"));
}

// A proxy change restarts the service: the reply comes first, then the service
// stops itself.
TEST_F(TwinServiceTest, AProxyChangeStopsTheServiceAfterItsReply) {
  // The proxy settings are sent under "value".
  Json::Value proxy;
  proxy["value"]["server"] = "proxy.example";
  proxy["value"]["port"] = 8080;
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  ASSERT_EQ(Sc({"start", "TarvexService"}).first, 0);
  ASSERT_EQ(WaitForState(first.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine(Log("TarvexService"), "The service started successfully\\."));
  {
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    // A null result means the reply arrived before the service stopped itself.
    EXPECT_TRUE(client->SendRequest("configuration", "SetProxySettings", proxy)["result"].isNull());
    client->Stop();
  }
  // The stop comes from the service itself, yet its state and exit code are those of a clean stop.
  const auto status = WaitUntilGone(first.get());
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_TRUE(InOrder(LogMessages(Log("TarvexService")),
                      {"Triggering service restart\\. Process id: [0-9]+", "The service is stopping\\.",
                       "The service has stopped\\."}))
      << ReadText(Log("TarvexService"));
}

// A console run's stop that hangs is ended by the watchdog as well, and the
// watchdog's line names the stop it guarded.
TEST_F(StopTest, AHangingStopOfAConsoleRunEndsTheProcess) {
  WriteFileNow(InstallFolder() / "hang.txt", "");
  ::setenv("TARVEX_TIME_SCALE", "0.02", 1);  // the watchdog's 180 s become 3.6 s
  // The scale is set only around the spawn, so only this console run sees it.
  ChildProcess console(Program(), {"console"}, true);
  ::unsetenv("TARVEX_TIME_SCALE");
  std::vector<std::string> output;
  // Reads up to three lines, and stops early if the output ends.
  for (std::string line; output.size() < 3 && console.ReadLine(line);) output.push_back(line);
  ASSERT_EQ(output, (std::vector<std::string>{"Service started", "", "Press RETURN to stop the service"}));
  // RETURN asks the console run to stop, and that stop hangs.
  console.WriteInput("\n");
  // Waited for on another thread, so the test can give up after 120 s instead of blocking.
  auto ended = std::async(std::launch::async, [&console] { return console.Wait(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the process runs on";
  // 1053 is 0x41D, so the shell sees 0x1D, which is 29.
  EXPECT_EQ(ended.get(), 1053 & 0xFF);  // the shell sees the low byte of the code
  const fs::path log = LogsFolder() / "TarvexCmd.log";  // a console run's one log
  EXPECT_TRUE(InOrder(LogMessages(log), {"Setting service state to stop takes longer than expected\\.",
                                         "Self terminate because service did not stop in time OnStop"}))
      << ReadText(log);
}

// Run from a console, the same change ends the process at once with exit code
// 0, before its reply; the change is stored and the restart it started brings
// the service up under the manager.
TEST_F(TwinServiceTest, AProxyChangeEndsAConsoleRunWithExitCodeZero) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  // Started outside the service manager, as a console run.
  ChildProcess console(Program(), {"console"}, true);
  std::vector<std::string> output;
  for (std::string line; output.size() < 3 && console.ReadLine(line);) output.push_back(line);
  ASSERT_EQ(output, (std::vector<std::string>{"Service started", "", "Press RETURN to stop the service"}));
  Json::Value proxy;
  proxy["value"]["server"] = "proxy.example";
  proxy["value"]["port"] = 8080;
  {
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    // The process ends before it answers, so the request fails with a system error.
    EXPECT_THROW(client->SendRequest("configuration", "SetProxySettings", proxy), std::system_error);
    client->Stop();
  }
  EXPECT_EQ(console.Wait(), 0);
  Json::Value config;
  // The new proxy reached Tarvex.json before the process ended.
  std::istringstream(ReadText(InstallFolder() / "Tarvex.json")) >> config;
  EXPECT_EQ(config["ProxySettings"]["server"].asString(), "proxy.example") << config.toStyledString();
  // A console run writes to TarvexCmd.log, not to the service's log.
  EXPECT_EQ(CountMatching(LogMessages(LogsFolder() / "TarvexCmd.log"), "Triggering service restart\\. Process id: [0-9]+"),
            1u)
      << ReadText(LogsFolder() / "TarvexCmd.log");
  // The restart brings the entry up under the manager, and the entry's own log must show the
  // start.
  EXPECT_EQ(WaitForState(first.get(), SERVICE_RUNNING).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(WaitForLogLine(Log("TarvexService"), "The service started successfully\\."));
}

// A product type the engine would refuse at start is refused by the request
// itself, so the next start still comes up; the longest type the engine takes
// is stored and started with.
TEST_F(TwinServiceTest, AProductTypeTheEngineRefusesIsNeverStored) {
  ScPtr first = CreateTarvexService();
  ASSERT_TRUE(first);
  // Process protection is off, so the stop later in the test is taken.
  SetState("ProcessProtection", false);
  ASSERT_NE(StartRunning(first.get()), 0u) << ReadText(Log("TarvexService"));
  // Returns "stored" on success, or the error code followed by the error text when the change is
  // refused.
  const auto setProductType = [](const std::shared_ptr<Messaging::Messenger>& client, const std::string& type) {
    Json::Value payload;
    payload["value"] = type;
    try {
      client->SendRequest("configuration", "SetProductType", payload);
    } catch (const std::system_error& e) {
      return std::to_string(e.code().value()) + " " + e.what();
    }
    return std::string("stored");
  };
  // 256 characters, the longest type the checks expect to be stored.
  const std::string longest(256, 'T');
  {
    auto client = Messaging::ConnectToServer(kPipe, "1.0");
    // Subscribes before either change, so every ConfigurationChanged event is counted.
    Subscriber events(client, {"ConfigurationChanged"}, "configuration");
    // A snapshot used to show that the refused change leaves the file exactly as it was.
    const std::string config = ReadText(InstallFolder() / "Tarvex.json");
    // 257 characters, one over the limit.
    const std::string refused = setProductType(client, std::string(257, 'T'));
    // rfind at position 0 checks for a prefix: error 87 followed by the refusal text.
    EXPECT_EQ(refused.rfind("87 Product type is longer than 256", 0), 0u) << refused;
    EXPECT_EQ(ReadText(InstallFolder() / "Tarvex.json"), config);
    EXPECT_EQ(setProductType(client, longest), "stored");
    // Waits for the event of the stored change; the count then shows that the refused change sent
    // none.
    events.Wait("ConfigurationChanged");
    EXPECT_EQ(events.Count("ConfigurationChanged"), 1u) << "the refused change announced itself";
    client->Stop();
  }

  // Stopped and started again, so the stored type must survive a start.
  const auto stopped = Sc({"stop", "TarvexService"});
  ASSERT_EQ(stopped.first, 0) << stopped.second;
  ASSERT_EQ(WaitUntilGone(first.get()).dwWin32ExitCode, 0u);
  // The log is removed so that a failing start prints only its own lines.
  fs::remove(Log("TarvexService"));
  ASSERT_NE(StartRunning(first.get()), 0u) << ReadText(Log("TarvexService"));
  auto client = Messaging::ConnectToServer(kPipe, "1.0");
  // The stored type is still the 256-character one.
  EXPECT_EQ(client->SendRequest("configuration", "GetProductType", Json::Value())["result"].asString(), longest);
  EXPECT_EQ(Result(client, "GetEngineVersion"), "1.0.0.0") << "the engine came up with that type";
  client->Stop();
}

}  // namespace

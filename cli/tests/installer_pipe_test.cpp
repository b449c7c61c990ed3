// The maintenance commands of an installed build: install, uninstall, restart
// and waitUntilStopped, run as an operator would run them.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/processes/exit_code.h"
#include "platform/services/service_database.h"
#include "platform/wsc/security_center.h"

namespace TarvexExe {
namespace {

// sc.exe's exit code is the Win32 error; the shell sees its low 8 bits.
constexpr int kDoesNotExist = 1060 & 0xFF;

// The code comes from the recorded exit code where one exists, so values above 255 survive. 1073,
// for example, reaches the shell as 1073 & 0xFF = 49.
struct Outcome {
  DWORD code;  // the full 32-bit code
  std::string output;
};

class InstallerTest : public TarvexExeTest {
 protected:
  // The install starts the service: no first update at that start.
  void SetUp() override {
    // The base SetUp runs first, so the setting lands in the configuration it prepares.
    TarvexExeTest::SetUp();
    SetConfig("UpdateAfterInstall", "off");
  }
  // Each entry that exists and has a process is killed with SIGKILL. A missing entry is skipped.
  void TearDown() override {
    // An instance left running would outlive the machine.
    for (const char* name : {"TarvexService", "TarvexService2"}) {
      ScPtr manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      ScPtr service(OpenServiceW(manager.get(), Platform::FromUtf8(name).c_str(), SERVICE_ALL_ACCESS));
      if (!service) continue;
      const DWORD pid = QueryStatus(service.get()).dwProcessId;
      if (pid) EndProcess(service.get(), pid, SIGKILL, name);
    }
  }

  Outcome Tarvex(const std::vector<std::string>& args) {
    ChildProcess child(Program(), args);
    // The start time is taken at once, so the recorded exit code is matched to this very process
    // even if its pid is reused. When no record exists, the shell's 8 bits stand in, and in both
    // cases the low bytes must agree.
    const std::uint64_t started = Platform::ProcessStartTime(static_cast<DWORD>(child.Pid()));
    const pid_t pid = child.Pid();
    std::string output = child.ReadAll();
    const int low = child.Wait();
    DWORD code = 0;
    if (!Platform::ReadRecordedExitCode(static_cast<DWORD>(pid), started, code, ::geteuid()))
      code = static_cast<DWORD>(low);
    EXPECT_EQ(code & 0xFF, static_cast<DWORD>(low) & 0xFF);
    return {code, output};
  }

  // A program run under another account; its exit code as the shell sees it.
  int RunAs(std::uint32_t uid, const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child sends its output to /dev/null, drops its supplementary groups, and then sets its
    // group to the same number as the user before the user itself; after setuid it could no longer
    // change groups. It exits with 126 if that fails and 127 if the exec fails. The parent retries
    // waitpid on EINTR and returns -1 for an abnormal end.
    const pid_t child = ::fork();
    if (child == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // sc.exe's exit code for `command NAME` until it is `code`, for at most 20 s.
  bool WaitForSc(const std::string& command, const std::string& name, int code) {
    // 400 tries 50 ms apart give the 20 s limit.
    for (int i = 0; i < 400; ++i) {
      if (Sc({command, name}).first == code) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Returns 0 when the entry is missing or its process is not running.
  DWORD Pid(const char* name) {
    ScPtr manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScPtr service(OpenServiceW(manager.get(), Platform::FromUtf8(name).c_str(), SERVICE_QUERY_STATUS));
    return service ? QueryStatus(service.get()).dwProcessId : 0;
  }

  fs::path CommandLog() const { return LogsFolder() / "TarvexCmd.log"; }
  fs::path ServiceLog() const { return LogsFolder() / "TarvexService.log"; }
};

TEST_F(InstallerTest, InstallCreatesBothEntriesStartsTheServiceAndARepeatChangesNothing) {
  // With process protection off the expected protection level is NONE.
  SetConfig("AntiMalwareProcessProtectionLight", "off");
  const Outcome installed = Tarvex({"install"});
  ASSERT_EQ(installed.code, 0u) << ReadText(CommandLog());
  EXPECT_TRUE(WaitForLogLine(ServiceLog(), "Service started with arguments: TarvexService firstStart"));

  struct Expected {
    const char* name;
    const char* startType;
    const char* displayName;
    const char* restart;  // the running instance switches its twin's restarts off
  };
  // The main entry starts automatically and restarts after 5000 ms. The secondary entry starts on
  // demand with both restart actions at 0. The reset period is 86400 s in both, and the third
  // action is always none.
  for (const Expected& e : {Expected{"TarvexService", "2", "Tarvex Service", "1 -- Delay = 5000"},
                            Expected{"TarvexService2", "3", "Tarvex Secondary Service", "0 -- Delay = 0"}}) {
    SCOPED_TRACE(e.name);
    const auto qc = Sc({"qc", e.name});
    ASSERT_EQ(qc.first, 0) << qc.second;
    EXPECT_NE(qc.second.find(std::string("START_TYPE         : ") + e.startType + "\n"), std::string::npos) << qc.second;
    EXPECT_NE(qc.second.find(std::string("DISPLAY_NAME       : ") + e.displayName + "\n"), std::string::npos);
    EXPECT_NE(qc.second.find(std::string("BINARY_PATH_NAME   : \"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start ") +
                             e.name + "\n"),
              std::string::npos)
        << qc.second;
    const auto failure = Sc({"qfailure", e.name});
    const std::string restart = std::string("        FAILURE_ACTIONS              : ") + e.restart + " milliseconds.\n";
    EXPECT_NE(failure.second.find("RESET_PERIOD (in seconds)    : 86400\n" + restart + restart +
                                  "        FAILURE_ACTIONS              : 0 -- Delay = 0 milliseconds.\n"),
              std::string::npos)
        << failure.second;
    EXPECT_EQ(Sc({"sdshow", e.name}), std::make_pair(0, std::string("\nD:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)\n")));
    EXPECT_NE(Sc({"qprotection", e.name}).second.find("PROTECTION LEVEL: NONE."), std::string::npos);
  }
  const DWORD pid = Pid("TarvexService");
  ASSERT_NE(pid, 0u);

  // Only root can switch accounts. The root folder stays traversable but unreadable for others,
  // and sc and waitUntilStopped under the other account must both exit with 5 instead of crashing.
  if (::geteuid() == 0) {
    // Only Administrators may open the entries; another account may not even look.
    fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EQ(RunAs(kUnprivilegedUser, InstallFolder() / "sc.exe", {"query", "TarvexService"}), 5);
    // The status cannot be read: an error code, not a crash.
    EXPECT_EQ(RunAs(kUnprivilegedUser, Program(), {"waitUntilStopped"}), 5);
  }

  // A second install fails with 1073, logs that once, and leaves the running process and the
  // secondary entry in place.
  const Outcome again = Tarvex({"install"});
  EXPECT_EQ(again.code, 1073u);
  EXPECT_EQ(CountMatching(LogMessages(CommandLog()),
                          "Service installation failed! Error CreateService or OpenService failed\\. Error=1073"),
            1u);
  EXPECT_EQ(Pid("TarvexService"), pid) << "the running service is untouched";
  EXPECT_EQ(Sc({"qc", "TarvexService2"}).first, 0);
}

TEST_F(InstallerTest, InstallProtectsBothEntriesWhenTheMachineSupportsIt) {
  // Default settings: launch protection wanted, and the machine and probe support it.
  ASSERT_EQ(Tarvex({"install"}).code, 0u) << ReadText(CommandLog());
  for (const char* name : {"TarvexService", "TarvexService2"})
    EXPECT_NE(Sc({"qprotection", name}).second.find("PROTECTION LEVEL: ANTIMALWARE_LIGHT."), std::string::npos)
        << name;
}

TEST_F(InstallerTest, UninstallRemovesEntriesOnceNoInstanceRuns) {
  // Uninstalling with nothing installed must still succeed.
  EXPECT_EQ(Tarvex({"uninstall"}).code, 0u) << "nothing installed is no failure";
  SetConfig("AntiMalwareProcessProtectionLight", "off");
  ASSERT_EQ(Tarvex({"install"}).code, 0u) << ReadText(CommandLog());
  const DWORD pid = Pid("TarvexService");
  ASSERT_NE(pid, 0u);
  // No restart may bring the instance back once it is ended below.
  ASSERT_EQ(SwitchRestartsOff("TarvexService"), 0);

  EXPECT_EQ(Tarvex({"uninstall"}).code, 0u);
  // The secondary entry, which is not running, goes at once. The running main entry stays until
  // its process is killed, and then the 20 s poll sees it disappear.
  EXPECT_EQ(Sc({"query", "TarvexService2"}).first, kDoesNotExist) << "a stopped entry goes at once";
  EXPECT_EQ(Sc({"query", "TarvexService"}).first, 0) << "a running one is only marked";
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(WaitForSc("query", "TarvexService", kDoesNotExist));
}

TEST_F(InstallerTest, DamagedMachineFilesLeaveTheStartTheQueriesAndTheUninstallWorking) {
  // Files of the machine as a damaged disk or another program may leave them.
  for (const char* folder : {"wsc", "elam"}) fs::create_directories(m_root.Path() / folder);
  WriteFileNow(m_root.Path() / "wsc" / "products.json", "1");
  WriteFileNow(m_root.Path() / "elam" / "drivers.json", R"({"drivers":[{"path":"x","value":-1}]})");
  SetConfig("AntiMalwareProcessProtectionLight", "off");
  ASSERT_EQ(Tarvex({"install"}).code, 0u) << ReadText(CommandLog());
  ASSERT_TRUE(WaitForLogLine(ServiceLog(), "The service started successfully\\.")) << ReadText(ServiceLog());
  bool registered = false;
  // Polls for up to 20 s until the Security Center list holds a product, which shows the real-time
  // module registered despite the broken products.json.
  for (int i = 0; i < 400 && !registered; ++i) {
    registered = !Platform::SecurityCenter::Products().empty();
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(registered) << "the real-time module registers over the damaged product list";
  const DWORD pid = Pid("TarvexService");
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(SwitchRestartsOff("TarvexService"), 0);

  // The service's own entry, with actions and an access list that are no entries.
  namespace Db = Platform::ServiceDatabase;
  const fs::path record = Db::RecordPath(Db::Key(L"TarvexService"));
  Json::Value damaged = ParseJson(ReadText(record));
  ASSERT_TRUE(damaged.isObject()) << ReadText(record);
  // Arrays in place of the failure actions and the access list must not make query or qfailure
  // fail.
  damaged["FailureActions"] = ParseJson("[5]");
  damaged["Dacl"] = ParseJson("[5]");
  WriteFileNow(record, damaged.toStyledString());
  const auto query = Sc({"query", "TarvexService"});
  EXPECT_EQ(query.first, 0) << query.second;
  EXPECT_NE(query.second.find("RUNNING"), std::string::npos) << query.second;
  EXPECT_EQ(Sc({"qfailure", "TarvexService"}).first, 0);

  // The uninstall must also succeed over the damaged record, and it removes the stopped secondary
  // entry at once.
  const Outcome uninstalled = Tarvex({"uninstall"});
  EXPECT_EQ(uninstalled.code, 0u) << ReadText(CommandLog());
  EXPECT_EQ(Sc({"query", "TarvexService2"}).first, kDoesNotExist);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_TRUE(WaitForSc("query", "TarvexService", kDoesNotExist));
}

TEST_F(InstallerTest, AFailedStartTakesTheServiceCodeRemovesBothEntriesAndCopiesTheLogs) {
  SetConfig("AntiMalwareProcessProtectionLight", "off");
  // Without its engine core library the service stops during its start, with 126.
  fs::remove(InstallFolder() / "coresdk" / "qirm.dll");
  // The install must return the service's full exit code, 126. It removes both entries and copies
  // both logs into the system temp folder.
  const Outcome outcome = Tarvex({"install"});
  EXPECT_EQ(outcome.code, 126u);
  EXPECT_EQ(CountMatching(LogMessages(ServiceLog()), "Service stop with exit code 126"), 1u);
  EXPECT_EQ(Sc({"query", "TarvexService"}).first, kDoesNotExist);
  EXPECT_EQ(Sc({"query", "TarvexService2"}).first, kDoesNotExist);
  const auto lines = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(lines, {"Start service <TarvexService>", "Service start failed\\. .*",
                              "Service installation failed! Error .*"}));
  const fs::path temp = m_root.DriveC() / "Windows" / "SystemTemp";
  EXPECT_TRUE(fs::exists(temp / "TarvexService.log"));
  EXPECT_TRUE(fs::exists(temp / "TarvexCmd.log"));
}

TEST_F(InstallerTest, RestartWaitsForStopsAndWaitUntilStoppedReportsALivingProcess) {
  ASSERT_TRUE(CreateTarvexService());
  // The five-minute waits become three seconds.
  ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
  // With the entry created but no instance running, waitUntilStopped succeeds at once.
  EXPECT_EQ(Tarvex({"waitUntilStopped"}).code, 0u);

  const Outcome restarted = Tarvex({"restart"});
  EXPECT_EQ(restarted.code, 0u);
  EXPECT_EQ(restarted.output, "Result: Success\n");
  ASSERT_NE(Pid("TarvexService"), 0u);

  // Once restarted, the instance keeps running, so the scaled wait runs out with 1460. The next
  // restart is refused with the same code and prints "Result: Error".
  EXPECT_EQ(Tarvex({"waitUntilStopped"}).code, 1460u);
  const Outcome refused = Tarvex({"restart"});
  ::unsetenv("TARVEX_TIME_SCALE");
  EXPECT_EQ(refused.code, 1460u);
  EXPECT_EQ(refused.output, "Result: Error\n");
  const auto lines = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(lines, {"Restarting service \\.\\.\\.", "Service TarvexService could not be stopped in time",
                              "Not all services could be stopped in time, aborting restart\\."}));
  // Only the running main service is reported as not stopped, never the secondary one.
  EXPECT_EQ(CountMatching(lines, "Service TarvexService2 could not be stopped in time"), 0u);
}

}  // namespace
}  // namespace TarvexExe

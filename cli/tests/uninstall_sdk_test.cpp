// "tarvex.exe uninstallSdk" run as a user would run it, on an installed machine.
#include <sys/stat.h>

#include <regex>

#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/files/filter_manager.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace TarvexExe {
namespace {

// Runs the installed program as a child process. TearDown ends a service process that a test
// started if it is still alive.
class UninstallSdkTest : public TarvexExeTest {
 protected:
  // The program's exit code and standard output, run by root.
  std::pair<int, std::string> Uninstall(const std::vector<std::string>& args) {
    // The command name comes first, followed by the test's own arguments.
    std::vector<std::string> all{"uninstallSdk"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess program(Program(), all);
    // The whole output is read before waiting for the exit code.
    std::string output = program.ReadAll();
    return {program.Wait(), output};
  }

  fs::path CommandLog() const { return LogsFolder() / "TarvexCmd.log"; }
  fs::path UninstallerLog() const { return InstallFolder() / "unins000.log"; }

  void TearDown() override {
    // kill with signal 0 only probes whether the pid exists; nothing is ended unless a service was
    // created and its process is still there.
    if (m_service && m_pid && ::kill(static_cast<pid_t>(m_pid), 0) == 0) EndProcess(m_service.get(), m_pid);
  }

  // The real-time module's four filters and one of another vendor.
  static void LoadFilters() {
    // Tests count these afterwards: five entries left means nothing removed them, while only
    // OtherVendor left means the product's four were removed.
    ASSERT_TRUE(Platform::FilterManager::WriteLoadedFilters({{u"onaccess_filesystem_filter", u"328010", 0, 3, false},
                                                             {u"onaccess_filter", u"328020", 0, 3, false},
                                                             {u"OtherVendor", u"320000", 0, 2, false},
                                                             {u"onaccess1", u"328030", 0, 1, false},
                                                             {u"onaccess2", u"328040", 0, 1, false}}));
  }
  static std::vector<std::u16string> FilterNames() {
    std::vector<std::u16string> names;
    for (const auto& filter : Platform::FilterManager::LoadedFilters()) names.push_back(filter.name);
    return names;
  }
  // The uninstaller's log once it has ended, for at most 60 s.
  std::string UninstallerRun() {
    // 1200 tries 50 ms apart is the 60 s limit; " done\n" marks the end. After a timeout the
    // current text is returned anyway, so the caller's check prints it.
    for (int i = 0; i < 1200; ++i) {
      const std::string text = ReadText(UninstallerLog());
      if (text.find(" done\n") != std::string::npos) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ReadText(UninstallerLog());
  }

  // m_pid comes from the service status; TearDown needs it to end a leftover process.
  ScPtr m_service;
  DWORD m_pid = 0;
};

TEST_F(UninstallSdkTest, RunningServiceUninstallsAndStopsByItself) {
  m_service = CreateTarvexService();
  ASSERT_TRUE(m_service);
  LoadFilters();
  ASSERT_TRUE(StartWith(m_service.get())) << GetLastError();
  m_pid = WaitForState(m_service.get(), SERVICE_RUNNING).dwProcessId;
  ASSERT_NE(m_pid, 0u);
  ASSERT_TRUE(WaitForLogLine(LogsFolder() / "TarvexService.log", "The service started successfully\\."));

  // Structured bindings take the exit code and output from the pair.
  const auto [code, output] = Uninstall({"Yoc42"});
  EXPECT_EQ(code, 0);
  std::smatch printed;
  // The output must be one decimal number and a newline; the captured number is checked against
  // the uninstaller log's first line.
  ASSERT_TRUE(std::regex_match(output, printed, std::regex("([0-9]+)\n"))) << output;
  EXPECT_EQ(WaitUntilGone(m_service.get()).dwCurrentState, SERVICE_STOPPED);
  const std::string run = UninstallerRun();
  EXPECT_EQ(run.rfind(printed[1].str() + " /VERYSILENT /SUPPRESSMSGBOXES /LOG\n", 0), 0u)
      << "the printed id is the uninstaller's: " << run;
  // All five filter entries remain, in contrast to the unreachable case.
  EXPECT_EQ(FilterNames().size(), 5u) << "the service itself took the real-time module down";
  const auto log = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(log, {"Uninstall command started with additional arguments 'Yoc42'", "Invoke uninstallation"}));
  // A successful run logs neither the fallback line nor a finished or aborted line.
  EXPECT_EQ(CountMatching(log, "Service not available.*|The uninstallation.*"), 0u);
}

TEST_F(UninstallSdkTest, UnreachableServiceIsUninstalledWithTheSystemTools) {
  ASSERT_TRUE(CreateTarvexService());  // installed, not running
  LoadFilters();
  // No service is running, so the request fails and the command takes the fallback.
  const auto [code, output] = Uninstall({});
  EXPECT_EQ(code, 2) << "no pipe: the request's error stays the result";
  EXPECT_EQ(output, "");
  // Only the other vendor's entry survives the fallback.
  EXPECT_EQ(FilterNames(), std::vector<std::u16string>{u"OtherVendor"});
  const std::string run = UninstallerRun();
  EXPECT_TRUE(std::regex_search(run, std::regex("^[0-9]+ /VERYSILENT /SUPPRESSMSGBOXES /LOG\n"))) << run;

  const auto log = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(log, {"Uninstall command started with additional arguments ''",
                            "Service not available, running fallback uninstaller",
                            "Running uninstaller <C:\\\\Program Files\\\\Tarvex SDK\\\\unins000\\.exe "
                            "/VERYSILENT /SUPPRESSMSGBOXES /LOG>",
                            "The uninstallation finished with error: 2"}));
  // The fallback itself succeeded.
  EXPECT_EQ(CountMatching(log, "Fallback uninstaller also failed.*"), 0u);
}

TEST_F(UninstallSdkTest, RefusedParameterEndsAtOnce) {
  const auto [code, output] = Uninstall({"a-b"});
  EXPECT_EQ(code, 87);
  EXPECT_EQ(output, "");
  const auto log = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(log, {"Tarvex started with command: uninstallSdk",
                            "Uninstall command cannot be started\\. The given extra parameter is invalid"}));
  // The parameter is checked before the "started" line is logged.
  EXPECT_EQ(CountMatching(log, "Uninstall command started.*"), 0u);
}

TEST_F(UninstallSdkTest, OtherAccountIsRefusedBeforeAnythingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another account";
  // The other account reaches the machine's files (its settings and logs stay the administrators').
  LoadFilters();
  // Lets the other account traverse the temporary root while the folder stays owned by the current
  // user.
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // A token for uid 65534, gid 1.
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_NE(token, nullptr);
  const std::wstring program = L"C:\\Program Files\\Tarvex SDK\\tarvex.exe";
  std::wstring commandLine = L"\"" + program + L"\" uninstallSdk";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info))
      << GetLastError();
  CloseHandle(token);
  // Waits at most 60 s for the child to exit.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // 5 is the exit code for an account without administrator rights.
  EXPECT_EQ(code, 5u);
  // With no service to ask, a refused account must not reach the fallback either.
  EXPECT_EQ(FilterNames().size(), 5u);
  EXPECT_FALSE(fs::exists(UninstallerLog()));
}

}  // namespace
}  // namespace TarvexExe

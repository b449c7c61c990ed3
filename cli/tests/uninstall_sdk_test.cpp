// "tarvex.exe uninstallSdk" run as a user would run it, on an installed machine.
#include <sys/stat.h>

#include "cli/tests/tarvex_exe_fixture.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace TarvexExe {
namespace {

class UninstallSdkTest : public TarvexExeTest {
 protected:
  // The program's exit code and standard output, run by root.
  std::pair<int, std::string> Uninstall(const std::vector<std::string>& args) {
    std::vector<std::string> all{"uninstallSdk"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess program(Program(), all);
    std::string output = program.ReadAll();
    return {program.Wait(), output};
  }

  fs::path CommandLog() const { return LogsFolder() / "TarvexCmd.log"; }
};

TEST_F(UninstallSdkTest, RefusedParameterEndsAtOnce) {
  const auto [code, output] = Uninstall({"a-b"});
  EXPECT_EQ(code, 87);
  EXPECT_EQ(output, "");
  const auto log = LogMessages(CommandLog());
  EXPECT_TRUE(InOrder(log, {"Tarvex started with command: uninstallSdk",
                            "Uninstall command cannot be started\\. The given extra parameter is invalid"}));
  EXPECT_EQ(CountMatching(log, "Uninstall command started.*"), 0u);
}

TEST_F(UninstallSdkTest, OtherAccountIsRefusedBeforeAnythingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another account";
  // The other account reaches the machine's files (its settings and logs stay the administrators').
  fs::permissions(m_root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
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
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(code, 5u);
}

}  // namespace
}  // namespace TarvexExe

/*
 * Tests the process helpers by starting, killing and inspecting real child processes through
 * Win32-style calls, reading back their argument lists, image paths, parents and command lines.
 * The fixture sets up a temporary system root before the helper, and each helper failure is
 * checked through the std::system_error it throws: both its code and the start of its message.
 * Children that must stay alive for inspection stop themselves with SIGSTOP, and each test kills
 * and reaps them before its end. The last tests check the parent-chain walker and the command-line
 * parsers.
 */
#include "common/process_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/data_folders.h"
#include "common/string_utils.h"
#include "platform/security/privilege.h"
#include "platform/processes/process.h"
#include "platform/processes/proc_file.h"
#include "platform/core/system_root.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace {

using Velqa::StartsWith;

// Result of Catch; code stays -1 and what stays empty when nothing was thrown, so a test can tell
// "no throw" from any real error code, including 0.
struct Thrown {
  int code = -1;
  std::string what;
};

// Runs call and reports a std::system_error it throws; any other exception still propagates and
// fails the test.
template <typename Call>
Thrown Catch(Call call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  }
  return {};
}

// Splits /proc/<pid>/cmdline, where each argument is followed by a NUL byte, into the separate
// arguments; empty content gives an empty vector.
std::vector<std::string> ArgumentsOf(DWORD pid) {
  std::vector<std::string> args;
  const std::string raw = Platform::ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    // Steps past the NUL so the next argument starts on its first byte.
    at = end + 1;
  }
  return args;
}

// root is declared before helper, so the temporary system root is built first and torn down last.
class ProcessHelperTest : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
  Velqa::ProcessHelper helper;
};

// The command line is the bare file name in quotes, a blank and the arguments;
// the program itself is the full path given.
TEST_F(ProcessHelperTest, StartPassesTheQuotedFileNameAndArguments) {
  // The shell stops itself with SIGSTOP, so it stays alive while its arguments are read and later
  // killed.
  const DWORD pid = helper.StartProcess(L"Z:\\bin\\sh", L"-c \"kill -STOP $$\" \"a b\" c", CREATE_NO_WINDOW);
  ASSERT_NE(pid, 0u);
  std::vector<std::string> args;
  // Polls for up to 500 × 10 ms = 5 s, because the child's argument list may not show all five
  // entries right after StartProcess returns.
  for (int i = 0; i < 500 && args.size() < 5; ++i) {
    args = ArgumentsOf(pid);
    if (args.size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(args, (std::vector<std::string>{"sh", "-c", "kill -STOP $$", "a b", "c"}));
  // KillProcess returns 0 when the process ended within the 10000 limit.
  EXPECT_EQ(helper.KillProcess(pid, 10000), 0u);

  // With no arguments the line ends in the blank, which splits to nothing more.
  EXPECT_EQ(helper.RunProcessAndWait(L"Z:\\bin\\true", L"", 0, 30), 0u);

  // A program that does not exist throws with ERROR_FILE_NOT_FOUND and a message that starts with
  // the full path as given.
  const Thrown missing = Catch([&] { helper.StartProcess(L"Z:\\bin\\no-such-program", L"", 0); });
  EXPECT_EQ(missing.code, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(StartsWith(missing.what, "Can't create new process Z:\\bin\\no-such-program")) << missing.what;
}

TEST_F(ProcessHelperTest, RunAndWaitReturnsTheExitCodeOrThrowsOnTimeOut) {
  EXPECT_EQ(helper.RunProcessAndWait(L"Z:\\bin\\sh", L"-c \"exit 3\"", CREATE_NO_WINDOW, 30), 3u);
  // A limit of 0 cannot outlast a one-second sleep, so the wait throws. The later limit of 5000000
  // seconds is 5,000,000,000 ms, above the 4,294,967,295 a 32-bit count holds.
  const Thrown timedOut = Catch([&] { helper.RunProcessAndWait(L"Z:\\bin\\sh", L"-c \"exec sleep 1\"", 0, 0); });
  EXPECT_EQ(timedOut.code, static_cast<int>(WAIT_TIMEOUT)) << "a time-out never reads as success";
  EXPECT_TRUE(StartsWith(timedOut.what, "Can't wait of process ending Z:\\bin\\sh")) << timedOut.what;
  // A limit beyond what 32-bit milliseconds hold still waits.
  EXPECT_EQ(helper.RunProcessAndWait(L"Z:\\bin\\sh", L"-c \"exit 4\"", 0, 5000000), 4u);
}

TEST_F(ProcessHelperTest, KillAndOpen) {
  // The child stops itself, so it is still alive when KillProcess reaches it.
  Platform::Testing::ChildProcess child("/bin/sh", {"-c", "kill -STOP $$"});
  const auto pid = static_cast<DWORD>(child.Pid());
  EXPECT_EQ(helper.KillProcess(pid, 10000), 0u);
  // -9 is the child's report of ending on signal 9, SIGKILL.
  EXPECT_EQ(child.Wait(), -9);
  // Once the child has been reaped, its pid no longer names a process, and killing it throws
  // ERROR_INVALID_PARAMETER.
  const Thrown gone = Catch([&] { helper.KillProcess(pid, 100); });
  EXPECT_EQ(gone.code, static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(StartsWith(gone.what, "Can't kill process.")) << gone.what;

  // Clearing the last error first proves that OpenProcess itself set ERROR_INVALID_PARAMETER.
  SetLastError(0);
  // OpenProcess still returns a holder for a gone process; only the handle inside it is null.
  auto holder = helper.OpenProcess(SYNCHRONIZE, false, pid);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->Get(), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  holder = helper.OpenProcess(SYNCHRONIZE, false, GetCurrentProcessId());
  EXPECT_NE(holder->Get(), nullptr);
}

TEST_F(ProcessHelperTest, ImagePathsOfProcesses) {
  // The module path of the null module is this test executable, the expected image of its own
  // process.
  const std::wstring own = Velqa::GetModulePath(nullptr);
  EXPECT_EQ(helper.GetProcessImagePath(GetCurrentProcessId()), own);
  EXPECT_EQ(Velqa::ProcessInfo(GetCurrentProcessId()).GetPath(), own);

  Platform::Testing::ChildProcess child("/bin/sh", {"-c", "kill -STOP $$"});
  const auto pid = static_cast<DWORD>(child.Pid());
  // canonical resolves any symlinks in /bin/sh, because the reported image is the file actually
  // running.
  const std::wstring shell = Platform::ToWindowsPath(std::filesystem::canonical("/bin/sh"));
  EXPECT_EQ(helper.GetProcessImagePath(pid), shell);
  const Velqa::ProcessInfo info(pid);
  EXPECT_EQ(info.GetPid(), pid);
  EXPECT_EQ(info.GetPathUtf8(), Platform::ToUtf8(shell));
  child.Kill();
  child.Wait();

  // After the child is reaped, both the helper and the ProcessInfo constructor throw
  // ERROR_INVALID_PARAMETER.
  const Thrown gone = Catch([&] { helper.GetProcessImagePath(pid); });
  EXPECT_EQ(gone.code, static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(StartsWith(gone.what, "Failed to open process for version query")) << gone.what;
  EXPECT_EQ(Catch([&] { Velqa::ProcessInfo{pid}; }).code,
            static_cast<int>(ERROR_INVALID_PARAMETER));
}

// The previous state tells whether the privilege changed; one the token lacks throws 1300.
TEST_F(ProcessHelperTest, PrivilegesOfTheOwnToken) {
  // Changing the token's privileges needs an effective uid of 0, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // An empty list has nothing to change and still returns true.
  EXPECT_TRUE(helper.SetPrivilege({}, SE_PRIVILEGE_ENABLED));
  EXPECT_TRUE(helper.SetPrivilege({SE_DEBUG_NAME, SE_BACKUP_NAME}, SE_PRIVILEGE_ENABLED));
  EXPECT_FALSE(helper.SetPrivilege({SE_DEBUG_NAME}, SE_PRIVILEGE_ENABLED)) << "already enabled";
  // Restore changes but Debug was already enabled, so the result is false: true only when every
  // listed privilege changed.
  EXPECT_FALSE(helper.SetPrivilege({SE_RESTORE_NAME, SE_DEBUG_NAME}, SE_PRIVILEGE_ENABLED)) << "one did not change";
  EXPECT_TRUE(helper.SetPrivilege({SE_DEBUG_NAME}, 0));

  // Removing a privilege counts as a change; enabling it afterwards throws ERROR_NOT_ALL_ASSIGNED.
  EXPECT_TRUE(helper.SetPrivilege({SE_TCB_NAME}, SE_PRIVILEGE_REMOVED));
  const Thrown removed = Catch([&] { helper.SetPrivilege({SE_TCB_NAME}, SE_PRIVILEGE_ENABLED); });
  EXPECT_EQ(removed.code, static_cast<int>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_TRUE(StartsWith(removed.what, "The token does not have the specified privilege.")) << removed.what;
  // A name with no privilege value throws ERROR_NO_SUCH_PRIVILEGE from the lookup step.
  const Thrown unknown = Catch([&] { helper.SetPrivilege({L"SeMadeUpPrivilege"}, SE_PRIVILEGE_ENABLED); });
  EXPECT_EQ(unknown.code, static_cast<int>(ERROR_NO_SUCH_PRIVILEGE));
  EXPECT_TRUE(StartsWith(unknown.what, "LookupPrivilegeValue failed")) << unknown.what;
}

TEST(ParentProcesses, WalkUpTheChainOfOneSnapshot) {
  // The trailing ":" gives the shell a command after sleep, so sleep runs as a child of the shell
  // rather than replacing it.
  Platform::Testing::ChildProcess shell("/bin/sh", {"-c", "sleep 30; :"});
  DWORD sleeper = 0;
  const std::string children = "/proc/" + std::to_string(shell.Pid()) + "/task/" + std::to_string(shell.Pid()) + "/children";
  for (int i = 0; i < 500 && sleeper == 0; ++i) {
    // The children file lists the shell's child pids; strtoul gives 0 until sleep appears, so the
    // loop polls for up to 5 s.
    sleeper = static_cast<DWORD>(std::strtoul(Platform::ReadProcFile(children).c_str(), nullptr, 10));
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(sleeper, 0u);

  std::vector<std::pair<std::string, DWORD>> seen;
  auto record = [&](const std::string& path, DWORD pid) {
    seen.emplace_back(path, pid);
    return false;
  };
  // The walk starts at the parent of sleeper and goes up at most 2 levels: first the shell, then
  // this test process. It returns false because record never answers yes.
  EXPECT_FALSE(Velqa::VisitParentProcesses(sleeper, 2, record));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, static_cast<DWORD>(shell.Pid()));
  EXPECT_EQ(seen[0].first, Platform::ToUtf8(Platform::ToWindowsPath(std::filesystem::canonical("/bin/sh"))));
  EXPECT_EQ(seen[1].second, GetCurrentProcessId());
  EXPECT_EQ(seen[1].first, Platform::ToUtf8(Velqa::GetModulePath(nullptr)));

  seen.clear();
  EXPECT_TRUE(Velqa::VisitParentProcesses(sleeper, 5, [&](const std::string& path, DWORD pid) {
    seen.emplace_back(path, pid);
    return pid == static_cast<DWORD>(shell.Pid());
  }));
  EXPECT_EQ(seen.size(), 1u) << "stops at the first yes";

  seen.clear();
  // A depth of 0 or a pid of 0 visits nothing and returns false.
  EXPECT_FALSE(Velqa::VisitParentProcesses(sleeper, 0, record));
  EXPECT_FALSE(Velqa::VisitParentProcesses(0, 5, record));
  EXPECT_TRUE(seen.empty());

  const auto ended = static_cast<DWORD>(shell.Pid());
  shell.Kill();
  shell.Wait();
  // The orphaned sleep would hold the test's output open for the rest of its 30 s.
  ::kill(static_cast<pid_t>(sleeper), SIGKILL);
  // With the shell reaped, its pid has no parent to find, and the walker throws with code 0.
  const Thrown gone = Catch([&] { Velqa::VisitParentProcesses(ended, 1, record); });
  EXPECT_EQ(gone.code, 0);
  EXPECT_TRUE(StartsWith(gone.what, "Can't find parent for process: " + std::to_string(ended))) << gone.what;
}

TEST(CommandLine, OfAnotherProcessWithQuotesTurnedSingle) {
  Platform::Testing::TempSystemRoot root;
  Platform::Testing::ChildProcess child("/bin/sh", {"-c", "kill -STOP $$", "say \"hi\""});
  const auto pid = static_cast<DWORD>(child.Pid());
  std::string line;
  for (int i = 0; i < 500; ++i) {
    // Polls until the fourth argument shows up, for up to 500 × 10 ms.
    line = Velqa::GetProcessCommandLine(pid);
    if (line.find("hi") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Double quotes are rewritten: the argument say "hi" comes back wrapped in single quotes, with
  // its inner quotes escaped as \'.
  EXPECT_EQ(line.find('"'), std::string::npos) << line;
  EXPECT_NE(line.find("'say \\'hi\\''"), std::string::npos) << line;
  child.Kill();
  child.Wait();
  // A process that no longer exists gives the text "<unknown>" rather than throwing.
  EXPECT_EQ(Velqa::GetProcessCommandLine(pid), "<unknown>");
}

// A quoted start gives the text up to the closing quote. Otherwise, including an unclosed quote
// that is dropped, the path ends at the first blank. An empty or empty-quoted path gives "".
TEST(CommandLine, ExecutablePathOfACommandLine) {
  const struct {
    const wchar_t* line;
    const wchar_t* path;
  } cases[] = {
      {L"", L""},
      {L"\"C:\\Program Files\\a.exe\" -x y", L"C:\\Program Files\\a.exe"},
      {L"C:\\Program Files\\a.exe -x", L"C:\\Program"},
      {L"\"C:\\Program Files\\a.exe -x", L"C:\\Program"},
      {L"\"", L""},
      {L"plain.exe", L"plain.exe"},
      {L"\"\" rest", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(Velqa::ExtractExecutablePath(c.line), c.path) << Platform::ToUtf8(c.line);
}

}  // namespace

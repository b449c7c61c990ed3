/*
 * Exercises the process layer through its Windows-style calls: opening handles to host processes
 * by pid, waiting on them, reading exit codes, starting programs with CreateProcessW and
 * CreateProcessAsUserW, and querying image names and command lines. SleepingChild forks a child
 * that pauses until the fixture kills and reaps it. Started gives each test a temporary system
 * root and starts programs by their Windows paths. Its helpers wait for the end, read the exit
 * code and close both returned handles. Helper programs write their arguments to a file or exit
 * with a given code, so the tests can compare what arrived. The tests that switch users skip
 * unless the caller is root.
 */
#include "platform/processes/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/command_line.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

// A child that sleeps until killed, reaped by the fixture.
class SleepingChild : public ::testing::Test {
 protected:
  // The child blocks in pause() so it lives as long as the test needs; _exit leaves the child
  // without running the parent's atexit handlers or gtest teardown.
  void SetUp() override {
    m_pid = ::fork();
    ASSERT_GE(m_pid, 0);
    if (m_pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  // SIGKILL then waitpid reaps the child whether or not the test already killed it; m_pid stays -1
  // when fork failed, which skips both.
  void TearDown() override {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  // Holds the forked child's pid in the parent, and -1 until SetUp has forked successfully.
  pid_t m_pid = -1;
};

// The handle opened by pid and the object behind it share one pid descriptor: HandleFromFd on the
// object's PidFd gives back the same handle.
TEST_F(SleepingChild, HandleIsSignalledWhenTheProcessEnds) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(m_pid));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(m_pid));
  auto object = Platform::LookupProcess(process);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Pid(), static_cast<DWORD>(m_pid));
  // The object keeps exactly the rights asked for in OpenProcess, so PROCESS_TERMINATE, never
  // requested, is not granted.
  EXPECT_TRUE(object->HasAccess(PROCESS_DUP_HANDLE));
  EXPECT_FALSE(object->HasAccess(PROCESS_TERMINATE));
  EXPECT_EQ(Platform::HandleFromFd(object->PidFd()), process);

  // A 50 ms wait times out while the child is paused, so the handle is not signalled before the
  // process ends.
  EXPECT_EQ(WaitForSingleObject(process, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(object->HasExited());
  ::kill(m_pid, SIGKILL);
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(object->HasExited());
  // Once the process has ended the handle stays signalled, so even a zero-timeout wait succeeds.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_TRUE(CloseHandle(process));
}

// Pid 0, the pid of a child already reaped, and a very large pid all fail the same way, with
// ERROR_INVALID_PARAMETER.
TEST(Process, NoProcessGivesInvalidParameter) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // The parent's waitpid below reaps this child, so its pid names no process by the time the loop
  // runs.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (DWORD pid : {DWORD{0}, static_cast<DWORD>(gone), DWORD{0xFFFFFFF0}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid), nullptr) << pid;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << pid;
  }
}

TEST(Process, CurrentProcessPseudoHandle) {
  // GetCurrentProcess returns a pseudo-handle; GetProcessId and LookupProcess both resolve it to
  // this process, with every right granted.
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  auto self = Platform::LookupProcess(GetCurrentProcess());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->HasAccess(PROCESS_ALL_ACCESS));
  EXPECT_FALSE(self->HasExited());
  SetLastError(0);
  // A value that was never returned as a handle gives pid 0 and sets ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetProcessId(reinterpret_cast<HANDLE>(4000)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A caller other than root gets only query and wait rights on a process of another user.
TEST(Process, OtherUsersProcessNeedsPrivilege) {
  // Switching to another user with setgid and setuid only works for root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its group and user ids and then reports each failed expectation as a
    // distinct exit code, from 10 to 14. The parent's exit status therefore names the step that
    // failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // As the unprivileged user, query and wait rights on pid 1 are granted and terminate is
    // refused with ERROR_ACCESS_DENIED, while its own process still opens with full access.
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 1);
    if (!limited) ::_exit(11);
    if (OpenProcess(PROCESS_TERMINATE, FALSE, 1) != nullptr) ::_exit(12);
    if (GetLastError() != ERROR_ACCESS_DENIED) ::_exit(13);
    if (OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()) == nullptr) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  // The child's verdict reaches the parent only through its exit status; zero means every step
  // inside held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Only root may start a program as another account; nothing starts otherwise.
TEST(Process, AnotherAccountsProgramNeedsRoot) {
  // Switching to another user with setgid and setuid only works for root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The caller is unprivileged after setuid, so starting a program under another uid's token
    // must fail with ERROR_PRIVILEGE_NOT_HELD; exit 12 means a program did start.
    HANDLE other = Platform::OpenTokenHandle(Platform::MakeUserToken(4242, 1), TOKEN_ALL_ACCESS);
    if (!other) ::_exit(11);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring line = L"sh -c \"exit 0\"";
    if (CreateProcessAsUserW(other, L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info))
      ::_exit(12);
    ::_exit(GetLastError() == ERROR_PRIVILEGE_NOT_HELD ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

// Converts a host path, such as a helper program or a temp folder, to the Windows form the start
// calls expect.
std::wstring WindowsPathOf(const std::filesystem::path& host) { return Platform::ToWindowsPath(host); }

// Each test owns a fresh TempSystemRoot. Start launches a program, and ExitCodeAfterEnd waits for
// it and closes both handles, so a PROCESS_INFORMATION must not be used after being passed to it.
class Started : public ::testing::Test {
 protected:
  // The temporary system root lives for the whole test; output files go under root.Path().
  Platform::Testing::TempSystemRoot root;

  // Starts `commandLine` with the program given apart; fails the test when it does not start.
  PROCESS_INFORMATION Start(const std::wstring& program, std::wstring commandLine, LPCWSTR folder = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // An empty program string becomes null, so the program is taken from the command line.
    // commandLine is a by-value copy because CreateProcessW needs a writable buffer. On failure
    // the test goes on with a zeroed PROCESS_INFORMATION.
    EXPECT_TRUE(CreateProcessW(program.empty() ? nullptr : program.c_str(), commandLine.data(), nullptr, nullptr,
                               FALSE, CREATE_NO_WINDOW, nullptr, folder, &startup, &info))
        << GetLastError();
    return info;
  }
  // Waits up to 20 seconds. code starts at 12345, so a GetExitCodeProcess that fails without
  // writing shows up as that value in the comparison.
  static DWORD ExitCodeAfterEnd(const PROCESS_INFORMATION& info) {
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
  }
  // Splits the file at each NUL byte, so an empty argument between two separators comes back as an
  // empty string.
  static std::vector<std::string> ReadArgs(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }
};

// Shell exits of 0, 7 and 255 pass through unchanged. Death by SIGSEGV is reported as 0xC0000005
// and by SIGABRT as 3, matching what Windows callers expect.
TEST_F(Started, ExitCodesAsWindowsReportsThem) {
  const struct {
    const wchar_t* script;
    DWORD code;
  } cases[] = {
      {L"exit 0", 0},
      {L"exit 7", 7},
      {L"exit 255", 255},
      {L"kill -SEGV $$", 0xC0000005},
      {L"kill -ABRT $$", 3},
  };
  for (const auto& c : cases) {
    // sh -c runs the script in that shell itself, so $$ is the started process and the signal ends
    // it.
    auto info = Start(L"Z:\\bin\\sh", std::wstring(L"sh -c \"") + c.script + L"\"");
    EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));
    EXPECT_EQ(ExitCodeAfterEnd(info), c.code) << std::string(c.script, c.script + wcslen(c.script));
  }
  // A program of ours leaves its full 32-bit code.
  auto info = Start(WindowsPathOf(Platform::Testing::HelperProgram("exit_with")), L"exit_with 0xC0FFEE01 exit");
  // The value does not fit in the 8 bits of a host exit status, so seeing it whole shows the code
  // is carried past that limit.
  EXPECT_EQ(ExitCodeAfterEnd(info), 0xC0FFEE01u);
}

// While the helper runs, GetExitCodeProcess reports STILL_ACTIVE and the thread handle stays
// unsignalled.
TEST_F(Started, RunningProcessIsStillActiveUntilTerminated) {
  auto info = Start(WindowsPathOf(Platform::Testing::HelperProgram("wait_forever")), L"w");
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_TIMEOUT);

  // This handle lacks PROCESS_TERMINATE, so TerminateProcess through it must fail with
  // ERROR_ACCESS_DENIED.
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, info.dwProcessId);
  ASSERT_NE(limited, nullptr);
  EXPECT_FALSE(TerminateProcess(limited, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "no terminate right";

  // The exit code given here reaches every handle, including the limited one opened before the
  // process was terminated.
  ASSERT_TRUE(TerminateProcess(info.hProcess, 0xE0000042));
  EXPECT_EQ(WaitForSingleObject(limited, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 20000), WAIT_OBJECT_0);
  for (HANDLE handle : {info.hProcess, limited}) {
    ASSERT_TRUE(GetExitCodeProcess(handle, &code));
    EXPECT_EQ(code, 0xE0000042u) << "the full code given to TerminateProcess";
  }
  // Terminating an already ended process fails with ERROR_ACCESS_DENIED instead of succeeding
  // again.
  EXPECT_FALSE(TerminateProcess(info.hProcess, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "already ended";
  CloseHandle(limited);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// Arguments arrive exactly as the Windows rules split them: no shell sees them.
TEST_F(Started, CommandLinesSplitByTheWindowsRules) {
  // write_args records its arguments and then its current folder in the file named by its first
  // argument.
  const auto helper = Platform::Testing::HelperProgram("write_args");
  const auto out = root.Path() / "args";
  const std::wstring target = Platform::FromUtf8(out.string());  // the helper takes a host path
  // Example for the third tail, a\\\"b "c\\" "": three backslashes before a quote give one
  // backslash and a literal quote, so the first argument is a\"b. Two backslashes before a closing
  // quote give one backslash, so the second is c\, and "" gives an empty argument.
  const struct {
    std::wstring tail;
    std::vector<std::string> args;
  } cases[] = {
      {L"a b", {"a", "b"}},
      {L"\"a b\" c\"d e\"f", {"a b", "cd ef"}},
      {L"a\\\\\\\"b \"c\\\\\" \"\"", {"a\\\"b", "c\\", ""}},
      {L"\"x;touch y\" $(id) `id` |z", {"x;touch y", "$(id)", "`id`", "|z"}},
  };
  for (const auto& c : cases) {
    // The quoted "my prog" becomes argv[0] even though the program is started from the helper's
    // path; the output file comes next and then the case's tail.
    auto info = Start(WindowsPathOf(helper), L"\"my prog\" \"" + target + L"\" " + c.tail);
    ASSERT_EQ(ExitCodeAfterEnd(info), 0u);
    auto args = ReadArgs(out);
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args.front(), "my prog") << "argv[0] is the program name of the command line";
    // The file ends with one entry after the arguments, the helper's current folder, so it is left
    // out of this comparison.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1), c.args)
        << std::string(c.tail.begin(), c.tail.end());
  }
  // No shell saw the line: the "x;touch y" case would otherwise have created y.
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "y"));

  // The current folder is the one given, in Windows form.
  auto info = Start(WindowsPathOf(helper), L"w \"" + target + L"\"", WindowsPathOf(root.Path()).c_str());
  ASSERT_EQ(ExitCodeAfterEnd(info), 0u);
  // canonical resolves any links in the temp path, so the comparison matches the real directory
  // the helper sees.
  EXPECT_EQ(ReadArgs(out).back(), std::filesystem::canonical(root.Path()).string());
}

// A program is started only from the given path or the first token of the line, never found by a
// search.
TEST_F(Started, ProgramsAreNeverSearchedFor) {
  // A program with blanks in its folder runs by its full path, and only that program.
  const auto folder = root.Path() / "dir with blanks";
  std::filesystem::create_directories(folder);
  const auto marker = root.Path() / "ran";
  std::ofstream(folder / "prog") << "#!/bin/sh\n: > '" << marker.string() << "'\n";
  // This script is a trap: if the unquoted line were split at the first blank, the name before it
  // would select this script, which exits 9.
  std::ofstream(root.Path() / "dir") << "#!/bin/sh\nexit 9\n";
  for (const auto& script : {folder / "prog", root.Path() / "dir"})
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The line repeats the path without quotes, blanks included, and the given program still runs,
  // as the marker file shows.
  auto info = Start(WindowsPathOf(folder / "prog"), WindowsPathOf(folder / "prog"));  // unquoted in the line
  EXPECT_EQ(ExitCodeAfterEnd(info), 0u);
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Failed starts report specific errors: a null program is not looked up in PATH, a missing
  // folder gives ERROR_PATH_NOT_FOUND, a missing file ERROR_FILE_NOT_FOUND, a folder
  // ERROR_ACCESS_DENIED and an empty line ERROR_INVALID_PARAMETER.
  const struct {
    const wchar_t* program;
    const wchar_t* commandLine;
    DWORD error;
  } failures[] = {
      {nullptr, L"sh -c \"exit 0\"", ERROR_FILE_NOT_FOUND},  // not looked up in PATH
      {L"Z:\\no\\such\\program", L"x", ERROR_PATH_NOT_FOUND},
      {L"Z:\\bin\\no-such-program", L"x", ERROR_FILE_NOT_FOUND},
      {L"Z:\\bin", L"x", ERROR_ACCESS_DENIED},
      {nullptr, L"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& f : failures) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION pi{};
    std::wstring line = f.commandLine;
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(f.program, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi));
    EXPECT_EQ(GetLastError(), f.error) << std::string(line.begin(), line.end());
  }
  STARTUPINFOW startup{};
  PROCESS_INFORMATION pi{};
  std::wstring line = L"sh";
  // The program exists but the working folder does not, and the start fails with ERROR_DIRECTORY.
  EXPECT_FALSE(CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              L"Z:\\no\\such\\folder", &startup, &pi));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(Started, ImageNameAndCommandLineOfAnotherProcess) {
  const auto helper = Platform::Testing::HelperProgram("wait_forever");
  auto info = Start(WindowsPathOf(helper), L"waiter -c \"sleep 60\" \"a b\" c\\\"d");
  const std::wstring expected = WindowsPathOf(std::filesystem::canonical(helper));
  std::wstring name(expected.size(), L'?');
  DWORD size = static_cast<DWORD>(expected.size());  // no room for the terminator
  // The size equals the path length, leaving no room for the terminator, so the call fails with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_FALSE(QueryFullProcessImageNameW(info.hProcess, 0, name.data(), &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // One more character is enough. On success size returns the path length without the terminator.
  name.resize(expected.size() + 1);
  size = static_cast<DWORD>(name.size());
  ASSERT_TRUE(QueryFullProcessImageNameW(info.hProcess, 0, name.data(), &size));
  EXPECT_EQ(size, expected.size());
  EXPECT_EQ(name.substr(0, size), expected);

  // Query plus PROCESS_VM_READ is needed to read the command line out of the process; a handle
  // with only query-limited rights is refused with ERROR_ACCESS_DENIED.
  HANDLE reader = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, info.dwProcessId);
  std::wstring line;
  ASSERT_TRUE(Platform::GetProcessCommandLine(reader, line));
  // By the Windows rules, the quoted "sleep 60" and "a b" stay whole and c\"d becomes c"d.
  EXPECT_EQ(Platform::SplitCommandLine(line),
            (std::vector<std::wstring>{L"waiter", L"-c", L"sleep 60", L"a b", L"c\"d"}))
      << std::string(line.begin(), line.end());
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
  EXPECT_FALSE(Platform::GetProcessCommandLine(limited, line));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  ASSERT_TRUE(TerminateProcess(info.hProcess, 1));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  // After the process ends, the command line can no longer be read even with full reading rights.
  EXPECT_FALSE(Platform::GetProcessCommandLine(reader, line)) << "an ended process has no memory";
  size = static_cast<DWORD>(name.size());
  // The image name stays available on a limited handle after the process has ended.
  EXPECT_TRUE(QueryFullProcessImageNameW(limited, 0, name.data(), &size)) << "the image name stays known";
  for (HANDLE h : {reader, limited, info.hThread, info.hProcess}) CloseHandle(h);
}

// A child whose handles were closed while it ran is still reaped when it ends.
TEST_F(Started, ClosedChildrenLeaveNoZombie) {
  // Both handles are closed right after the start, so nothing in the test waits on the child.
  auto info = Start(L"Z:\\bin\\sh", L"sh -c \"exit 0\"");
  const std::string stat = "/proc/" + std::to_string(info.dwProcessId) + "/stat";
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  bool gone = false;
  // Polls /proc/<pid>/stat for up to about 20 seconds, 2000 tries 10 ms apart, until the process
  // is gone or is no longer a zombie.
  for (int i = 0; i < 2000 && !gone; ++i) {
    char text[512] = {};
    const int fd = ::open(stat.c_str(), O_RDONLY);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    // The state letter follows ") " after the last ')', and the process name in parentheses may
    // itself contain ')'. close[2] is therefore the state; a missing file or no ')' counts as
    // gone.
    const char* close = n > 0 ? std::strrchr(text, ')') : nullptr;
    gone = !close || close[2] != 'Z';
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
}

// The child runs under the token's account, and its full exit code still reaches us.
TEST_F(Started, AsAnotherUserRunsUnderThatAccount) {
  // Only root can start a program under another account's token.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs for another user";
  namespace fs = std::filesystem;
  // Group and others get execute on the root folder so the other account can reach out, which is
  // world-writable for its output.
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path out = root.Path() / "out";
  fs::create_directories(out);
  fs::permissions(out, fs::perms::all);
  HANDLE token = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_ALL_ACCESS);
  ASSERT_NE(token, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // The shell case shows which account ran and exits 7. The helper case shows a code wider than 8
  // bits still arrives in full under the other account.
  const struct {
    std::wstring program;
    std::wstring commandLine;
    DWORD code;
  } cases[] = {
      {L"Z:\\bin\\sh", L"sh -c \"id -u > '" + Platform::FromUtf8((out / "id").string()) + L"'; exit 7\"", 7},
      {WindowsPathOf(Platform::Testing::HelperProgram("exit_with")), L"exit_with 0xC0FFEE01 exit", 0xC0FFEE01},
  };
  for (const auto& c : cases) {
    PROCESS_INFORMATION info{};
    std::wstring line = c.commandLine;
    ASSERT_TRUE(CreateProcessAsUserW(token, c.program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &info))
        << GetLastError();
    EXPECT_EQ(ExitCodeAfterEnd(info), c.code);
  }
  std::ifstream id(out / "id");
  std::string uid;
  id >> uid;
  // id -u printed the uid of the token's account, so the child ran under that account and not as
  // root.
  EXPECT_EQ(uid, "65534");

  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                               &impersonation));
  HANDLE queryOnly = Platform::OpenTokenHandle(Platform::MakeUserToken(65534, 1), TOKEN_QUERY);
  // An impersonation token is refused with ERROR_BAD_TOKEN_TYPE, and a token opened only with
  // TOKEN_QUERY is refused with ERROR_ACCESS_DENIED.
  for (const auto& [bad, error] : {std::pair{impersonation, ERROR_BAD_TOKEN_TYPE}, {queryOnly, ERROR_ACCESS_DENIED}}) {
    PROCESS_INFORMATION info{};
    std::wstring line = L"sh -c \"exit 0\"";
    EXPECT_FALSE(CreateProcessAsUserW(bad, L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                      &startup, &info));
    EXPECT_EQ(GetLastError(), error);
  }
  for (HANDLE h : {token, impersonation, queryOnly}) CloseHandle(h);
}

// Passing -1 for both sizes asks for a trim. The full-rights pseudo-handle may do this, but a
// query-limited handle is denied with ERROR_ACCESS_DENIED.
TEST_F(Started, WorkingSetTrimNeedsTheQuotaRight) {
  EXPECT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)));
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  EXPECT_FALSE(SetProcessWorkingSetSize(limited, static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(limited);
}

}  // namespace

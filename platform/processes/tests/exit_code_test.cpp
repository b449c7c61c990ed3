/*
 * Tests that a process's full 32-bit exit code is recorded and can be read back, even though the
 * shell's wait status keeps only the low 8 bits. RunHelper spawns the exit_with helper and reads
 * its start time while it has ended but is still unreaped. ReadRecordedExitCode then needs the
 * pid, that same start time and the matching user id. A second test checks that ExitProcess
 * flushes stdio without running static destructors.
 */
#include "platform/processes/exit_code.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

extern char** environ;

namespace {

// The default start time of 0 and shell status of -1 stand for a spawn that failed or a child that
// did not exit normally.
struct Ended {
  DWORD pid = 0;
  std::uint64_t startTime = 0;
  int shellStatus = -1;
};

// Runs the helper to its end; the start time is read while it is still unreaped.
Ended RunHelper(const std::string& code, const char* how) {
  const std::string program = Platform::Testing::HelperProgram("exit_with").string();
  std::vector<std::string> args{program, code, how};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Ended ended;
  // On a spawn failure the defaults come back, and the caller's ASSERT_NE on the start time
  // catches that.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return ended;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  ended.pid = static_cast<DWORD>(pid);
  ended.startTime = Platform::ProcessStartTime(ended.pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ended.shellStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

TEST(ExitCode, ProgramsRecordTheirFullCode) {
  Platform::Testing::TempSystemRoot root;
  struct Case {
    const char* code;
    const char* how;
    DWORD recorded;
  } cases[] = {
      {"0", "exit", 0},
      {"0xC0000005", "exit", 0xC0000005},
      {"0xFFFFFFFF", "return", 0xFFFFFFFF},
      {"1066", "return", 1066},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.code) + " " + test.how);
    const Ended ended = RunHelper(test.code, test.how);
    ASSERT_NE(ended.startTime, 0u);
    // For example, 0xC0000005 gives a status of 5, 0xFFFFFFFF gives 255 and 1066 gives 1066 & 0xFF
    // = 42.
    EXPECT_EQ(ended.shellStatus, static_cast<int>(test.recorded & 0xFF)) << "the shell sees the low 8 bits";
    // A sentinel value, so a read that reports success without writing the code would show up.
    DWORD code = 12345;
    ASSERT_TRUE(Platform::ReadRecordedExitCode(ended.pid, ended.startTime, code, ::geteuid()));
    EXPECT_EQ(code, test.recorded);
    // Another process that gets the same id later is told apart by its start time.
    EXPECT_FALSE(Platform::ReadRecordedExitCode(ended.pid, ended.startTime + 1, code, ::geteuid()));
    EXPECT_FALSE(Platform::ReadRecordedExitCode(ended.pid, ended.startTime, code, ::geteuid() + 1))
        << "a record counts only from the account the process ran as";
  }
}

// Windows ends the other threads first; here they go on running until the
// process is gone, so nothing may be destroyed under them.
TEST(ExitCode, ExitProcessFlushesOutputButDestroysNothing) {
  Platform::Testing::TempSystemRoot root;
  Platform::Testing::ChildProcess child(Platform::Testing::HelperProgram("exit_with"), {"7", "statics"});
  // Only "buffered" is expected: running the static object's destructor would have appended "
  // destroyed".
  EXPECT_EQ(child.ReadAll(), "buffered");
  EXPECT_EQ(child.Wait(), 7);
}

TEST(ExitCode, NothingIsRecordedForAProcessThatLeftNoCode) {
  Platform::Testing::TempSystemRoot root;
  const DWORD self = static_cast<DWORD>(::getpid());
  DWORD code = 0;
  // The test process recorded no code, so the lookup fails. Pid 0 has no start time and reads as
  // 0.
  EXPECT_FALSE(Platform::ReadRecordedExitCode(self, Platform::ProcessStartTime(self), code, ::geteuid()));
  EXPECT_NE(Platform::ProcessStartTime(self), 0u);
  EXPECT_EQ(Platform::ProcessStartTime(0), 0u);
}

}  // namespace

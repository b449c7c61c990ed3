/*
 * Tests of process handles over real Linux children: opening a forked child, its id, its granted
 * rights, mapping its pidfd back to the handle, and waiting until it ends; errors for absent
 * processes and bad handles; the current-process pseudo-handle; and rights across users. The
 * fixture forks a child that blocks until a signal, then kills and reaps it after each test.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that sleeps until killed, reaped by the fixture.
class SleepingChild : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pid = ::fork();
    ASSERT_GE(m_pid, 0);
    // The child blocks in pause until a signal; _exit skips the atexit handlers and stdio flushing
    // it shares with the test runner.
    if (m_pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  void TearDown() override {
    // waitpid reaps the child even when the test has already killed it, so no zombie is left.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t m_pid = -1;
};

TEST_F(SleepingChild, HandleIsSignalledWhenTheProcessEnds) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(m_pid));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(m_pid));
  auto object = Platform::LookupProcess(process);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Pid(), static_cast<DWORD>(m_pid));
  EXPECT_TRUE(object->HasAccess(PROCESS_DUP_HANDLE));
  // Only the requested rights are granted; terminate was not asked for.
  EXPECT_FALSE(object->HasAccess(PROCESS_TERMINATE));
  EXPECT_EQ(Platform::HandleFromFd(object->PidFd()), process);

  // The handle is not signalled while the child still runs.
  EXPECT_EQ(WaitForSingleObject(process, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(object->HasExited());
  ::kill(m_pid, SIGKILL);
  EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(object->HasExited());
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_TRUE(CloseHandle(process));
}

TEST(Process, NoProcessGivesInvalidParameter) {
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Zero, a reaped pid and a very large value all fail with the same error.
  for (DWORD pid : {DWORD{0}, static_cast<DWORD>(gone), DWORD{0xFFFFFFF0}}) {
    SetLastError(0);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, pid), nullptr) << pid;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << pid;
  }
}

TEST(Process, CurrentProcessPseudoHandle) {
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  auto self = Platform::LookupProcess(GetCurrentProcess());
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->HasAccess(PROCESS_ALL_ACCESS));
  EXPECT_FALSE(self->HasExited());
  SetLastError(0);
  EXPECT_EQ(GetProcessId(reinterpret_cast<HANDLE>(4000)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A caller other than root gets only query and wait rights on a process of another user.
TEST(Process, OtherUsersProcessNeedsPrivilege) {
  // Switching to another user in the child needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each failing step exits with its own code, 10 to 14, so the status checked below shows which
    // step broke.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, 1);
    if (!limited) ::_exit(11);
    if (OpenProcess(PROCESS_TERMINATE, FALSE, 1) != nullptr) ::_exit(12);
    if (GetLastError() != ERROR_ACCESS_DENIED) ::_exit(13);
    // The switched child keeps full access to its own process.
    if (OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()) == nullptr) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

/*
 * Runs the helper program shell_test_service as a real service under the machine's service manager
 * and checks the service shell through the status the manager reports and the log file the shell
 * writes. Each test installs the helper with a command line made of its quoted path, a mode
 * (normal, fail or noaccept), the log file under the temporary root and the entry name. It then
 * starts the entry, sends controls and waits for the process to go. The fixture opens the manager
 * in SetUp, and m_root is declared before m_manager, so the manager handle closes before the
 * temporary root is torn down. The last test runs the helper outside the manager.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;
using namespace Platform::Testing;

namespace {

class ServiceShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(m_manager);
  }

  fs::path LogFile() const { return m_root.Path() / "shell.log"; }

  std::wstring CommandLine(const char* mode, const std::wstring& name) const {
    return QuotedProgram(TestProgram("shell_test_service")) + L" " + Platform::FromUtf8(mode) + L" " +
           Platform::FromUtf8(LogFile().string()) + L" " + name;
  }

  ScPtr Install(const char* mode, const std::wstring& name = L"Shell") {
    return CreateTestService(m_manager.get(), name, CommandLine(mode, name));
  }

  TempSystemRoot m_root;
  ScPtr m_manager;
};

TEST_F(ServiceShellTest, RunsAnswersControlsAndStops) {
  auto service = Install("normal");
  ASSERT_TRUE(service);
  // Start arguments follow the service name in the logged list, as in "Shell firstStart x".
  ASSERT_TRUE(StartWith(service.get(), {L"firstStart", L"x"})) << GetLastError();
  auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // Only stop and shutdown are accepted, and the checkpoint is back at 0 once the service is
  // running.
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(status.dwCheckPoint, 0u);
  const DWORD pid = status.dwProcessId;

  EXPECT_TRUE(SendControl(service.get(), SERVICE_CONTROL_INTERROGATE));
  EXPECT_EQ(QueryStatus(service.get()).dwCurrentState, SERVICE_RUNNING) << "interrogation changes nothing";
  // 200 lies in the range the manager passes on to the service. The shell logs it as unsupported
  // but still reports success.
  EXPECT_TRUE(SendControl(service.get(), 200)) << "unsupported controls are still answered with success";
  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_STOP)) << GetLastError();
  status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
  // kill with signal 0 only checks that the process exists, so -1 shows the service process has
  // exited.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  // Shows the order of the run: start, arguments, the unsupported control, stop with exit code 0,
  // and run returning last.
  EXPECT_EQ(ReadText(LogFile()),
            "1 Start Service main\n"
            "1 Service started with arguments: Shell firstStart x\n"
            "2 Not supported service control command received! Control code 200\n"
            "1 Service stop with exit code 0\n"
            "1 run returned\n");
}

TEST_F(ServiceShellTest, FailedStartShowsItsPhaseCode) {
  auto service = Install("fail");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  // A failed start shows up as ERROR_SERVICE_SPECIFIC_ERROR, with the shell's own code, 40011, in
  // dwServiceSpecificExitCode.
  EXPECT_EQ(status.dwServiceSpecificExitCode, 40011u);
}

TEST_F(ServiceShellTest, ShutdownStopsTheService) {
  auto service = Install("normal");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartWith(service.get()));
  ASSERT_EQ(WaitForState(service.get(), SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_SHUTDOWN));
  const auto status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // Shutdown ends the service with exit code 0, and the log records that it stopped.
  EXPECT_NE(ReadText(LogFile()).find("1 The service has stopped\n"), std::string::npos);
}

TEST_F(ServiceShellTest, StopIsRefusedUntilTheServiceAcceptsIt) {
  auto service = Install("noaccept");
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // In noaccept mode the service reports no accepted controls, so the manager refuses stop itself
  // while interrogate is still delivered.
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  EXPECT_FALSE(SendControl(service.get(), SERVICE_CONTROL_STOP));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_TRUE(SendControl(service.get(), SERVICE_CONTROL_INTERROGATE));
  ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
  // The process is killed outright, so the manager records ERROR_PROCESS_ABORTED as the exit code.
  EXPECT_EQ(WaitUntilGone(service.get()).dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ServiceShellTest, RunOutsideTheManagerReturnsAtOnce) {
  const std::string command = TestProgram("shell_test_service").string() + " normal " + LogFile().string() + " Shell";
  // Run directly, the helper's dispatcher call fails with 1063, which is logged, and the program
  // still exits with 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(LogFile()), "2 StartServiceCtrlDispatcher failed with error code 1063\n1 run returned\n");
}

}  // namespace

/*
 * Drives WindowsServiceManager against services created in a temporary system root. It covers
 * lookups of a missing service, starting and stopping, the texts thrown when a start fails, where
 * a service's version is read from, the launch-protection query and how a stopping driver is
 * judged. Each test gets its own TempSystemRoot and a service control manager handle opened in
 * SetUp. Install registers an entry that runs raw_test_service in a given mode and names the
 * events file it appends to, which the tests read back.
 */
#include "common/windows_service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/logging.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;
using namespace Platform::Testing;
using Velqa::WindowsServiceManager;

namespace {

class WindowsServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened with full access so the tests can create services and change their configuration.
    m_scm.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(m_scm);
  }

  // An entry that runs the raw test service in `mode`.
  void Install(const std::wstring& name, const char* mode) {
    // The command line is the quoted program, then the mode, then the events file path; starting
    // Alpha with firstStart later leaves "main Alpha|firstStart" in that file.
    const std::wstring command = QuotedProgram(TestProgram("raw_test_service")) + L" " +
                                 Platform::FromUtf8(mode) + L" " +
                                 Platform::FromUtf8((m_root.Path() / "events").string());
    ASSERT_TRUE(CreateTestService(m_scm.get(), name, command)) << GetLastError();
  }

  // The text of what `call` throws, or "" when it returns.
  static std::string Thrown(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  TempSystemRoot m_root;
  ScPtr m_scm;
  WindowsServiceManager m_manager;
};

TEST_F(WindowsServiceManagerTest, MissingServiceIsOnlyAnAnswerForTheInstalledQuery) {
  // A missing service is only a false answer here; every other call below throws
  // ServiceDoesNotExist with the same text.
  EXPECT_FALSE(m_manager.IsServiceInstalled(L"NoSuch"));
  const std::string text = "The service 'NoSuch' does not exist.";
  SERVICE_STATUS_PROCESS status{};
  const std::function<void()> calls[] = {
      [&] { m_manager.IsServiceRunning(L"NoSuch"); },
      [&] { m_manager.IsServiceStopped(L"NoSuch"); },
      [&] { m_manager.QueryServiceStatus(L"NoSuch", status); },
      [&] { m_manager.StopService(L"NoSuch"); },
      [&] { m_manager.StartService(L"NoSuch", {}, 1); },
      [&] { m_manager.WaitUntilStopped(L"NoSuch", 1); },
      [&] { m_manager.GetServiceVersion(L"NoSuch"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const WindowsServiceManager::ServiceDoesNotExist& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  // Waiting for a missing service to run answers false instead of throwing.
  EXPECT_FALSE(m_manager.WaitUntilRunning(L"NoSuch", 1));
}

TEST_F(WindowsServiceManagerTest, StartWaitsUntilRunningAndStopEndsTheProcess) {
  Install(L"Alpha", "normal");
  EXPECT_TRUE(m_manager.IsServiceInstalled(L"Alpha"));
  EXPECT_TRUE(m_manager.IsServiceStopped(L"Alpha"));
  // Returns once the service runs, so the state checks right after need no wait; the argument
  // reaches the service's main together with its name.
  m_manager.StartService(L"Alpha", {L"firstStart"}, 10);
  EXPECT_TRUE(m_manager.IsServiceRunning(L"Alpha"));
  EXPECT_FALSE(m_manager.IsServiceStopped(L"Alpha"));
  EXPECT_TRUE(m_manager.WaitUntilRunning(L"Alpha", 1));
  EXPECT_EQ(ReadText(m_root.Path() / "events"), "main Alpha|firstStart\n");

  try {
    m_manager.StartService(L"Alpha", {}, 10);
    ADD_FAILURE() << "started twice";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_SERVICE_ALREADY_RUNNING));
    // rfind from position 0 can match only at the start, so this checks that the text begins with
    // the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Start service 'Alpha' failed", 0), 0u);
  }

  m_manager.StopService(L"Alpha");
  EXPECT_TRUE(m_manager.WaitUntilStopped(L"Alpha", 10));
  EXPECT_FALSE(m_manager.IsServiceRunning(L"Alpha"));
  m_manager.StopService(L"Alpha");  // already stopped: no error
  // With a zero limit the wait answers false even though the service has stopped.
  EXPECT_FALSE(m_manager.WaitUntilStopped(L"Alpha", 0));
}

TEST_F(WindowsServiceManagerTest, StartReportsHowTheServiceFailed) {
  struct Case {
    const char* mode;
    std::int64_t timeout;
    const char* text;
  };
  // Each mode makes the test service misbehave during its start in a different way, and each case
  // pairs that mode with the exact text StartService throws.
  const Case cases[] = {
      {"stopped", 10, "Service did not start in time."},
      {"stoplater", 10, "The service process has entered unexpected state: 1. Was service state once start pending: true"},
      {"hanglater", 2, "The service process did not close in time"},
      {"pending", 1, "The service did not start in time"},
  };
  for (const auto& c : cases) {
    const std::wstring name = Platform::FromUtf8(c.mode);
    Install(name, c.mode);
    // Thrown returns "" if StartService returned, which fails the comparison.
    EXPECT_EQ(Thrown([&] { m_manager.StartService(name, c.timeout, {}); }), c.text) << c.mode;
    SERVICE_STATUS_PROCESS status{};
    m_manager.QueryServiceStatus(name, status);
    // A failed start can leave the test service's process running, so it is killed by the process
    // id the status reports and does not outlive the test.
    if (status.dwProcessId) ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
  }
}

TEST_F(WindowsServiceManagerTest, VersionOfAStoppedServiceComesFromItsConfiguredProgram) {
  struct Case {
    std::wstring command;
    const char* text;
  };
  // The first command names this test program itself, the second a program that does not exist,
  // and the third the temporary root, which is a directory, so no program is found.
  const Case cases[] = {
      {QuotedProgram(fs::read_symlink("/proc/self/exe")) + L" start Alpha",
       "Cannot retrieve the version for a service that is not running and has the current module path. "},
      {L"\"C:\\Program Files\\missing.exe\" start", "Can't find executable path"},
      {QuotedProgram(m_root.Path()) + L" start", "Can't find executable path"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::wstring name = L"Service" + std::to_wstring(index++);
    ASSERT_TRUE(CreateTestService(m_scm.get(), name, c.command));
    // A filesystem_error must carry ERROR_FILE_NOT_FOUND and contain the text; any other exception
    // must have exactly the text.
    try {
      m_manager.GetServiceVersion(name);
      ADD_FAILURE() << c.text;
    } catch (const std::filesystem::filesystem_error& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_FILE_NOT_FOUND));
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), std::string(c.text));
    }
  }
}

TEST_F(WindowsServiceManagerTest, VersionComesFromTheProgramOrTheRunningProcess) {
  Install(L"Alpha", "normal");
  auto text = [](const Velqa::FileVersion& v) { return v.ToString(); };
  EXPECT_EQ(text(m_manager.GetServiceVersion(L"Alpha")), "1.0.0.0") << "the quoted program, arguments cut off";

  m_manager.StartService(L"Alpha", {}, 10);
  ScPtr service(OpenServiceW(m_scm.get(), L"Alpha", SERVICE_CHANGE_CONFIG));
  // Points the configuration at a missing program while the service runs, so a version found now
  // can only come from the running process.
  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   L"\"C:\\missing.exe\" start", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr));
  EXPECT_EQ(text(m_manager.GetServiceVersion(L"Alpha")), "1.0.0.0") << "the running process's program";
  m_manager.StopService(L"Alpha");
  EXPECT_TRUE(m_manager.WaitUntilStopped(L"Alpha", 10));
  // Once the service has stopped, the version is looked up through the changed configuration, and
  // that lookup fails.
  EXPECT_NE(Thrown([&] { m_manager.GetServiceVersion(L"Alpha"); }).find("Can't find executable path"), std::string::npos);
}

TEST_F(WindowsServiceManagerTest, LaunchProtectionQuery) {
  Install(L"Alpha", "normal");
  EXPECT_FALSE(Velqa::IsServiceAmPplEnabled(L"Alpha"));
  ScPtr service(OpenServiceW(m_scm.get(), L"Alpha", SERVICE_ALL_ACCESS));
  // Marks the entry as launched with antimalware-light protection, which the query then reports as
  // enabled.
  SERVICE_LAUNCH_PROTECTED_INFO info{SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &info));
  EXPECT_TRUE(Velqa::IsServiceAmPplEnabled(L"Alpha"));

  // A machine without launch protection: false, with one Warning.
  std::ofstream(m_root.Path() / "services" / "launch-protection-unsupported").put('\n');
  // Static because the log callback is a captureless lambda passed as a plain function, so it
  // cannot capture a local.
  static std::vector<std::string> lines;
  lines.clear();
  Logging::SetLogCallbacks(
      nullptr,
      [](void*, Logging::LogSeverity level, const char*, const char*, const char* message) {
        lines.push_back(std::to_string(static_cast<int>(level)) + " " + message);
      },
      [](void*, Logging::LogSeverity, const char*, const char*) { return true; }, nullptr);
  EXPECT_FALSE(Velqa::IsServiceAmPplEnabled(L"Alpha"));
  // Clears the callbacks so later tests do not write into lines.
  Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr);
  // The one line holds severity 2, the Warning named above, followed by the error number the query
  // failed with.
  EXPECT_EQ(lines, std::vector<std::string>{"2 Check service <Alpha> for amppl failed. Most probably this OS does not "
                                            "support it. Error: 124"});
}

// A driver has no process, so only its state says whether it stopped: one that
// is still stopping must not count as stopped, or the wait for it can never fail.
TEST_F(WindowsServiceManagerTest, ADriverCountsAsStoppedOnlyOnceItsStateSaysSo) {
  ScPtr driver(CreateServiceW(m_scm.get(), L"slow_driver", L"slow_driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"system32\\drivers\\slow.sys", nullptr,
                              nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(driver) << GetLastError();
  // The driver's record in the temporary root is edited directly; the field is inserted right
  // after the first opening brace, so it becomes the object's first member.
  const fs::path record = m_root.Path() / "services" / "slow_driver.json";
  std::string text = ReadText(record);
  text.insert(text.find('{') + 1, "\"StopDelayMs\": -1,");
  std::ofstream(record, std::ios::trunc) << text;

  WindowsServiceManager manager;
  EXPECT_TRUE(manager.IsServiceStopped(L"slow_driver"));
  ASSERT_TRUE(StartServiceW(driver.get(), 0, nullptr)) << GetLastError();
  EXPECT_TRUE(manager.IsServiceRunning(L"slow_driver"));
  EXPECT_FALSE(manager.IsServiceStopped(L"slow_driver"));
  // StopService returns while the driver is still stopping, so the driver counts as stopped
  // neither right away nor after a wait of 1.
  manager.StopService(L"slow_driver");
  EXPECT_FALSE(manager.IsServiceStopped(L"slow_driver"));
  EXPECT_FALSE(manager.WaitUntilStopped(L"slow_driver", 1));
}

}  // namespace

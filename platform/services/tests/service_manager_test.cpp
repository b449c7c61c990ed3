/*
 * Drives the service manager API end to end against the raw test service, with each test in a
 * fresh temporary system root and its own manager handle. Install builds an image path from the
 * quoted test program, a mode and a log file for that service; the service appends what it sees to
 * the log, and tests compare the whole text to pin down the order of starts, controls and the
 * dispatcher's return. Waits on running services go through WaitForState and WaitUntilGone, with
 * fixed sleeps where a restart could still show up. Some tests set environment variables they need
 * to reach the started service.
 */
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/services/device_notification.h"
#include "platform/core/system_root.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace {

using namespace Platform::Testing;

fs::path TestService() { return TestProgram("raw_test_service"); }

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(m_manager) << GetLastError();
  }

  // Log file named by the service name as given, e.g. Alpha gives Alpha.events in the root.
  fs::path LogOf(const std::wstring& name) const { return m_root.Path() / (Platform::ToUtf8(name) + ".events"); }

  // An entry that runs the test service in `mode`.
  ScPtr Install(const std::wstring& name, const char* mode, const wchar_t* display = nullptr) {
    return CreateTestService(m_manager.get(), name,
                             QuotedProgram(TestService()) + L" " + Platform::FromUtf8(mode) + L" " +
                                 Platform::FromUtf8(LogOf(name).string()),
                             display);
  }

  // Built before m_manager and destroyed after it, so the manager handle closes while the root
  // still exists.
  Platform::Testing::TempSystemRoot m_root;
  ScPtr m_manager;
};

TEST_F(ServiceManagerTest, CreateRefusesClashingNames) {
  ASSERT_TRUE(Install(L"Alpha", "normal", L"Alpha Display"));
  struct Case {
    const wchar_t* name;
    const wchar_t* display;
    DWORD error;
  };
  // Names are compared without regard to case, against both names and display names. A name equal
  // to another's display name, or the reverse, is a duplicate; empty names and names with a
  // backslash or slash are invalid.
  for (const Case& c : {Case{L"alpha", L"Other", ERROR_SERVICE_EXISTS},
                        Case{L"Beta", L"alpha display", ERROR_DUPLICATE_SERVICE_NAME},
                        Case{L"Beta", L"ALPHA", ERROR_DUPLICATE_SERVICE_NAME},
                        Case{L"Alpha Display", nullptr, ERROR_DUPLICATE_SERVICE_NAME},
                        Case{L"", nullptr, ERROR_INVALID_NAME},
                        Case{L"a\\b", nullptr, ERROR_INVALID_NAME},
                        Case{L"../escape", nullptr, ERROR_INVALID_NAME}}) {
    // Cleared so each expected error is the one this call set.
    SetLastError(0);
    EXPECT_EQ(CreateServiceW(m_manager.get(), c.name, c.display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\x.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error) << Platform::ToUtf8(c.name);
  }
  // An empty binary path is refused as an invalid parameter.
  EXPECT_EQ(CreateServiceW(m_manager.get(), L"Gamma", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceManagerTest, OpenFailsForMissingServiceAndWrongHandles) {
  SetLastError(0);
  EXPECT_EQ(OpenServiceW(m_manager.get(), L"NoSuch", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  // A service handle passed where a manager handle belongs is refused as an invalid handle.
  EXPECT_EQ(OpenServiceW(reinterpret_cast<SC_HANDLE>(service.get()), L"Alpha", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The name matches in any case; the handle has only query rights, so a start is denied.
  ScPtr readOnly(OpenServiceW(m_manager.get(), L"ALPHA", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(readOnly);
  EXPECT_FALSE(StartWith(readOnly.get()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceManagerTest, ConfigurationRoundTrips) {
  auto service = Install(L"Alpha", "normal", L"Alpha Display");
  ASSERT_TRUE(service) << GetLastError();
  DWORD needed = 0;
  // A call with no buffer fails but fills needed, which must exceed the fixed struct because the
  // strings are stored after it.
  EXPECT_FALSE(QueryServiceConfigW(service.get(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGW));

  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                   L"\"C:\\Program Files\\x.exe\" start Alpha", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  // One byte short still fails, showing needed is the exact size.
  EXPECT_FALSE(QueryServiceConfigW(service.get(), config, needed - 1, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_STREQ(config->lpBinaryPathName, L"\"C:\\Program Files\\x.exe\" start Alpha");
  EXPECT_STREQ(config->lpDisplayName, L"Alpha Display");
  // No account was given at creation, and LocalSystem is reported.
  EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");

  std::wstring text = L"Primary service";
  SERVICE_DESCRIPTIONW description{text.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
  // Three actions with a one-day reset period, read back below through a fresh handle.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 3, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  SERVICE_LAUNCH_PROTECTED_INFO protection{SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &protection));
  // 9 is not a known protection level and is refused.
  protection.dwLaunchProtected = 9;
  EXPECT_FALSE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &protection));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Reopened, so nothing comes from the handle itself.
  ScPtr again(OpenServiceW(m_manager.get(), L"Alpha", SERVICE_QUERY_CONFIG));
  std::vector<unsigned char> out(1024);
  ASSERT_TRUE(QueryServiceConfig2W(again.get(), SERVICE_CONFIG_DESCRIPTION, out.data(), 1024, &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(out.data())->lpDescription, L"Primary service");
  ASSERT_TRUE(QueryServiceConfig2W(again.get(), SERVICE_CONFIG_FAILURE_ACTIONS, out.data(), 1024, &needed));
  const auto* stored = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(out.data());
  EXPECT_EQ(stored->dwResetPeriod, 86400u);
  ASSERT_EQ(stored->cActions, 3u);
  EXPECT_EQ(stored->lpsaActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(stored->lpsaActions[1].Delay, 5000u);
  EXPECT_EQ(stored->lpsaActions[2].Type, SC_ACTION_NONE);
  DWORD level = 0;
  ASSERT_TRUE(QueryServiceConfig2W(again.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&level),
                                   sizeof(level), &needed));
  EXPECT_EQ(level, SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);

  // The machine's switch takes launch protection away.
  std::ofstream(m_root.Path() / "services" / "launch-protection-unsupported").put('\n');
  EXPECT_FALSE(QueryServiceConfig2W(again.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, reinterpret_cast<LPBYTE>(&level),
                                    sizeof(level), &needed));
  // Once the switch file exists, both query and change answer invalid level, even though a level
  // was stored before.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  EXPECT_FALSE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_LAUNCH_PROTECTED, &protection));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
}

TEST_F(ServiceManagerTest, DeletedEntryGoesWhenTheLastHandleCloses) {
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  ScPtr second(OpenServiceW(m_manager.get(), L"Alpha", SERVICE_QUERY_STATUS));
  // Deleting only marks the entry; while the second handle stays open, a second delete, a start
  // and a new entry of the same name are all refused.
  ASSERT_TRUE(DeleteService(service.get()));
  EXPECT_FALSE(DeleteService(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(StartWith(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  service.reset();
  EXPECT_FALSE(Install(L"Alpha", "normal"));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Closing the last handle removes the entry, and the name is free again.
  second.reset();
  EXPECT_EQ(OpenServiceW(m_manager.get(), L"Alpha", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(Install(L"Alpha", "normal"));
}

TEST_F(ServiceManagerTest, StoppedServiceRefusesStartsAndControlsItCannotTake) {
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  // Stopping a service that was never started reports it as not active.
  EXPECT_FALSE(SendControl(service.get(), SERVICE_CONTROL_STOP));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(StartWith(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  const auto status = QueryStatus(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwProcessId, 0u);
  DWORD needed = 0;
  // A null buffer asks for the size, which is exactly one SERVICE_STATUS_PROCESS.
  EXPECT_FALSE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
}

TEST_F(ServiceManagerTest, ServiceRunsTakesControlsAndStops) {
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  // The second argument contains a space and an equals sign; the log shows it arrives as one
  // argument.
  ASSERT_TRUE(StartWith(service.get(), {L"firstStart", L"--x=1 2"})) << GetLastError();
  auto status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  const DWORD pid = status.dwProcessId;
  EXPECT_NE(pid, 0u);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  struct stat socketState {};
  // The control socket is named by the entry's key, alpha for Alpha, and must have no group or
  // other permission bits.
  ASSERT_EQ(::stat((m_root.Path() / "run/services/alpha.sock").c_str(), &socketState), 0);
  EXPECT_EQ(socketState.st_mode & 077, 0u) << "only the service's account may send it controls";

  EXPECT_FALSE(StartWith(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_TRUE(SendControl(service.get(), SERVICE_CONTROL_INTERROGATE)) << GetLastError();
  // Pause is not among the accepted controls, so it is refused before reaching the handler; code
  // 200 does reach it, and the handler's error comes back.
  EXPECT_FALSE(SendControl(service.get(), SERVICE_CONTROL_PAUSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(SendControl(service.get(), 200));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << "the handler's answer reaches the caller";

  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_STOP)) << GetLastError();
  status = WaitUntilGone(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwProcessId, 0u);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // Signal 0 only checks whether the pid still exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "the service process ended";
  // Three controls are logged, not four, because the refused pause never reached the handler.
  EXPECT_EQ(ReadText(LogOf(L"Alpha")), "main Alpha|firstStart|--x=1 2\ncontrol 4\ncontrol 200\ncontrol 1\n"
                                      "dispatcher returned\n");
}

TEST_F(ServiceManagerTest, StartReturnsAfterTheFirstReport) {
  // In stopped mode the first report is already stopped with a service-specific code; StartWith
  // returns only after that report, so the query right after sees it.
  auto service = Install(L"Alpha", "stopped");
  ASSERT_TRUE(service) << GetLastError();
  ASSERT_TRUE(StartWith(service.get()));
  const auto status = QueryStatus(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 40039u);
  // The process still exits afterwards, and the pid is then cleared.
  EXPECT_EQ(WaitUntilGone(service.get()).dwProcessId, 0u);
}

TEST_F(ServiceManagerTest, ProgramThatCannotRunFailsTheStart) {
  // A quoted path to a file that does not exist in the root, so no program can run.
  const std::wstring missing = L"\"" + Platform::ToWindowsPath(m_root.Path() / "missing.exe") + L"\" start";
  ScPtr service(CreateServiceW(m_manager.get(), L"Broken", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, missing.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr));
  ASSERT_TRUE(service);
  EXPECT_FALSE(StartWith(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  const auto status = QueryStatus(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwProcessId, 0u);
  // The failed start leaves the entry stopped and unowned, so a retry fails the same way instead
  // of reporting already running.
  EXPECT_FALSE(StartWith(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << "a failed start leaves the entry startable";
}

TEST_F(ServiceManagerTest, ImagePathEditedInTheRegistryTakesEffectAtTheNextStart) {
  ScPtr service(CreateServiceW(m_manager.get(), L"Alpha", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\missing.exe start", nullptr, nullptr,
                               nullptr, nullptr, nullptr));
  ASSERT_TRUE(service);
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Services\\Alpha";
  wchar_t value[256] = {};
  DWORD size = sizeof(value);
  // RRF_NOEXPAND returns the stored text as written.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(value, L"C:\\missing.exe start");

  // Through a variable of the machine's environment, as installations often write it.
  ::setenv("TVX_TEST_DIR", Platform::ToUtf8(Platform::ToWindowsPath(TestService().parent_path())).c_str(), 1);
  // Only expansion at start time can turn %TVX_TEST_DIR% into the test program's directory; the
  // value is stored as REG_EXPAND_SZ.
  const std::wstring edited = L"\"%TVX_TEST_DIR%\\" + TestService().filename().wstring() + L"\" normal " +
                              Platform::FromUtf8(LogOf(L"Alpha").string());
  HKEY handle = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &handle), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(handle, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(edited.c_str()),
                           static_cast<DWORD>((edited.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(handle);

  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, needed, &needed));
  // The configuration shows the edited text as written, unexpanded.
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), edited);

  // The start succeeds only if expansion produced the real program path.
  ASSERT_TRUE(StartWith(service.get())) << GetLastError();
  ASSERT_EQ(WaitForState(service.get(), SERVICE_RUNNING).dwCurrentState,
            SERVICE_RUNNING);
  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_STOP));
  WaitUntilGone(service.get());
  ASSERT_TRUE(DeleteService(service.get()));
  service.reset();
  // Deleting the entry also removes its registry key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle), ERROR_FILE_NOT_FOUND)
      << "the key goes with the entry";
}

TEST_F(ServiceManagerTest, KilledServiceIsRestartedButAStoppedOneIsNot) {
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  // A minute, shortened through the machine's time scale.
  ::setenv("TARVEX_TIME_SCALE", "0.005", 1);
  // Restart on the first failure, none on the second; the one-day reset period keeps the count
  // from resetting between the two kills.
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 2, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ASSERT_TRUE(StartWith(service.get(), {L"once"}));
  auto status = WaitForState(service.get(), SERVICE_RUNNING);
  const DWORD first = status.dwProcessId;
  ASSERT_NE(first, 0u);

  // SIGKILL ends the process without a stop report, which the supervisor counts as a failure.
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  status = WaitUntilGone(service.get());
  // The failure's exit code is recorded before the restart delay runs.
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.dwProcessId, 0u);
  status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "restarted after the delay";
  const DWORD second = status.dwProcessId;
  // A new process, started by the same supervisor after the delay.
  EXPECT_NE(second, first);

  // The second failure's action is none.
  ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
  WaitUntilGone(service.get());
  // Waits past the shortened delay to show that no restart follows the second failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(QueryStatus(service.get()).dwCurrentState, SERVICE_STOPPED);
  // Two mains are logged, and the restart received only the service name.
  EXPECT_EQ(ReadText(LogOf(L"Alpha")), "main Alpha|once\nmain Alpha\n") << "a restart passes no arguments";
  ::unsetenv("TARVEX_TIME_SCALE");
}

TEST_F(ServiceManagerTest, ServiceThatReportedStoppedIsNotRestarted) {
  auto service = Install(L"Alpha", "normal");
  ASSERT_TRUE(service) << GetLastError();
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 100}};
  // With a reset period of 0 the restart action would apply to every failure, so only the absence
  // of a failure keeps the service down.
  SERVICE_FAILURE_ACTIONSW failure{0, nullptr, nullptr, 1, actions};
  ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
  ASSERT_TRUE(StartWith(service.get()));
  WaitForState(service.get(), SERVICE_RUNNING);
  // Shutdown makes the service report stopped before it exits, so its end is not a failure.
  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_SHUTDOWN));
  WaitUntilGone(service.get());
  // Longer than the 100 ms restart delay, so a restart, had one been chosen, would already show.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto status = QueryStatus(service.get());
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

// Two entries whose names share a prefix each get their own process; stopping one leaves the other
// running.
TEST_F(ServiceManagerTest, TwoServicesRunSideBySide) {
  auto first = Install(L"TarvexService", "normal");
  ASSERT_TRUE(first) << GetLastError();
  auto second = Install(L"TarvexService2", "normal");
  ASSERT_TRUE(second) << GetLastError();
  ASSERT_TRUE(StartWith(first.get()));
  ASSERT_TRUE(StartWith(second.get()));
  const auto a = WaitForState(first.get(), SERVICE_RUNNING);
  const auto b = WaitForState(second.get(), SERVICE_RUNNING);
  ASSERT_EQ(a.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(b.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(a.dwProcessId, b.dwProcessId);
  ASSERT_TRUE(SendControl(second.get(), SERVICE_CONTROL_STOP));
  EXPECT_EQ(WaitUntilGone(second.get()).dwProcessId, 0u);
  EXPECT_EQ(QueryStatus(first.get()).dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(SendControl(first.get(), SERVICE_CONTROL_STOP));
  EXPECT_EQ(WaitUntilGone(first.get()).dwProcessId, 0u);
}

TEST_F(ServiceManagerTest, DispatcherFailsInAProcessStartedFromAShell) {
  const std::string command = TestService().string() + " normal " + (m_root.Path() / "shell.events").string();
  // Run directly rather than by the manager, so the dispatcher has no manager to connect to.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
  ::pclose(pipe);
  // The error is printed and also used as the exit status; only the printed line is checked.
  EXPECT_STREQ(line, "dispatcher failed 1063\n");
  // A missing log file means ServiceMain never ran.
  EXPECT_FALSE(fs::exists(m_root.Path() / "shell.events")) << "service main never ran";
}

// Only the running service's own status handle may register for device events.
TEST_F(ServiceManagerTest, DeviceEventsNeedTheServiceStatusHandle) {
  auto service = Install(L"Alpha", "devices");
  ASSERT_TRUE(service) << GetLastError();
  ASSERT_TRUE(StartWith(service.get())) << GetLastError();
  ASSERT_EQ(WaitForState(service.get(), SERVICE_RUNNING).dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(SendControl(service.get(), SERVICE_CONTROL_STOP)) << GetLastError();
  WaitUntilGone(service.get());
  // The results appear in order: the service's own handle registers, the foreign handle and the
  // volume filter are refused, and a second unregister of the same handle fails.
  EXPECT_EQ(ReadText(LogOf(L"Alpha")),
            "main Alpha\nregister ok\nforeign error 6\nbad filter error 13\nunregister ok\n"
            "unregister again error 6\ncontrol 1\ndispatcher returned\n");
}

TEST_F(ServiceManagerTest, RegistrationOutsideAServiceFails) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{sizeof(filter), DBT_DEVTYP_DEVICEINTERFACE, 0, GUID_DEVINTERFACE_VOLUME, {}};
  for (HANDLE recipient : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x10)}) {
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "a console run has no status handle";
  }
  SetLastError(0);
  // A control handler cannot be registered in a process the manager did not start, and
  // SetServiceStatus refuses an arbitrary handle.
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"Alpha", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x10), &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, ToolDrivesAServiceThroughItsLife) {
  const char* bin = std::getenv("TARVEX_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  // sc.exe is found through TARVEX_BIN_DIR and run through the shell; the lambda returns its exit
  // status, or -1 when it did not exit normally.
  const std::string sc = (fs::path(bin) / "sc.exe").string();
  const std::string image = "\"" + Platform::ToUtf8(Platform::ToWindowsPath(TestService())) + "\" normal " +
                            LogOf(L"Tool").string();
  auto run = [&](const std::string& args) {
    const std::string command = sc + " " + args + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The shell needs the image path as one argument.
  std::string quoted;
  // Each double quote is backslash-escaped so the whole image path, quotes included, stays a
  // single binPath= value.
  for (char c : image) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  ASSERT_EQ(run("create Tool binPath= \"" + quoted + "\" start= demand"), 0);
  // A one-minute reset period and a single restart after 1000 ms.
  ASSERT_EQ(run("failure Tool reset= 60 actions= restart/1000"), 0);
  ASSERT_EQ(run("start Tool arg1"), 0);
  ScPtr service(OpenServiceW(m_manager.get(), L"Tool", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service);
  WaitForState(service.get(), SERVICE_RUNNING);
  EXPECT_EQ(run("interrogate Tool"), 0);
  EXPECT_EQ(run("stop Tool"), 0);
  EXPECT_EQ(WaitUntilGone(service.get()).dwCurrentState, SERVICE_STOPPED);
  // Only the low byte of an exit status survives, so the expected code is the error masked to 8
  // bits.
  EXPECT_EQ(run("stop Tool"), static_cast<int>(ERROR_SERVICE_NOT_ACTIVE & 0xFF));
  EXPECT_EQ(run("delete Tool"), 0);
  service.reset();
  // After the delete and the close of the last handle, the entry is gone.
  EXPECT_EQ(run("query Tool"), static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST & 0xFF));
  // arg1 reaches service main after the service name.
  EXPECT_EQ(ReadText(LogOf(L"Tool")), "main Tool|arg1\ncontrol 4\ncontrol 1\ndispatcher returned\n");
}

}  // namespace

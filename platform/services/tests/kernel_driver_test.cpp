// Kernel-driver entries of the service manager: they run without a process and
// stop at once, after the delay their record names, or never.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Platform::Testing;

class KernelDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(m_manager) << GetLastError();
  }

  // Makes a demand-start kernel driver entry; its image path is never run, as the zero process id
  // after a start shows.
  ScPtr CreateDriver(const wchar_t* name, long long stopDelayMs) {
    ScPtr driver(CreateServiceW(m_manager.get(), name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"system32\\drivers\\x.sys", nullptr,
                                nullptr, nullptr, nullptr, nullptr));
    if (driver && stopDelayMs != 0) {
      // CreateServiceW takes no stop delay, so it is written straight into the entry's JSON
      // record. A zero delay writes nothing, and the at_once case shows the entry then stops at
      // once.
      const auto record = Platform::MachineFolder("services") / (Platform::ServiceDatabase::Key(name) + ".json");
      Json::Value root;
      Platform::ReadMachineJson(record, root);
      root["StopDelayMs"] = static_cast<Json::Int64>(stopDelayMs);
      Platform::WriteMachineJson(record, root);
    }
    return driver;
  }

  // Declared before m_manager, so it is built first and destroyed last; the manager handle closes
  // while the temporary root still exists.
  TempSystemRoot m_root;
  ScPtr m_manager;
};

TEST_F(KernelDriverTest, StartRunsWithoutAProcessAndStopFollowsTheRecordedDelay) {
  // A delay of -1 keeps the driver in stop pending for good; 1000 ms leaves it pending right after
  // the stop and stopped by the end of the 1200 ms sleep.
  struct Case {
    const wchar_t* name;
    long long stopDelayMs;
    DWORD stateRightAfterStop;
    DWORD stateLater;  // once the delay has passed
  } cases[] = {
      {L"at_once", 0, SERVICE_STOPPED, SERVICE_STOPPED},
      {L"after_delay", 1000, SERVICE_STOP_PENDING, SERVICE_STOPPED},
      {L"never", -1, SERVICE_STOP_PENDING, SERVICE_STOP_PENDING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Platform::ToUtf8(c.name));
    ScPtr driver = CreateDriver(c.name, c.stopDelayMs);
    ASSERT_TRUE(driver) << GetLastError();
    EXPECT_EQ(QueryStatus(driver.get()).dwCurrentState, SERVICE_STOPPED);
    ASSERT_TRUE(StartServiceW(driver.get(), 0, nullptr)) << GetLastError();
    const auto running = QueryStatus(driver.get());
    EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
    // No process is started for a driver, so the process id stays 0.
    EXPECT_EQ(running.dwProcessId, 0u);
    EXPECT_EQ(running.dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_FALSE(StartServiceW(driver.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(driver.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, c.stateRightAfterStop);
    // The delay is long enough that a loaded machine still sees the pending state right after the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(QueryStatus(driver.get()).dwCurrentState, c.stateLater);
    // A second stop is refused either way and changes nothing.
    EXPECT_FALSE(ControlService(driver.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(QueryStatus(driver.get()).dwCurrentState, c.stateLater);
  }
}

TEST_F(KernelDriverTest, OnlyStopAndInterrogateReachADriver) {
  ScPtr driver = CreateDriver(L"controls", 0);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(StartServiceW(driver.get(), 0, nullptr));
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(driver.get(), SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // An arbitrary control code is refused and the driver keeps running; only stop and interrogate
  // reach it.
  EXPECT_FALSE(ControlService(driver.get(), 200, &status));
  EXPECT_EQ(QueryStatus(driver.get()).dwCurrentState, SERVICE_RUNNING);
}

}  // namespace

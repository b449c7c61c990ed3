// The maintenance server's timer against a second process holding the working
// directory and against a suspended machine; the long waits run shortened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/processes/power.h"
#include "platform/testing/child_process.h"
#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/tests/started_library.h"

namespace Velqa::Telemetry {
namespace {

using namespace std::chrono_literals;

// Runs the started-library fixture with the time scale variable set, so the submit timer's waits
// pass quickly enough to be observed in the log.
class MaintenanceTimer : public Testing::StartedLibraryTest {
 protected:
  void SetUp() override {
    // The variable is set after the base SetUp and cleared after the base TearDown, so it is in
    // place for every Init the test body makes.
    StartedLibraryTest::SetUp();
    ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
  }
  void TearDown() override {
    StartedLibraryTest::TearDown();
    ::unsetenv("TARVEX_TIME_SCALE");
  }
  // Polls the log every 20 ms until count lines start with the prefix; it returns false once the
  // limit passes, so a missing line fails the assertion instead of hanging the test.
  bool WaitForLine(const std::string& start, std::size_t count = 1, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CountStarting(start) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(MaintenanceTimer, AWorkingDirectoryHeldElsewhereWaitsUntilItsHolderEnds) {
  // The holder takes the working directory's mutex and answers "owned 0" before the library
  // starts, so the first submit pass finds the directory locked.
  Platform::Testing::ChildProcess holder(Platform::Testing::HelperProgram("telemetry_probe"),
                                         {"C:\\ProgramData\\Telemetry", "holder", "3", "hold-mutex"}, true);
  std::string line;
  ASSERT_TRUE(holder.ReadLine(line));
  ASSERT_EQ(line, "owned 0");
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  ASSERT_TRUE(WaitForLine("[w] [Submit] Working directory is locked, timer reset to 60000 ms, duration "));
  // A locked pass logs only the warning with its 60000 ms retry, never the normal timer reset.
  EXPECT_EQ(CountStarting("[i] [Submit] Timer reset to "), 0u);
  // It ends without releasing the mutex: the next pass takes it over.
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);
  // After the holder exits, the retry takes the mutex and the timer goes back to its regular
  // 7200000 ms period.
  EXPECT_TRUE(WaitForLine("[i] [Submit] Timer reset to 7200000 ms"));
}

TEST_F(MaintenanceTimer, ASuspendedMachineHoldsThePassesBackUntilItResumes) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  ASSERT_TRUE(WaitForLine("[i] [Submit] Timer reset to 7200000 ms"));
  ASSERT_TRUE(Platform::SetMachineSuspended(true));
  ASSERT_TRUE(WaitForLine("[i] [Power] Entered a suspended state"));
  Library::TelemetryReport report(5, 1);
  ASSERT_EQ(report.SubmitAsync(), ErrorCode::Success) << "wakes the timer";
  // While suspended, the woken pass only schedules a 60000 ms retry, so the count of normal resets
  // stays at the one logged before the suspend.
  ASSERT_TRUE(WaitForLine("[i] [Timer] Suspended state is active, retry = 60000 ms"));
  EXPECT_EQ(CountStarting("[i] [Submit] Timer reset to "), 1u);

  ASSERT_TRUE(Platform::SetMachineSuspended(false));
  ASSERT_TRUE(WaitForLine("[i] [Power] Resumed from sleep or hibernation"));
  // After resuming, the next pass runs normally and logs a second reset.
  EXPECT_TRUE(WaitForLine("[i] [Submit] Timer reset to ", 2));
}

}  // namespace
}  // namespace Velqa::Telemetry

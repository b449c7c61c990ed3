/*
 * Checks the two shutdown step wrappers. RunShutdownStep runs a body between a start line and a
 * timed done line; on failure it logs a timed failed line with the exception text and rethrows.
 * TryRunShutdownStep logs the same failure line and returns false instead of throwing.
 */
#include "service/shutdown_step.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/log_capture.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

TEST(ShutdownStep, ATimedStepLogsItsStartAndItsEnd) {
  LogCapture log;
  bool ran = false;
  RunShutdownStep("DiObjects.Clear", [&] { ran = true; });
  EXPECT_TRUE(ran);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Shutdown step start: DiObjects.Clear");
  // The done line ends with the elapsed time in parentheses, so only its prefix and closing
  // bracket are fixed.
  EXPECT_EQ(lines[1].message.rfind("Shutdown step done: DiObjects.Clear (", 0), 0u) << lines[1].message;
  EXPECT_EQ(lines[1].message.back(), ')');
}

TEST(ShutdownStep, AFailingStepIsLoggedPassedOnOrTurnedIntoFalse) {
  struct Case {
    std::function<void()> body;
    const char* failureLine;
  } cases[] = {
      {[] { throw std::runtime_error("engine busy"); }, "ms). engine busy"},
      {[] { throw 42; }, "ms). Unknown exception."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failureLine);
    LogCapture log;
    EXPECT_ANY_THROW(RunShutdownStep("Scanner", c.body));
    EXPECT_FALSE(TryRunShutdownStep("Scanner", c.body));
    // Each of the two calls logs one failed line and no done line. A thrown int is logged as
    // "Unknown exception."
    EXPECT_EQ(log.Count("Shutdown step failed: Scanner ("), 2u);
    EXPECT_EQ(log.Count(c.failureLine), 2u);
    EXPECT_EQ(log.Count("Shutdown step done"), 0u);
  }
  EXPECT_TRUE(TryRunShutdownStep("Scanner", [] {}));
}

}  // namespace
}  // namespace Velqa::Tarvex

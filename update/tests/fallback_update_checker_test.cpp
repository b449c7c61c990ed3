// The fallback update checker in an installed copy: the decision from the
// configuration, the last success and the uptime, and its task's start, wait
// and shutdown.

#include "update/fallback_update_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "platform/testing/installed_copy.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

// Matches the checker's ticks per minute, so MinutesAgo yields the count the checker compares
// against.
constexpr std::int64_t kMinute = 600000000;  // in 100 ns

// "LastUpdateInfo" as the update run writes it, `minutes` before now.
std::string MinutesAgo(std::int64_t minutes) {
  // The current time in 100 ns ticks minus the given minutes; a negative count gives a time in the
  // future.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() /
                   100;
  return std::to_string(now - minutes * kMinute);
}

// The real decision with the uptime of the test's choosing.
class CheckerAtUptime : public FallbackUpdateCheckerAsync {
 public:
  // The delay is fixed at 5, so every case that reaches the elapsed-time comparison expects 5, and
  // earlier returns give kNever.
  CheckerAtUptime(std::function<void()> update, std::int32_t uptime)
      : FallbackUpdateCheckerAsync(std::move(update), 5), m_uptime(uptime) {}
  // Replaces the GetTickCount64 reading, so the uptime rule can be tested at exactly 5 and 6
  // minutes.
  std::int32_t GetSystemUptimeMinutes() override { return m_uptime; }

 private:
  std::int32_t m_uptime;
};

class FallbackCheckerTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // Every case rewrites the configuration and sets or removes "LastUpdateInfo", so no case
  // inherits state from the one before.
  static void Configure(const std::string& config, const std::optional<std::string>& lastUpdate) {
    WriteConfig(config);
    auto& state = GetAppSettingsStorage();
    if (lastUpdate)
      state.Set("LastUpdateInfo", *lastUpdate);
    else
      state.Remove("LastUpdateInfo");
  }
};

TEST_F(FallbackCheckerTest, TheDecisionFollowsTheSettingsTheLastSuccessAndTheUptime) {
  if (!InCopy()) return;
  // The delay of a default FallbackUpdateDecision, which every branch that declines to run
  // returns.
  constexpr std::int32_t kNever = 2147483647;
  // Traced rows: a fresh installation runs with delay 0 even at uptime 60, because that branch
  // comes first. "1 30" reads 0 days, so one minute is already due. "1" keeps 7 days, and 10080
  // minutes is not above 7 × 1440. A stored "0" and a time one day ahead are both due.
  const struct {
    const char* name;
    const char* config;
    std::optional<std::string> lastUpdate;
    std::int32_t uptime;
    bool run;
    std::int32_t delay;
    const char* line;
  } cases[] = {
      {"fresh installation", "{}", std::nullopt, 60, true, 0, "Triggering first update after installation."},
      {"\"On\" is not \"on\"", R"({"UpdateAfterInstall": "On"})", std::nullopt, 0, false, kNever,
       "To prevent unwanted after-install-updates the fallback update is disabled until at least one update was "
       "successful."},
      {"0,7", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "0,7"})", MinutesAgo(99999), 0, false, kNever,
       "Fallback updates are disabled."},
      {"1,30 at uptime 5", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "1,30"})", MinutesAgo(43201), 5,
       true, 5, "Fallback updates are enabled and minimum delay is configured to 30 days."},
      {"1,30 at uptime 6", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "1,30"})", MinutesAgo(43201), 6,
       false, kNever, "Fallback update is not started because of 6 minutes after system start."},
      {"1 30: the digit 3 is the separator", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "1 30"})",
       MinutesAgo(1), 0, true, 5, "Fallback updates are enabled and minimum delay is configured to 0 days."},
      {"1 alone keeps 7 days", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "1"})", MinutesAgo(10080), 0,
       false, 5, "Fallback updates are enabled and minimum delay is configured to 7 days."},
      {"a letter disables", R"({"UpdateAfterInstall": "off", "FallbackUpdateConfig": "x"})", MinutesAgo(99999), 0,
       false, kNever, "Fallback updates are disabled."},
      {"exactly 7 days", R"({"UpdateAfterInstall": "off"})", MinutesAgo(10080), 0, false, 5,
       "Fallback updates are enabled and minimum delay is configured to 7 days."},
      {"a minute more", R"({"UpdateAfterInstall": "off"})", MinutesAgo(10081), 0, true, 5,
       "Fallback updates are enabled and minimum delay is configured to 7 days."},
      {"a stored zero", R"({"UpdateAfterInstall": "off"})", std::string("0"), 0, true, 5,
       "Fallback updates are enabled and minimum delay is configured to 7 days."},
      {"a time in the future", R"({"UpdateAfterInstall": "off"})", MinutesAgo(-1440), 0, true, 5,
       "Fallback updates are enabled and minimum delay is configured to 7 days."},
      {"no success yet", R"({"UpdateAfterInstall": "off"})", std::nullopt, 0, false, kNever,
       "To prevent unwanted after-install-updates the fallback update is disabled until at least one update was "
       "successful."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config, c.lastUpdate);
    // Created after Configure, so only this case's lines are counted; the deciding line must
    // appear exactly once.
    LogCapture log;
    // The empty callback is never called, because only the decision is evaluated.
    CheckerAtUptime checker({}, c.uptime);
    const FallbackUpdateDecision decision = checker.EvaluateFallbackUpdate();
    EXPECT_EQ(decision.run, c.run);
    EXPECT_EQ(decision.delay, c.delay);
    EXPECT_EQ(log.Count(c.line), 1u);
  }
}

TEST_F(FallbackCheckerTest, TheTaskStartsTheUpdateOnceAndAShutdownDuringTheWaitEndsItWithoutOne) {
  if (!InCopy()) return;
  // Shared by all scenarios, so a count of 1 after the third scenario shows that only the first
  // scenario's update ran.
  std::atomic<int> updates{0};
  {
    SCOPED_TRACE("first update after installation: no delay");
    Configure("{}", std::nullopt);
    LogCapture log;
    // Uses the real uptime, but the first-update branch ignores it and gives delay 0, so the task
    // calls the callback at once.
    FallbackUpdateCheckerAsync checker([&] { ++updates; }, 5);
    EXPECT_TRUE(checker.WaitForCompletion(0)) << "no task yet";
    checker.CheckForUpdates();
    EXPECT_TRUE(checker.WaitForCompletion(60000));
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(log.Count("Fallback Update is executed async."), 1u);
  }
  {
    // Keeps the first scenario's settings; "LastUpdateInfo" is still absent, so this checker also
    // runs at once and its exception reaches the log.
    SCOPED_TRACE("a throwing callback is logged");
    LogCapture log;
    FallbackUpdateCheckerAsync checker([] { throw std::runtime_error("refused"); }, 5);
    checker.CheckForUpdates();
    EXPECT_TRUE(checker.WaitForCompletion(60000));
    EXPECT_EQ(log.Count("Fallback update operation function threw an exception: [refused]."), 1u);
  }
  {
    SCOPED_TRACE("due after the 5-minute wait, shut down during it");
    // 20000 minutes is above 7 days and an uptime of 1 passes, so a task starts and waits out its
    // 5-minute delay.
    Configure(R"({"UpdateAfterInstall": "off"})", MinutesAgo(20000));
    CheckerAtUptime checker([&] { ++updates; }, 1);
    checker.CheckForUpdates();
    EXPECT_FALSE(checker.WaitForCompletion(200)) << "the task waits";
    // Wakes the waiting task, which sees m_stop and ends without calling the callback.
    checker.Shutdown();
    EXPECT_TRUE(checker.WaitForCompletion(0));
    EXPECT_EQ(updates.load(), 1) << "no update after the shutdown";
  }
  {
    SCOPED_TRACE("not due");
    // No recorded success and the after-install update off: no task starts, so a 0 ms wait reports
    // completion.
    Configure(R"({"UpdateAfterInstall": "off"})", std::nullopt);
    LogCapture log;
    FallbackUpdateCheckerAsync checker([&] { ++updates; }, 5);
    checker.CheckForUpdates();
    EXPECT_TRUE(checker.WaitForCompletion(0));
    EXPECT_EQ(log.Count("Fallback Update not executed."), 1u);
  }
}

}  // namespace
}  // namespace Velqa::Tarvex

/*
 * Tests UpdatePhaseController, which runs named phases in order, records each one it starts, and
 * on Rollback undoes the recorded ones newest first; UpdatePhase argument checks; UpdateProgress,
 * which counts steps up to seven and passes status and results to optional callbacks; and
 * UpdateResultName. Once Execute has run, the plan is used up, and Rollback empties the record
 * even when an undo throws.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "update/update_phase_controller.h"
#include "update/update_progress.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

TEST(UpdatePhaseControllerTest, RollbackUndoesStartedPhasesNewestFirstIncludingTheOneThatFailed) {
  LogCapture log;
  std::vector<std::string> calls;
  UpdatePhaseController controller;
  // Phase two has no undo, and phase three throws after logging its call, so phase four never
  // starts.
  controller.SetPhases({
      UpdatePhase("one", [&] { calls.push_back("do one"); }, [&] { calls.push_back("undo one"); }),
      UpdatePhase("two", [&] { calls.push_back("do two"); }),
      UpdatePhase("three", [&] { calls.push_back("do three"); throw std::runtime_error("broken"); },
                  [&] { calls.push_back("undo three"); }),
      UpdatePhase("four", [&] { calls.push_back("do four"); }, [&] { calls.push_back("undo four"); }),
  });
  EXPECT_THROW(controller.Execute(), std::runtime_error);
  // The phase that threw counts as executed, so it is undone too.
  EXPECT_EQ(controller.Executed().size(), 3u);

  // The plan is gone: executing again runs nothing.
  controller.Execute();
  EXPECT_EQ(calls, (std::vector<std::string>{"do one", "do two", "do three"}));

  controller.Rollback();
  // Undo runs three, then skips two, which has none, then one.
  EXPECT_EQ(calls, (std::vector<std::string>{"do one", "do two", "do three", "undo three", "undo one"}));
  EXPECT_TRUE(controller.Executed().empty());
  EXPECT_EQ(log.Count("Execute update phase: three"), 1u);
  EXPECT_EQ(log.Count("Rollback update phase: three"), 1u);
  EXPECT_EQ(log.Count("Rollback update phase: two"), 0u);  // nothing to undo, nothing logged

  // An empty record does nothing.
  controller.Rollback();
  EXPECT_EQ(calls.size(), 5u);
}

TEST(UpdatePhaseControllerTest, AThrowingRollbackEndsTheRollbackAndLeavesOlderPhasesAsTheyAre) {
  std::vector<std::string> calls;
  UpdatePhaseController controller;
  controller.SetPhases({
      UpdatePhase("one", [] {}, [&] { calls.push_back("undo one"); }),
      UpdatePhase("two", [] {}, [&] { throw std::runtime_error("cannot undo"); }),
      UpdatePhase("three", [] {}, [&] { calls.push_back("undo three"); }),
  });
  controller.Execute();
  // The throw from two's undo ends the rollback, so one's undo never runs.
  EXPECT_THROW(controller.Rollback(), std::runtime_error);
  EXPECT_EQ(calls, std::vector<std::string>{"undo three"});
  // The record is emptied even though the rollback stopped early.
  EXPECT_TRUE(controller.Executed().empty());
}

TEST(UpdatePhaseControllerTest, APhaseNeedsADescriptionAndAnAction) {
  struct Case {
    std::string description;
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {"", [] {}, "Parameter 'description' must not be empty"},
      {"phase", nullptr, "Parameter 'action' must not be nullptr"},
  };
  for (const auto& c : cases) {
    try {
      UpdatePhase phase(c.description, c.action);
      // Reached only if the constructor accepted the invalid argument.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(UpdateProgressTest, StepsStopAtTheTotalAndCompletionJumpsToIt) {
  LogCapture log;
  UpdateProgress progress;
  std::vector<std::pair<int, int>> reported;
  progress.SetStatusCallback([&](const UpdateStatus& s) { reported.emplace_back(s.currentStep, s.totalSteps); });

  progress.ReportNextStep();
  progress.ReportNextStep();
  progress.ReportCompleted();
  // Completion reports 7 of 7 straight from step 2, without reporting the steps between.
  EXPECT_EQ(reported, (std::vector<std::pair<int, int>>{{1, 7}, {2, 7}, {7, 7}}));

  // Past the total, no status is sent and a warning is logged instead.
  progress.ReportNextStep();
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(log.Count("Cannot report more update steps! Total amount of steps already reached"), 1u);
}

TEST(UpdateProgressTest, WithoutCallbacksReportsDoNothingAndResultsReachTheirCallback) {
  UpdateProgress progress;
  progress.ReportNextStep();
  progress.ReportCompleted();
  progress.ReportResult(UpdateResult::DownloadError);
  // Without callbacks the count still advances, here to the total of seven.
  EXPECT_EQ(progress.CurrentStep(), 7);

  std::vector<UpdateResult> results;
  progress.SetResultCallback([&](const UpdateResult& r) { results.push_back(r); });
  progress.ReportResult(UpdateResult::UpdateBackupError);
  EXPECT_EQ(results, std::vector<UpdateResult>{UpdateResult::UpdateBackupError});
}

TEST(UpdateProgressTest, ResultNames) {
  EXPECT_EQ(UpdateResultName(UpdateResult::Success), "Success");
  EXPECT_EQ(UpdateResultName(UpdateResult::TarvexServiceBusy), "TarvexServiceBusy");
  EXPECT_EQ(UpdateResultName(UpdateResult::UpdateBackupError), "UpdateBackupError");
  // A value with no name in the result list gets an empty string rather than an error.
  EXPECT_EQ(UpdateResultName(static_cast<UpdateResult>(10)), "");
}

}  // namespace
}  // namespace Velqa::Tarvex

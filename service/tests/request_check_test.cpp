/*
 * Tests RunRequestCheck and RunUninstallRequestCheck, which call one IRequestSecurityChecker
 * member for a client pid and operation; RecordingChecker shows which checks actually ran. Outside
 * a replay the named check runs for the caller. Inside a ReplayScope, a replayed call either skips
 * the check or runs it with the batch's pid instead of its own. ReplayScopes nest: CurrentReplay
 * returns the innermost scope and null once all have ended.
 */
#include "service/request_check.h"

#include <gtest/gtest.h>

#include <system_error>

#include "service/tests/recording_checker.h"

namespace Velqa::Tarvex {
namespace {

using Testing::RecordingChecker;
using Checker = Messaging::IRequestSecurityChecker;

// Runs one check for pid 4711 and configuration.change and returns 0 when it passes, or the
// system_error's code when it refuses, copying the error text if text is given.
int ErrorOf(const std::shared_ptr<Checker>& checker, RequestCheck check, bool replayed, std::string* text = nullptr) {
  try {
    RunRequestCheck(checker, check, 4711, "configuration.change", replayed);
    return 0;
  } catch (const std::system_error& e) {
    if (text) *text = e.what();
    return e.code().value();
  }
}

TEST(RequestCheck, RunsTheNamedCheckWithPidAndOperation) {
  auto checker = std::make_shared<RecordingChecker>();
  EXPECT_EQ(ErrorOf(checker, &Checker::CheckAdminAction, false), 0);
  EXPECT_EQ(ErrorOf(checker, &Checker::CheckSecureAction, false), 0);
  // The uninstall check records its own operation; the extra parameter does not appear in the
  // recorded call.
  RunUninstallRequestCheck(checker, 4711, "sdk.secureuninstall", "x", false);
  const std::vector<RecordingChecker::Call> expected = {{"Admin", 4711, "configuration.change"},
                                                        {"Secure", 4711, "configuration.change"},
                                                        {"Uninstall", 4711, "sdk.secureuninstall"}};
  EXPECT_EQ(checker->calls, expected);

  checker->refuse = true;
  // With refuse set, RecordingChecker throws access denied, and its value 5 passes through
  // RunRequestCheck unchanged.
  EXPECT_EQ(ErrorOf(checker, &Checker::CheckAdminAction, false), 5) << "the checker's refusal reaches the caller";
}

// A replayed call skips only a check no stronger than its batch's, and speaks
// for the client that sent the batch; a trusted-process check always runs.
TEST(RequestCheck, ReplayedCallsFollowTheirBatchsCheck) {
  auto checker = std::make_shared<RecordingChecker>();
  // A CheckSecureAction batch covers both CheckSecureAction and CheckAdminAction.
  // RequireAdministrator and CheckAdminAction batches still run CheckSecureAction.
  // RequireTrustedProcess runs even under a CheckUninstallRequest batch.
  const struct {
    CheckStrength batch;
    RequestCheck check;
    const char* ran;  // null: skipped
  } cases[] = {
      {CheckStrength::CheckSecureAction, &Checker::CheckSecureAction, nullptr},
      {CheckStrength::CheckSecureAction, &Checker::CheckAdminAction, nullptr},
      {CheckStrength::CheckUninstallRequest, &Checker::CheckSecureAction, nullptr},
      {CheckStrength::RequireAdministrator, &Checker::RequireAdministrator, nullptr},
      {CheckStrength::RequireAdministrator, &Checker::CheckSecureAction, "Secure"},
      {CheckStrength::CheckAdminAction, &Checker::CheckSecureAction, "Secure"},
      {CheckStrength::CheckUninstallRequest, &Checker::RequireTrustedProcess, "Trusted"},
  };
  for (const auto& c : cases) {
    checker->calls.clear();
    // The scope holds the batch's strength, its client pid 99 and depth 1; it ends with each
    // iteration, so every case starts with a single active batch.
    ReplayScope scope({c.batch, 99, 1});
    EXPECT_EQ(ErrorOf(checker, c.check, true), 0);
    if (c.ran) {
      ASSERT_EQ(checker->calls.size(), 1u);
      EXPECT_EQ(checker->calls[0], (RecordingChecker::Call{c.ran, 99, "configuration.change"})) << "the batch's client";
    } else {
      EXPECT_TRUE(checker->calls.empty());
    }
  }
  {
    ReplayScope scope({CheckStrength::CheckSecureAction, 99, 1});
    checker->calls.clear();
    // A CheckSecureAction batch does not cover the uninstall check, so it runs once although it is
    // replayed.
    RunUninstallRequestCheck(checker, 0, "sdk.secureuninstall", "", true);
    EXPECT_EQ(checker->calls.size(), 1u) << "stronger than the batch's check";
    // The inner scope becomes the current replay until it ends; both end at the closing brace,
    // which leaves none.
    ReplayScope inner({CheckStrength::CheckUninstallRequest, 99, 2});
    EXPECT_EQ(CurrentReplay()->depth, 2);
  }
  EXPECT_EQ(CurrentReplay(), nullptr);

  // Replayed outside any batch: the check runs for nobody.
  checker->calls.clear();
  // With no active batch, a replayed check runs with pid 0 instead of the caller's 4711.
  EXPECT_EQ(ErrorOf(checker, &Checker::RequireAdministrator, true), 0);
  EXPECT_EQ(checker->calls, (std::vector<RecordingChecker::Call>{{"Administrator", 0, "configuration.change"}}));
}

TEST(RequestCheck, WithoutACheckerACheckThatRunsRefuses) {
  std::string text;
  // A null checker refuses with code 5 and an administrator-rights message, replayed or not,
  // unless an active batch covers the check.
  EXPECT_EQ(ErrorOf(nullptr, &Checker::CheckSecureAction, false, &text), 5);
  EXPECT_TRUE(text.starts_with("Administrator rights required")) << text;
  EXPECT_EQ(ErrorOf(nullptr, &Checker::CheckSecureAction, true), 5);
  ReplayScope scope({CheckStrength::CheckSecureAction, 99, 1});
  EXPECT_EQ(ErrorOf(nullptr, &Checker::CheckSecureAction, true), 0) << "skipped: the batch passed it";
}

}  // namespace
}  // namespace Velqa::Tarvex

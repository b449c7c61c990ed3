#include "service/request_check.h"

#include <gtest/gtest.h>

#include <system_error>

#include "service/tests/recording_checker.h"

namespace Velqa::Tarvex {
namespace {

using Testing::RecordingChecker;

int ErrorOf(const std::shared_ptr<Messaging::IRequestSecurityChecker>& checker, RequestCheck check, bool replayed,
            std::string* text = nullptr) {
  try {
    RunRequestCheck(checker, check, 4711, "configuration.change", replayed);
    return 0;
  } catch (const std::system_error& e) {
    if (text) *text = e.what();
    return e.code().value();
  }
}

TEST(RequestCheck, RunsTheNamedCheckWithPidAndOperationUnlessReplayed) {
  auto checker = std::make_shared<RecordingChecker>();
  EXPECT_EQ(ErrorOf(checker, &Messaging::IRequestSecurityChecker::CheckAdminAction, false), 0);
  EXPECT_EQ(ErrorOf(checker, &Messaging::IRequestSecurityChecker::CheckSecureAction, false), 0);
  EXPECT_EQ(ErrorOf(checker, &Messaging::IRequestSecurityChecker::RequireTrustedProcess, true), 0);
  const std::vector<RecordingChecker::Call> expected = {{"Admin", 4711, "configuration.change"},
                                                        {"Secure", 4711, "configuration.change"}};
  EXPECT_EQ(checker->calls, expected) << "a replayed request runs no check";

  checker->refuse = true;
  EXPECT_EQ(ErrorOf(checker, &Messaging::IRequestSecurityChecker::CheckAdminAction, false), 5)
      << "the checker's refusal reaches the caller";
}

TEST(RequestCheck, WithoutACheckerOnlyAReplayedRequestPasses) {
  std::string text;
  EXPECT_EQ(ErrorOf(nullptr, &Messaging::IRequestSecurityChecker::CheckSecureAction, false, &text), 5);
  EXPECT_TRUE(text.starts_with("Administrator rights required")) << text;
  EXPECT_EQ(ErrorOf(nullptr, &Messaging::IRequestSecurityChecker::CheckSecureAction, true), 0);
}

}  // namespace
}  // namespace Velqa::Tarvex

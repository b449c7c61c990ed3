/*
 * Tests the event callback record handed out by GetMixpanelCallbacks. Its eventCallback checks the
 * name and each property pair, then posts the event through the IUsageEventTracker registered in
 * DiObjects. Any failure is reported as a warning through the registered ITelemetryReporter. The
 * fixture registers a recording reporter and tracker and clears DiObjects afterwards, so each test
 * sees only its own objects. The last test runs the callback while impersonating a session user:
 * the post must run under the service account, and the caller's identity must be back afterwards.
 */
#include "common/mixpanel_callbacks.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "platform/core/handles.h"
#include "platform/security/terminal_session.h"
#include "platform/security/token.h"
#include "platform/testing/temp_root.h"

namespace Velqa {
namespace {

struct Posted {
  std::string name;
  UsageEventProperties properties;
  bool common;
  bool queue;
  bool force;
  std::uint32_t uid;  // the account the post ran under
};

class RecordingTracker : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool common, bool queue,
                 bool force) override {
    if (throws) throw std::runtime_error("queue broken");
    // The effective uid is captured at the moment of posting, so a test can see which account the
    // post ran under.
    posts.push_back({name, std::move(properties), common, queue, force, Platform::EffectiveToken()->uid});
  }
  bool throws = false;
  std::vector<Posted> posts;
};

class MixpanelCallbacksTest : public ::testing::Test {
 protected:
  MixpanelCallbacksTest() {
    Tarvex::DiObjects::Register<ITelemetryReporter>(reporter);
    Tarvex::DiObjects::Register<IUsageEventTracker>(tracker);
  }
  ~MixpanelCallbacksTest() override { Tarvex::DiObjects::Clear(); }

  // The record carries a null context, so the callback finds its collaborators through DiObjects
  // rather than through the record.
  void Call(const char* name, const MixpanelProperty* properties, std::uint64_t count) {
    const auto* record = GetMixpanelCallbacks();
    ASSERT_EQ(record->context, nullptr);
    record->eventCallback(record->context, name, properties, count);
  }

  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<Testing::RecordingReporter> reporter = std::make_shared<Testing::RecordingReporter>();
  std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>();
};

TEST_F(MixpanelCallbacksTest, BadInputIsOneFailureReportAndNothingPosted) {
  const MixpanelProperty nullValue[] = {{"a", "1"}, {"b", nullptr}};
  const MixpanelProperty nullKey[] = {{nullptr, "1"}};
  // A null name is reported with an empty failedEventName. A null value or a null key is rejected
  // with the "Empty property" reason, and none of the three calls posts anything.
  Call(nullptr, nullValue, 2);
  Call("Scan", nullValue, 2);
  Call("Scan", nullKey, 1);
  EXPECT_TRUE(tracker->posts.empty());
  const auto reports = reporter->Reports();
  const std::vector<Testing::Report> expected = {
      {"warning", "Mixpanel call failed",
       {{"failedEventName", ""}, {"failureReason", "Empty eventName found, cannot proceed further."}}},
      {"warning", "Mixpanel call failed",
       {{"failedEventName", "Scan"}, {"failureReason", "Empty property key or value found, cannot proceed further."}}},
      {"warning", "Mixpanel call failed",
       {{"failedEventName", "Scan"}, {"failureReason", "Empty property key or value found, cannot proceed further."}}},
  };
  EXPECT_EQ(reports, expected);
}

TEST_F(MixpanelCallbacksTest, GoodInputIsPostedQueuedWithCommonPropertiesAndTheFirstOfTwoKeys) {
  // An empty key and value are accepted, since only null is rejected. Of two pairs with the same
  // key, the first one is kept.
  const MixpanelProperty pairs[] = {{"k", "first"}, {"", ""}, {"k", "second"}};
  Call("", pairs, 3);
  // A null property array yields no properties, even with a count of 5.
  Call("Only common", nullptr, 5);
  ASSERT_EQ(tracker->posts.size(), 2u);
  EXPECT_EQ(tracker->posts[0].name, "");
  EXPECT_EQ(tracker->posts[0].properties, (UsageEventProperties{{"", ""}, {"k", "first"}}));
  EXPECT_TRUE(tracker->posts[0].common);
  EXPECT_TRUE(tracker->posts[0].queue);
  // Every post asks for common properties and for queuing, and does not force.
  EXPECT_FALSE(tracker->posts[0].force);
  EXPECT_TRUE(tracker->posts[1].properties.empty());
  EXPECT_TRUE(reporter->Reports().empty());
}

TEST_F(MixpanelCallbacksTest, AFailedPostIsReportedWithItsTextAndNoTrackerIsARejection) {
  tracker->throws = true;
  Call("E", nullptr, 0);
  const auto reports = reporter->Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The exception's text becomes the failureReason.
  EXPECT_EQ(reports[0].properties, (TelemetryProperties{{"failedEventName", "E"}, {"failureReason", "queue broken"}}));

  // Registering null leaves no tracker, so the callback logs a rejection instead of posting. The
  // "queued" line is still logged once alongside it.
  Tarvex::DiObjects::Register<IUsageEventTracker>(nullptr);
  Logging::Testing::LogCapture log;
  Call("Late", nullptr, 0);
  EXPECT_EQ(log.Count("MixpanelEventTracker: Reject event <Late> because MixpanelEventTracker is not available"), 1u);
  EXPECT_EQ(log.Count("MixpanelEventTracker: New event <Late> via callback queued for sending"), 1u);
}

TEST_F(MixpanelCallbacksTest, AnImpersonatingCallerPostsAsTheServiceAndGetsItsUserBack) {
  Platform::SessionTable table;
  table.consoleSession = 1;
  // Sets up one active console session, whose user token the emulated WTSQueryUserToken hands out.
  // Impersonating that token gives a nonzero uid.
  table.sessions = {{1, L"Console", WTSActive, L"alice", 4242u}};
  Platform::WriteSessionTable(table);
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  const std::uint32_t alice = Platform::EffectiveToken()->uid;
  ASSERT_NE(alice, 0u);

  Logging::Testing::LogCapture log;
  Call("E", nullptr, 0);
  // The post below ran as uid 0, yet the caller is impersonating its user again after the call.
  EXPECT_EQ(Platform::EffectiveToken()->uid, alice);
  RevertToSelf();
  CloseHandle(token);
  Call("F", nullptr, 0);
  EXPECT_EQ(Platform::EffectiveToken()->uid, 0u);

  ASSERT_EQ(tracker->posts.size(), 2u);
  EXPECT_EQ(tracker->posts[0].uid, 0u);
  EXPECT_EQ(tracker->posts[1].uid, 0u);
  // Switching to the service account and back logs neither of these messages.
  EXPECT_EQ(log.Count("Reverting impersonation"), 0u);
  EXPECT_EQ(log.Count("ImpersonateLoggedOnUser failed"), 0u);
}

}  // namespace
}  // namespace Velqa

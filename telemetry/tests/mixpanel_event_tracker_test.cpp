/*
 * Tests the event tracker against RecordingDispatcher, which records each event it is asked to
 * send. The cases cover the per-name daily cap, how a poster's properties merge with the common
 * ones, a stop that meets a stalled send, a tracker without a dispatcher, and the common
 * properties themselves. The fixture registers a product information service in the shared DI
 * registry and clears the registry in its destructor, so registrations made inside a test do not
 * reach the next test. Each test returns early unless it runs in an installed copy. The last test
 * uses the real dispatcher against a local track endpoint that answers with status 500.
 */
#include "telemetry/mixpanel_event_tracker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_reporter.h"
#include "platform/core/clock.h"
#include "platform/testing/temp_root.h"
#include "service/host_services.h"
#include "service/product_information_service.h"
#include "telemetry/tests/track_endpoint.h"

namespace Velqa::Tarvex {
namespace {

using MixpanelUserTracker::EventProperties;
using MixpanelUserTracker::OnErrorCallback;

// Records what it is asked to send; a held dispatcher waits for Abort.
class RecordingDispatcher : public MixpanelUserTracker::IMixpanelEventDispatcher {
 public:
  // The event is appended and waiters are woken before the hold, so WaitForSends sees it while
  // this call is still blocked. With hold set, the calling thread stays here until Abort sets
  // aborted.
  void Dispatch(const std::string& name, const EventProperties& properties, const std::string&, std::int32_t,
                const std::string&, const OnErrorCallback&) override {
    std::unique_lock lock(m_mutex);
    sent.push_back({name, properties});
    m_changed.notify_all();
    if (hold) m_changed.wait(lock, [this] { return aborted; });
  }
  // Sets the flag under the same mutex as Dispatch, so a held Dispatch wakes and sees it.
  void Abort() override {
    std::lock_guard lock(m_mutex);
    aborted = true;
    m_changed.notify_all();
  }
  // Returns once count events are recorded or after twenty seconds, whichever comes first, so
  // callers still check the count themselves.
  void WaitForSends(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return sent.size() >= count; });
  }

  // Read by Dispatch without the lock, so tests set it before the tracker exists.
  bool hold = false;
  bool aborted = false;
  std::vector<std::pair<std::string, EventProperties>> sent;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
};

// Common properties store the installation's unique id beside the program: the
// tests run in an installed copy, so they never touch the build's own files.
class MixpanelEventTrackerTest : public Platform::Testing::InstalledCopyTest {
 protected:
  MixpanelEventTrackerTest() {
    // No engine in these tests: the product information service answers without one.
    DiObjects::Register(std::make_shared<ProductInformationService>(LocalScannerFactory{}));
  }
  // Clearing every registration also drops the reporters and services that single tests register.
  ~MixpanelEventTrackerTest() override { DiObjects::Clear(); }

  Platform::Testing::TempSystemRoot root;
  // Each test gets a fresh dispatcher with hold off.
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
};

TEST_F(MixpanelEventTrackerTest, AHundredPostsOfANameADayGoOutAndTheNextDayStartsAgain) {
  if (!InCopy()) return;
  std::atomic<std::int64_t> now{1700000000};  // 22:13:20 UTC
  Logging::Testing::LogCapture log;
  // The clock callback reads now on every call, so assigning now moves the tracker onto another
  // day.
  MixpanelEventTracker tracker(dispatcher, 0, [&] { return now.load(); });
  // 102 posts of one name: the first hundred go out and the 101st and 102nd hit the cap.
  for (int i = 0; i < 102; ++i) tracker.PostEvent("Busy", {}, false, true, false);
  tracker.PostEvent("Other", {}, false, true, false);
  // 101 sends: the hundred Busy events plus Other, which has its own count.
  dispatcher->WaitForSends(101);
  // The two rejected posts produce only one log line.
  EXPECT_EQ(log.Count("MixpanelEventTracker: Reject event <Busy> because limit of events sent per day was reached"),
            1u);

  now = 1700006400;  // 00:00:00 UTC of the next day
  // On the new day the Busy count starts again, so this post is sent.
  tracker.PostEvent("Busy", {{"day", "2"}}, false, true, false);
  tracker.StopAndWait();
  std::size_t busy = 0;
  for (const auto& [name, properties] : dispatcher->sent) busy += name == "Busy";
  // A hundred on the first day plus one on the second.
  EXPECT_EQ(busy, 101u);
  EXPECT_EQ(dispatcher->sent.size(), 102u);
  // The day-two event is the last one sent, after all the earlier posts.
  EXPECT_EQ(dispatcher->sent.back().second, (EventProperties{{"day", "2"}}));

  // Stopped: refused with a line, and counted.
  tracker.PostEvent("Late", {}, false, true, true);
  // After StopAndWait the post is refused and logged, and nothing more reaches the dispatcher.
  EXPECT_EQ(log.Count("MixpanelEventTracker: Reject event <Late> because currently stopping"), 1u);
  EXPECT_EQ(dispatcher->sent.size(), 102u);
}

TEST_F(MixpanelEventTrackerTest, APostersKeyWinsOverTheCommonOne) {
  if (!InCopy()) return;
  MixpanelEventTracker tracker(dispatcher, 0);
  // The poster supplies its own Tvx Version, and that value must survive the merge with the common
  // property of the same name.
  tracker.PostEvent("E", {{"Tvx Version", "9.9.9.9"}}, true, false, true);
  ASSERT_EQ(dispatcher->sent.size(), 1u);
  const auto& properties = dispatcher->sent[0].second;
  EXPECT_EQ(properties.at("Tvx Version"), "9.9.9.9");
  // N/A because no NetProtection service is registered; uptime reads N/A for a start value of 0,
  // as the CollectCommonProperties(0) call below also shows.
  EXPECT_EQ(properties.at("NetProtection active"), "N/A");
  EXPECT_EQ(properties.at("TVX Service Uptime (seconds)"), "N/A");
  EXPECT_EQ(properties.count("Engine Version"), 1u);
}

TEST_F(MixpanelEventTrackerTest, AStopPastAStalledTransferAbortsIt) {
  if (!InCopy()) return;
  ::setenv("TARVEX_TIME_SCALE", "0.01", 1);
  Logging::Testing::LogCapture log;
  dispatcher->hold = true;
  MixpanelEventTracker tracker(dispatcher, 0);
  tracker.PostEvent("Stalled", {}, false, true, true);
  // Waits until the dispatch is in progress and held, so the stop meets a stalled transfer.
  dispatcher->WaitForSends(1);
  // The stop waits, logs a timeout, then calls Abort, which releases the held Dispatch.
  tracker.StopAndWait();
  EXPECT_TRUE(dispatcher->aborted);
  EXPECT_EQ(log.Count("AsyncTelemetrySender: Timeout while waiting"), 1u);
  EXPECT_EQ(log.Count("MixpanelEventTracker: Stopped"), 1u);
  // A second stop writes no second Stop and wait line.
  tracker.StopAndWait();
  EXPECT_EQ(log.Count("MixpanelEventTracker: Stop and wait"), 1u);
}

TEST_F(MixpanelEventTrackerTest, WithoutADispatcherNothingIsSentAndNothingReported) {
  if (!InCopy()) return;
  auto reporter = std::make_shared<Velqa::Testing::RecordingReporter>();
  DiObjects::Register<ITelemetryReporter>(reporter);
  Logging::Testing::LogCapture log;
  // With a null dispatcher the post is only logged, and the reporter must stay empty.
  MixpanelEventTracker tracker(nullptr, 0);
  tracker.PostEvent("E", {}, false, false, true);
  EXPECT_EQ(log.Count("MixpanelMessage: Sending event <E> not possible! No EventDispatcher"), 1u);
  EXPECT_TRUE(reporter->Reports().empty());
}

// IsActive always returns true; once registered, this service turns NetProtection active from N/A
// into true.
class NetProtection : public INetProtectionService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value&, std::uint32_t, bool) override { return {}; }
  const std::string& GetName() const override { return m_name; }
  void StartProtection() override {}
  bool IsActive() override { return true; }

 private:
  std::string m_name = "netprotection";
};

TEST_F(MixpanelEventTrackerTest, CommonPropertiesReadWhatIsRegisteredAndTheServicesUptime) {
  if (!InCopy()) return;
  ULONGLONG now = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&now));
  ASSERT_GT(now, 1000000000ull);
  // QueryUnbiasedInterruptTime counts in 100 ns units, so 905000000 puts the start 90.5 s in the
  // past.
  auto properties = CollectCommonProperties(now - 905000000);  // 90.5 s back
  ULONGLONG after = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&after));
  // Whole seconds, counted when the properties were read.
  const auto uptime = std::stoull(properties.at("TVX Service Uptime (seconds)"));
  EXPECT_GE(uptime, 90u);
  // Upper bound in whole seconds: if 2 ms pass between the reads, (20000 + 905000000) / 10000000 =
  // 90.
  EXPECT_LE(uptime, (after - now + 905000000) / 10000000);
  EXPECT_EQ(properties.at("NetProtection active"), "N/A");
  EXPECT_EQ(properties.at("Firewall active"), "N/A");
  EXPECT_EQ(properties.at("Last Update"), "N/A");
  EXPECT_EQ(properties.at("Messenger Transport"), "async");
  EXPECT_EQ(properties.at("Telemetry enabled"), "true");
  EXPECT_EQ(properties.at("Proxy server set"), "false");
  EXPECT_EQ(properties.at("TVX proxy server set"), "false");
  const std::string cohort = properties.at("Partial Update Rollout Cohort Id");
  EXPECT_GE(std::stoi(cohort), 1);
  EXPECT_LE(std::stoi(cohort), 1000);
  EXPECT_EQ(properties.count("TVX bitness"), 1u);
  // 38 properties in all.
  EXPECT_EQ(properties.size(), 19u + 5u + 14u);

  DiObjects::Register<INetProtectionService>(std::make_shared<NetProtection>());
  // Stored as seconds; the next read shows it as a UTC timestamp with a Z suffix.
  GetAppSettingsStorage().Set("LastUpdateInfo", std::int32_t{1709294405});
  properties = CollectCommonProperties(0);
  EXPECT_EQ(properties.at("NetProtection active"), "true");
  EXPECT_EQ(properties.at("Last Update"), "2024-03-01T12:00:05Z");
  EXPECT_EQ(properties.at("TVX Service Uptime (seconds)"), "N/A");
  // The cohort id keeps the same value from one read to the next.
  EXPECT_EQ(properties.at("Partial Update Rollout Cohort Id"), cohort);
}

class MixpanelTransferFailureTest : public Testing::TrackEndpointTest {};

TEST_F(MixpanelTransferFailureTest, ThreeRefusalsBecomeOneTelemetryWarning) {
  if (!InCopy()) return;
  endpoint->AnswerStatus(500);
  auto reporter = std::make_shared<Velqa::Testing::RecordingReporter>();
  DiObjects::Register<ITelemetryReporter>(reporter);
  {
    // The block ends the tracker's life before the endpoint's requests and the reports are
    // checked.
    MixpanelEventTracker tracker(std::make_shared<MixpanelUserTracker::MixpanelEventDispatcher>(2, "id"), 0);
    tracker.PostEvent("Refused", {{"k", "v"}}, false, true, false);
    tracker.StopAndWait();
  }
  // Three requests for one post: the refused event is tried three times.
  EXPECT_EQ(endpoint->Requests().size(), 3u);
  const std::vector<Velqa::Testing::Report> expected = {
      {"warning",
       "Mixpanel call failed",
       {{"failedEventName", "Refused"}, {"failureReason", "HTTP status 500"}, {"k", "v"}}}};
  // The three failures yield one warning that carries the event name, the reason and the event's
  // own properties.
  EXPECT_EQ(reporter->Reports(), expected);
  // Cleared here because this fixture does not clear the registry itself.
  DiObjects::Clear();
}

}  // namespace
}  // namespace Velqa::Tarvex

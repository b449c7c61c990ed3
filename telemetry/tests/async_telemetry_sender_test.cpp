/*
 * Tests AsyncTelemetrySender's threads, queue order, drain timeout, stop and send policy. Item
 * records its number in a shared list under a shared mutex, and an Item with a gate blocks its
 * sender thread until the test opens the gate. CountingSender overrides the drain pause to count
 * pauses and, unless told to sleep, returns at once, so drain timeouts are checked without real
 * waiting. The last test runs in an installed copy so that a written configuration can turn
 * telemetry off.
 */
#include "telemetry/async_telemetry_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "common/testing/log_capture.h"
#include "platform/testing/installed_copy.h"

namespace Velqa::Tarvex {
namespace {

// Records its number when sent; a gated item holds its sender thread until opened.
class Item : public IAsyncTelemetrySendable {
 public:
  Item(int number, std::vector<int>& sent, std::mutex& mutex, std::shared_future<void> gate = {})
      : m_number(number), m_sent(sent), m_mutex(mutex), m_gate(std::move(gate)) {}
  void SentToBackend() override {
    if (m_gate.valid()) {
      // Tells the test that a thread has picked this item before the item blocks, so the test
      // knows exactly when one thread is taken.
      m_started.set_value();
      m_gate.wait();
    }
    std::lock_guard lock(m_mutex);
    m_sent.push_back(m_number);
  }
  // May be called once: a second get_future on the same promise throws.
  std::future<void> Started() { return m_started.get_future(); }

 private:
  int m_number;
  std::vector<int>& m_sent;
  std::mutex& m_mutex;
  std::shared_future<void> m_gate;
  std::promise<void> m_started;
};

class CountingSender : public AsyncTelemetrySender {
 public:
  using AsyncTelemetrySender::AsyncTelemetrySender;
  int pauses = 0;
  bool sleeps = false;

 protected:
  void PauseDrain(std::uint32_t milliseconds) override {
    // Every pause a drain asks for must be 100 ms.
    EXPECT_EQ(milliseconds, 100u);
    ++pauses;
    if (sleeps) AsyncTelemetrySender::PauseDrain(milliseconds);
  }
};

TEST(AsyncTelemetrySenderTest, TheSecondThreadSendsInQueueOrderWhileTheFirstIsHeld) {
  std::vector<int> sent;
  std::mutex mutex;
  std::promise<void> open;
  // With two threads and one held by the gated item, the other thread sends all twenty alone,
  // which is what makes their order the queue order.
  AsyncTelemetrySender sender(2);
  sender.Start();
  auto held = std::make_shared<Item>(0, sent, mutex, open.get_future().share());
  auto started = held->Started();
  sender.Enqueue(held, true);
  // Without this wait the held item could still be queued, and the free thread might pick it
  // instead of item 1.
  started.wait();
  for (int i = 1; i <= 20; ++i) sender.Enqueue(std::make_shared<Item>(i, sent, mutex), true);
  // Polls up to 1000 times at 5 ms, about five seconds, for the twenty items. The held item cannot
  // be among them yet.
  for (int tries = 0; tries < 1000; ++tries) {
    {
      std::lock_guard lock(mutex);
      if (sent.size() == 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mutex);
    std::vector<int> expected;
    for (int i = 1; i <= 20; ++i) expected.push_back(i);
    EXPECT_EQ(sent, expected);
  }
  open.set_value();
  EXPECT_TRUE(sender.Drain(10));
  sender.Stop();
  EXPECT_EQ(sent.size(), 21u);
}

TEST(AsyncTelemetrySenderTest, ADrainPastAHeldSendGivesUpAfterItsTestsAndRefusesEvenForcedItems) {
  Logging::Testing::LogCapture log;
  std::vector<int> sent;
  std::mutex mutex;
  std::promise<void> open;
  {
    CountingSender sender(2);
    sender.Start();
    auto held = std::make_shared<Item>(0, sent, mutex, open.get_future().share());
    auto started = held->Started();
    sender.Enqueue(held, true);
    started.wait();

    EXPECT_FALSE(sender.Drain(10));
    // Tests at 0, 100, ..., 10100 ms of sleeping: 102 tests, 101 pauses.
    EXPECT_EQ(sender.pauses, 101);
    EXPECT_EQ(log.Count("AsyncTelemetrySender: Timeout while waiting for async events to finish"), 1u);

    // After a timed-out drain the sender refuses new items, forced ones included, and logs one
    // skip.
    sender.Enqueue(std::make_shared<Item>(1, sent, mutex), true);
    EXPECT_EQ(log.Count("AsyncTelemetrySender: Event was skipped"), 1u);
    open.set_value();
    // From here pauses really sleep, so Drain(5) can see the released held item finish.
    sender.sleeps = true;
    EXPECT_TRUE(sender.Drain(5));
    sender.Stop();
    // The second Stop changes nothing, as the single "Stopped" line checked below shows.
    sender.Stop();
  }
  // Item 1 was skipped, so only the held item was ever sent.
  EXPECT_EQ(sent, std::vector<int>{0});
  EXPECT_EQ(log.Count("AsyncTelemetrySender: Stopped"), 1u);
  EXPECT_EQ(log.Count("AsyncTelemetrySender: Populate sender thread no. 0 of total 2"), 1u);
  EXPECT_EQ(log.Count("AsyncTelemetrySender: Populate sender thread no. 1 of total 2"), 1u);
}

TEST(AsyncTelemetrySenderTest, AnIdleDrainAnswersAtTheFirstTest) {
  CountingSender sender(2);
  sender.Start();
  EXPECT_TRUE(sender.Drain(10));
  // With nothing queued or running, Drain answers true before any pause.
  EXPECT_EQ(sender.pauses, 0);
}

TEST(AsyncTelemetrySenderTest, ItemsLeftQueuedAtStopAreReleasedUnsent) {
  std::vector<int> sent;
  std::mutex mutex;
  std::promise<void> open;
  auto held = std::make_shared<Item>(0, sent, mutex, open.get_future().share());
  auto left = std::make_shared<Item>(1, sent, mutex);
  {
    AsyncTelemetrySender sender(1);
    sender.Start();
    auto started = held->Started();
    sender.Enqueue(held, true);
    started.wait();
    sender.Enqueue(left, true);
    // Two owners, the test and the sender's queue: the single thread is held, so the item is still
    // queued.
    EXPECT_EQ(left.use_count(), 2);
    // Stop runs on another thread because it waits for the held item, which only this thread can
    // release. The 50 ms sleep lets Stop begin first.
    auto stop = std::async(std::launch::async, [&] { sender.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open.set_value();
    stop.get();
    EXPECT_EQ(sent, std::vector<int>{0});
  }
  // Destroying the sender dropped its queue's reference without ever sending the item.
  EXPECT_EQ(left.use_count(), 1);
}

}  // namespace
}  // namespace Velqa::Tarvex

namespace Velqa::Tarvex {
namespace {

class AsyncTelemetrySenderSettingTest : public Platform::Testing::InstalledCopyTest {};

TEST_F(AsyncTelemetrySenderSettingTest, WhileTelemetryIsOffOnlyForcedItemsAreSentAndNothingIsLogged) {
  if (!InCopy()) return;
  WriteConfig(R"({"Telemetry": "off"})");
  std::vector<int> sent;
  std::mutex mutex;
  Logging::Testing::LogCapture log;
  AsyncTelemetrySender sender(2);
  sender.Start();
  // Unforced items, queued or sent synchronously, are dropped without a log line while telemetry
  // is off.
  sender.Enqueue(std::make_shared<Item>(1, sent, mutex), false);
  AsyncTelemetrySender::SyncSend(std::make_shared<Item>(2, sent, mutex), false);
  EXPECT_EQ(log.Count("AsyncTelemetrySender: Event"), 0u);
  EXPECT_EQ(log.Count("Sync TelemetrySender"), 0u);
  sender.Enqueue(std::make_shared<Item>(3, sent, mutex), true);
  AsyncTelemetrySender::SyncSend(std::make_shared<Item>(4, sent, mutex), true);
  EXPECT_TRUE(sender.Drain(10));
  sender.Stop();
  // Sorted because the queued and the synchronous send can finish in either order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace Velqa::Tarvex

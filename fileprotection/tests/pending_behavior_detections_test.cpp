// Verdicts for behaviour detections between module threads that wait and pipe
// threads that answer, with real threads throughout.

#include "fileprotection/pending_behavior_detections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Velqa::Tarvex::BehaviorDetection;
using Velqa::Tarvex::PendingBehaviorDetections;
using HookPoint = PendingBehaviorDetections::HookPoint;

constexpr auto kLong = std::chrono::seconds(60);

// Records what was published and lets a test wait for it.
class Detections : public ::testing::Test {
 protected:
  void TearDown() override {
    pending->ReleaseAll();
    for (auto& waiter : waiters)
      if (waiter.valid()) waiter.wait();
  }

  // Starts a detection on its own thread; returns once it has been published.
  std::shared_future<std::int32_t> Detect(std::uint32_t timeoutSeconds) {
    const std::size_t before = Published().size();
    auto future = std::async(std::launch::async, [this, timeoutSeconds] {
                    BehaviorDetection detection;
                    detection.malwareName = "Trojan.Test";
                    return pending->WaitForVerdict(timeoutSeconds, detection);
                  }).share();
    waiters.push_back(future);
    std::unique_lock lock(m_lock);
    EXPECT_TRUE(m_changed.wait_for(lock, kLong, [&] { return m_published.size() > before; }));
    return future;
  }
  std::vector<std::string> Published() {
    std::lock_guard lock(m_lock);
    return m_published;
  }
  static std::int32_t Result(const std::shared_future<std::int32_t>& future) {
    EXPECT_EQ(future.wait_for(kLong), std::future_status::ready);
    return future.get();
  }

  bool reportOnly = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_published;
  std::unique_ptr<PendingBehaviorDetections> MakePending() {
    return std::make_unique<PendingBehaviorDetections>(
        [this](BehaviorDetection detection) {
          std::lock_guard lock(m_lock);
          m_published.push_back(detection.id);
          m_changed.notify_all();
        },
        [this] { return reportOnly; });
  }
  std::unique_ptr<PendingBehaviorDetections> pending = MakePending();
  std::vector<std::shared_future<std::int32_t>> waiters;
};

TEST_F(Detections, EachDetectionTakesOnlyTheVerdictForItsOwnId) {
  auto first = Detect(600);
  auto second = Detect(600);
  EXPECT_EQ(Published(), (std::vector<std::string>{"0", "1"}));

  pending->SetVerdict("1", 7);
  EXPECT_EQ(Result(second), 7);
  EXPECT_TRUE(pending->IsPending("0"));
  EXPECT_FALSE(pending->IsPending("1"));

  pending->SetVerdict("1", 9);  // no longer pending: ignored
  pending->SetVerdict("", 9);
  pending->SetVerdict("0", 4);
  EXPECT_EQ(Result(first), 4);
}

TEST_F(Detections, NoWaitForReportOnlyTimeOutZeroOrRelease) {
  reportOnly = true;
  EXPECT_EQ(Result(Detect(600)), 0);
  reportOnly = false;
  EXPECT_EQ(Result(Detect(0)), 3);

  auto a = Detect(600);
  auto b = Detect(600);
  pending->ReleaseAll();
  EXPECT_EQ(Result(a), 3);
  EXPECT_EQ(Result(b), 3);
  pending->WaitUntilEmpty();
  EXPECT_FALSE(pending->IsPending("3"));
  // Ids go on counting across all of them.
  EXPECT_EQ(Published(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST_F(Detections, DestructionReleasesWaitingDetections) {
  auto waiting = Detect(600);
  pending.reset();
  EXPECT_EQ(Result(waiting), 3);
  pending = std::make_unique<PendingBehaviorDetections>(nullptr, nullptr);
}

// A verdict whose sender waited while another was handed over, for a detection
// that timed out meanwhile, must not be left behind to block every later one.
// The late sender is a client's verdict or a release.
TEST_F(Detections, ALateVerdictForATimedOutDetectionBlocksNothing) {
  const struct {
    const char* name;
    std::function<void(PendingBehaviorDetections&)> send;
  } lateSenders[] = {
      {"verdict", [](PendingBehaviorDetections& p) { p.SetVerdict("1", 5); }},
      {"release", [](PendingBehaviorDetections& p) { p.ReleaseAll(); }},
  };
  for (const auto& late : lateSenders) {
    SCOPED_TRACE(late.name);
    pending = MakePending();
    std::mutex lock;
    std::condition_variable changed;
    bool senderWaits = false;
    std::future<void> lateSender;
    std::shared_future<std::int32_t> expiring;

    pending->testHook = [&](HookPoint point, const std::string& id) {
      if (point == HookPoint::kSenderWaits) {
        std::lock_guard guard(lock);
        senderWaits = true;
        changed.notify_all();
        return;
      }
      if (id != "0") return;
      // Detection 0 has its verdict but has not taken it yet: a second sender
      // queues behind it, then detection 1 times out.
      lateSender = std::async(std::launch::async, [&] { late.send(*pending); });
      std::unique_lock guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, kLong, [&] { return senderWaits; }));
      guard.unlock();
      EXPECT_EQ(Result(expiring), 3);
    };

    auto first = Detect(600);
    expiring = Detect(2);
    pending->SetVerdict("0", 1);
    EXPECT_EQ(Result(first), 1);
    ASSERT_EQ(lateSender.wait_for(kLong), std::future_status::ready);
    pending->testHook = nullptr;

    // Both a verdict and a release still get through.
    auto next = Detect(600);
    auto answered = std::async(std::launch::async, [&] { pending->SetVerdict("2", 6); });
    EXPECT_EQ(Result(next), 6);
    ASSERT_EQ(answered.wait_for(kLong), std::future_status::ready);
    auto released = Detect(600);
    auto release = std::async(std::launch::async, [&] { pending->ReleaseAll(); });
    EXPECT_EQ(Result(released), 3);
    ASSERT_EQ(release.wait_for(kLong), std::future_status::ready);
    waiters.clear();
    m_published.clear();
  }
}

}  // namespace

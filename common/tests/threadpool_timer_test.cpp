/*
 * Exercises ThreadpoolTimer through a unique_ptr with ThreadpoolTimerDeleter: one-shot, periodic
 * and disarmed timers, serialised calls that skip instead of overlapping, teardown that waits for
 * a running call, and timers freeing themselves from inside their own callable. MakeTimer hides
 * the callback-instance argument. WaitFor polls a condition every millisecond until it holds or
 * the limit passes. Timing checks use wide bounds because the thread pool gives no exact schedule.
 */
#include "common/threadpool_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Velqa::ThreadpoolTimer;
using TimerPtr = std::unique_ptr<ThreadpoolTimer, Velqa::ThreadpoolTimerDeleter>;

namespace {
TimerPtr MakeTimer(DWORD due, DWORD period, std::function<void()> action, bool serialised = true) {
  return TimerPtr(new ThreadpoolTimer(
      due, period, [action = std::move(action)](PTP_CALLBACK_INSTANCE) { action(); }, nullptr, serialised));
}

template <typename Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
}  // namespace

TEST(ThreadpoolTimer, FiresOnceAfterTheDueTimeOrPeriodically) {
  std::atomic<int> once{0}, periodic{0}, never{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<long long> firstOnceMs{-1};
  auto oneShot = MakeTimer(300, 0, [&] {
    if (once++ == 0)
      firstOnceMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  auto ticking = MakeTimer(0, 100, [&] { ++periodic; });
  // A due time and period both of zero leave the timer disarmed, so this callable must never run.
  auto disarmed = MakeTimer(0, 0, [&] { ++never; });
  std::this_thread::sleep_for(1050ms);
  // Frees the periodic timer before counting, so the count cannot grow before the checks; the
  // later sleep confirms that no tick runs after the reset returned.
  ticking.reset();
  const int ticks = periodic.load();
  EXPECT_EQ(once.load(), 1);
  EXPECT_GE(firstOnceMs.load(), 290);
  // The first tick is immediate, then one every 100 ms; generous bounds for a loaded machine.
  EXPECT_GE(ticks, 5);
  EXPECT_LE(ticks, 12);
  EXPECT_EQ(never.load(), 0);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(periodic.load(), ticks) << "no call after Destroy returned";
}

TEST(ThreadpoolTimer, SerialisedCallsNeverOverlapAndSkipTicks) {
  std::atomic<int> inside{0}, maxInside{0}, calls{0};
  auto slow = MakeTimer(0, 20, [&] {
    const int now = ++inside;
    int seen = maxInside.load();
    // Raises maxInside to the number of calls inside at once; compare_exchange_weak reloads seen
    // on failure, and the loop ends once maxInside is at least now.
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    std::this_thread::sleep_for(150ms);
    --inside;
  });
  // 700 ms against 150 ms per call: ticks that find a call running fail TryEnterCriticalSection
  // and are dropped, which keeps the calls near 700 / 150, about 4.
  std::this_thread::sleep_for(700ms);
  slow.reset();
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 6) << "ticks arriving during a call are skipped, not queued";
}

TEST(ThreadpoolTimer, DestroyWaitsForTheRunningCall) {
  std::atomic<bool> started{false}, finished{false};
  auto timer = MakeTimer(0, 1000, [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  // Returns only after the running call has finished, so finished must already be true.
  timer.reset();
  EXPECT_TRUE(finished.load());
}

// Each timer destroys itself in its first call while its next ticks (1 ms apart)
// are due: none of them may call again, and every timer is freed.
TEST(ThreadpoolTimer, DestroyFromInsideTheCallableIsSafe) {
  struct Probe {
    ThreadpoolTimer* timer = nullptr;
    std::atomic<bool> ready{false};
    std::atomic<int> calls{0};
    std::promise<void> freed;
  };
  std::vector<Probe> probes(50);
  for (auto& probe : probes) {
    // The callable owns `gone`: the timer destroys it when it frees itself.
    std::shared_ptr<void> gone(nullptr, [&probe](void*) { probe.freed.set_value(); });
    // The first tick can arrive before new returns, so the callable spins on ready until
    // probe.timer is set. The vector is never resized, so each probe reference stays valid.
    probe.timer = new ThreadpoolTimer(
        0, 1,
        [&probe, gone = std::move(gone)](PTP_CALLBACK_INSTANCE) {
          while (!probe.ready) std::this_thread::yield();
          if (probe.calls++ == 0) ThreadpoolTimer::Destroy(probe.timer);
        },
        nullptr, true);
    probe.ready = true;
  }
  for (auto& probe : probes) {
    // Ready only once the timer was deleted and its callable, which holds gone, was destroyed; the
    // one-call check shows that queued ticks did nothing.
    ASSERT_EQ(probe.freed.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(probe.calls.load(), 1);
  }
}

#include "common/threadpool_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
  auto disarmed = MakeTimer(0, 0, [&] { ++never; });
  std::this_thread::sleep_for(1050ms);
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
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    std::this_thread::sleep_for(150ms);
    --inside;
  });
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
  timer.reset();
  EXPECT_TRUE(finished.load());
}

TEST(ThreadpoolTimer, DestroyFromInsideTheCallableIsSafe) {
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  ThreadpoolTimer* raw = nullptr;
  std::atomic<bool> ready{false};
  raw = new ThreadpoolTimer(
      0, 10,
      [&](PTP_CALLBACK_INSTANCE) {
        while (!ready) std::this_thread::yield();
        if (calls++ == 0) {
          ThreadpoolTimer::Destroy(raw);
          destroyed = true;
        }
      },
      nullptr, true);
  ready = true;
  ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

#include "platform/ipc/threadpool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {
void Count(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) { ++*static_cast<std::atomic<int>*>(context); }

FILETIME Relative(long long milliseconds) {
  const long long ticks = -milliseconds * 10000;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
}
}  // namespace

TEST(Threadpool, LongDueTimesShrinkWithTheTimeScale) {
  ::setenv("TARVEX_TIME_SCALE", "0.0001", 1);
  std::atomic<int> calls{0};
  PTP_TIMER timer = CreateThreadpoolTimer(Count, &calls, nullptr);
  FILETIME due = Relative(1800000);  // half an hour, as the health monitor asks
  SetThreadpoolTimer(timer, &due, 0, 0);
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(IsThreadpoolTimerSet(timer)) << "a one-shot timer disarms after it fired";
  CloseThreadpoolTimer(timer);
  ::unsetenv("TARVEX_TIME_SCALE");
}

TEST(Threadpool, ResettingOrDisarmingDropsTheOldSchedule) {
  std::atomic<int> calls{0};
  PTP_TIMER timer = CreateThreadpoolTimer(Count, &calls, nullptr);
  FILETIME soon = Relative(50);
  SetThreadpoolTimer(timer, &soon, 0, 0);
  FILETIME later = Relative(400);
  SetThreadpoolTimer(timer, &later, 0, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0) << "the first schedule was replaced";
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls.load(), 0) << "disarmed";
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  CloseThreadpoolTimer(timer);
}

TEST(Threadpool, CancellingWaitDropsQueuedCallsAndWaitsForRunningOnes) {
  struct State {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
  } state;
  auto slow = [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    auto* s = static_cast<State*>(context);
    ++s->started;
    std::this_thread::sleep_for(150ms);
    ++s->finished;
  };
  PTP_TIMER timer = CreateThreadpoolTimer(slow, &state, nullptr);
  FILETIME now = Relative(0);
  SetThreadpoolTimer(timer, &now, 10, 0);
  while (state.started == 0) std::this_thread::sleep_for(1ms);
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  EXPECT_EQ(state.started.load(), state.finished.load()) << "every started call has ended";
  const int after = state.started.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state.started.load(), after) << "nothing starts after the wait";
  CloseThreadpoolTimer(timer);
}

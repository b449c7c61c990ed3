/*
 * Exercises the thread pool API from platform/ipc/threadpool.h: timers, work items, waits and
 * cleanup groups. Each test arms objects with due times built by Relative, then polls or sleeps
 * until callbacks land and checks counters they updated through their context pointer. The later
 * tests use OneThreadPool, a private pool with one thread whose destructor closes its cleanup
 * group's members, and Serial, which records overlaps and thread ids. Results depend on real
 * sleeps, so the timing margins between steps matter.
 */
#include "platform/ipc/threadpool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ipc/event.h"

using namespace std::chrono_literals;

namespace {
// Timer callback that counts firings by incrementing the std::atomic<int> passed as its context.
void Count(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) { ++*static_cast<std::atomic<int>*>(context); }

FILETIME Relative(long long milliseconds) {
  // A negative due time is relative, in 100 ns ticks, so 50 ms becomes -500000 ticks.
  const long long ticks = -milliseconds * 10000;
  // The low word keeps the low 32 bits and the high word the upper 32 bits of the two's complement
  // value, so both words of a negative due time have high bits set.
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
}
}  // namespace

TEST(Threadpool, LongDueTimesShrinkWithTheTimeScale) {
  ::setenv("TARVEX_TIME_SCALE", "0.0001", 1);
  std::atomic<int> calls{0};
  PTP_TIMER timer = CreateThreadpoolTimer(Count, &calls, nullptr);
  FILETIME due = Relative(1800000);  // half an hour, as the health monitor asks
  SetThreadpoolTimer(timer, &due, 0, 0);
  // Polls for up to 500 × 10 ms = 5 s and stops early once the callback has run.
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
  // By 200 ms the replaced 50 ms schedule would already have fired, but the 400 ms one has not.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 0) << "the first schedule was replaced";
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  // This sleep runs past the 400 ms mark, so a fire here would mean disarming had no effect.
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
  // A period of 10 ms is shorter than the 150 ms callback, so calls keep coming while one is
  // running.
  SetThreadpoolTimer(timer, &now, 10, 0);
  while (state.started == 0) std::this_thread::sleep_for(1ms);
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  // TRUE cancels queued calls, while the wait still blocks until the running call returns.
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  EXPECT_EQ(state.started.load(), state.finished.load()) << "every started call has ended";
  const int after = state.started.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state.started.load(), after) << "nothing starts after the wait";
  CloseThreadpoolTimer(timer);
}

namespace {

// A private pool of one thread with a cleanup group, as a server keeps one.
struct OneThreadPool {
  OneThreadPool() {
    InitializeThreadpoolEnvironment(&environment);
    pool = CreateThreadpool(nullptr);
    // The maximum is set before the minimum so the minimum never exceeds the maximum.
    SetThreadpoolThreadMaximum(pool, 1);
    EXPECT_TRUE(SetThreadpoolThreadMinimum(pool, 1));
    group = CreateThreadpoolCleanupGroup();
    SetThreadpoolCallbackPool(&environment, pool);
    SetThreadpoolCallbackCleanupGroup(&environment, group, nullptr);
  }
  ~OneThreadPool() {
    // Members must be closed before the group and pool they belong to; TRUE drops callbacks that
    // have not started.
    CloseThreadpoolCleanupGroupMembers(group, TRUE, nullptr);
    CloseThreadpoolCleanupGroup(group);
    CloseThreadpool(pool);
    DestroyThreadpoolEnvironment(&environment);
  }
  TP_CALLBACK_ENVIRON environment;
  PTP_POOL pool = nullptr;
  PTP_CLEANUP_GROUP group = nullptr;
};

// Counts calls to Enter and the threads they ran on, and detects overlapping calls.
struct Serial {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  void Enter() {
    // A count above one means another callback is inside Enter at the same moment.
    if (++inside > 1) ++overlaps;
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    // The 20 ms sleep widens the window in which an overlapping call would be seen.
    std::this_thread::sleep_for(20ms);
    --inside;
    ++calls;
  }
};

}  // namespace

TEST(Threadpool, OneThreadPoolRunsWorkTimersAndWaitsOneAtATimeOnOneThread) {
  OneThreadPool one;
  Serial serial;
  PTP_WORK work = CreateThreadpoolWork([](PTP_CALLBACK_INSTANCE, PVOID c, PTP_WORK) { static_cast<Serial*>(c)->Enter(); },
                                       &serial, &one.environment);
  PTP_TIMER timer = CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, PVOID c, PTP_TIMER) { static_cast<Serial*>(c)->Enter(); }, &serial, &one.environment);
  PTP_WAIT wait = CreateThreadpoolWait(
      [](PTP_CALLBACK_INSTANCE, PVOID c, PTP_WAIT, TP_WAIT_RESULT result) {
        EXPECT_EQ(result, WAIT_OBJECT_0);
        static_cast<Serial*>(c)->Enter();
      },
      &serial, &one.environment);
  ASSERT_TRUE(work && timer && wait);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetThreadpoolWait(wait, event, nullptr);
  // Four work items, a repeating timer and one wait make the target of 8 calls reachable.
  for (int i = 0; i < 4; ++i) SubmitThreadpoolWork(work);
  FILETIME now = Relative(0);
  SetThreadpoolTimer(timer, &now, 5, 0);
  SetEvent(event);
  for (int i = 0; i < 500 && serial.calls < 8; ++i) std::this_thread::sleep_for(10ms);
  SetThreadpoolTimer(timer, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer, TRUE);
  // FALSE lets already queued work items finish rather than dropping them.
  WaitForThreadpoolWorkCallbacks(work, FALSE);
  WaitForThreadpoolWaitCallbacks(wait, FALSE);
  // At least 4 work calls, 1 wait call and 1 timer call, so 6.
  EXPECT_GE(serial.calls.load(), 6);
  EXPECT_EQ(serial.overlaps.load(), 0);
  // The set is read without the mutex because every callback has finished by now.
  EXPECT_EQ(serial.threads.size(), 1u);
  const int calls = serial.calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(serial.calls.load(), calls) << "the wait fired once, the timer is disarmed";
  CloseHandle(event);
}

TEST(Threadpool, WaitsEndByTimeOutOrByBeingStopped) {
  OneThreadPool one;
  std::atomic<DWORD> result{WAIT_FAILED};
  std::atomic<int> calls{0};
  struct Seen {
    std::atomic<DWORD>* result;
    std::atomic<int>* calls;
  } seen{&result, &calls};
  PTP_WAIT wait = CreateThreadpoolWait(
      [](PTP_CALLBACK_INSTANCE, PVOID c, PTP_WAIT, TP_WAIT_RESULT r) {
        *static_cast<Seen*>(c)->result = r;
        ++*static_cast<Seen*>(c)->calls;
      },
      &seen, &one.environment);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  FILETIME shortly = Relative(30);
  // The event is never set, so the wait ends after 30 ms with WAIT_TIMEOUT.
  SetThreadpoolWait(wait, event, &shortly);
  for (int i = 0; i < 300 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);

  SetThreadpoolWait(wait, event, nullptr);
  // The wait is re-armed with no timeout, then stopped with a null handle before the event is set,
  // so it must not fire.
  SetThreadpoolWait(wait, nullptr, nullptr);
  SetEvent(event);
  std::this_thread::sleep_for(100ms);
  WaitForThreadpoolWaitCallbacks(wait, TRUE);
  EXPECT_EQ(calls.load(), 1) << "a stopped wait does not call back";
  CloseHandle(event);
}

TEST(Threadpool, ClosingTheGroupWaitsForRunningCallbacksAndDropsQueuedOnes) {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  struct Counts {
    std::atomic<int>* started;
    std::atomic<int>* finished;
  } counts{&started, &finished};
  {
    OneThreadPool one;
    PTP_WORK work = CreateThreadpoolWork(
        [](PTP_CALLBACK_INSTANCE, PVOID c, PTP_WORK) {
          ++*static_cast<Counts*>(c)->started;
          std::this_thread::sleep_for(100ms);
          ++*static_cast<Counts*>(c)->finished;
        },
        &counts, &one.environment);
    // One call starts on the single thread and the other four stay queued until the destructor
    // cancels them.
    for (int i = 0; i < 5; ++i) SubmitThreadpoolWork(work);
    while (started == 0) std::this_thread::sleep_for(1ms);
  }  // closes the group's members with cancelPending
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(finished.load(), 1);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(started.load(), 1) << "queued calls were dropped";
}

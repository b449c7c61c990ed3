/*
 * Checks the pool's observable behaviour with gtest: the order tasks start in, turn taking between
 * owners, the refusals Enqueue and Start throw at each stage, that Stop drains queued work, that
 * throwing tasks and hooks leave workers alive, that workers run at the same time, and that Stop
 * from a worker throws. Several tests block the single worker with a promise-gated task so that
 * later tasks are all queued before any can run, which makes the order deterministic.
 */
#include "messaging/thread_pool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using Messaging::ThreadPool;

namespace {

// Returns the text Enqueue throws, or "accepted" when it takes the empty task, so tests can
// compare lifecycle states as strings.
std::string RefusalText(ThreadPool& pool) {
  try {
    pool.Enqueue([] {});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(ThreadPool, OneWorkerRunsTasksInQueueOrder) {
  std::vector<int> order;
  ThreadPool pool;
  pool.Start(1, nullptr, nullptr);
  for (int i = 0; i < 3; ++i) pool.Enqueue([&order, i] { order.push_back(i); });
  pool.Stop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(ThreadPool, OwnersTakeTurnsAndEachOnesTasksKeepTheirOrder) {
  std::vector<std::string> order;
  ThreadPool pool;
  pool.Start(1, nullptr, nullptr);
  std::promise<void> release;
  // The gate keeps the one worker busy, so every later task is queued before any runs; whether or
  // not the worker has already taken the gate, the turns end up as a, b, then no owner.
  pool.Enqueue([released = release.get_future().share()] { released.wait(); });
  // a and b hold equal values but are distinct objects; owners are told apart by address, so each
  // gets its own queue.
  const int a = 0, b = 0;
  for (const char* task : {"a1", "a2", "a3"}) pool.Enqueue([&order, task] { order.push_back(task); }, &a);
  for (const char* task : {"b1", "b2"}) pool.Enqueue([&order, task] { order.push_back(task); }, &b);
  pool.Enqueue([&order] { order.push_back("none"); });
  release.set_value();
  pool.Stop();
  // Trace: a1 runs and a moves behind b and the ownerless turn; then b1, then "none", whose queue
  // then empties; a2, b2 and a3 follow as the remaining turns rotate.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "none", "a2", "b2", "a3"}));
}

TEST(ThreadPool, RefusalsFollowTheLifecycle) {
  ThreadPool pool;
  EXPECT_EQ(RefusalText(pool), "ThreadPool was not initialized yet");
  pool.Start(2, nullptr, nullptr);
  EXPECT_EQ(RefusalText(pool), "accepted");
  try {
    pool.Start(1, nullptr, nullptr);
    ADD_FAILURE() << "second Start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ThreadPool was already initialized");
  }
  pool.Stop();
  // After Stop the worker list is empty, so the not-initialized check fires before the stopping
  // check, even though the stopping flag stays set.
  EXPECT_EQ(RefusalText(pool), "ThreadPool was not initialized yet");
}

TEST(ThreadPool, StopRunsQueuedTasksAndRefusesNewOnesWhileJoining) {
  ThreadPool pool;
  pool.Start(1, nullptr, nullptr);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  pool.Enqueue([released, &ran] {
    released.wait();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) pool.Enqueue([&ran] { ++ran; });

  // Stop runs on another thread because it blocks while joining the gated worker; the loop polls
  // until the stopping flag makes Enqueue refuse.
  auto stopper = std::async(std::launch::async, [&pool] { pool.Stop(); });
  std::string refusal;
  while ((refusal = RefusalText(pool)) == "accepted") std::this_thread::yield();
  EXPECT_EQ(refusal, "ThreadPool is stopping and not accepting more tasks.");
  release.set_value();
  stopper.get();
  // One gated task plus five queued ones all ran, so Stop joined only after the queue drained.
  EXPECT_EQ(ran, 6);
}

TEST(ThreadPool, ThrowingTaskDoesNotEndItsWorker) {
  ThreadPool pool;
  pool.Start(1, nullptr, nullptr);
  std::thread::id first, afterStd, afterOther;
  pool.Enqueue([&] { first = std::this_thread::get_id(); });
  pool.Enqueue([] { throw std::runtime_error("task failed"); });
  pool.Enqueue([&] { afterStd = std::this_thread::get_id(); });
  pool.Enqueue([] { throw 42; });
  pool.Enqueue([&] { afterOther = std::this_thread::get_id(); });
  pool.Stop();
  // Equal thread ids show that the one worker outlived both a std::exception and a thrown int.
  EXPECT_EQ(afterStd, first);
  EXPECT_EQ(afterOther, first);
}

TEST(ThreadPool, HooksRunOncePerWorkerAroundItsTasks) {
  std::mutex mutex;
  std::map<std::thread::id, std::vector<std::string>> events;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    events[std::this_thread::get_id()].push_back(what);
  };
  ThreadPool pool;
  pool.Start(
      3, [&] { record("start"); },
      [&] {
        record("exit");
        // The exit hook throws after recording, to show the failure is swallowed.
        throw std::runtime_error("exit hook failed");
      });
  for (int i = 0; i < 20; ++i) pool.Enqueue([&] { record("task"); });
  pool.Stop();
  // Three distinct thread ids, one per worker, even if a worker ran no task.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& [thread, list] : events) {
    EXPECT_EQ(list.front(), "start");
    EXPECT_EQ(list.back(), "exit");
    EXPECT_EQ(std::count(list.begin(), list.end(), "start"), 1);
    EXPECT_EQ(std::count(list.begin(), list.end(), "exit"), 1);
  }
}

TEST(ThreadPool, TasksRunAtTheSameTimeOnDifferentWorkers) {
  ThreadPool pool;
  pool.Start(3, nullptr, nullptr);
  std::barrier meet(3);
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i) pool.Enqueue([&] {
      meet.arrive_and_wait();  // hangs unless all three run at once
      ++met;
    });
  pool.Stop();
  EXPECT_EQ(met, 3);
}

TEST(ThreadPool, StopFromAWorkerFailsInsteadOfDeadlocking) {
  ThreadPool pool;
  pool.Start(2, nullptr, nullptr);
  std::promise<std::error_code> result;
  pool.Enqueue([&] {
    try {
      // Inside a worker, Stop reaches its own thread among the joinable ones and throws instead of
      // joining itself, leaving the pool started.
      pool.Stop();
      result.set_value({});
    } catch (const std::system_error& e) {
      result.set_value(e.code());
    }
  });
  EXPECT_EQ(result.get_future().get(), std::errc::resource_deadlock_would_occur);
  // This outer Stop joins both workers and clears the list.
  pool.Stop();
  EXPECT_EQ(RefusalText(pool), "ThreadPool was not initialized yet");
}

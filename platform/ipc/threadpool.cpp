#include "platform/ipc/threadpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/last_error.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TimerState {
  PTP_TIMER_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PTP_TIMER handle = nullptr;
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t generation = 0;  // bumped by every Set: older schedule entries are stale
  std::uint64_t cancelEpoch = 0; // bumped by a cancelling wait: older queued calls are dropped
  bool armed = false;
  DWORD periodMs = 0;
  int queued = 0;
  int running = 0;
};

struct WorkItem {
  std::shared_ptr<TimerState> timer;
  std::uint64_t cancelEpoch;
};

struct ScheduleEntry {
  std::shared_ptr<TimerState> timer;
  std::uint64_t generation;
};

// One scheduler thread fires timers into a queue that worker threads drain; the
// pool grows while every worker is busy, so one slow callback does not hold up others.
class TimerPool {
 public:
  static TimerPool& Instance() {
    static TimerPool* pool = new TimerPool;  // threads outlive static destruction
    return *pool;
  }

  void Schedule(const std::shared_ptr<TimerState>& timer, std::uint64_t generation, Clock::time_point due) {
    std::lock_guard lock(m_mutex);
    m_schedule.emplace(due, ScheduleEntry{timer, generation});
    m_scheduleChanged.notify_one();
  }

 private:
  static constexpr int kMaxWorkers = 64;

  TimerPool() { std::thread([this] { RunScheduler(); }).detach(); }

  void RunScheduler() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_schedule.empty()) {
        m_scheduleChanged.wait(lock);
        continue;
      }
      auto first = m_schedule.begin();
      if (Clock::now() < first->first) {
        m_scheduleChanged.wait_until(lock, first->first);
        continue;
      }
      const Clock::time_point due = first->first;
      ScheduleEntry entry = std::move(first->second);
      m_schedule.erase(first);
      auto& timer = *entry.timer;
      std::unique_lock timerLock(timer.mutex);
      if (timer.generation != entry.generation || !timer.armed) continue;
      ++timer.queued;
      m_work.push_back({entry.timer, timer.cancelEpoch});
      if (timer.periodMs > 0) {
        Clock::time_point next = due + std::chrono::milliseconds(Platform::ScaledMilliseconds(timer.periodMs));
        if (next < Clock::now()) next = Clock::now();
        m_schedule.emplace(next, ScheduleEntry{entry.timer, entry.generation});
      } else {
        timer.armed = false;
      }
      timerLock.unlock();
      if (m_idleWorkers == 0 && m_workers < kMaxWorkers) {
        ++m_workers;
        std::thread([this] { RunWorker(); }).detach();
      }
      m_workReady.notify_one();
    }
  }

  void RunWorker() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idleWorkers;
      m_workReady.wait(lock, [this] { return !m_work.empty(); });
      --m_idleWorkers;
      WorkItem item = std::move(m_work.front());
      m_work.pop_front();
      lock.unlock();
      Run(item);
      lock.lock();
    }
  }

  static void Run(const WorkItem& item) {
    auto& timer = *item.timer;
    {
      std::lock_guard timerLock(timer.mutex);
      --timer.queued;
      if (item.cancelEpoch != timer.cancelEpoch) {
        timer.idle.notify_all();
        return;
      }
      ++timer.running;
    }
    TP_CALLBACK_INSTANCE* instance = reinterpret_cast<TP_CALLBACK_INSTANCE*>(item.timer.get());
    timer.callback(instance, timer.context, timer.handle);
    std::lock_guard timerLock(timer.mutex);
    --timer.running;
    timer.idle.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_scheduleChanged;
  std::condition_variable m_workReady;
  std::multimap<Clock::time_point, ScheduleEntry> m_schedule;
  std::deque<WorkItem> m_work;
  int m_workers = 0;
  int m_idleWorkers = 0;
};

}  // namespace

// The handle the caller holds; the state lives on while calls still use it.
struct TP_TIMER {
  std::shared_ptr<TimerState> state;
};

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* timer = new TP_TIMER{std::make_shared<TimerState>()};
  timer->state->callback = callback;
  timer->state->context = context;
  timer->state->handle = timer;
  return timer;
}

void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD) {
  auto& state = *timer->state;
  std::unique_lock lock(state.mutex);
  const std::uint64_t generation = ++state.generation;
  if (!dueTime) {
    state.armed = false;
    state.periodMs = 0;
    return;
  }
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(dueTime->dwHighDateTime) << 32) |
                                               dueTime->dwLowDateTime);
  std::chrono::nanoseconds delay;
  if (ticks < 0) {
    delay = std::chrono::nanoseconds(-ticks * 100);
  } else {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const auto nowTicks = static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                                    now.dwLowDateTime);
    delay = std::chrono::nanoseconds(ticks > nowTicks ? (ticks - nowTicks) * 100 : 0);
  }
  state.armed = true;
  state.periodMs = periodMs;
  lock.unlock();
  // Whole milliseconds, rounded up, through the test seam for long waits.
  const auto delayMs = static_cast<DWORD>(std::min<std::int64_t>((delay.count() + 999999) / 1000000, INFINITE - 1));
  const auto due = Clock::now() + std::chrono::milliseconds(Platform::ScaledMilliseconds(delayMs));
  TimerPool::Instance().Schedule(timer->state, generation, due);
}

BOOL IsThreadpoolTimerSet(PTP_TIMER timer) {
  std::lock_guard lock(timer->state->mutex);
  return timer->state->armed ? TRUE : FALSE;
}

void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPending) {
  auto& state = *timer->state;
  std::unique_lock lock(state.mutex);
  if (cancelPending) {
    ++state.cancelEpoch;
    state.idle.wait(lock, [&] { return state.running == 0; });
  } else {
    state.idle.wait(lock, [&] { return state.running == 0 && state.queued == 0; });
  }
}

void CloseThreadpoolTimer(PTP_TIMER timer) {
  if (!timer) return;
  {
    std::lock_guard lock(timer->state->mutex);
    ++timer->state->generation;
    timer->state->armed = false;
  }
  delete timer;
}

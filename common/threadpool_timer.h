#pragma once
// Runs a callable once after a delay and then periodically on the process's
// thread pool; may be destroyed from another thread while a call runs.

#include <atomic>
#include <functional>

#include "platform/core/critical_section.h"
#include "platform/ipc/threadpool.h"

namespace Velqa {

class ThreadpoolTimer {
 public:
  using Callable = std::function<void(PTP_CALLBACK_INSTANCE)>;

  // Due time and period in milliseconds; both 0 leaves the timer disarmed.
  // A serialised timer skips a tick that finds the previous call still running.
  ThreadpoolTimer(DWORD dueTimeMs, DWORD periodMs, Callable callable, PTP_CALLBACK_ENVIRON environment,
                  bool serialised);
  ThreadpoolTimer(const ThreadpoolTimer&) = delete;
  ThreadpoolTimer& operator=(const ThreadpoolTimer&) = delete;

  // Disarms, cancels pending ticks, waits for a running call (unless called from
  // inside it) and frees the timer. Null does nothing.
  static void Destroy(ThreadpoolTimer* timer);

  static void OnTimer(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER timer);

 private:
  ~ThreadpoolTimer();
  void Disarm();

  bool m_serialised;
  CRITICAL_SECTION m_lock{};
  PTP_TIMER m_timer = nullptr;
  Callable m_callable;
  DWORD m_period = 0;
  // Set by Destroy: a tick that was already queued then must not call the callable.
  std::atomic<bool> m_destroyed{false};
};

// Owning pointer for timers: `std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter>`.
struct ThreadpoolTimerDeleter {
  void operator()(ThreadpoolTimer* timer) const { ThreadpoolTimer::Destroy(timer); }
};

}  // namespace Velqa

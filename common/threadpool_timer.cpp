#include "common/threadpool_timer.h"

#include <system_error>
#include <thread>

#include "platform/core/last_error.h"

namespace Velqa {
namespace {
constexpr DWORD kSpinCount = 4000;

// The timer whose callable this thread is running, if any. Per thread rather than
// per timer, so overlapping ticks of one timer cannot hide a call from inside.
thread_local const ThreadpoolTimer* t_runningTimer = nullptr;

std::system_error LastSystemError(const char* what) {
  return std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), what);
}
}  // namespace

ThreadpoolTimer::ThreadpoolTimer(DWORD dueTimeMs, DWORD periodMs, Callable callable, PTP_CALLBACK_ENVIRON environment,
                                 bool serialised)
    : m_serialised(serialised), m_callable(std::move(callable)) {
  if (!InitializeCriticalSectionAndSpinCount(&m_lock, kSpinCount)) throw LastSystemError("InitializeCriticalSection");
  m_timer = CreateThreadpoolTimer(&ThreadpoolTimer::OnTimer, this, environment);
  if (!m_timer) {
    const DWORD error = GetLastError();
    DeleteCriticalSection(&m_lock);
    throw std::system_error(static_cast<int>(error), Platform::Win32Category(), "CreateThreadpoolTimer");
  }
  if (dueTimeMs != 0 || periodMs != 0) {
    const LONGLONG relative = -static_cast<LONGLONG>(dueTimeMs) * 10000;
    FILETIME due{static_cast<DWORD>(relative), static_cast<DWORD>(static_cast<ULONGLONG>(relative) >> 32)};
    SetThreadpoolTimer(m_timer, &due, periodMs, 0);
    m_period = periodMs;
  } else {
    Disarm();
    WaitForThreadpoolTimerCallbacks(m_timer, TRUE);
  }
}

ThreadpoolTimer::~ThreadpoolTimer() {
  CloseThreadpoolTimer(m_timer);
  DeleteCriticalSection(&m_lock);
}

void ThreadpoolTimer::Disarm() {
  SetThreadpoolTimer(m_timer, nullptr, 0, 0);
  m_period = 0;
}

void ThreadpoolTimer::Destroy(ThreadpoolTimer* timer) {
  if (!timer) return;
  timer->m_destroyed = true;
  timer->Disarm();
  if (t_runningTimer != timer) {
    WaitForThreadpoolTimerCallbacks(timer->m_timer, TRUE);
    delete timer;
    return;
  }
  // Called from inside the callable: the running tick still uses the lock and the
  // running-thread id once the callable returns, so free the timer only after it ended.
  // Ticks queued meanwhile still run OnTimer, which finds the timer destroyed.
  std::thread([timer] {
    WaitForThreadpoolTimerCallbacks(timer->m_timer, TRUE);
    delete timer;
  }).detach();
}

void ThreadpoolTimer::OnTimer(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_TIMER) {
  auto* self = static_cast<ThreadpoolTimer*>(context);
  if (!self) return;
  if (self->m_serialised && !TryEnterCriticalSection(&self->m_lock)) return;
  // Checked inside the lock: a serialised tick that enters after a call destroyed
  // the timer from inside sees the flag that call set.
  if (self->m_destroyed) {
    if (self->m_serialised) LeaveCriticalSection(&self->m_lock);
    return;
  }
  const ThreadpoolTimer* outer = t_runningTimer;
  t_runningTimer = self;
  self->m_callable(instance);
  t_runningTimer = outer;
  if (self->m_serialised) LeaveCriticalSection(&self->m_lock);
}

}  // namespace Velqa

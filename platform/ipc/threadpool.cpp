/*
 * Runs timer, work and wait callbacks on pools of detached worker threads. Each callback object
 * owns a shared state derived from CallbackObject. A submit, a due timer or a signalled handle
 * bumps the state's queued count under its mutex, then posts a Call to the state's Workers
 * carrying the current cancel epoch. A worker drops the call if the epoch has moved on and
 * otherwise runs Invoke. Timers pass through one scheduler thread ordered by due time, each armed
 * wait gets its own thread blocked on the handle and a cancel event, and generation counters make
 * their stale entries and waiters post nothing after a re-set or close.
 */
#include "platform/ipc/threadpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/ipc/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// Declared ahead because CallbackObject holds a shared_ptr to it.
class Workers;

// What timers, work items and waits share: the count of queued and running
// calls, and the epoch a cancelling wait bumps so older queued calls are dropped.
struct CallbackObject {
  virtual ~CallbackObject() = default;
  virtual void Invoke(TP_CALLBACK_INSTANCE* instance, DWORD waitResult) = 0;

  std::mutex mutex;
  std::condition_variable idle;
  // Calls stamped with an older value are discarded by Workers::Execute instead of invoked.
  std::uint64_t cancelEpoch = 0;
  // Posted calls not yet taken up by a worker, including ones that will be discarded.
  int queued = 0;
  int running = 0;
  std::shared_ptr<Workers> workers;
  // Null when the object joined no cleanup group; the group's closer clears it so the close that
  // follows skips Leave.
  TP_CLEANUP_GROUP* group = nullptr;

  // Under `mutex`: one more queued call, to be posted to the workers.
  std::uint64_t Queue() {
    ++queued;
    return cancelEpoch;
  }
  // With cancelPending, bumping the epoch turns every already queued call into a no-op, so only
  // running calls are waited for; otherwise it waits until every posted call has run, including
  // ones posted while waiting.
  void WaitIdle(bool cancelPending) {
    std::unique_lock lock(mutex);
    if (cancelPending) {
      ++cancelEpoch;
      idle.wait(lock, [&] { return running == 0; });
    } else {
      idle.wait(lock, [&] { return running == 0 && queued == 0; });
    }
  }
};

// One posted invocation; the shared_ptr keeps the state alive after its handle is deleted.
struct Call {
  std::shared_ptr<CallbackObject> object;
  std::uint64_t cancelEpoch;
  DWORD waitResult;
};

thread_local const Workers* t_currentWorkers = nullptr;

// The threads of one pool draining its queue; a thread starts while every one is
// busy and the maximum allows it.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  explicit Workers(int most) : m_most(most) {}

  // A new thread starts only when no thread is idle and the maximum is not reached; otherwise an
  // idle thread takes the call. With a maximum of 1, calls run one after another in posting order.
  void Post(Call call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    if (m_idle == 0 && m_threads < m_most) StartThread();
    m_ready.notify_one();
  }
  // Values below 1 become 1; threads already running above a lowered maximum are not stopped.
  void SetMaximum(int most) {
    std::lock_guard lock(m_mutex);
    m_most = std::max(most, 1);
  }
  // Threads start at once to reach the minimum, and before Close no thread ever ends, so they
  // stay.
  bool SetMinimum(int least) {
    std::lock_guard lock(m_mutex);
    if (least > m_most) return false;
    m_least = least;
    while (m_threads < m_least) StartThread();
    return true;
  }
  // Dropping the minimum to zero lets every idle thread's wait end; each thread leaves only once
  // the queue is empty.
  void Close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_least = 0;
    m_ready.notify_all();
  }

 private:
  // Called under m_mutex. The thread holds a shared_ptr, so the Workers outlive the TP_POOL that
  // CloseThreadpool deletes.
  void StartThread() {
    ++m_threads;
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  }

  // m_idle counts threads parked in the wait, which Post reads to decide whether to start another.
  // The lock is released around Execute so Post and other threads proceed.
  void Run() {
    t_currentWorkers = this;
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_ready.wait(lock, [this] { return !m_calls.empty() || (m_closed && m_threads > m_least); });
      --m_idle;
      // An empty queue here means the wait ended through the closed condition, so this thread
      // exits.
      if (m_calls.empty()) break;
      Call call = std::move(m_calls.front());
      m_calls.pop_front();
      lock.unlock();
      Execute(call);
      lock.lock();
    }
    --m_threads;
  }

  // queued drops even for a discarded call, so a WaitIdle(false) can finish, and running rises
  // before the lock is released so a WaitIdle(true) sees it.
  static void Execute(const Call& call) {
    auto& object = *call.object;
    {
      std::lock_guard lock(object.mutex);
      --object.queued;
      if (call.cancelEpoch != object.cancelEpoch) {
        object.idle.notify_all();
        return;
      }
      ++object.running;
    }
    // The instance pointer handed to the callback is the state object's address.
    object.Invoke(reinterpret_cast<TP_CALLBACK_INSTANCE*>(call.object.get()), call.waitResult);
    std::lock_guard lock(object.mutex);
    --object.running;
    object.idle.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Call> m_calls;
  int m_most;
  int m_least = 0;
  int m_threads = 0;
  int m_idle = 0;
  bool m_closed = false;
};

const std::shared_ptr<Workers>& DefaultWorkers() {
  // Its threads outlive static destruction.
  static auto* workers = new std::shared_ptr<Workers>(std::make_shared<Workers>(64));
  return *workers;
}

// Relative (negative) or absolute due time → the wait from now, through the test seam for long waits.
Clock::duration DelayOf(const FILETIME& due) {
  // The two halves form signed 100-ns ticks. Example: -10,000,000 ticks → 1,000,000,000 ns → 1000
  // ms; one tick (100 ns) rounds up to 1 ms.
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(due.dwHighDateTime) << 32) |
                                               due.dwLowDateTime);
  std::int64_t nanoseconds = 0;
  if (ticks < 0) {
    nanoseconds = -ticks * 100;
  } else {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const auto nowTicks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    // An absolute time already past gives a zero wait.
    nanoseconds = ticks > nowTicks ? (ticks - nowTicks) * 100 : 0;
  }
  // Whole milliseconds, rounded up.
  const auto ms = static_cast<DWORD>(std::min<std::int64_t>((nanoseconds + 999999) / 1000000, INFINITE - 1));
  return std::chrono::milliseconds(Platform::ScaledMilliseconds(ms));
}

struct TimerState : CallbackObject {
  void Invoke(TP_CALLBACK_INSTANCE* instance, DWORD) override { callback(instance, context, handle); }
  PTP_TIMER_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PTP_TIMER handle = nullptr;
  std::uint64_t generation = 0;  // bumped by every Set: older schedule entries are stale
  // True from a Set with a due time until a one-shot fires, a null Set or Close.
  bool armed = false;
  // Zero means one-shot.
  DWORD periodMs = 0;
};

struct WorkState : CallbackObject {
  void Invoke(TP_CALLBACK_INSTANCE* instance, DWORD) override { callback(instance, context, handle); }
  PTP_WORK_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PTP_WORK handle = nullptr;
};

// An event that ends one waiter thread; the thread keeps it open until it ends.
struct Canceller {
  // Manual-reset and initially unsignalled, so once set it stays set for the waiter thread.
  Canceller() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Canceller() {
    if (event) CloseHandle(event);
  }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  HANDLE event;
};

struct WaitState : CallbackObject {
  void Invoke(TP_CALLBACK_INSTANCE* instance, DWORD result) override { callback(instance, context, handle, result); }
  PTP_WAIT_CALLBACK callback = nullptr;
  PVOID context = nullptr;
  PTP_WAIT handle = nullptr;
  // Bumped by EndWaiter and by the waiter when it fires, so one signal yields at most one call.
  std::uint64_t generation = 0;
  std::shared_ptr<Canceller> cancel;  // ends the current waiter
};

struct ScheduleEntry {
  std::shared_ptr<TimerState> timer;
  // The timer's generation when scheduled; a mismatch when due means a later Set or Close replaced
  // it.
  std::uint64_t generation;
};

// One scheduler thread hands due timers to their pools.
class TimerScheduler {
 public:
  static TimerScheduler& Instance() {
    static TimerScheduler* scheduler = new TimerScheduler;  // its thread outlives static destruction
    return *scheduler;
  }

  // Entries are never removed on re-set; stale ones are skipped when they come due. The notify
  // wakes Run to recheck the earliest entry.
  void Schedule(const std::shared_ptr<TimerState>& timer, std::uint64_t generation, Clock::time_point due) {
    std::lock_guard lock(m_mutex);
    m_schedule.emplace(due, ScheduleEntry{timer, generation});
    m_changed.notify_one();
  }

 private:
  TimerScheduler() { std::thread([this] { Run(); }).detach(); }

  // wait_until also returns early when an earlier entry arrives; each wake loops back and rechecks
  // the head, which also covers spurious wakes.
  void Run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_schedule.empty()) {
        m_changed.wait(lock);
        continue;
      }
      auto first = m_schedule.begin();
      if (Clock::now() < first->first) {
        m_changed.wait_until(lock, first->first);
        continue;
      }
      const Clock::time_point due = first->first;
      ScheduleEntry entry = std::move(first->second);
      m_schedule.erase(first);
      auto& timer = *entry.timer;
      // Lock order is scheduler mutex, then timer mutex; SetThreadpoolTimer schedules only after
      // releasing the timer mutex to keep it.
      std::unique_lock timerLock(timer.mutex);
      if (timer.generation != entry.generation || !timer.armed) continue;
      // Counted under the timer's mutex so a WaitIdle on this timer already sees the call before
      // it is posted.
      const std::uint64_t epoch = timer.Queue();
      if (timer.periodMs > 0) {
        // The next due time follows the previous due time, not the firing time, so periods don't
        // drift; when behind, it fires at once instead of in a burst. Example: period 100 ms, due
        // at 0, fired at 250: next is 100, earlier than now, so 250.
        Clock::time_point next = due + std::chrono::milliseconds(Platform::ScaledMilliseconds(timer.periodMs));
        if (next < Clock::now()) next = Clock::now();
        m_schedule.emplace(next, ScheduleEntry{entry.timer, entry.generation});
      } else {
        timer.armed = false;
      }
      timerLock.unlock();
      // TimerState::Invoke ignores the wait result.
      timer.workers->Post({entry.timer, epoch, 0});
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::multimap<Clock::time_point, ScheduleEntry> m_schedule;
};

}  // namespace

struct TP_POOL {
  // A private pool starts with a maximum of 500 threads.
  std::shared_ptr<Workers> workers = std::make_shared<Workers>(500);
};

// The members still open, each with what closes it.
struct TP_CLEANUP_GROUP {
  std::mutex mutex;
  // Keyed by the handle pointer; each closer disarms or stops the member, waits for its callbacks
  // and closes it.
  std::map<void*, std::function<void(BOOL cancelPending)>> members;
};

// The handles the callers hold; the states live on while calls still use them.
struct TP_TIMER {
  std::shared_ptr<TimerState> state;
};
struct TP_WORK {
  std::shared_ptr<WorkState> state;
};
struct TP_WAIT {
  std::shared_ptr<WaitState> state;
};

namespace {

// Must run before Join, which reads the group set here.
void Bind(CallbackObject& object, PTP_CALLBACK_ENVIRON environment) {
  object.workers = environment && environment->Pool ? environment->Pool->workers : DefaultWorkers();
  object.group = environment ? environment->CleanupGroup : nullptr;
}

void Join(TP_CLEANUP_GROUP* group, void* member, std::function<void(BOOL)> close) {
  if (!group) return;
  std::lock_guard lock(group->mutex);
  group->members.emplace(member, std::move(close));
}

void Leave(TP_CLEANUP_GROUP* group, void* member) {
  if (!group) return;
  std::lock_guard lock(group->mutex);
  group->members.erase(member);
}

// Caller holds the state's mutex. The bumped generation makes a waiter that already woke on the
// handle post nothing, the event wakes a still blocked one to exit, and the waiter keeps its own
// reference to the Canceller.
void EndWaiter(WaitState& state) {
  ++state.generation;
  if (state.cancel) SetEvent(state.cancel->event);
  state.cancel.reset();
}

}  // namespace

// Resets every field to the header's defaults: version 3, no pool, no group, normal priority.
void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON environment) { *environment = TP_CALLBACK_ENVIRON{}; }
void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON environment, PTP_POOL pool) { environment->Pool = pool; }
void SetThreadpoolCallbackCleanupGroup(PTP_CALLBACK_ENVIRON environment, PTP_CLEANUP_GROUP group,
                                       PTP_CLEANUP_GROUP_CANCEL_CALLBACK cancelCallback) {
  environment->CleanupGroup = group;
  environment->CleanupGroupCancelCallback = cancelCallback;
}
void SetThreadpoolCallbackPriority(PTP_CALLBACK_ENVIRON environment, TP_CALLBACK_PRIORITY priority) {
  environment->CallbackPriority = priority;
}
void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON) {}

PTP_POOL CreateThreadpool(PVOID) { return new TP_POOL; }

void SetThreadpoolThreadMaximum(PTP_POOL pool, DWORD most) {
  // Clamped to INT_MAX before the cast so large values stay positive; zero becomes 1 in
  // SetMaximum.
  if (pool) pool->workers->SetMaximum(static_cast<int>(std::min<DWORD>(most, 0x7FFFFFFF)));
}

BOOL SetThreadpoolThreadMinimum(PTP_POOL pool, DWORD least) {
  if (!pool || !pool->workers->SetMinimum(static_cast<int>(std::min<DWORD>(least, 0x7FFFFFFF))))
    return Platform::Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

void CloseThreadpool(PTP_POOL pool) {
  if (!pool) return;
  // The Workers live on through their threads and the callback states bound to them.
  pool->workers->Close();
  delete pool;
}

PTP_CLEANUP_GROUP CreateThreadpoolCleanupGroup() { return new TP_CLEANUP_GROUP; }

// Members are swapped out under the lock and closed without it, since each closer waits for
// callbacks that may themselves take the group's lock. Objects created in the group meanwhile are
// not closed by this call.
void CloseThreadpoolCleanupGroupMembers(PTP_CLEANUP_GROUP group, BOOL cancelPending, PVOID) {
  if (!group) return;
  std::map<void*, std::function<void(BOOL)>> members;
  {
    std::lock_guard lock(group->mutex);
    members.swap(group->members);
  }
  for (auto& [member, close] : members) close(cancelPending);
}

void CloseThreadpoolCleanupGroup(PTP_CLEANUP_GROUP group) { delete group; }

// A null callback gives null with ERROR_INVALID_PARAMETER. The state stores the handle so Invoke
// passes back the caller's pointer.
PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* timer = new TP_TIMER{std::make_shared<TimerState>()};
  timer->state->callback = callback;
  timer->state->context = context;
  timer->state->handle = timer;
  Bind(*timer->state, environment);
  Join(timer->state->group, timer, [timer](BOOL cancel) {
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, cancel);
    timer->state->group = nullptr;
    CloseThreadpoolTimer(timer);
  });
  return timer;
}

// Every call bumps the generation, so pending entries, including a periodic series, go stale.
// Scheduling happens after unlocking so the scheduler-then-timer lock order holds. The window
// length is ignored.
void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD) {
  auto& state = *timer->state;
  std::unique_lock lock(state.mutex);
  const std::uint64_t generation = ++state.generation;
  if (!dueTime) {
    state.armed = false;
    state.periodMs = 0;
    return;
  }
  state.armed = true;
  state.periodMs = periodMs;
  lock.unlock();
  TimerScheduler::Instance().Schedule(timer->state, generation, Clock::now() + DelayOf(*dueTime));
}

BOOL IsThreadpoolTimerSet(PTP_TIMER timer) {
  std::lock_guard lock(timer->state->mutex);
  return timer->state->armed ? TRUE : FALSE;
}

void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPending) { timer->state->WaitIdle(cancelPending); }

// The bumped generation makes the scheduler drop the timer's remaining entries; only the handle is
// deleted, and the state lives on in entries and calls.
void CloseThreadpoolTimer(PTP_TIMER timer) {
  if (!timer) return;
  Leave(timer->state->group, timer);
  {
    std::lock_guard lock(timer->state->mutex);
    ++timer->state->generation;
    timer->state->armed = false;
  }
  delete timer;
}

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* work = new TP_WORK{std::make_shared<WorkState>()};
  work->state->callback = callback;
  work->state->context = context;
  work->state->handle = work;
  Bind(*work->state, environment);
  Join(work->state->group, work, [work](BOOL cancel) {
    WaitForThreadpoolWorkCallbacks(work, cancel);
    work->state->group = nullptr;
    CloseThreadpoolWork(work);
  });
  return work;
}

// Each submit posts its own call; three submits give three invocations.
void SubmitThreadpoolWork(PTP_WORK work) {
  std::unique_lock lock(work->state->mutex);
  const std::uint64_t epoch = work->state->Queue();
  lock.unlock();
  work->state->workers->Post({work->state, epoch, 0});
}

void WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPending) { work->state->WaitIdle(cancelPending); }

// Calls already queued still run on the state.
void CloseThreadpoolWork(PTP_WORK work) {
  if (!work) return;
  Leave(work->state->group, work);
  delete work;
}

PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment) {
  if (!callback) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* wait = new TP_WAIT{std::make_shared<WaitState>()};
  wait->state->callback = callback;
  wait->state->context = context;
  wait->state->handle = wait;
  Bind(*wait->state, environment);
  Join(wait->state->group, wait, [wait](BOOL cancel) {
    SetThreadpoolWait(wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, cancel);
    wait->state->group = nullptr;
    CloseThreadpoolWait(wait);
  });
  return wait;
}

// The local shared_ptr keeps the state alive for the waiter thread. Any earlier waiter ends first,
// so a new set replaces it. A null handle, or a failure to create the cancel event, leaves no
// waiter.
void SetThreadpoolWait(PTP_WAIT wait, HANDLE handle, PFILETIME timeout) {
  const std::shared_ptr<WaitState> state = wait->state;
  std::unique_lock lock(state->mutex);
  EndWaiter(*state);
  if (!handle) return;
  const std::uint64_t generation = state->generation;
  auto cancel = std::make_shared<Canceller>();
  if (!cancel->event) return;
  state->cancel = cancel;
  // DelayOf already rounds and scales; the cap keeps a finite time-out below INFINITE.
  const DWORD limit = timeout ? static_cast<DWORD>(std::min<std::int64_t>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(DelayOf(*timeout)).count(),
                                    INFINITE - 1))
                              : INFINITE;
  lock.unlock();
  // Each set starts its own detached thread, and the captured Canceller keeps its event open until
  // that thread ends.
  std::thread([state, generation, handle, cancel, limit] {
    // Index 0 is the cancel event, so WAIT_OBJECT_0 means ended by EndWaiter.
    const HANDLE handles[] = {cancel->event, handle};
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, limit);
    if (result == WAIT_OBJECT_0 || result == WAIT_FAILED) return;  // ended by the caller, or no handle to wait on
    std::unique_lock waitLock(state->mutex);
    // A set or close happened after the wake but before this lock was taken.
    if (state->generation != generation) return;
    // One wake yields one call: the waiter is retired here, and waiting again needs another
    // SetThreadpoolWait.
    state->cancel.reset();
    ++state->generation;
    const std::uint64_t epoch = state->Queue();
    waitLock.unlock();
    // Any result other than a time-out, such as WAIT_OBJECT_0 + 1 for the handle, reaches the
    // callback as WAIT_OBJECT_0.
    state->workers->Post({state, epoch, result == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_OBJECT_0});
  }).detach();
}

void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancelPending) { wait->state->WaitIdle(cancelPending); }

// EndWaiter runs under the state's mutex, as it requires, before the handle is deleted.
void CloseThreadpoolWait(PTP_WAIT wait) {
  if (!wait) return;
  Leave(wait->state->group, wait);
  {
    std::lock_guard lock(wait->state->mutex);
    EndWaiter(*wait->state);
  }
  delete wait;
}

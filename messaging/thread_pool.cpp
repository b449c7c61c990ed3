/*
 * Runs tasks on a fixed set of threads that share one mutex-guarded map of per-owner queues and a
 * rotating list of the owners whose turn is next. Enqueue adds a task under the lock and wakes one
 * worker. Each worker takes the oldest task of the front owner, puts that owner back at the end if
 * more tasks remain, and runs the task unlocked. Stop sets the stopping flag, wakes every worker
 * and joins them.
 */
#include "messaging/thread_pool.h"

#include <stdexcept>
#include <system_error>

namespace Messaging {

namespace {

// A throwing task or hook must never take its worker down.
void InvokeNoThrow(const ThreadPool::Task& callable) {
  if (!callable) return;
  try {
    callable();
  } catch (...) {
  }
}

}  // namespace

ThreadPool::~ThreadPool() {
  // Wrapped so that a throw from Stop, such as when it runs on a worker, cannot escape the
  // destructor.
  InvokeNoThrow([this] { Stop(); });
}

void ThreadPool::Start(size_t count, Task startHook, Task exitHook) {
  if (!m_workers.empty()) throw std::runtime_error("ThreadPool was already initialized");
  m_workers.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    m_workers.emplace_back([this, startHook, exitHook] { WorkerLoop(startHook, exitHook); });
    // Set inside the loop, so Start(0) leaves the pool refusing tasks and still allows a later
    // Start.
    m_hasWorkers = true;
  }
}

void ThreadPool::Enqueue(Task task) { Enqueue(std::move(task), nullptr); }

void ThreadPool::Enqueue(Task task, const void* owner) {
  if (!m_hasWorkers) throw std::runtime_error("ThreadPool was not initialized yet");
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) throw std::runtime_error("ThreadPool is stopping and not accepting more tasks.");
    auto& tasks = m_tasks[owner];
    // An owner joins the turns only when its queue was empty, so it is listed at most once.
    if (tasks.empty()) m_turns.push_back(owner);
    tasks.push_back(std::move(task));
  }
  m_signal.notify_one();
}

void ThreadPool::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_signal.notify_all();
  for (auto& worker : m_workers) {
    if (!worker.joinable()) continue;
    // Joining its own thread would deadlock; the throw leaves m_workers uncleared and m_hasWorkers
    // set.
    if (worker.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    worker.join();
  }
  m_hasWorkers = false;
  m_workers.clear();
}

void ThreadPool::WorkerLoop(const Task& startHook, const Task& exitHook) {
  InvokeNoThrow(startHook);
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_signal.wait(lock, [this] { return !m_turns.empty() || m_stopping; });
    // Exits only once no turns remain, so every task queued before Stop runs first.
    if (m_turns.empty()) break;
    const void* owner = m_turns.front();
    m_turns.pop_front();
    auto waiting = m_tasks.find(owner);
    Task task = std::move(waiting->second.front());
    waiting->second.pop_front();
    if (waiting->second.empty())
      m_tasks.erase(waiting);
    else
      m_turns.push_back(owner);  // its next task waits for the others' turns
    lock.unlock();
    InvokeNoThrow(task);
    // Destroys the task and its captures before relocking, so that work happens outside the mutex.
    task = nullptr;
    lock.lock();
  }
  lock.unlock();
  InvokeNoThrow(exitHook);
}

}  // namespace Messaging

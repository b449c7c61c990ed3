#pragma once
// A fixed set of worker threads over one first-in, first-out task queue.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace Messaging {

class ThreadPool {
 public:
  using Task = std::function<void()>;

  ThreadPool() = default;
  // Stops (errors swallowed) and drops tasks that never ran.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Each worker runs its own copy of the hooks, first and last on its thread.
  void Start(size_t count, Task startHook, Task exitHook);
  void Enqueue(Task task);
  // The same for a task of `owner`: owners with tasks waiting take turns, so
  // that one with many cannot hold up the others; each one's tasks start in
  // the order they came. Tasks queued without an owner share one turn.
  void Enqueue(Task task, const void* owner);
  // Tasks queued before the stop still run; must not be called from a worker.
  void Stop();

 private:
  void WorkerLoop(const Task& startHook, const Task& exitHook);

  std::vector<std::thread> m_workers;
  // Mirrors !m_workers.empty() for Enqueue, which may run while Stop empties the list.
  std::atomic<bool> m_hasWorkers{false};
  std::unordered_map<const void*, std::deque<Task>> m_tasks;  // by owner
  std::deque<const void*> m_turns;  // owners with tasks waiting, next first
  std::mutex m_mutex;
  std::condition_variable m_signal;
  std::atomic<bool> m_stopping{false};
};

}  // namespace Messaging

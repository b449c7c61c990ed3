#pragma once
// Takes items that go to an outside service (error reports, usage events) off
// the caller's thread: one first-in, first-out queue served by a fixed number
// of sender threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace Velqa::Tarvex {

class IAsyncTelemetrySendable {
 public:
  virtual ~IAsyncTelemetrySendable() = default;
  // The whole send with its own error handling; must not throw.
  virtual void SentToBackend() = 0;
};

class AsyncTelemetrySender {
 public:
  explicit AsyncTelemetrySender(std::int32_t threadCount);
  virtual ~AsyncTelemetrySender();
  AsyncTelemetrySender(const AsyncTelemetrySender&) = delete;
  AsyncTelemetrySender& operator=(const AsyncTelemetrySender&) = delete;

  void Start();
  // Refused once new requests are skipped; without force also while telemetry is off.
  void Enqueue(std::shared_ptr<IAsyncTelemetrySendable> item, bool force);
  // Sends on the calling thread.
  static void SyncSend(const std::shared_ptr<IAsyncTelemetrySendable>& item, bool force);
  void SkipNewRequests();
  // True once the queue is empty and nothing is in flight; false after the time-out.
  bool Drain(std::uint32_t timeoutSeconds);
  void Stop();

 protected:
  // The pause between two tests of a drain; a seam for tests.
  virtual void PauseDrain(std::uint32_t milliseconds);

 private:
  void Run();
  bool TakeOne();

  std::deque<std::shared_ptr<IAsyncTelemetrySendable>> m_queue;
  std::mutex m_queueMutex;
  std::shared_mutex m_inFlight;
  std::atomic<bool> m_stopQueue{false};
  std::condition_variable m_wake;
  std::vector<std::thread> m_threads;
  const std::int32_t m_threadCount;
  std::atomic<bool> m_skip{false};
  std::atomic<bool> m_running{false};
};

}  // namespace Velqa::Tarvex

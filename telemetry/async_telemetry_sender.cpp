/*
 * Hands telemetry items to a fixed pool of sender threads through one mutex-guarded first-in,
 * first-out queue. Enqueue pushes an item and wakes one thread, and each thread loops in Run,
 * taking and sending one item per TakeOne. The shared m_inFlight lock marks sends in progress, so
 * Drain can tell when the queue is empty and no send is under way. Start must precede Enqueue for
 * items to be sent. Stop and the destructor raise m_stopQueue to release waiting threads.
 */
#include "telemetry/async_telemetry_sender.h"

#include <openssl/crypto.h>

#include "common/logging.h"
#include "common/product_settings.h"
#include "platform/core/clock.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
}

AsyncTelemetrySender::AsyncTelemetrySender(std::int32_t threadCount) : m_threadCount(threadCount) {
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Created");
}

// Stop runs first and may throw, which is logged so that destruction goes on; setting the stop
// flag again covers a sender that was never started.
AsyncTelemetrySender::~AsyncTelemetrySender() {
  try {
    Stop();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "AsyncTelemetrySender: Stop failed: {}", e.what());
  }
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Destroyed");
  {
    std::lock_guard lock(m_queueMutex);
    m_stopQueue = true;
    m_wake.notify_all();
  }
  m_queue.clear();
}

void AsyncTelemetrySender::Start() {
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Starting ...");
  // Set before the threads exist, so a new thread's first test in Run already sees true and does
  // not exit at once.
  m_running = true;
  for (std::int32_t i = 0; i < m_threadCount; ++i) {
    Logging::LogDebug(g_log, "AsyncTelemetrySender: Populate sender thread no. {} of total {}", i, m_threadCount);
    m_threads.emplace_back([this] { Run(); });
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "AsyncTelemetrySender: Started");
}

void AsyncTelemetrySender::Enqueue(std::shared_ptr<IAsyncTelemetrySendable> item, bool force) {
  // The skip flag is tested before the telemetry setting, so after SkipNewRequests even forced
  // items are refused.
  if (m_skip) {
    Logging::LogDebug(g_log, "AsyncTelemetrySender: Event was skipped");
    return;
  }
  if (!force && !IsTelemetryEnabled()) return;
  {
    std::lock_guard lock(m_queueMutex);
    m_queue.push_back(std::move(item));
    m_wake.notify_one();
  }
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Event has been queued to be sent");
}

// Static and independent of the queue and skip flag, so it still sends after Stop or during a
// drain.
void AsyncTelemetrySender::SyncSend(const std::shared_ptr<IAsyncTelemetrySendable>& item, bool force) {
  if (!force && !IsTelemetryEnabled()) return;
  Logging::LogDebug(g_log, "Sync TelemetrySender: Sending an event ...");
  item->SentToBackend();
  Logging::LogDebug(g_log, "Sync TelemetrySender: An event was sent");
}

void AsyncTelemetrySender::SkipNewRequests() {
  m_skip = true;
  Logging::LogDebug(g_log, "AsyncTelemetrySender: New requests will be skipped");
}

bool AsyncTelemetrySender::Drain(std::uint32_t timeoutSeconds) {
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Cancel new requests and wait for remaining events ...");
  // Nothing new is queued from here on, so the queue can only shrink while the drain waits.
  SkipNewRequests();
  // For example, timeoutSeconds 2 gives a limit of 2000; the test at waited 2000 still passes, so
  // the drain gives up at waited 2100, after 22 tests and 21 pauses.
  const std::uint64_t limit = std::uint64_t{timeoutSeconds} * 1000;
  // Counts the sleeps, not the clock, so a drain makes a fixed number of tests.
  for (std::uint64_t waited = 0;; waited += 100) {
    bool idle = false;
    {
      std::lock_guard lock(m_queueMutex);
      // The exclusive try_lock succeeds only when no sender holds the shared in-flight lock; it is
      // tested under the queue mutex, so an item is seen either in the queue or in flight.
      if (m_queue.empty() && m_inFlight.try_lock()) {
        m_inFlight.unlock();
        idle = true;
      }
    }
    if (idle) {
      Logging::LogDebug(g_log, "AsyncTelemetrySender: All async events sent");
      return true;
    }
    if (waited > limit) {
      Logging::LogWarning(g_log,
                          "AsyncTelemetrySender: Timeout while waiting for async events to finish. Remaining events "
                          "might not be sent");
      return false;
    }
    PauseDrain(100);
  }
}

void AsyncTelemetrySender::PauseDrain(std::uint32_t milliseconds) {
  ::Sleep(Platform::ScaledMilliseconds(milliseconds));
}

void AsyncTelemetrySender::Stop() {
  // The exchange lets only the first call of several, or of Stop and the destructor, do the
  // shutdown.
  if (!m_running.exchange(false)) return;
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Stopping ...");
  SkipNewRequests();
  {
    std::lock_guard lock(m_queueMutex);
    m_stopQueue = true;
    m_wake.notify_all();
  }
  // A thread woken with items still queued sends the one it takes and then exits, because
  // m_running is already false; items left in the queue are not sent.
  for (auto& thread : m_threads) thread.join();
  m_threads.clear();
  Logging::Log(g_log, Logging::LogSeverity::Information, "AsyncTelemetrySender: Stopped");
}

void AsyncTelemetrySender::Run() {
  while (m_running) {
    Logging::LogDebug(g_log, "AsyncTelemetrySender: Waiting for events to send ...");
    TakeOne();
  }
  // Frees the thread-local state OpenSSL keeps for this sender thread before the thread ends.
  OPENSSL_thread_stop();
}

bool AsyncTelemetrySender::TakeOne() {
  std::unique_lock queueLock(m_queueMutex);
  while (m_queue.empty()) {
    // Returns false only when stopping with an empty queue; with items left, a stopping thread
    // still takes one.
    if (m_stopQueue) return false;
    // The loop re-tests emptiness after each wake, so spurious wakes and items taken by another
    // thread are handled.
    m_wake.wait(queueLock);
  }
  auto item = std::move(m_queue.front());
  m_queue.pop_front();
  // Taken before the queue is released, so a drain never sees the item nowhere.
  std::shared_lock inFlight(m_inFlight);
  queueLock.unlock();
  Logging::LogDebug(g_log, "AsyncTelemetrySender: Sending an event ...");
  item->SentToBackend();
  Logging::LogDebug(g_log, "AsyncTelemetrySender: An event was sent");
  inFlight.unlock();
  item.reset();
  return true;
}

}  // namespace Velqa::Tarvex

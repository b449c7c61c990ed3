/*
 * Hands verdicts from SetVerdict callers to threads blocked in WaitForVerdict, using one mutex,
 * one condition variable and a single hand-over slot (m_verdictId with m_verdict). A waiter
 * registers its id in m_pending, publishes the detection and sleeps until the slot holds its id or
 * the time-out passes. It then empties the slot and wakes everyone, which lets the next sender in.
 * ReleaseAll pushes kNoVerdict to every pending id, and the destructor follows that with a bounded
 * WaitUntilEmpty.
 */
#include "fileprotection/pending_behavior_detections.h"

#include <chrono>

#include "common/logging.h"
#include "platform/core/clock.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
constexpr int kEmptyWaits = 100;
constexpr DWORD kEmptyWaitMilliseconds = 50;
}  // namespace

PendingBehaviorDetections::PendingBehaviorDetections(Publisher publisher, ReportOnlyQuery reportOnly)
    : m_publisher(std::move(publisher)), m_reportOnly(std::move(reportOnly)) {}

PendingBehaviorDetections::~PendingBehaviorDetections() {
  try {
    bool pending;
    {
      std::lock_guard lock(m_lock);
      pending = !m_pending.empty();
    }
    if (!pending) return;
    ReleaseAll();
    WaitUntilEmpty();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Releasing pending behavior detections failed: {}", e.what());
  }
}

std::int32_t PendingBehaviorDetections::WaitForVerdict(std::uint32_t timeoutSeconds, BehaviorDetection detection) {
  std::unique_lock lock(m_lock);
  // Ids are the counter's decimal text ("0", "1", ...), unique for this object's lifetime.
  const std::string id = std::to_string(m_idCounter.fetch_add(1));
  m_pending[id] = true;
  detection.id = id;
  try {
    // The publisher runs under the lock; if it or the report-only query throws, the id is removed
    // before the exception propagates.
    if (m_publisher) m_publisher(std::move(detection));
    if (m_reportOnly && m_reportOnly()) {
      m_pending.erase(id);
      return 0;
    }
  } catch (...) {
    m_pending.erase(id);
    throw;
  }
  // Seconds become milliseconds in 64 bits and are capped below INFINITE, so 30 gives 30000 before
  // scaling and no time-out waits forever.
  const auto milliseconds = Platform::ScaledMilliseconds(static_cast<DWORD>(
      std::min<std::uint64_t>(std::uint64_t{timeoutSeconds} * 1000, INFINITE - 1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  m_signal.wait_until(lock, deadline, [&] { return m_verdictId == id; });
  m_pending.erase(id);
  if (m_verdictId != id) {
    m_signal.notify_all();  // WaitUntilEmpty may be waiting
    return kNoVerdict;
  }
  if (testHook) {
    // Nobody else touches a verdict id that is set, so it is still ours afterwards.
    lock.unlock();
    testHook(HookPoint::kVerdictArrived, id);
    lock.lock();
  }
  const std::int32_t verdict = m_verdict;
  // Emptying the slot is what lets a sender waiting in Deliver store the next verdict.
  m_verdictId.clear();
  lock.unlock();
  m_signal.notify_all();
  return verdict;
}

void PendingBehaviorDetections::Deliver(std::unique_lock<std::mutex>& lock, const std::string& id,
                                        std::int32_t verdict) {
  if (!m_pending.contains(id)) return;
  if (!m_verdictId.empty() && testHook) testHook(HookPoint::kSenderWaits, id);
  m_signal.wait(lock, [&] { return m_verdictId.empty(); });
  // The detection may have timed out or been released while we waited; a
  // verdict stored for it now would never be taken and would block every
  // later one.
  if (!m_pending.contains(id)) return;
  m_verdict = verdict;
  m_verdictId = id;
  lock.unlock();
  m_signal.notify_all();
  lock.lock();
}

void PendingBehaviorDetections::SetVerdict(const std::string& id, std::int32_t verdict) {
  std::unique_lock lock(m_lock);
  Deliver(lock, id, verdict);
}

void PendingBehaviorDetections::ReleaseAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(m_lock);
    // Ids are collected first and then delivered one at a time, each with a fresh lock, since
    // every Deliver may wait for the previous verdict to be taken.
    for (const auto& [id, flag] : m_pending) ids.push_back(id);
  }
  for (const auto& id : ids) {
    std::unique_lock lock(m_lock);
    Deliver(lock, id, kNoVerdict);
  }
}

void PendingBehaviorDetections::WaitUntilEmpty() {
  std::unique_lock lock(m_lock);
  const auto step = std::chrono::milliseconds(Platform::ScaledMilliseconds(kEmptyWaitMilliseconds));
  // wait_for can return early on a notify, so the loop bounds the number of waits, at most 100 of
  // one step each, rather than a total time.
  for (int i = 0; i < kEmptyWaits && !m_pending.empty(); ++i) m_signal.wait_for(lock, step);
}

bool PendingBehaviorDetections::IsPending(const std::string& id) {
  std::lock_guard lock(m_lock);
  return m_pending.contains(id);
}

}  // namespace Velqa::Tarvex

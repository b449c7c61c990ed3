#pragma once
// Behaviour detections whose module thread waits for a client's verdict. One
// verdict is handed over at a time: a sender waits until the one before has
// been taken by its detection.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fileprotection/rtp_records.h"

namespace Velqa::Tarvex {

class PendingBehaviorDetections {
 public:
  // Posts the usage event and publishes "OnBehaviorDetection"; runs under the lock.
  using Publisher = std::function<void(BehaviorDetection)>;
  // True while the configured detection action is "ReportOnly".
  using ReportOnlyQuery = std::function<bool()>;

  static constexpr std::int32_t kNoVerdict = 3;

  PendingBehaviorDetections(Publisher publisher, ReportOnlyQuery reportOnly);
  // Releases and waits for what is still pending.
  ~PendingBehaviorDetections();
  PendingBehaviorDetections(const PendingBehaviorDetections&) = delete;
  PendingBehaviorDetections& operator=(const PendingBehaviorDetections&) = delete;

  // Gives the detection its id, publishes it and waits for its verdict up to
  // the time-out; 0 at once for "ReportOnly", 3 without a verdict.
  std::int32_t WaitForVerdict(std::uint32_t timeoutSeconds, BehaviorDetection detection);
  // Ignored for an id that is not pending, also when it stops being pending
  // while the sender waits for the verdict before it to be taken.
  void SetVerdict(const std::string& id, std::int32_t verdict);
  // Every waiting detection returns 3.
  void ReleaseAll();
  // Waits while detections are pending, 100 times 50 ms at most.
  void WaitUntilEmpty();
  bool IsPending(const std::string& id);

  // Test seams. kSenderWaits runs under the lock when a sender finds another
  // verdict still being handed over; kVerdictArrived runs without the lock when
  // a detection finds its verdict, before it takes it.
  enum class HookPoint { kSenderWaits, kVerdictArrived };
  std::function<void(HookPoint, const std::string& id)> testHook;

 private:
  // With the lock held: waits until no verdict is being handed over, then stores
  // this one when its id is still pending.
  void Deliver(std::unique_lock<std::mutex>& lock, const std::string& id, std::int32_t verdict);

  Publisher m_publisher;
  ReportOnlyQuery m_reportOnly;
  std::condition_variable m_signal;
  std::mutex m_lock;
  std::int32_t m_verdict = 0;
  std::string m_verdictId;
  std::atomic<std::uint64_t> m_idCounter{0};
  std::map<std::string, bool> m_pending;
};

}  // namespace Velqa::Tarvex

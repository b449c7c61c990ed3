#pragma once
// The one process-wide set of flags that keeps updates, uninstalls,
// remediations, scans and the service's stop out of each other's way. Taking a
// flag never blocks; only the two acquiring operations poll, every 100 ms.

#include <atomic>
#include <cstdint>
#include <memory>

namespace Velqa::Tarvex {

// 0 free, 1 taken.
class PollingMutex {
 public:
  std::atomic<std::uint8_t> value{0};
};

// Holds one PollingMutex taken; neither copied nor moved.
class ScopedPollingLock {
 public:
  // Throws std::runtime_error when the flag is already taken; never waits.
  explicit ScopedPollingLock(std::shared_ptr<PollingMutex> mutex);
  ~ScopedPollingLock();
  ScopedPollingLock(const ScopedPollingLock&) = delete;
  ScopedPollingLock& operator=(const ScopedPollingLock&) = delete;

 private:
  std::shared_ptr<PollingMutex> m_mutex;
};

// Empty: refused. The flag stays taken until the last copy goes.
using PollingLock = std::shared_ptr<ScopedPollingLock>;

class UpdateUninstallSync {
 public:
  UpdateUninstallSync();
  virtual ~UpdateUninstallSync() = default;
  UpdateUninstallSync(const UpdateUninstallSync&) = delete;
  UpdateUninstallSync& operator=(const UpdateUninstallSync&) = delete;

  // The registered IScanner's answer; false without one or when asking fails.
  virtual bool IsScanRunning();
  virtual bool IsRemediationRunning();
  virtual bool IsUpdateStarting();
  virtual bool IsUpdateRunning();
  virtual bool IsShuttingDown();
  // Nothing takes this flag; it reads false.
  virtual bool IsSpareFlagSet();
  virtual bool IsUninstallPending();
  virtual bool IsUninstallRunning();

  PollingLock TryLockRemediation();
  PollingLock TryLockUpdateStart();
  // Up to seconds x 10 attempts, 100 ms apart.
  PollingLock AcquireUpdateLock(std::uint64_t seconds);
  PollingLock AcquireUninstallLock(std::uint64_t seconds);
  PollingLock MarkUninstallPending();
  PollingLock LockShutdown();
  bool CanStartScan();

 private:
  std::shared_ptr<PollingMutex> m_remediation;
  std::shared_ptr<PollingMutex> m_updateStart;
  std::shared_ptr<PollingMutex> m_updateRun;
  std::shared_ptr<PollingMutex> m_uninstallPending;
  std::shared_ptr<PollingMutex> m_uninstallRun;
  std::shared_ptr<PollingMutex> m_shutdown;
  std::shared_ptr<PollingMutex> m_spare;
};

}  // namespace Velqa::Tarvex

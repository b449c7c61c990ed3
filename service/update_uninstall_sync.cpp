/*
 * Implements the flags declared alongside: each PollingMutex is a byte that ScopedPollingLock sets
 * from 0 to 1 and clears again when it is destroyed. TryLock takes a caller's own flag once and
 * drops it if a conflicting flag is set; Acquire retries, taking the flag for each attempt. Each
 * public lock method passes its own flag together with the predicates for the flags that conflict
 * with it, so the rules about which operation refuses or waits on which live entirely in those
 * lambdas.
 */
#include "service/update_uninstall_sync.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "common/di_objects.h"
#include "platform/core/clock.h"
#include "service/scanner_interface.h"

namespace Velqa::Tarvex {
namespace {

// Scaled through Platform::ScaledMilliseconds before sleeping, so the real pause can differ from
// 100 ms.
constexpr DWORD kPollMs = 100;

bool IsTaken(const std::shared_ptr<PollingMutex>& flag) { return flag->value.load() != 0; }

// Takes the own flag before it tests the others, so two operations that
// exclude each other never both go on.
template <typename Refused>
PollingLock TryLock(const std::shared_ptr<PollingMutex>& own, Refused refused) {
  // If the flag is already taken, the constructor throws and the catch turns that into an empty
  // lock. On refusal, the local lock is destroyed on return and the flag goes free again.
  try {
    auto lock = std::make_shared<ScopedPollingLock>(own);
    if (refused()) return {};
    return lock;
  } catch (const std::exception&) {
    return {};
  }
}

// Keeps the own flag taken while it sleeps between attempts.
template <typename Refused, typename MustWait>
PollingLock Acquire(const std::shared_ptr<PollingMutex>& own, std::uint64_t seconds, Refused refused,
                    MustWait mustWait) {
  try {
    // For example, 3 seconds gives 30 attempts, while 0 seconds refuses at once without trying.
    auto attempts = static_cast<std::int64_t>(seconds * 10);
    for (;;) {
      // The refusal test runs before every attempt, so a conflict that appears during the wait
      // ends the wait.
      if (attempts <= 0 || refused()) return {};
      // If someone else holds the own flag, this throws and the catch returns an empty lock; a
      // taken own flag is never waited for.
      auto lock = std::make_shared<ScopedPollingLock>(own);
      if (!mustWait()) return lock;
      std::this_thread::sleep_for(std::chrono::milliseconds(Platform::ScaledMilliseconds(kPollMs)));
      // The flag is freed between attempts, so other operations can see it as free while this one
      // is still polling.
      lock.reset();
      --attempts;
    }
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

ScopedPollingLock::ScopedPollingLock(std::shared_ptr<PollingMutex> mutex) : m_mutex(std::move(mutex)) {
  std::uint8_t expected = 0;
  // The compare-and-swap from 0 to 1 makes taking the flag atomic, so exactly one of two racing
  // callers wins.
  if (!m_mutex->value.compare_exchange_strong(expected, 1)) {
    // Dropping the pointer keeps the destructor from clearing a flag that another holder owns.
    m_mutex.reset();
    throw std::runtime_error("ScopedPollingLock -> Lock is already held");
  }
}

ScopedPollingLock::~ScopedPollingLock() {
  if (m_mutex) m_mutex->value.exchange(0);
}

// Each flag has its own shared pointer, so a returned lock keeps its flag alive even after this
// object is gone.
UpdateUninstallSync::UpdateUninstallSync()
    : m_remediation(std::make_shared<PollingMutex>()),
      m_updateStart(std::make_shared<PollingMutex>()),
      m_updateRun(std::make_shared<PollingMutex>()),
      m_uninstallPending(std::make_shared<PollingMutex>()),
      m_uninstallRun(std::make_shared<PollingMutex>()),
      m_shutdown(std::make_shared<PollingMutex>()),
      m_spare(std::make_shared<PollingMutex>()) {}

bool UpdateUninstallSync::IsScanRunning() {
  try {
    const auto scanner = DiObjects::Get<IScanner>();
    return scanner && scanner->HasActiveScan();
  } catch (const std::exception&) {
    return false;
  }
}

bool UpdateUninstallSync::IsRemediationRunning() { return IsTaken(m_remediation); }
bool UpdateUninstallSync::IsUpdateStarting() { return IsTaken(m_updateStart); }
bool UpdateUninstallSync::IsUpdateRunning() { return IsTaken(m_updateRun); }
bool UpdateUninstallSync::IsShuttingDown() { return IsTaken(m_shutdown); }
bool UpdateUninstallSync::IsSpareFlagSet() { return IsTaken(m_spare); }
bool UpdateUninstallSync::IsUninstallPending() { return IsTaken(m_uninstallPending); }
bool UpdateUninstallSync::IsUninstallRunning() { return IsTaken(m_uninstallRun); }

PollingLock UpdateUninstallSync::TryLockRemediation() {
  // A remediation is refused while an update is starting or running, or while an uninstall is
  // pending or running.
  return TryLock(m_remediation, [this] {
    return IsUpdateStarting() || IsUpdateRunning() || IsUninstallPending() || IsUninstallRunning();
  });
}

PollingLock UpdateUninstallSync::TryLockUpdateStart() {
  return TryLock(m_updateStart, [this] { return IsUninstallPending(); });
}

PollingLock UpdateUninstallSync::AcquireUpdateLock(std::uint64_t seconds) {
  // A pending uninstall or a shutdown refuses the update outright. A remediation, a scan or the
  // spare flag only make it wait.
  return Acquire(
      m_updateRun, seconds, [this] { return IsUninstallPending() || IsShuttingDown(); },
      [this] { return IsUninstallPending() || IsRemediationRunning() || IsScanRunning() || IsSpareFlagSet(); });
}

PollingLock UpdateUninstallSync::AcquireUninstallLock(std::uint64_t seconds) {
  // Only a shutdown refuses the uninstall; a running update, remediation or scan makes it wait.
  return Acquire(
      m_uninstallRun, seconds, [this] { return IsShuttingDown(); },
      [this] { return IsUpdateRunning() || IsRemediationRunning() || IsScanRunning(); });
}

PollingLock UpdateUninstallSync::MarkUninstallPending() {
  // There are no conflicts to test here, so this fails only when the flag is already taken.
  return TryLock(m_uninstallPending, [] { return false; });
}

PollingLock UpdateUninstallSync::LockShutdown() {
  return TryLock(m_shutdown, [] { return false; });
}

bool UpdateUninstallSync::CanStartScan() { return !IsUpdateStarting() && !IsUninstallPending() && !IsShuttingDown(); }

}  // namespace Velqa::Tarvex

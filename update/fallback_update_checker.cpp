/*
 * Decides whether a fallback update is due and, if it is, runs the update callback on an
 * asynchronous task after a delay that Shutdown can cut short. EvaluateFallbackUpdate checks, in
 * this order: the first update after an installation, the enabled flag, a recorded success, an
 * uptime of at most 5 minutes, and the elapsed minutes against the configured days.
 * CheckForUpdates stores the task's shared future under m_taskMutex, and WaitForCompletion and
 * Shutdown read it through Task(). m_stop, guarded by m_mutex and signalled through m_stopped, is
 * how Shutdown wakes the waiting task.
 */
#include "update/fallback_update_checker.h"

#include <chrono>
#include <sstream>

#include <openssl/crypto.h>

#include "common/checked_math.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "platform/core/clock.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// Time stamps are counted in 100 ns ticks, which gives 10,000,000 per second and 60 × 10,000,000
// per minute, the units of NowIn100ns.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMinute = 600000000;
// Returned when the elapsed time is unknown; EvaluateFallbackUpdate reads it unsigned as
// 4294967295 minutes, which exceeds any days × 1440, so the update is due.
constexpr std::int32_t kMinutesDue = -1;

void Info(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// Time since the system_clock epoch, cut to 100 ns ticks so it can be compared with the stored
// seconds times kTicksPerSecond.
std::int64_t NowIn100ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

}  // namespace

// Worked reads: "1,30" gives enabled with 30 days. "1 30" skips the blank, takes '3' as the
// separator and reads 0 days. "1" fails at the separator and keeps 7 days. "x" fails at once, so
// it disables and keeps 7 days.
FallbackUpdateSettings ParseFallbackUpdateConfig(const std::string& text) {
  FallbackUpdateSettings settings;
  if (text.empty()) return settings;
  std::istringstream in(text);
  long long enabled = 0;
  char separator = 0;
  std::uint32_t days = settings.days;
  // A field that fails reads as 0 and the fields after it keep their defaults.
  if (!(in >> enabled)) enabled = 0;
  // Only exactly 1 enables; 2, -1 or a failed read disables.
  settings.enabled = enabled == 1;
  if (in && in >> separator && !(in >> days)) days = 0;
  settings.days = days;
  return settings;
}

FallbackUpdateSettings ReadFallbackUpdateConfig() {
  return ParseFallbackUpdateConfig(GetConfigStorage().Get("FallbackUpdateConfig", std::string()));
}

// The comparison is exact and case-sensitive, so "On" counts as off, while an absent key counts as
// on.
bool IsUpdateAfterInstallEnabled() { return GetConfigStorage().Get("UpdateAfterInstall", std::string("on")) == "on"; }

FallbackUpdateCheckerAsync::FallbackUpdateCheckerAsync(std::function<void()> update, std::int32_t delayMinutes)
    : m_update(std::move(update)), m_delay(delayMinutes) {}

FallbackUpdateCheckerAsync::~FallbackUpdateCheckerAsync() { Shutdown(); }

std::shared_future<void> FallbackUpdateCheckerAsync::Task() {
  std::lock_guard lock(m_taskMutex);
  return m_task;
}

void FallbackUpdateCheckerAsync::CheckForUpdates() {
  const FallbackUpdateDecision decision = EvaluateFallbackUpdate();
  if (!decision.run) {
    Info("Fallback Update not executed.");
    return;
  }
  Info("Fallback Update is executed async.");
  // The task captures this, which is why the destructor shuts down first. Sharing the future lets
  // Task() hand out copies that WaitForCompletion and Shutdown can wait on.
  auto task = std::async(std::launch::async, [this, delay = decision.delay] { RunFallbackUpdate(delay); }).share();
  std::lock_guard lock(m_taskMutex);
  m_task = std::move(task);
}

bool FallbackUpdateCheckerAsync::WaitForCompletion(std::int64_t milliseconds) {
  const auto task = Task();
  if (!task.valid()) return true;
  return task.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

void FallbackUpdateCheckerAsync::Shutdown() {
  {
    // Setting the flag under m_mutex keeps the task's predicate from missing it. The flag is never
    // reset, so a task started after Shutdown skips the update.
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_stopped.notify_one();
  const auto task = Task();
  if (task.valid()) task.wait();
}

void FallbackUpdateCheckerAsync::RunFallbackUpdate(std::int32_t delayMinutes) {
  {
    std::unique_lock lock(m_mutex);
    // A non-positive delay means no wait, and 5 minutes becomes 300000 ms. The value is clamped
    // below INFINITE, the Windows wait sentinel, before it is narrowed to DWORD.
    std::uint64_t milliseconds = delayMinutes > 0 ? static_cast<std::uint64_t>(delayMinutes) * 60000 : 0;
    if (milliseconds >= INFINITE) milliseconds = INFINITE - 1;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(Platform::ScaledMilliseconds(static_cast<DWORD>(milliseconds)));
    // Returns early once Shutdown sets m_stop. m_mutex stays held through the update, so a
    // Shutdown during the update blocks until the update returns.
    m_stopped.wait_until(lock, deadline, [this] { return m_stop; });
    if (!m_stop) {
      try {
        // An empty callback becomes a logged exception instead of an unhandled call on the worker
        // thread.
        if (!m_update) throw std::bad_function_call();
        m_update();
      } catch (const std::exception& e) {
        Logging::LogError(g_log, "Fallback update operation function threw an exception: [{}].", e.what());
      }
    }
  }
  // Frees OpenSSL's per-thread state for this worker thread before the thread ends.
  OPENSSL_thread_stop();
}

std::int32_t FallbackUpdateCheckerAsync::GetSystemUptimeMinutes() {
  return static_cast<std::int32_t>(GetTickCount64() / 60000);
}

std::int32_t FallbackUpdateCheckerAsync::GetMinutesSinceLastUpdate() {
  const DateTime last = GetAppSettingsStorage().Get("LastUpdateInfo", DateTime{});
  // No, an unreadable or a zero time: no update ever succeeded.
  if (last.seconds == 0) return kMinutesDue;
  try {
    // Scales the stored seconds to NowIn100ns units; an overflow in either step throws and ends as
    // kMinutesDue. Example: a success 10081 minutes ago gives 10081.
    const std::int64_t elapsed = CheckedSubtract(NowIn100ns(), CheckedMultiply(last.seconds, kTicksPerSecond));
    const std::int64_t minutes = elapsed / kTicksPerMinute;
    // A time in the future, which gives a negative count, or a count beyond 32 bits also makes the
    // update due.
    if (minutes < 0 || minutes > std::numeric_limits<std::int32_t>::max()) return kMinutesDue;
    return static_cast<std::int32_t>(minutes);
  } catch (const std::exception&) {
    return kMinutesDue;
  }
}

bool FallbackUpdateCheckerAsync::HasLastUpdateInfo() {
  // Reads the same key as text, and only an absent or empty value counts as no success, so a
  // stored "0" passes this check.
  return !GetAppSettingsStorage().Get("LastUpdateInfo", std::string()).empty();
}

FallbackUpdateDecision FallbackUpdateCheckerAsync::EvaluateFallbackUpdate() {
  constexpr FallbackUpdateDecision kNone;
  // This branch comes before the enabled and uptime checks and ignores m_delay, so a fresh
  // installation updates at once even when fallback updates are disabled.
  if (!HasLastUpdateInfo() && IsUpdateAfterInstallEnabled()) {
    Info("Triggering first update after installation.");
    return {0, true};
  }
  const FallbackUpdateSettings settings = ReadFallbackUpdateConfig();
  if (!settings.enabled) {
    Info("Fallback updates are disabled.");
    return kNone;
  }
  if (!HasLastUpdateInfo()) {
    Info("To prevent unwanted after-install-updates the fallback update is disabled until at least one update was "
         "successful.");
    return kNone;
  }
  Info("Fallback updates are enabled and minimum delay is configured to " + std::to_string(settings.days) + " days.");
  const std::int32_t uptime = GetSystemUptimeMinutes();
  // An uptime of exactly 5 minutes still passes.
  if (uptime > 5) {
    Info("Fallback update is not started because of " + std::to_string(uptime) + " minutes after system start.");
    return kNone;
  }
  // Due only above the limit: with 7 days (10080 minutes), 10080 elapsed minutes is not due and
  // 10081 is. The result carries m_delay whether or not the update runs.
  const std::int32_t minutes = GetMinutesSinceLastUpdate();
  // Read unsigned, so an unknown elapsed time (-1) is the largest.
  return {m_delay, std::uint64_t{static_cast<std::uint32_t>(minutes)} > std::uint64_t{settings.days} * 1440};
}

}  // namespace Velqa::Tarvex

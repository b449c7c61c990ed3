#pragma once
// Updates a machine whose clients never ask for one: once per service start it
// decides whether an update is due (the first one right after an installation,
// later ones when the last success is older than the configured days and the
// system has just started) and starts it after a short delay.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>

#include "service/host_services.h"

namespace Velqa::Tarvex {

struct FallbackUpdateSettings {
  bool enabled = true;
  std::uint32_t days = 7;
};

struct FallbackUpdateDecision {
  std::int32_t delay = std::numeric_limits<std::int32_t>::max();  // minutes
  bool run = false;
};

// "FallbackUpdateConfig" text: a number (1 enables), one separator character,
// the days; a field that cannot be read ends the reading.
FallbackUpdateSettings ParseFallbackUpdateConfig(const std::string& text);
FallbackUpdateSettings ReadFallbackUpdateConfig();
// "UpdateAfterInstall" is exactly "on" (the default).
bool IsUpdateAfterInstallEnabled();

class FallbackUpdateCheckerAsync : public IFallbackUpdateCheckerAsync {
 public:
  FallbackUpdateCheckerAsync(std::function<void()> update, std::int32_t delayMinutes);
  // Shuts down: the task refers to this object.
  ~FallbackUpdateCheckerAsync() override;
  FallbackUpdateCheckerAsync(const FallbackUpdateCheckerAsync&) = delete;
  FallbackUpdateCheckerAsync& operator=(const FallbackUpdateCheckerAsync&) = delete;

  void CheckForUpdates() override;
  // True when there is no task or it ended within the time.
  bool WaitForCompletion(std::int64_t milliseconds);
  void Shutdown() override;

  virtual std::int32_t GetSystemUptimeMinutes();
  // -1 (the largest count when read unsigned) when the elapsed time is unknown,
  // negative or beyond 32 bits: an update is then due.
  virtual std::int32_t GetMinutesSinceLastUpdate();
  virtual bool HasLastUpdateInfo();
  virtual FallbackUpdateDecision EvaluateFallbackUpdate();

 private:
  void RunFallbackUpdate(std::int32_t delayMinutes);
  std::shared_future<void> Task();

  std::function<void()> m_update;
  std::mutex m_taskMutex;
  std::shared_future<void> m_task;
  bool m_stop = false;
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  std::int32_t m_delay;
};

}  // namespace Velqa::Tarvex

#pragma once
// Decides whether a telemetry event is reported now or only counted: each
// event gets a 64-bit hash and one row in the store; a known event is counted,
// and an hourly flush re-reports the repeats of each event whose 24-hour
// window has ended, with their count. Registered in DiObjects under
// ITelemetryLoggerCache while error telemetry runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/threadpool_timer.h"
#include "telemetry/sqlite_db.h"
#include "telemetry/telemetry_types.h"

namespace Velqa::Tarvex {

class ITelemetryLoggerCache {
 public:
  virtual ~ITelemetryLoggerCache() = default;
  // 1 when the event was known (now counted), 0 when it is new (now stored)
  // or the store did not answer.
  virtual std::int32_t OfferEvent(const std::string& message, TelemetryLoggerSeverity severity,
                                  const std::string& module, const Version& version,
                                  const TelemetryProperties& properties, const TelemetryFiles& files) = 0;
  virtual std::uint64_t GetEventHash(const std::string& message, TelemetryLoggerSeverity severity,
                                     const std::string& module, const Version& version,
                                     const TelemetryProperties& properties) = 0;
  // A report standing for `count` occurrences could not be sent: they are
  // reported again at a later flush.
  virtual void MarkForRetry(std::uint64_t hash, std::uint64_t count) = 0;
  virtual void Reset() = 0;
};

// Message, severity, module and each property's key and value, in that order;
// version, files and count stay out.
std::uint64_t ComputeEventHash(const std::string& message, TelemetryLoggerSeverity severity,
                               const std::string& module, const TelemetryProperties& properties);
// "key:value" pairs joined by ";", and back; pieces without ":" are keys
// with empty values, empty pieces are dropped.
std::string JoinMetadata(const TelemetryProperties& properties);
TelemetryProperties SplitMetadata(const std::string& text);
std::string JoinFiles(const TelemetryFiles& files);
TelemetryFiles SplitFiles(const std::string& text);

class TelemetryLoggerCache final : public ITelemetryLoggerCache {
 public:
  static constexpr DWORD kFirstFlushMs = 600000;
  static constexpr DWORD kFlushPeriodMs = 3600000;

  // Starts the flush timer.
  explicit TelemetryLoggerCache(std::shared_ptr<ISqLiteDb> store);
  ~TelemetryLoggerCache() override;

  std::int32_t OfferEvent(const std::string& message, TelemetryLoggerSeverity severity, const std::string& module,
                          const Version& version, const TelemetryProperties& properties,
                          const TelemetryFiles& files) override;
  std::uint64_t GetEventHash(const std::string& message, TelemetryLoggerSeverity severity,
                             const std::string& module, const Version& version,
                             const TelemetryProperties& properties) override;
  void MarkForRetry(std::uint64_t hash, std::uint64_t count) override;
  void Reset() override;

  void StartTimer();
  void StopTimer();
  // The flush: reports each event past its window that had repeats once more.
  void SendOldEvents();

 private:
  std::shared_ptr<ISqLiteDb> m_store;
  std::mutex m_timerMutex;
  std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> m_timer;
};

}  // namespace Velqa::Tarvex

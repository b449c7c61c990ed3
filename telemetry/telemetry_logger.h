#pragma once
// The service's error telemetry objects: the logger that turns an event into a
// queued report, its set-up and tear-down, and the customiser that adds
// connectivity diagnostics to the update module's name-resolution failures.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "service/host_services.h"
#include "telemetry/async_telemetry_sender.h"
#include "telemetry/telemetry_sdk_adapter.h"
#include "telemetry/telemetry_types.h"

namespace Velqa::Tarvex {

// May add properties and change the severity and the attach-logs flag of a
// closed module's report.
using ModuleReportCustomizer = std::function<void(std::uint32_t moduleKind, const std::string& message,
                                                  TelemetryProperties& properties, TelemetryLoggerSeverity& severity,
                                                  bool& withLogs)>;

// Registered under its own type and under ITelemetryLogger.
class TelemetryLogger final : public ITelemetryLogger {
 public:
  explicit TelemetryLogger(ModuleReportCustomizer customizer);
  ~TelemetryLogger() override;

  // Builds the metadata and queues one report; returns once it is queued.
  void ReportToTelemetrySdk(const std::string& message, TelemetryLoggerSeverity severity, const std::string& module,
                            const Version& version, const TelemetryProperties& properties,
                            const TelemetryFiles& files, std::uint64_t count, bool withLogs);
  // Reports in progress cut their log collection short.
  void SetStopped() override;
  bool IsStopped() const { return m_stopped; }
  // Drains the sender for up to 10 + 5 s and stops it.
  void Stop();

  void SetMixpanelId(std::string id) { m_mixpanelId = std::move(id); }
  void SetCohortId(std::int32_t id) { m_cohortId = id; }
  const ModuleReportCustomizer& Customizer() const { return m_customizer; }

 private:
  std::unique_ptr<AsyncTelemetrySender> m_sender;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopped{false};
  std::string m_mixpanelId;
  std::int32_t m_cohortId = 0;
  ModuleReportCustomizer m_customizer;
};

// At most `limit` bytes of `text` ending at a whole UTF-8 character, followed
// by "..." when anything was cut.
std::string CutText(const std::string& text, std::size_t limit);
// The "extra" object of a report: the first 30 properties (keys cut at 50
// bytes, values at 500), then "mixpanel_id", "partial_update_rollout_cohort_id"
// and "submitted_at" (`now`, seconds since 1970).
Json::Value BuildReportMetadata(const TelemetryProperties& properties, const std::string& mixpanelId,
                                std::int32_t cohortId, std::int64_t now);
// Service logs rotated to number 3 or above stay out of reports.
bool IsRotatedServiceLogToSkip(const std::string& path);

// The gates of error telemetry: a telemetry service, "Telemetry" "on" and
// "ErrorTelemetry.Active" (default true).
bool IsErrorTelemetryActive();

struct TelemetryLoggerSettings {
  std::string mixpanelId;
  std::int32_t cohortId = 0;
};

// Makes and registers the store, cache, adapter and logger once; throws on failure.
void InitializeTelemetryLogger();
void CreateTelemetryLoggerObjects(std::shared_ptr<ITelemetrySdkAdapter> adapter,
                                  const TelemetryLoggerSettings& settings);
void UninitializeTelemetryLogger();

struct ConnectivityDiagnostics {
  std::function<bool()> internetTest;
  // (host, one "a.b.c.d[:port]" server or none for the machine's resolvers) -> DNS status, 0 for success.
  std::function<std::int32_t(const std::string& host, const std::optional<std::string>& server)> dnsTest;
};

void ApplyModuleReportCustomization(std::uint32_t moduleKind, const std::string& message,
                                    TelemetryProperties& properties, TelemetryLoggerSeverity& severity,
                                    bool& withLogs);
void ApplyModuleReportCustomization(const ConnectivityDiagnostics& diagnostics, std::uint32_t moduleKind,
                                    TelemetryProperties& properties, TelemetryLoggerSeverity& severity,
                                    bool& withLogs);
bool IsInternetAvailable();
std::int32_t DnsQueryTest(const std::string& host, const std::optional<std::string>& server);

}  // namespace Velqa::Tarvex

/*
 * Forwards error and warning reports to whatever ITelemetryReporter DiObjects holds at the moment
 * of the call. All three entry points share one helper that looks the reporter up, skips the send
 * when none is registered and swallows any exception, so each noexcept function returns normally.
 */
#include "common/telemetry_reporter.h"

#include "common/di_objects.h"

namespace Velqa {
namespace {

template <typename Send>
void WithReporter(Send send) noexcept {
  try {
    if (const auto reporter = Tarvex::DiObjects::Get<ITelemetryReporter>()) send(*reporter);
  } catch (...) {
    // A report that cannot be sent is lost; the caller goes on.
  }
}

}  // namespace

void ReportTelemetryError(const std::string& message, const TelemetryProperties& properties) noexcept {
  WithReporter([&](ITelemetryReporter& reporter) { reporter.ReportError(message, properties); });
}

void ReportTelemetryWarning(const std::string& message, const TelemetryProperties& properties) noexcept {
  // Passing true attaches the log files; the WithoutLogs variant below passes false.
  WithReporter([&](ITelemetryReporter& reporter) { reporter.ReportWarning(message, properties, true); });
}

void ReportTelemetryWarningWithoutLogs(const std::string& message, const TelemetryProperties& properties) noexcept {
  WithReporter([&](ITelemetryReporter& reporter) { reporter.ReportWarning(message, properties, false); });
}

}  // namespace Velqa

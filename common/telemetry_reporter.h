#pragma once
// How code below the telemetry subsystem sends error and warning reports: the
// telemetry subsystem registers its reporter in DiObjects under this interface
// at start. Without one a report is dropped.

#include <string>
#include <utility>
#include <vector>

namespace Velqa {

// Name/text pairs, in the order they are reported.
using TelemetryProperties = std::vector<std::pair<std::string, std::string>>;

class ITelemetryReporter {
 public:
  virtual ~ITelemetryReporter() = default;
  // An error event of the service, the service's log files attached.
  virtual void ReportError(const std::string& message, const TelemetryProperties& properties) = 0;
  // A warning event named by the message; the log files only with attachLogs.
  virtual void ReportWarning(const std::string& message, const TelemetryProperties& properties, bool attachLogs) = 0;
};

// None of these throws.
void ReportTelemetryError(const std::string& message, const TelemetryProperties& properties = {}) noexcept;
void ReportTelemetryWarning(const std::string& message, const TelemetryProperties& properties = {}) noexcept;
void ReportTelemetryWarningWithoutLogs(const std::string& message,
                                       const TelemetryProperties& properties = {}) noexcept;

}  // namespace Velqa

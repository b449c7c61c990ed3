#pragma once
// How code below the telemetry subsystem posts usage events: the telemetry
// subsystem registers its tracker in DiObjects under this interface at start.

#include <map>
#include <string>

namespace Velqa {

using UsageEventProperties = std::map<std::string, std::string>;

class IUsageEventTracker {
 public:
  virtual ~IUsageEventTracker() = default;
  // addCommonProperties: merge the tracker's common properties into the event's;
  // queue: hand it to the asynchronous sender instead of sending it at once;
  // evenWhenTelemetryOff: send it even while IsTelemetryEnabled() is false.
  virtual void PostEvent(const std::string& name, UsageEventProperties properties, bool addCommonProperties,
                         bool queue, bool evenWhenTelemetryOff) = 0;
};

// Hands the event to the registered tracker; with none, logs the rejection and
// drops it. Never throws.
void PostUsageEvent(const std::string& name, UsageEventProperties properties, bool addCommonProperties, bool queue,
                    bool evenWhenTelemetryOff) noexcept;

// A protection module's usage event: common properties, queued, dropped while
// telemetry is off. A failing post is logged, never thrown.
void PostFeatureUsageEvent(const std::string& name, UsageEventProperties properties) noexcept;

}  // namespace Velqa

/*
 * Forwards a usage event to the tracker registered in DiObjects under IUsageEventTracker, or logs
 * its rejection when none is registered.
 */
#include "common/usage_event_tracker.h"

#include "common/di_objects.h"
#include "common/mixpanel_callbacks.h"
#include "common/logging.h"

namespace Velqa {
namespace {
const Logging::Logger g_logger("Tarvex");
}

void PostUsageEvent(const std::string& name, UsageEventProperties properties, bool addCommonProperties, bool queue,
                    bool evenWhenTelemetryOff) noexcept {
  try {
    const auto tracker = Tarvex::DiObjects::Get<IUsageEventTracker>();
    if (!tracker) {
      Logging::Log(g_logger, Logging::LogSeverity::Information,
                   "MixpanelEventTracker: Reject event <{}> because MixpanelEventTracker is not available", name);
      return;
    }
    tracker->PostEvent(name, std::move(properties), addCommonProperties, queue, evenWhenTelemetryOff);
  } catch (const std::exception& e) {
    ReportMixpanelFailure(e.what(), name, {});
  } catch (...) {
    Logging::LogError(g_logger, "MixpanelEventTracker: Failed to post event <{}>", name);
  }
}

}  // namespace Velqa

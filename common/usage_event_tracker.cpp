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

void PostFeatureUsageEvent(const std::string& name, UsageEventProperties properties) noexcept {
  try {
    const auto tracker = Tarvex::DiObjects::Get<IUsageEventTracker>();
    if (!tracker) {
      PostUsageEvent(name, std::move(properties), true, true, false);  // logs the rejection
      return;
    }
    tracker->PostEvent(name, std::move(properties), true, true, false);
  } catch (const std::exception& e) {
    Logging::LogError(g_logger, "Sending <{}> Mixpanel event failed <{}>", name, e.what());
  } catch (...) {
    Logging::LogError(g_logger, "Sending <{}> Mixpanel event failed <{}>", name, "unknown error");
  }
}

}  // namespace Velqa

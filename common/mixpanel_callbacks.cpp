/*
 * Takes usage events from the closed modules through a constant callback record and posts them
 * like the service's own. MixpanelEventCallback turns a null name or any null property text into
 * ReportMixpanelFailure. Before posting, it drops the calling thread's impersonation, and a Scoped
 * guard passes the saved token to PostEventCallback so the impersonation returns on every exit.
 * Its own exceptions become the same report instead of reaching the module.
 */
#include "common/mixpanel_callbacks.h"

#include "common/logging.h"
#include "common/scoped.h"
#include "common/telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/security/token.h"

namespace Velqa {
namespace {
const Logging::Logger g_log("Tarvex");

constexpr MixpanelCallbacks g_callbacks{nullptr, &MixpanelEventCallback};
}  // namespace

const MixpanelCallbacks* GetMixpanelCallbacks() { return &g_callbacks; }

void ReportMixpanelFailure(const std::string& reason, const std::string& eventName,
                           const std::map<std::string, std::string>& properties) noexcept {
  try {
    Logging::LogWarning(g_log, "MixpanelEventTracker: Mixpanel call <{}> failed. Error <{}>", eventName, reason);
    // The two failure fields come first; the event's own properties follow.
    TelemetryProperties report{{"failedEventName", eventName}, {"failureReason", reason}};
    for (const auto& property : properties) report.push_back(property);
    ReportTelemetryWarningWithoutLogs("Mixpanel call failed", report);
  } catch (...) {
  }
}

void PostEventCallback(HANDLE token) {
  if (!token) return;
  if (!ImpersonateLoggedOnUser(token))
    Logging::LogWarning(g_log, "PostEventCallback - ImpersonateLoggedOnUser failed. Error {}", GetLastError());
  CloseHandle(token);
}

void MixpanelEventCallback(void*, const char* eventName, const MixpanelProperty* properties, std::uint64_t count) {
  if (!eventName) {
    ReportMixpanelFailure("Empty eventName found, cannot proceed further.", "", {});
    return;
  }
  std::string name;
  try {
    name = eventName;
    Logging::LogDebug(g_log, "MixpanelEventTracker: New event <{}> via callback", name);
    UsageEventProperties map;
    // A null array or a zero count posts the event with no properties.
    if (properties && count != 0) {
      for (std::uint64_t i = 0; i < count; ++i) {
        // One null text rejects the whole event and nothing is posted.
        if (!properties[i].key || !properties[i].value) {
          ReportMixpanelFailure("Empty property key or value found, cannot proceed further.", name, {});
          return;
        }
        map.emplace(properties[i].key, properties[i].value);
      }
    }
    // The post runs under the service's own account; the module's
    // impersonation comes back however the post ends.
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &token)) {
      RevertToSelf();
    } else {
      token = nullptr;
      // ERROR_NO_TOKEN means the thread was not impersonating; the post then runs as is, without a
      // warning.
      if (const DWORD error = GetLastError(); error != ERROR_NO_TOKEN)
        Logging::LogWarning(g_log, "Reverting impersonation - OpenThreadToken failed. Error {}", error);
    }
    // Runs also when PostUsageEvent throws, so the thread is impersonating again before the catch
    // reports.
    Scoped<HANDLE> restorer(token, &PostEventCallback);
    PostUsageEvent(name, std::move(map), true, true, false);
    Logging::LogDebug(g_log, "MixpanelEventTracker: New event <{}> via callback queued for sending", name);
  } catch (const std::exception& e) {
    ReportMixpanelFailure(e.what(), name, {});
  }
}

}  // namespace Velqa

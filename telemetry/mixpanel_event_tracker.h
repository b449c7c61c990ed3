#pragma once
// The usage-event tracker: counts and limits the posts per event name and UTC
// day, adds the common properties, and sends each event on its own sender;
// failed sends become telemetry warnings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/usage_event_tracker.h"
#include "telemetry/async_telemetry_sender.h"
#include "telemetry/mixpanel_common_properties.h"
#include "telemetry/mixpanel_event_dispatcher.h"

namespace Velqa::Tarvex {

// Posts per name within a period, reset when the clock enters a new period.
class ResettableCounters {
 public:
  // Seconds since 1970 UTC.
  using Clock = std::function<std::int64_t()>;

  ResettableCounters(Clock clock, std::int32_t periodSeconds, std::int32_t limit);
  // The name's count after this post, the period checked first.
  std::int32_t Count(const std::string& name);
  std::int32_t Limit() const { return m_limit; }

  static std::int64_t SystemClock();

 private:
  std::atomic<std::int32_t>& Counter(const std::string& name);

  // Names are never removed, so a counter's address stays valid.
  std::unordered_map<std::string, std::atomic<std::int32_t>> m_counts;
  std::shared_mutex m_mapMutex;
  std::atomic<std::int32_t> m_period{0};
  Clock m_clock;
  std::int32_t m_periodSeconds;
  std::int32_t m_limit;
};

class MixpanelMessage : public IAsyncTelemetrySendable {
 public:
  using FailureCallback =
      std::function<void(const std::string& reason, const std::string& eventName, const PropertyMap& properties)>;

  MixpanelMessage(std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> dispatcher, std::string eventName,
                  PropertyMap properties, FailureCallback onFailure);
  void SentToBackend() override;

 private:
  std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> m_dispatcher;
  std::string m_eventName;
  PropertyMap m_properties;
  FailureCallback m_onFailure;
};

class MixpanelEventTracker : public IUsageEventTracker {
 public:
  // `serviceStartTime` in 100 ns of unbiased interrupt time, 0 when unknown;
  // an empty clock is the system clock.
  MixpanelEventTracker(std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> dispatcher,
                       std::uint64_t serviceStartTime, ResettableCounters::Clock clock = {});
  ~MixpanelEventTracker() override;

  // The post on this tracker, with the failure of a step reported. Posters
  // call PostUsageEvent (common/usage_event_tracker.h), which finds the
  // registered tracker.
  void PostEvent(const std::string& eventName, UsageEventProperties properties, bool addCommonProperties,
                 bool asynchronous, bool force) override;

  // Refuses new events and lets the queued ones go out within a bound.
  void StopAndWait();

  static PropertyMap CollectCommonProperties(const MixpanelEventTracker& tracker);

 private:
  void PostEventInternal(const std::string& eventName, PropertyMap properties, bool addCommonProperties,
                         bool asynchronous, bool force);

  std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> m_dispatcher;
  AsyncTelemetrySender m_sender;
  std::atomic<bool> m_accepting{false};
  ResettableCounters m_counters;
  std::uint64_t m_serviceStartTime;
};

}  // namespace Velqa::Tarvex

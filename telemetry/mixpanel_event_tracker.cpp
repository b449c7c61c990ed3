/*
 * Rate-limits and sends usage events. PostEvent counts each event name in ResettableCounters,
 * drops the event past the daily limit and adds common properties when asked. It then wraps the
 * event in a MixpanelMessage that goes either on the AsyncTelemetrySender queue or out on the
 * calling thread. SentToBackend looks up the HTTPS proxy and calls the shared dispatcher, routing
 * its error callback to ReportMixpanelFailure. StopAndWait, also run by the destructor, stops
 * acceptance, drains the queue and aborts the dispatcher if draining falls short.
 */
#include "telemetry/mixpanel_event_tracker.h"

#include <chrono>
#include <mutex>

#include "common/logging.h"
#include "common/mixpanel_callbacks.h"
#include "common/system_proxy.h"

namespace Velqa::Tarvex {
namespace {
const Logging::Logger g_log("Tarvex");
// 86400 seconds is one day, and since the clock counts from the epoch, periods start at UTC
// midnight; each name may be posted 100 times per day.
constexpr std::int32_t kPeriodSeconds = 86400;
constexpr std::int32_t kDailyLimit = 100;
}  // namespace

// --- ResettableCounters

ResettableCounters::ResettableCounters(Clock clock, std::int32_t periodSeconds, std::int32_t limit)
    : m_clock(clock ? std::move(clock) : Clock(&SystemClock)), m_periodSeconds(periodSeconds), m_limit(limit) {}

std::int64_t ResettableCounters::SystemClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Looks the name up under a shared lock and, on a miss, inserts it under the exclusive lock;
// try_emplace leaves alone a counter that another thread inserted in between. The returned
// reference stays valid because unordered_map keeps element addresses across rehashes.
std::atomic<std::int32_t>& ResettableCounters::Counter(const std::string& name) {
  {
    std::shared_lock lock(m_mapMutex);
    if (const auto found = m_counts.find(name); found != m_counts.end()) return found->second;
  }
  std::unique_lock lock(m_mapMutex);
  return m_counts.try_emplace(name, 0).first->second;
}

std::int32_t ResettableCounters::Count(const std::string& name) {
  // For example, with a one-day period, clock 172800 gives period 2 until 259199, and 259200
  // starts period 3 and zeroes every counter. m_period starts at 0, so the first call with a real
  // clock also takes the reset path.
  const auto period = static_cast<std::int32_t>(m_clock() / m_periodSeconds);
  if (period != m_period.load()) {
    {
      std::shared_lock lock(m_mapMutex);
      // A shared lock is enough here: the map's shape does not change and each counter is atomic.
      for (auto& [key, count] : m_counts) count = 0;
    }
    m_period.exchange(static_cast<std::int32_t>(m_clock() / m_periodSeconds));
  }
  // fetch_add returns the old value, so the first post of a name in a period yields 1.
  return Counter(name).fetch_add(1) + 1;
}

// --- MixpanelMessage

MixpanelMessage::MixpanelMessage(std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> dispatcher,
                                 std::string eventName, PropertyMap properties, FailureCallback onFailure)
    : m_dispatcher(std::move(dispatcher)),
      m_eventName(std::move(eventName)),
      m_properties(std::move(properties)),
      m_onFailure(std::move(onFailure)) {}

// Failures of the proxy lookup or of Dispatch itself are only logged; m_onFailure sees only errors
// that the dispatcher passes to its onError.
void MixpanelMessage::SentToBackend() {
  if (!m_dispatcher) {
    Logging::LogWarning(g_log, "MixpanelMessage: Sending event <{}> not possible! No EventDispatcher", m_eventName);
    return;
  }
  Logging::LogDebug(g_log, "MixpanelMessage: Sending event <{}>", m_eventName);
  try {
    const ProxySettings proxy = GetEffectiveProxySettings(WinHttp::ProtocolType::Https);
    const std::string credentials = proxy.user + ":" + proxy.password;
    // Capturing this holds for MixpanelEventDispatcher, whose Dispatch calls onError before
    // returning.
    m_dispatcher->Dispatch(m_eventName, m_properties, proxy.server, proxy.port, credentials,
                           [this](const char* error) {
                             if (!error || !m_onFailure) return;
                             Logging::LogDebug(g_log, "MixpanelMessage: Calling onError callback for event <{}>",
                                               m_eventName);
                             m_onFailure(error, m_eventName, m_properties);
                           });
    Logging::LogDebug(g_log, "MixpanelMessage: Event <{}> sent", m_eventName);
  } catch (const std::exception& e) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "MixpanelMessage: Sending event <{}> failed! Exception <{}>",
                 m_eventName, e.what());
  }
}

// --- MixpanelEventTracker

MixpanelEventTracker::MixpanelEventTracker(std::shared_ptr<MixpanelUserTracker::IMixpanelEventDispatcher> dispatcher,
                                           std::uint64_t serviceStartTime, ResettableCounters::Clock clock)
    : m_dispatcher(std::move(dispatcher)),
      m_sender(2),
      m_counters(std::move(clock), kPeriodSeconds, kDailyLimit),
      m_serviceStartTime(serviceStartTime) {
  // m_accepting starts false and PostEventInternal drops events until it is set, so acceptance is
  // turned on only once the sender has started.
  m_sender.Start();
  m_accepting = true;
  Logging::LogDebug(g_log, "MixpanelEventTracker: Created");
}

MixpanelEventTracker::~MixpanelEventTracker() {
  StopAndWait();
  Logging::LogDebug(g_log, "MixpanelEventTracker: Destroyed");
}

void MixpanelEventTracker::PostEvent(const std::string& eventName, UsageEventProperties properties,
                                     bool addCommonProperties, bool asynchronous, bool force) {
  try {
    PostEventInternal(eventName, std::move(properties), addCommonProperties, asynchronous, force);
  } catch (const std::exception& e) {
    // Anything thrown while counting, building or queuing is reported with empty properties,
    // because the properties were moved into the call.
    ReportMixpanelFailure(e.what(), eventName, {});
  }
}

void MixpanelEventTracker::PostEventInternal(const std::string& eventName, PropertyMap properties,
                                             bool addCommonProperties, bool asynchronous, bool force) {
  // Counted before the stopping check, so events refused while stopping still use up the day's
  // quota. With the limit 100, posts 1 to 100 pass, the 101st logs one warning, and later ones are
  // dropped silently.
  const std::int32_t count = m_counters.Count(eventName);
  if (count > m_counters.Limit()) {
    if (count == m_counters.Limit() + 1)
      Logging::LogWarning(g_log, "MixpanelEventTracker: Reject event <{}> because limit of events sent per day was reached",
                          eventName);
    return;
  }
  if (!m_accepting) {
    Logging::LogDebug(g_log, "MixpanelEventTracker: Reject event <{}> because currently stopping", eventName);
    return;
  }
  if (addCommonProperties) {
    // The poster's own keys win.
    for (auto& [key, value] : CollectCommonProperties(*this)) properties.emplace(key, std::move(value));
  }
  auto message = std::make_shared<MixpanelMessage>(
      m_dispatcher, eventName, std::move(properties),
      [](const std::string& reason, const std::string& name, const PropertyMap& values) {
        ReportMixpanelFailure(reason, name, values);
      });
  if (asynchronous)
    m_sender.Enqueue(std::move(message), force);
  else
    AsyncTelemetrySender::SyncSend(message, force);
}

void MixpanelEventTracker::StopAndWait() {
  // Runs only once: later calls, including the destructor's after an explicit call, return here.
  if (!m_accepting) return;
  Logging::LogDebug(g_log, "MixpanelEventTracker: Stop and wait for remaining async events ...");
  m_accepting = false;
  try {
    // If the first drain falls short, Abort makes transfers in flight stop polling and makes later
    // dispatches return at once, and a second drain is tried. The abort is permanent for the
    // shared dispatcher.
    if (!m_sender.Drain(10)) {
      if (m_dispatcher) m_dispatcher->Abort();
      m_sender.Drain(5);
    }
    m_sender.Stop();
    Logging::Log(g_log, Logging::LogSeverity::Information, "MixpanelEventTracker: Stopped");
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "MixpanelEventTracker: Exception while waiting on remaining async events <{}>", e.what());
  }
}

PropertyMap MixpanelEventTracker::CollectCommonProperties(const MixpanelEventTracker& tracker) {
  return Tarvex::CollectCommonProperties(tracker.m_serviceStartTime);
}

}  // namespace Velqa::Tarvex

/*
 * Serves the "firewall" requests by mapping each method name to a handler that reads its
 * parameters and calls the matching member. Each member looks up the registered FirewallEngine on
 * every call and forwards the request, or gives a neutral result (nothing, false, empty or
 * default) when no engine is registered. The constructor routes the engine's five notification
 * callbacks through weak pointers into Events::Publish. Publish wraps each record under "data" and
 * hands it to the sink that SetEventCallback stored under the Events mutex.
 */
#include "netprotection/firewall_service.h"

#include <stdexcept>

#include "caching/exclusion_requests.h"
#include "netprotection/firewall_configurator_service.h"

namespace Velqa::Tarvex {

namespace {

// A missing array is an empty list.
std::vector<ConnectionRule> RuleList(const Json::Value& value) {
  // Each element goes through ConnectionRule::FromJson, so an element that is not an object throws
  // and fails the whole request.
  std::vector<ConnectionRule> rules;
  if (value.isNull()) return rules;
  // Throws the JSON library's own error type, so a malformed list fails the request the same way a
  // failed conversion does.
  if (!value.isArray()) throw Json::LogicError("Value is not convertible to an array.");
  for (const auto& item : value) rules.push_back(ConnectionRule::FromJson(item));
  return rules;
}

using Firewall = FirewallService;
using FirewallMethod = RequestMethod<Firewall>;

// The handlers read parameters through the JSON library's as-methods, so a missing parameter reads
// as 0, false or "". For example, SetConnectionInspectEnabled without "enable" disables
// inspection.
const FirewallMethod kFirewallMethods[] = {
    {"Start", false, [](Firewall& s, const Json::Value&) { s.Start(); return None(); }},
    {"Stop", true, [](Firewall& s, const Json::Value&) { s.Stop(); return None(); }},
    {"IsActive", false, [](Firewall& s, const Json::Value&) { return Result(s.IsActive()); }},
    {"RuntimeInfo", false,
     [](Firewall& s, const Json::Value&) { return Result(FirewallRuntimeInfo::ToJson(s.RuntimeInfo())); }},
    {"StartNetworkSensor", false, [](Firewall& s, const Json::Value&) { s.StartNetworkSensor(); return None(); }},
    {"StopNetworkSensor", true, [](Firewall& s, const Json::Value&) { s.StopNetworkSensor(); return None(); }},
    {"SetConnectionInspectEnabled", true,
     [](Firewall& s, const Json::Value& p) { s.SetConnectionInspectEnabled(p["enable"].asBool()); return None(); }},
    {"SetConnectionInspectRules", true,
     [](Firewall& s, const Json::Value& p) {
       // Both lists are fully parsed before the engine is called, so a bad block rule fails the
       // request without changing the allow rules.
       s.SetConnectionInspectRules(RuleList(p["allowRules"]), RuleList(p["blockRules"]));
       return None();
     }},
    {"SetConnectionInspectTimeout", true,
     [](Firewall& s, const Json::Value& p) {
       // The timeout is read as an unsigned 64-bit number, so a negative value throws instead of
       // wrapping.
       s.SetConnectionInspectTimeout(p["timeout"].asUInt64(), p["action"].asInt());
       return None();
     }},
    {"SetConnectionInspectResult2", true,
     [](Firewall& s, const Json::Value& p) {
       // The inspect id is a text here, matching ConnectionAlert's inspectId.
       s.SetConnectionInspectResult2(p["inspectId"].asString(), p["action"].asInt());
       return None();
     }},
    {"FirewallEventsStartEnumeration", false,
     [](Firewall& s, const Json::Value& p) {
       return Result(s.FirewallEventsStartEnumeration(p["filter"].asString()));
     }},
    {"FirewallEventsNext", false,
     [](Firewall& s, const Json::Value& p) {
       // An empty batch answers with no result rather than an empty array; a missing engine also
       // yields an empty batch.
       const auto items = s.FirewallEventsNext(p["enumToken"].asString(), p["maxItems"].asInt());
       if (items.empty()) return None();
       Json::Value array(Json::arrayValue);
       for (const auto& item : items) array.append(item);
       return Result(std::move(array));
     }},
    {"FirewallEventsSeek", false,
     [](Firewall& s, const Json::Value& p) {
       // The result carries the engine's success flag, or false when there is no engine.
       return Result(s.FirewallEventsSeek(p["enumToken"].asString(), p["skip"].asInt()));
     }},
    {"FirewallEventsStopEnumeration", false,
     [](Firewall& s, const Json::Value& p) {
       s.FirewallEventsStopEnumeration(p["enumToken"].asString());
       return None();
     }},
    {"SetConnectionInspectResult", true,
     [](Firewall& s, const Json::Value& p) {
       // Behaves exactly like SetConnectionInspectResult2; both method names stay callable.
       s.SetConnectionInspectResult(p["inspectId"].asString(), p["action"].asInt());
       return None();
     }},
};

// The engine callback that publishes `event`; 0 once the service is gone.
template <class Record>
auto Relay(const std::shared_ptr<FirewallService::Events>& events, const char* event) {
  // The weak pointer keeps the callback from holding Events alive; `event` is stored as a pointer,
  // so it must outlive the callback, as the string literals passed here do.
  return [weak = std::weak_ptr<FirewallService::Events>(events), event](const Record& record) {
    const auto owner = weak.lock();
    // Returns 0 without publishing once the service's Events are gone.
    return owner ? owner->Publish(event, Record::ToJson(record)) : 0;
  };
}

}  // namespace

// Copies the sink under the lock and calls it outside the lock, so a slow sink does not block
// SetEventCallback. It returns the sink's count, and the sink receives {"data": data} under the
// service name.
int FirewallService::Events::Publish(const char* event, Json::Value data) {
  Messaging::EventSink current;
  {
    std::lock_guard guard(lock);
    current = sink;
  }
  // An engine callback that fires before SetEventCallback gets this exception.
  if (!current) throw std::runtime_error("The firewall service has no event sink");
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(data);
  return current(kName, event, payload);
}

// Callbacks are set only if an engine is registered at construction; an engine registered later
// receives none from this instance.
FirewallService::FirewallService() {
  const auto engine = FindFirewallEngine();
  if (!engine) return;
  engine->SetStatusCallback([weak = std::weak_ptr<Events>(m_events)](ProtectionStatus status) {
    const auto owner = weak.lock();
    return owner ? owner->Publish("StatusChanged", Json::Value(status)) : 0;
  });
  // Application inspection and network messages share the FirewallAlert record and differ only in
  // the event name.
  engine->SetAppInspectCallback(Relay<FirewallAlert>(m_events, "AppInspectEvent"));
  engine->SetNetMessageCallback(Relay<FirewallAlert>(m_events, "NetMessageEvent"));
  engine->SetIdsAlertCallback(Relay<IdsAlert>(m_events, "IdsAlertEvent"));
  engine->SetConnectionInspectCallback(Relay<ConnectionAlert>(m_events, "ConnectionInspectEvent"));
}

const std::string& FirewallService::GetName() const {
  // Built once from kName and returned by reference, so callers may keep the reference.
  static const std::string name = kName;
  return name;
}

void FirewallService::SetEventCallback(Messaging::EventSink sink) {
  // Shares the lock that Publish uses to copy the sink, so a publish sees either the old sink or
  // the new one.
  std::lock_guard guard(m_events->lock);
  m_events->sink = std::move(sink);
}

Json::Value FirewallService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                           std::uint32_t clientPid, bool replayed) {
  return DispatchRequest(*this, kFirewallMethods, method, parameters, clientPid, replayed);
}

void FirewallService::Start() {
  if (const auto engine = FindFirewallEngine()) engine->Start(false);
}

void FirewallService::Stop() {
  if (const auto engine = FindFirewallEngine()) engine->Stop(false, 1);
}

// False when no engine is registered.
bool FirewallService::IsActive() {
  const auto engine = FindFirewallEngine();
  return engine && engine->IsRunning();
}

FirewallRuntimeInfo FirewallService::RuntimeInfo() {
  const auto engine = FindFirewallEngine();
  // Without an engine the answer is the all-false, all-zero default record.
  return engine ? engine->GetRuntimeInfo() : FirewallRuntimeInfo();
}

void FirewallService::StartNetworkSensor() {
  if (const auto engine = FindFirewallEngine()) engine->SensorStartMonitorAll();
}

void FirewallService::StopNetworkSensor() {
  if (const auto engine = FindFirewallEngine()) engine->SensorStopMonitorAll();
}

void FirewallService::SetConnectionInspectEnabled(bool enable) {
  if (const auto engine = FindFirewallEngine()) engine->ConnectionInspectEnable(enable);
}

void FirewallService::SetConnectionInspectRules(const std::vector<ConnectionRule>& allow,
                                                const std::vector<ConnectionRule>& block) {
  if (const auto engine = FindFirewallEngine()) engine->ConnectionInspectSetRules(allow, block);
}

void FirewallService::SetConnectionInspectTimeout(std::uint64_t timeout, std::int32_t action) {
  if (const auto engine = FindFirewallEngine()) engine->ConnectionInspectSetTimeout(timeout, action);
}

void FirewallService::SetConnectionInspectResult2(const std::string& inspectId, std::int32_t action) {
  if (const auto engine = FindFirewallEngine()) engine->ConnectionInspectReply(inspectId, action);
}

std::string FirewallService::FirewallEventsStartEnumeration(const std::string& filter) {
  const auto engine = FindFirewallEngine();
  // An empty token when no engine is registered.
  return engine ? engine->TrafficLogBeginEnum(filter) : std::string();
}

std::vector<std::string> FirewallService::FirewallEventsNext(const std::string& enumToken, std::int32_t maxItems) {
  std::vector<std::string> items;
  // The engine fills `items`; it stays empty without an engine.
  if (const auto engine = FindFirewallEngine()) engine->TrafficLogGetNext(enumToken, maxItems, items);
  return items;
}

bool FirewallService::FirewallEventsSeek(const std::string& enumToken, std::int32_t skip) {
  const auto engine = FindFirewallEngine();
  return engine && engine->TrafficLogSeek(enumToken, skip);
}

void FirewallService::FirewallEventsStopEnumeration(const std::string& enumToken) {
  if (const auto engine = FindFirewallEngine()) engine->TrafficLogEndEnum(enumToken);
}

void FirewallService::SetConnectionInspectResult(const std::string& inspectId, std::int32_t action) {
  // The same engine reply as SetConnectionInspectResult2.
  SetConnectionInspectResult2(inspectId, action);
}

}  // namespace Velqa::Tarvex

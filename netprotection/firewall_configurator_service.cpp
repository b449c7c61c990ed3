/*
 * Serves the "firewallconfigurator" request methods by name through a fixed table of handlers,
 * turning JSON parameters into records and calling the service methods. Switches and options are
 * written to the app settings store first and then pushed to the registered FirewallEngine when
 * one exists. Rule and statistics requests go to the engine only. Most changes end with a
 * "ConfigurationChanged" or "IdsChanged" event sent through the sink set by SetEventCallback.
 * HandleMessage treats inspection answers specially so that a failed answer still reaches the
 * engine as a one-time block.
 */
#include "netprotection/firewall_configurator_service.h"

#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "caching/exclusion_requests.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "netprotection/firewall_engine.h"
#include "platform/core/code_page.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("Firewall");
// Matches the action that InspectActionName in the engine names "BlockOnce", and MapAction passes
// it through unchanged.
constexpr std::int32_t kBlockOnce = 4;

// Every getter and setter reads or writes this storage directly, so a value set here is what the
// engine's next start sees.
JsonStorage& Store() { return GetAppSettingsStorage(); }

// An empty list leaves the payload null.
template <class Record>
Json::Value ListResult(const std::vector<Record>& records) {
  // Because an empty list returns a null value before Result is reached, a caller cannot tell "no
  // rules" from "no engine".
  if (records.empty()) return Json::Value();
  Json::Value array(Json::arrayValue);
  for (const auto& record : records) array.append(Record::ToJson(record));
  return Result(std::move(array));
}

// A missing array is an empty list; anything else but an array cannot be converted.
const Json::Value& ArrayOf(const Json::Value& value) {
  // Function-local static, so the reference returned for a null input stays valid after the call.
  static const Json::Value empty(Json::arrayValue);
  if (value.isNull()) return empty;
  if (!value.isArray()) throw Json::LogicError("Value is not convertible to an array.");
  return value;
}

template <class Record>
std::vector<Record> RecordList(const Json::Value& value) {
  std::vector<Record> records;
  // Each element goes through Record::FromJson, so one bad element throws and the whole list is
  // rejected.
  for (const auto& item : ArrayOf(value)) records.push_back(Record::FromJson(item));
  return records;
}

std::vector<std::string> TextList(const Json::Value& value) {
  std::vector<std::string> texts;
  // asString throws for elements that cannot be converted, such as arrays or objects, which fails
  // the request.
  for (const auto& item : ArrayOf(value)) texts.push_back(item.asString());
  return texts;
}

std::wstring FromAnsi(const std::string& text) {
  if (text.empty()) return {};
  // The first call passes no buffer and only measures the needed length. The second call fills a
  // string of exactly that size, so no terminator is added.
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category());
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

using Configurator = FirewallConfiguratorService;
using ConfiguratorMethod = RequestMethod<Configurator>;

// Each entry holds a method name, a flag passed to DispatchRequest, and a handler. Parameters are
// read by member name, and a missing member is a null value: for example, SetEnabled without
// "value" reads null.asBool(), which is false.
const ConfiguratorMethod kConfiguratorMethods[] = {
    {"GetEnabled", false, [](Configurator& s, const Json::Value&) { return Result(s.GetEnabled()); }},
    {"SetEnabled", true,
     [](Configurator& s, const Json::Value& p) { s.SetEnabled(p["value"].asBool()); return None(); }},
    {"GetTelemetryOptions", false,
     [](Configurator& s, const Json::Value&) { return Result(TelemetryOptions::ToJson(s.GetTelemetryOptions())); }},
    {"SetTelemetryOptions", true,
     [](Configurator& s, const Json::Value& p) {
       // A missing or malformed "value" fails in TelemetryOptions::FromJson before anything is
       // stored.
       s.SetTelemetryOptions(TelemetryOptions::FromJson(p["value"]));
       return None();
     }},
    {"ClearStatistics", true, [](Configurator& s, const Json::Value&) { s.ClearStatistics(); return None(); }},
    {"ClearRules", true, [](Configurator& s, const Json::Value&) { s.ClearRules(); return None(); }},
    {"UpdateRules", true,
     [](Configurator& s, const Json::Value& p) { s.UpdateRules(RecordList<FirewallRule>(p["rules"])); return None(); }},
    {"AddRules", true,
     [](Configurator& s, const Json::Value& p) { s.AddRules(RecordList<FirewallRule>(p["rules"])); return None(); }},
    {"GetRules", false, [](Configurator& s, const Json::Value&) { return ListResult(s.GetRules()); }},
    {"GetRuleDetails", false,
     [](Configurator& s, const Json::Value& p) { return Result(s.GetRuleDetails(p["ruleId"].asString())); }},
    {"RemoveRules", true,
     [](Configurator& s, const Json::Value& p) { s.RemoveRules(TextList(p["ruleIds"])); return None(); }},
    // Checked: the module writes the file wherever the client names.
    {"DumpWfpFilters", true,
     [](Configurator& s, const Json::Value& p) { s.DumpWfpFilters(FromAnsi(p["path"].asString())); return None(); }},
    {"ApplyInspectAnswer", true,
     [](Configurator& s, const Json::Value& p) {
       // HandleMessage has already handled the block-once case, so only the other actions are
       // parsed here.
       const InspectAnswer answer = InspectAnswer::FromJson(p["answer"]);
       s.ApplyInspectAnswer(answer.inspectId, answer.action);
       return None();
     }},
    {"GetConnectionName", false, [](Configurator& s, const Json::Value&) { return Result(s.GetConnectionName()); }},
    {"GetAutoAllowKnownApps", false,
     [](Configurator& s, const Json::Value&) { return Result(s.GetAutoAllowKnownApps()); }},
    {"SetAutoAllowKnownApps", true,
     [](Configurator& s, const Json::Value& p) { s.SetAutoAllowKnownApps(p["value"].asBool()); return None(); }},
    {"GetReinspect", false, [](Configurator& s, const Json::Value&) { return Result(s.GetReinspect()); }},
    {"SetReinspect", true,
     [](Configurator& s, const Json::Value& p) { s.SetReinspect(p["value"].asBool()); return None(); }},
    {"GetIdsOptions", false,
     [](Configurator& s, const Json::Value&) { return Result(IdsOptions::ToJson(s.GetIdsOptions())); }},
    {"SetIdsOptions", true,
     [](Configurator& s, const Json::Value& p) { s.SetIdsOptions(IdsOptions::FromJson(p["value"])); return None(); }},
    {"IdsGetRules", false, [](Configurator& s, const Json::Value&) { return ListResult(s.IdsGetRules()); }},
    {"IdsGetRuleDetails", false,
     [](Configurator& s, const Json::Value& p) { return Result(s.IdsGetRuleDetails(p["ruleId"].asString())); }},
    {"IdsAddRules", true,
     [](Configurator& s, const Json::Value& p) { s.IdsAddRules(RecordList<IdsRule>(p["rules"])); return None(); }},
    {"IdsRemoveRules", true,
     [](Configurator& s, const Json::Value& p) { s.IdsRemoveRules(TextList(p["ruleIds"])); return None(); }},
    {"IdsClearRules", true, [](Configurator& s, const Json::Value&) { s.IdsClearRules(); return None(); }},
    {"IdsValidateRemoteAddr", false,
     [](Configurator& s, const Json::Value& p) { return Result(s.IdsValidateRemoteAddr(p["remoteAddr"].asString())); }},
};

}  // namespace

// Returns null both when nothing is registered and when the registered IFirewallEngine is not a
// FirewallEngine, so every caller checks the result.
std::shared_ptr<FirewallEngine> FindFirewallEngine() {
  return std::dynamic_pointer_cast<FirewallEngine>(DiObjects::Get<IFirewallEngine>());
}

const std::string& FirewallConfiguratorService::GetName() const {
  // Built once, so the returned reference stays valid for the life of the program.
  static const std::string name = kName;
  return name;
}

void FirewallConfiguratorService::SetEventCallback(Messaging::EventSink sink) { m_sink = std::move(sink); }

int FirewallConfiguratorService::PublishEvent(const char* event) {
  // Returns 0 when no sink is set. Otherwise it returns the sink's own result, which every caller
  // in this file ignores.
  return m_sink ? m_sink(kName, event, Json::Value()) : 0;
}

Json::Value FirewallConfiguratorService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                       std::uint32_t clientPid, bool replayed) {
  // Every method except ApplyInspectAnswer goes straight to the table.
  if (method != "ApplyInspectAnswer") return Dispatch(method, parameters, clientPid, replayed);
  const Json::Value& answer = parameters["answer"];
  // A missing "answer" or "inspectId" reads as 0.
  const std::int32_t inspectId = answer["inspectId"].asInt();
  // Blocking once needs no right: it is also what a refused answer becomes.
  if (answer["action"].asInt() == kBlockOnce) {
    // Goes straight to the service method, without Dispatch or the table entry's flag.
    ApplyInspectAnswer(inspectId, kBlockOnce);
    return Json::Value();
  }
  // If the dispatched answer throws, for example because it is refused or unparsable, the same
  // inspection is blocked once so it is not left waiting. The inner catch stops a second failure
  // from replacing the original exception, which is then rethrown.
  try {
    return Dispatch(method, parameters, clientPid, replayed);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "[Inspect] Reply exception: {}", e.what());
    try {
      ApplyInspectAnswer(inspectId, kBlockOnce);
    } catch (const std::exception&) {
    }
    throw;
  }
}

Json::Value FirewallConfiguratorService::Dispatch(const std::string& method, const Json::Value& parameters,
                                                  std::uint32_t clientPid, bool replayed) {
  return DispatchRequest(*this, kConfiguratorMethods, method, parameters, clientPid, replayed);
}

// Defaults to false when the key was never stored.
bool FirewallConfiguratorService::GetEnabled() { return Store().Get("Firewall.Enabled", false); }

// Holding the lock across the read and the write makes "old" the value actually replaced, even
// when two calls race.
void FirewallConfiguratorService::SetEnabled(bool value) {
  bool old;
  {
    std::lock_guard guard(m_enabledLock);
    old = Store().Get("Firewall.Enabled", false);
    Store().Set("Firewall.Enabled", value);
  }
  // Start's restart flag is true only on a false-to-true change. For example, old false and value
  // true gives Start(true), while true again gives Start(false), which returns early if the engine
  // is running. Disabling always calls Stop(false, 1), and the event is published even without an
  // engine.
  if (const auto engine = FindFirewallEngine()) {
    if (value)
      engine->Start(value != old);
    else
      engine->Stop(false, 1);
  }
  PublishEvent("ConfigurationChanged");
}

TelemetryOptions FirewallConfiguratorService::GetTelemetryOptions() {
  // All three telemetry switches default to true.
  return {Store().Get("Firewall.TelemetryStatistics", true), Store().Get("Firewall.TelemetryIds", true),
          Store().Get("Firewall.TelemetryInspect", true)};
}

namespace {

// A runtime option reaches a running module, or is applied at its next start.
template <class Send>
void ApplyRuntimeOption(Send send) {
  // Exceptions are logged at Debug and dropped. The value is already stored, so PushStoredOptions
  // applies it at the next engine start.
  const auto engine = FindFirewallEngine();
  if (!engine) return;
  try {
    send(*engine);
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Failed to apply runtime option: {}", e.what());
  }
}

// A rule or statistics request: the engine's operation, then the event.
template <class Operation>
void ChangeRules(Configurator& service, Operation operation) {
  // Without an engine there is no event. If the operation throws, the exception reaches the caller
  // and no event is published.
  const auto engine = FindFirewallEngine();
  if (!engine) return;
  operation(*engine);
  service.PublishEvent("ConfigurationChanged");
}

}  // namespace

void FirewallConfiguratorService::SetTelemetryOptions(const TelemetryOptions& options) {
  // Stored before the engine is told, so a failed runtime update still takes effect at the next
  // start.
  Store().Set("Firewall.TelemetryStatistics", options.statistics);
  Store().Set("Firewall.TelemetryIds", options.ids);
  Store().Set("Firewall.TelemetryInspect", options.inspections);
  ApplyRuntimeOption([&](FirewallEngine& engine) { engine.SetOptions(std::nullopt, std::nullopt, options); });
  PublishEvent("ConfigurationChanged");
}

void FirewallConfiguratorService::ClearStatistics() {
  ChangeRules(*this, [](FirewallEngine& engine) { engine.ClearStatistics(); });
}

void FirewallConfiguratorService::ClearRules() {
  ChangeRules(*this, [](FirewallEngine& engine) { engine.ClearRules(); });
}

void FirewallConfiguratorService::UpdateRules(const std::vector<FirewallRule>& rules) {
  ChangeRules(*this, [&](FirewallEngine& engine) { engine.UpdateRules(rules); });
}

void FirewallConfiguratorService::AddRules(const std::vector<FirewallRule>& rules) {
  // The list is sent through the engine's SetRules, which issues "method_set_rules", not the
  // update request.
  ChangeRules(*this, [&](FirewallEngine& engine) { engine.SetRules(rules); });
}

std::vector<FirewallRule> FirewallConfiguratorService::GetRules() {
  const auto engine = FindFirewallEngine();
  // Engine errors, including a reply that is not an array, propagate to the client.
  return engine ? engine->GetRules() : std::vector<FirewallRule>();
}

std::string FirewallConfiguratorService::GetRuleDetails(const std::string& ruleId) {
  const auto engine = FindFirewallEngine();
  // Returns the same "{}" text the engine uses for an empty reply.
  return engine ? engine->GetRuleDetails(ruleId) : "{}";
}

void FirewallConfiguratorService::RemoveRules(const std::vector<std::string>& ruleIds) {
  ChangeRules(*this, [&](FirewallEngine& engine) { engine.RemoveRules(ruleIds); });
}

void FirewallConfiguratorService::DumpWfpFilters(const std::wstring& path) {
  // Does nothing without an engine. The path is converted back to the ANSI code page by the
  // engine.
  if (const auto engine = FindFirewallEngine()) engine->DumpFilters(path);
}

void FirewallConfiguratorService::ApplyInspectAnswer(std::int32_t inspectId, std::int32_t action) {
  // The engine maps any action outside 2 to 4 to 1 before sending it.
  if (const auto engine = FindFirewallEngine()) engine->AppInspectReply({inspectId, action});
}

std::string FirewallConfiguratorService::GetConnectionName() {
  const auto engine = FindFirewallEngine();
  return engine ? engine->GetConnectionName() : std::string();
}

bool FirewallConfiguratorService::GetAutoAllowKnownApps() { return Store().Get("Firewall.AutoAllowKnownApps", true); }

void FirewallConfiguratorService::SetAutoAllowKnownApps(bool value) {
  Store().Set("Firewall.AutoAllowKnownApps", value);
  ApplyRuntimeOption([&](FirewallEngine& engine) { engine.SetOptions(value, std::nullopt, std::nullopt); });
  PublishEvent("ConfigurationChanged");
}

bool FirewallConfiguratorService::GetReinspect() { return Store().Get("Firewall.Reinspect", true); }

void FirewallConfiguratorService::SetReinspect(bool value) {
  Store().Set("Firewall.Reinspect", value);
  ApplyRuntimeOption([&](FirewallEngine& engine) { engine.SetOptions(std::nullopt, value, std::nullopt); });
  PublishEvent("ConfigurationChanged");
}

IdsOptions FirewallConfiguratorService::GetIdsOptions() {
  IdsOptions options;
  options.enabled = Store().Get("Firewall.Ids.Enabled", true);
  options.autoBlockIntruders = Store().Get("Firewall.Ids.BlockIntruders", true);
  // The block period defaults to 300 when it was never stored.
  options.autoBlockPeriod = Store().Get("Firewall.Ids.BlockPeriod", std::int32_t{300});
  options.autoBlockPrivateIntruders = Store().Get("Firewall.Ids.BlockPrivateIntruders", false);
  options.enableEchoReplies = Store().Get("Firewall.Ids.EchoReplies", false);
  options.autoBlockLocalIntruders = Store().Get("Firewall.Ids.BlockLocalIntruders", false);
  return options;
}

void FirewallConfiguratorService::SetIdsOptions(const IdsOptions& options) {
  Store().Set("Firewall.Ids.Enabled", options.enabled);
  Store().Set("Firewall.Ids.BlockIntruders", options.autoBlockIntruders);
  Store().Set("Firewall.Ids.BlockPrivateIntruders", options.autoBlockPrivateIntruders);
  Store().Set("Firewall.Ids.BlockPeriod", options.autoBlockPeriod);
  Store().Set("Firewall.Ids.EchoReplies", options.enableEchoReplies);
  Store().Set("Firewall.Ids.BlockLocalIntruders", options.autoBlockLocalIntruders);
  ApplyRuntimeOption([&](FirewallEngine& engine) { engine.IdsSetOptions(options); });
  // Publishes "IdsChanged" rather than "ConfigurationChanged", even when the engine update fails.
  PublishEvent("IdsChanged");
}

std::vector<IdsRule> FirewallConfiguratorService::IdsGetRules() {
  const auto engine = FindFirewallEngine();
  return engine ? engine->IdsGetRules() : std::vector<IdsRule>();
}

std::string FirewallConfiguratorService::IdsGetRuleDetails(const std::string& ruleId) {
  const auto engine = FindFirewallEngine();
  return engine ? engine->IdsGetRuleDetails(ruleId) : "{}";
}

void FirewallConfiguratorService::IdsAddRules(const std::vector<IdsRule>& rules) {
  // Unlike the firewall rule methods, the IDS rule changes here publish no event.
  if (const auto engine = FindFirewallEngine()) engine->IdsAddRules(rules);
}

void FirewallConfiguratorService::IdsRemoveRules(const std::vector<std::string>& ruleIds) {
  if (const auto engine = FindFirewallEngine()) engine->IdsRemoveRules(ruleIds);
}

void FirewallConfiguratorService::IdsClearRules() {
  if (const auto engine = FindFirewallEngine()) engine->IdsClearRules();
}

bool FirewallConfiguratorService::IdsValidateRemoteAddr(const std::string& address) {
  const auto engine = FindFirewallEngine();
  // Returns false without an engine, and also when the reply has no "result".
  return engine && engine->IdsValidateRemoteAddr(address);
}

void FirewallConfiguratorService::ApplyOptionsToEngine() {
  const auto engine = FindFirewallEngine();
  if (!engine) return;
  // Nothing is caught here, so a failed option request fails the engine start that called it.
  engine->SetOptions(GetAutoAllowKnownApps(), GetReinspect(), GetTelemetryOptions());
}

// Writes the stored values back unchanged, pushes them through ApplyRuntimeOption so engine errors
// are swallowed, and publishes "IdsChanged" on every start.
void FirewallConfiguratorService::ReapplyIdsOptions() { SetIdsOptions(GetIdsOptions()); }

}  // namespace Velqa::Tarvex

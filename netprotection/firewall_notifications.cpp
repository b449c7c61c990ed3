// The firewall module's notifications: alerts to the service's callbacks,
// relays to the behaviour protection and the configurator, engine status and
// telemetry reports.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "netprotection/firewall_configurator_service.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/telemetry_specs.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("Firewall");

// The member of an object, null when `object` is not one: a missing parent reads as missing.
const Json::Value& Member(const Json::Value& object, const char* key) {
  // The static null lets a chained lookup such as Member(Member(params, "inspect_context"),
  // "inspect_id") read as null when a parent is missing or is not an object, and the reference
  // stays valid after the call returns.
  static const Json::Value null;
  return object.isObject() ? object[key] : null;
}

// Builds the reply to an inspect notification, {"receivers": n}, where n is what the callback
// returned; with no callback set, n is 0.
std::string Receivers(int count) {
  Json::Value reply(Json::objectValue);
  reply["receivers"] = count;
  return JsonToString(reply);
}

// An unset callback counts as 0, so a notification with no listener still gets a well-formed
// reply.
template <class Callback, class Record>
int Call(const Callback& callback, const Record& record) {
  return callback ? callback(record) : 0;
}

}  // namespace

// Both shape checks run before any field is read, so a bad alert fails as a whole and no partly
// filled record is returned.
FirewallAlert ParseFirewallAlert(const Json::Value& params) {
  const Json::Value& inspectId = Member(Member(params, "inspect_context"), "inspect_id");
  if (!inspectId.isUInt()) throw std::runtime_error("failed to parse inspect ID");
  const Json::Value& file = Member(params, "file");
  if (!file.isObject()) throw std::runtime_error("failed to parse 'file' value");
  // Indexing here is sound because the check above passed only if params and "inspect_context" are
  // both objects; otherwise Member would have yielded null and thrown.
  const Json::Value& context = params["inspect_context"];
  FirewallAlert alert;
  // Out of the int range the library's conversion fails the notification.
  alert.inspectId = inspectId.asInt();
  alert.inspectType = context["inspect_type"].asInt();
  alert.ruleId = context["rule_id"].asString();
  alert.name = file["app_name"].asString();
  alert.productName = file["app_product_name"].asString();
  alert.version = file["app_version"].asString();
  alert.productVersion = file["app_product_version"].asString();
  alert.copyright = file["app_copyright"].asString();
  alert.comments = file["app_comments"].asString();
  alert.path = file["app_path"].asString();
  alert.lastWriteTime = file["lastmodified"].asString();
  alert.pid = file["pid"].asInt();
  alert.commandLine = file["app_cmd_line"].asString();
  // The parent pid is kept as decimal text, so 4 becomes "4"; a missing value reads as 0 and
  // becomes "0", not the empty text.
  alert.parentPid = std::to_string(file["process_parent_pid"].asUInt());
  alert.parentPath = file["process_parent_path"].asString();
  alert.sha256 = file["sha256"].asString();
  return alert;
}

// Unlike ParseFirewallAlert, nothing is checked first: missing members of "process" or "network"
// read as empty texts or zeros.
ConnectionAlert ParseConnectionAlert(const Json::Value& params) {
  const Json::Value& process = params["process"];
  const Json::Value& network = params["network"];
  ConnectionAlert alert;
  alert.time = params["time"].asString();
  alert.inspectId = params["inspectId"].asString();
  alert.pid = process["pid"].asUInt64();
  alert.path = process["path"].asString();
  alert.sessionId = process["sessionId"].asInt();
  alert.sid = process["sid"].asString();
  // Any nonzero "inbound" value counts as inbound.
  alert.inbound = network["inbound"].asInt() != 0;
  alert.family = network["family"].asInt();
  // The address types are read unsigned, then narrowed to the record's signed 32-bit field.
  alert.localAddressType = static_cast<std::int32_t>(network["localAddressType"].asUInt());
  alert.localAddress = network["localAddress"].asString();
  alert.localPort = network["localPort"].asInt();
  alert.remoteAddressType = static_cast<std::int32_t>(network["remoteAddressType"].asUInt());
  alert.remoteAddress = network["remoteAddress"].asString();
  alert.remoteDomain = network["remoteDomain"].asString();
  alert.remotePort = network["remotePort"].asInt();
  alert.protocol = network["protocol"].asInt();
  return alert;
}

// The IDS alert is a flat object; every field is read straight from params.
IdsAlert ParseIdsAlert(const Json::Value& params) {
  IdsAlert alert;
  alert.time = params["time"].asString();
  alert.localAddr = params["localAddr"].asString();
  alert.localMac = params["localMac"].asString();
  alert.remoteAddr = params["remoteAddr"].asString();
  alert.remoteDomain = params["remoteDomain"].asString();
  alert.ruleId = params["ruleId"].asString();
  alert.details = params["details"].asString();
  alert.type = params["type"].asInt();
  return alert;
}

// Only the inspect notifications and "method_ask_wardel" produce reply text; every other method,
// including an unknown one, returns the empty text. The lambda parses params only in the branches
// that need an object, so the traffic feed and IDS alert receive the raw text.
std::string FirewallEngine::OnModuleNotification(const std::string& method, const std::string& params) {
  const auto object = [&] { return ParseJson(params, JsonKind::Object); };
  if (method == "method_traffic_feed") {
    OnTrafficFeed(params);
  } else if (method == "method_app_event") {
    OnAppEvent(object());
  } else if (method == "method_app_inspect") {
    return OnAppInspect(object());
  } else if (method == "method_connection_inspect") {
    return OnConnectionInspect(object());
  } else if (method == "method_send_telemetry") {
    OnSendTelemetry(object());
  } else if (method == "method_notify_engine_status") {
    OnEngineStatus(object());
  } else if (method == "method_fire_ids_alert") {
    OnIdsAlert(params);
  } else if (method == "method_fire_ids_changed" || method == "method_fire_configuration_changed") {
    // The event is published only when the registered configurator is the concrete
    // FirewallConfiguratorService; otherwise the change is dropped without error.
    if (const auto configurator =
            std::dynamic_pointer_cast<FirewallConfiguratorService>(DiObjects::Get<IFirewallConfiguratorService>()))
      configurator->PublishEvent(method == "method_fire_ids_changed" ? "IdsChanged" : "ConfigurationChanged");
  } else if (method == "method_ask_wardel") {
    // The reply is whatever the behaviour protection returns for the raw params. When that service
    // is absent, the reply is empty.
    if (const auto wardel = DiObjects::Get<IWardelProtectionService>()) return wardel->GetInfo(params);
  }
  return {};
}

void FirewallEngine::OnTrafficFeed(const std::string& params) {
  // Anything shorter than two characters is rejected, since even an empty object "{}" takes two.
  // Longer text is passed on unparsed.
  if (params.size() < 2) throw std::runtime_error("invalid input params");
  const auto wardel = DiObjects::Get<IWardelProtectionService>();
  // When the behaviour protection service or its module is missing, the feed is dropped without
  // error.
  if (!wardel) return;
  if (const auto module = wardel->GetProtectionCpp()) module->AddSensorInfo(0, params.c_str());
}

void FirewallEngine::OnAppEvent(const Json::Value& params) {
  const FirewallAlert alert = ParseFirewallAlert(params);
  // The decision is logged by name; a value that InspectActionName does not know logs as an empty
  // name.
  const std::int32_t decision = params["answer_decision"].asInt();
  Logging::Log(g_log, Logging::LogSeverity::Information, "[Inspect] [{}] '{}' {}", InspectActionName(decision),
               alert.path, alert.sha256);
  // The callback's result is ignored and no reply is sent, unlike OnAppInspect.
  Call(m_onNetMessage, alert);
}

std::string FirewallEngine::OnAppInspect(const Json::Value& params) {
  const FirewallAlert alert = ParseFirewallAlert(params);
  Logging::LogWarning(g_log, "[Inspect:{}] [{}] '{}' {}", alert.inspectId, "Prompt", alert.path, alert.sha256);
  // The module learns from the reply how many receivers took the prompt.
  return Receivers(Call(m_onAppInspect, alert));
}

std::string FirewallEngine::OnConnectionInspect(const Json::Value& params) {
  return Receivers(Call(m_onConnectionInspect, ParseConnectionAlert(params)));
}

void FirewallEngine::OnIdsAlert(const std::string& params) {
  // The empty text is rejected here, before ParseJson runs.
  if (params.empty()) throw std::runtime_error("invalid input json");
  const Json::Value object = ParseJson(params, JsonKind::Object);
  const IdsAlert alert = ParseIdsAlert(object);
  Call(m_onIdsAlert, alert);
  std::string address = alert.remoteAddr;
  if (!alert.remoteDomain.empty()) address += " (" + alert.remoteDomain + ")";
  // "blocked" and "blockPeriod" are read from the raw object, because IdsAlert does not carry
  // them.
  if (object["blocked"].asBool())
    Logging::LogWarning(g_log, "[Intrusion] Blocked port scan from {} for {} seconds", address,
                        object["blockPeriod"].asInt());
  else
    Logging::LogWarning(g_log, "[Intrusion] Detected port scan from {}", address);
}

void FirewallEngine::OnEngineStatus(const Json::Value& params) {
  const std::uint32_t code = params["code"].asUInt();
  // Code 0 means the engine started and is reported as status 1. Any other code is logged in hex
  // and stops the engine with tryLock set.
  if (code == 0) {
    NotifyStatus(1);
    return;
  }
  Logging::LogError(g_log, "Engine failed to start: 0x{:x} \"{}\"", code, params["message"].asString());
  Stop(true, 1);
}

void FirewallEngine::OnSendTelemetry(const Json::Value& params) {
  const Json::Value& report = params["report"];
  // "report" must be an unsigned 64-bit integer holding the address of the spec. Any other value,
  // or disabled telemetry, skips the report silently.
  if (!report.isUInt64() || !IsTelemetryEnabled()) return;
  // The module lives in the process and keeps the spec alive during the call.
  const auto& spec = *reinterpret_cast<const FirewallSdk::TelemetrySpecs::Report*>(
      static_cast<std::uintptr_t>(report.asUInt64()));
  const std::string description = FirewallSdk::TelemetrySpecs::Describe(spec);
  // Timing starts before Submit, so both the success log and the failure log show how long the
  // submission took.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  try {
    FirewallSdk::TelemetrySpecs::Submit(spec, GetProgramDataTempDirectory());
    Logging::LogDebug(g_log, "[Telemetry] Reported [{}] in {}ms", description, elapsed());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "[Telemetry] Failed to report [{}] in {}ms: {}", description, elapsed(), e.what());
  }
}

}  // namespace Velqa::Tarvex

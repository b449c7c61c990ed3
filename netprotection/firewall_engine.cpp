/*
 * Loads "firewall.dll" from the executable's folder and drives it through four exported entry
 * points: initialize, uninitialize, a JSON request call and a setup command. FirewallModule
 * reference-counts the library, so each request holds it loaded for its duration, while a start
 * keeps one extra reference until Teardown. FirewallEngine builds the start JSON, initializes the
 * module with callbacks that point back to itself, pushes the stored options, then sends
 * "method_start". It also maps every rule, IDS, inspection, sensor and traffic-log request to one
 * named module method with JSON text parameters. Replies carrying an "error" object become
 * callout_error exceptions. FirewallNotifyCallback carries module notifications back into the
 * engine and returns replies in the same error shape.
 */
#include "netprotection/firewall_engine.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>

#include "common/telemetry_callbacks.h"
#include "common/data_folders.h"
#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "engine/core_sdk_loader.h"
#include "netprotection/firewall_configurator_service.h"
#include "platform/core/code_page.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "platform/files/module.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("Firewall");

constexpr std::uint32_t kProcNotFound = 127;
constexpr std::uint32_t kInternalError = 1359;
constexpr std::uint32_t kNoMoreItems = 18;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotActive = 1062;
constexpr DWORD kPathBuffer = 4096;

FirewallSdk::callout_error CalloutError(std::uint32_t code, std::string message = {}) {
  // Without a message from the module, the Windows text for the code is used.
  if (message.empty()) message = Platform::Win32ErrorText(code);
  return FirewallSdk::callout_error(message, code);
}

std::system_error SystemError(std::uint32_t code) {
  return std::system_error(static_cast<int>(code), Platform::Win32Category());
}

// A parameter object whose every member was left out is the text null.
std::string ParamText(const Json::Value& params) {
  // Only an empty object becomes "null". For example, SetOptions with all three arguments empty
  // sends "null", not "{}".
  if (params.isObject() && params.empty()) return "null";
  return JsonToString(params);
}

// A null pointer gives an empty string, which Relay then leaves out of the parameters.
std::string TextOrEmpty(const wchar_t* text) { return text ? WideToUtf8(text) : std::string(); }

// Keeps 2, 3 and 4 and turns everything else into 1. For example, 0 ("None") and 7 both become 1
// ("Permit").
std::int32_t MapAction(std::int32_t action) { return action >= 2 && action <= 4 ? action : 1; }

std::string ToNarrowCodePage(const std::wstring& text) {
  if (text.empty()) return {};
  // Uses the same measure-then-fill pattern as FromAnsi in the configurator, in the other
  // direction, so an ANSI path sent by a client round-trips to the same bytes.
  const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  if (size <= 0) throw SystemError(GetLastError());
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
  return narrow;
}

}  // namespace

// Unknown actions get an empty name. This happens only in the log line of AppInspectReply, because
// sent actions are mapped first.
std::string InspectActionName(std::int32_t action) {
  switch (action) {
    case 0: return "None";
    case 1: return "Permit";
    case 2: return "Block";
    case 3: return "PermitOnce";
    case 4: return "BlockOnce";
    default: return "";
  }
}

// ---- the module ----

std::uint32_t FirewallModule::Acquire() {
  // Only the first reference loads the library. Later calls just count, and return 0 even if no
  // library was loaded.
  std::lock_guard guard(m_lock);
  if (m_count++ > 0) return 0;
  std::uint32_t code = 0;
  // A path that cannot be read fails the load: the bare name would be looked
  // for along the search path.
  std::wstring buffer(kPathBuffer, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathBuffer);
  // A length equal to the buffer size with ERROR_INSUFFICIENT_BUFFER means the path was truncated,
  // so it is treated as a failure rather than used.
  if (length == 0 || (length == kPathBuffer && GetLastError() == ERROR_INSUFFICIENT_BUFFER)) {
    code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    if (code == 0) code = kInternalError;
  } else {
    buffer.resize(length);
    const auto slash = buffer.find_last_of(L"\\/");
    // If no separator is found, the bare file name is loaded.
    const std::wstring path = (slash == std::wstring::npos ? std::wstring() : buffer.substr(0, slash + 1)) + L"firewall.dll";
    m_module = LoadLibraryW(path.c_str());
    if (!m_module) {
      code = GetLastError();
      if (code == 0) code = kInternalError;
    } else {
      m_initialize = reinterpret_cast<FirewallSdk::Initialize2Function>(GetProcAddress(m_module, FirewallSdk::kInitialize2));
      m_uninitialize =
          reinterpret_cast<FirewallSdk::UninitializeFunction>(GetProcAddress(m_module, FirewallSdk::kUninitialize));
      m_call = reinterpret_cast<FirewallSdk::CallFunction>(GetProcAddress(m_module, FirewallSdk::kCall));
      m_invoke = reinterpret_cast<FirewallSdk::InvokeFunction>(GetProcAddress(m_module, FirewallSdk::kInvoke));
      // All four exports must be present. A library missing any of them fails with kProcNotFound
      // and is freed by the Release below.
      if (!m_initialize || !m_uninitialize || !m_call || !m_invoke) code = kProcNotFound;
    }
  }
  // Undoes this call's increment. Because the count then returns to 0, the library and the entry
  // points are cleared.
  if (code != 0) Release();
  return code;
}

void FirewallModule::Release() {
  std::lock_guard guard(m_lock);
  // The library is freed only when the last reference goes. A count pushed below zero by an
  // unmatched Release is reset to 0.
  if (--m_count == 0) {
    if (m_module) FreeLibrary(m_module);
    m_module = nullptr;
    m_initialize = nullptr;
    m_uninitialize = nullptr;
    m_call = nullptr;
    m_invoke = nullptr;
  } else if (m_count < 0) {
    m_count = 0;
  }
}

std::string FirewallModule::Invoke(const char* method, const std::string* params) {
  // Each request holds its own reference, so a concurrent Teardown cannot free the library during
  // the call.
  if (const std::uint32_t code = Acquire()) throw CalloutError(code);
  FirewallSdk::CallFunction call;
  {
    std::lock_guard guard(m_lock);
    // The pointer is copied under the lock and called without it, so long module calls do not
    // block Acquire or Release.
    call = m_call;
  }
  char* reply = nullptr;
  // The destructor frees the module-allocated reply from the process heap and drops the reference.
  // It also runs when building the result string throws.
  struct Cleanup {
    FirewallModule& module;
    char*& reply;
    ~Cleanup() {
      if (reply) HeapFree(GetProcessHeap(), 0, reply);
      module.Release();
    }
  } cleanup{*this, reply};
  // m_context is null before Initialize and after Teardown. The call is still made with that null
  // context.
  reply = call(method, params ? params->data() : nullptr, params ? params->size() : 0, m_context.load());
  return reply ? std::string(reply) : std::string();
}

namespace {

// The parsed reply; an "error" object throws.
Json::Value CheckedReply(const std::string& text) {
  // An empty reply is a null value, not an error.
  if (text.empty()) return Json::Value();
  Json::Value reply = ParseJson(text, JsonKind::ObjectOrArray);
  // An "error" object with a code of 0 or no code is reported as kInternalError, keeping its
  // message.
  if (reply.isObject() && reply["error"].isObject()) {
    const Json::Value& error = reply["error"];
    std::uint32_t code = error["code"].asUInt();
    if (code == 0) code = kInternalError;
    throw CalloutError(code, error["message"].asString());
  }
  return reply;
}

}  // namespace

void FirewallModule::CallVoid(const char* method, const std::string* params) { CheckedReply(Invoke(method, params)); }

// Returns the raw text without checking for an "error" object.
std::string FirewallModule::CallText(const char* method, const std::string* params) { return Invoke(method, params); }

Json::Value FirewallModule::CallJson(const char* method, const std::string* params) {
  return CheckedReply(Invoke(method, params));
}

bool FirewallModule::SendStart() {
  // Without an initialized context, no request is sent. Only callout_error is turned into false,
  // and other exceptions from parsing the reply propagate.
  if (!HasContext()) return false;
  try {
    CallVoid("method_start");
    return true;
  } catch (const FirewallSdk::callout_error&) {
    return false;
  }
}

bool FirewallModule::SendStop(std::int32_t stopFlags) {
  if (!HasContext()) return false;
  Json::Value params;
  params["stopFlags"] = stopFlags;
  const std::string text = JsonToString(params);
  try {
    CallVoid("method_stop", &text);
    return true;
  } catch (const FirewallSdk::callout_error&) {
    return false;
  }
}

std::uint32_t FirewallModule::AcquireForStart() {
  std::lock_guard guard(m_lock);
  // At most one start reference exists at a time. A repeated call takes no further reference.
  if (m_startReference) return 0;
  const std::uint32_t code = Acquire();
  if (code == 0) m_startReference = true;
  return code;
}

std::uint32_t FirewallModule::Initialize(const FirewallSdk::FirewallInitParams& params) {
  FirewallSdk::Initialize2Function initialize;
  {
    std::lock_guard guard(m_lock);
    initialize = m_initialize;
  }
  if (!initialize) return kProcNotFound;
  void* context = nullptr;
  const int result = initialize(&params, &context);
  // The context is kept only when initialization returns 0. The nonzero result is returned as a
  // Win32 code.
  if (result == 0) m_context.store(context);
  return static_cast<std::uint32_t>(result);
}

void FirewallModule::Teardown() {
  FirewallSdk::UninitializeFunction uninitialize;
  {
    std::lock_guard guard(m_lock);
    uninitialize = m_uninitialize;
  }
  if (void* context = m_context.load(); context && uninitialize) {
    // On failure the context is kept and the start reference is not dropped, because the throw
    // comes first.
    if (const int result = uninitialize(context)) throw SystemError(static_cast<std::uint32_t>(result));
    m_context.store(nullptr);
  }
  std::lock_guard guard(m_lock);
  // Only the start's own reference: a call of another thread keeps its library.
  if (std::exchange(m_startReference, false)) Release();
}

std::uint32_t FirewallModule::RunSetupCommand(bool install, const std::wstring& driverPath) {
  if (const std::uint32_t code = Acquire()) return code;
  FirewallSdk::InvokeFunction invoke;
  {
    std::lock_guard guard(m_lock);
    invoke = m_invoke;
  }
  std::int32_t result = 0;
  try {
    std::string command = install ? "install" : "uninstall";
    // Builds, for example, "install --driver-path=\"D\" --return=hwnd", or "uninstall
    // --return=hwnd" when no path is given.
    if (!driverPath.empty()) command += " --driver-path=\"" + ToNarrowCodePage(driverPath) + "\"";
    command += " --return=hwnd";
    // The setup command's result comes back through the out parameter, not the return value.
    invoke(&result, GetModuleHandleW(nullptr), command.c_str(), 0);
  } catch (...) {
    // The reference is dropped on both the exception path and the normal path.
    Release();
    throw;
  }
  Release();
  return static_cast<std::uint32_t>(result);
}

// ---- the engine ----

FirewallEngine::FirewallEngine(std::wstring serviceName) : m_serviceName(std::move(serviceName)) {}

// Blocks on m_stopLock, so destruction waits for any Stop already in progress.
FirewallEngine::~FirewallEngine() { Stop(false, 1); }

// Passive ("sensor") mode is simply the firewall being disabled in the store, which is why
// SetEnabled writes before starting.
bool FirewallEngine::IsPassiveMode() { return !GetAppSettingsStorage().Get("Firewall.Enabled", false); }

void FirewallEngine::NotifyStatus(ProtectionStatus status) {
  if (m_onStatus) m_onStatus(status);
}

std::string FirewallEngine::BuildStartJson() const {
  Json::Value start;
  start["passiveMode"] = IsPassiveMode();
  start["logDirectory"] = PathToUtf8(GetDataDirectory(L"logs"));
  start["dataDirectory"] = PathToUtf8(GetDataDirectory(L"common") + L"\\firewall");
  start["tempDirectory"] = PathToUtf8(GetProgramDataTempDirectory());
  start["serviceName"] = WideToUtf8(m_serviceName);
  start["yocAppPath"] = WideToUtf8(GetYocApplicationPath());
  start["wscAppName"] = GetConfigStorage().Get("WscAppName", std::string("Velqa Tarvex SDK"));
  start["wscRemediationFile"] = "";
  start["uniqueId"] = GetUniqueId(true);
  start["installTime"] = GetInstallDateText();
  return JsonToString(start);
}

void FirewallEngine::Start(bool restart) {
  // Start serializes on its own lock, not m_stopLock, so a Stop can run alongside it.
  std::lock_guard start(m_startLock);
  if (m_running.load()) {
    if (!restart) return;
    // On a restart, the module is torn down only if the stop request was accepted.
    m_running.exchange(false);
    if (m_module.SendStop(1)) m_module.Teardown();
  }
  Logging::Log(g_log, Logging::LogSeverity::Information, "Engine starting in '{}' mode", IsPassiveMode() ? "sensor" : "inspector");

  const Logging::LogCallbacksV2 logCallbacks = Logging::GetLogCallbacksV2();
  // params stores pointers to logCallbacks and startJson, so both locals must outlive the
  // Initialize call below.
  const std::string startJson = BuildStartJson();
  FirewallSdk::FirewallInitParams params{};
  params.size = sizeof params;
  params.logCallbacks = &logCallbacks;
  params.telemetryCallbacks = GetTelemetryCallbacks();
  if (const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>()) params.engineParameters = loader->InitializeParameters();
  params.notify = &FirewallNotifyCallback;
  // The module passes this pointer back as the context of FirewallNotifyCallback.
  params.context = this;
  params.startJson = startJson.c_str();

  // Errors from here on throw a system_error carrying the Win32 code to the caller of Start.
  if (const std::uint32_t code = m_module.AcquireForStart()) throw SystemError(code);
  if (const std::uint32_t code = m_module.Initialize(params)) throw SystemError(code);

  // Sent after initialization but before "method_start", so the module starts with the stored
  // options. An exception here stops Start before the start request.
  PushStoredOptions();

  const bool running = m_module.SendStart();
  // The running flag follows the start request's outcome. A refused start tears the module down
  // again.
  m_running.exchange(running);
  if (running) {
    if (const auto wardel = DiObjects::Get<IWardelProtectionService>()) wardel->StartFirewallSensor();
    // 1 is reported only after an accepted start and 0 after a refused one. Stop reports 0 only if
    // the engine was running.
    NotifyStatus(1);
  } else {
    m_module.Teardown();
    NotifyStatus(0);
  }
}

void FirewallEngine::Stop(bool tryLock, std::uint32_t stopFlags) {
  std::unique_lock stop(m_stopLock, std::defer_lock);
  if (tryLock) {
    // With tryLock set, a Stop that finds another Stop in progress returns at once and does
    // nothing.
    if (!stop.try_lock()) return;
  } else {
    stop.lock();
  }
  // Cleared first, so requests guarded by IsRunning stop being relayed while the module is being
  // shut down.
  const bool wasRunning = m_running.exchange(false);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Engine stop");
  // Each step's exceptions are swallowed, so teardown is still attempted when the sensor stop or
  // the stop request fails.
  try {
    if (const auto wardel = DiObjects::Get<IWardelProtectionService>()) wardel->StopFirewallSensor();
  } catch (const std::exception&) {
  }
  try {
    m_module.SendStop(static_cast<std::int32_t>(stopFlags));
  } catch (const std::exception&) {
  }
  try {
    m_module.Teardown();
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Uninitialize failed: {}. Safely ignored", e.what());
  }
  if (wasRunning && m_onStatus) m_onStatus(0);
}

// The result code of the setup command is discarded.
void FirewallEngine::UninstallDriver() { m_module.RunSetupCommand(false, std::wstring()); }

void FirewallEngine::PushStoredOptions() {
  // With a configurator, the full stored settings are sent. Without one, defaults are sent:
  // auto-allow and reinspect are left out, and only the first telemetry member is on.
  if (const auto configurator =
          std::dynamic_pointer_cast<FirewallConfiguratorService>(DiObjects::Get<IFirewallConfiguratorService>())) {
    configurator->ApplyOptionsToEngine();
    configurator->ReapplyIdsOptions();
    return;
  }
  SetOptions(std::nullopt, std::nullopt, TelemetryOptions{true, false, false});
}

// ---- requests ----

void FirewallEngine::SetOptions(std::optional<bool> autoAllowKnownApps, std::optional<bool> reinspect,
                                std::optional<TelemetryOptions> telemetry) {
  // Only the arguments given are sent. For example, SetOptions(true, nullopt, nullopt) sends
  // {"autoAllowKnownApps":true}.
  Json::Value params(Json::objectValue);
  if (autoAllowKnownApps) params["autoAllowKnownApps"] = *autoAllowKnownApps;
  if (reinspect) params["enableReinspect"] = *reinspect;
  if (telemetry) {
    params["enableStatisticTelemetry"] = telemetry->statistics;
    params["enableInspectTelemetry"] = telemetry->inspections;
    params["enableIntrusionTelemetry"] = telemetry->ids;
  }
  const std::string text = ParamText(params);
  m_module.CallVoid("method_set_options", &text);
}

namespace {

template <class Record>
std::string ListText(const std::vector<Record>& records) {
  // An empty list is sent as "[]", unlike the configurator's null result for an empty list.
  Json::Value list(Json::arrayValue);
  for (const auto& record : records) list.append(Record::ToJson(record));
  return JsonToString(list);
}

std::string IdListText(const std::vector<std::string>& ids) {
  Json::Value list(Json::arrayValue);
  for (const auto& id : ids) list.append(id);
  return JsonToString(list);
}

template <class Record>
std::vector<Record> ReadList(const Json::Value& reply, const char* invalid) {
  // An empty reply parses to null and fails here too, with the given message.
  if (!reply.isArray()) throw std::runtime_error(invalid);
  std::vector<Record> records;
  // One element that FromJson rejects fails the whole list.
  for (const auto& item : reply) records.push_back(Record::FromJson(item));
  return records;
}

std::string OneMember(const char* key, const Json::Value& value) {
  Json::Value params;
  params[key] = value;
  return JsonToString(params);
}

}  // namespace

void FirewallEngine::SetRules(const std::vector<FirewallRule>& rules) {
  const std::string text = ListText(rules);
  m_module.CallVoid("method_set_rules", &text);
}

void FirewallEngine::UpdateRules(const std::vector<FirewallRule>& rules) {
  const std::string text = ListText(rules);
  m_module.CallVoid("method_update_rules", &text);
}

void FirewallEngine::RemoveRules(const std::vector<std::string>& ruleIds) {
  const std::string text = IdListText(ruleIds);
  m_module.CallVoid("method_remove_rules", &text);
}

void FirewallEngine::ClearRules() { m_module.CallVoid("method_clear_rules"); }

void FirewallEngine::ClearStatistics() { m_module.CallVoid("method_clear_statistics"); }

std::vector<FirewallRule> FirewallEngine::GetRules() {
  return ReadList<FirewallRule>(m_module.CallJson("method_get_rules"), "Invalid firewall rules");
}

std::string FirewallEngine::GetRuleDetails(const std::string& ruleId) {
  const std::string text = OneMember("ruleId", ruleId);
  std::string reply = m_module.CallText("method_get_rule_details", &text);
  // Because CallText is used, an error reply is returned as text. Only an empty reply becomes
  // "{}".
  return reply.empty() ? "{}" : reply;
}

void FirewallEngine::IdsSetOptions(const IdsOptions& options) {
  const std::string text = JsonToString(IdsOptions::ToJson(options));
  m_module.CallVoid("method_ids_set_options", &text);
}

void FirewallEngine::IdsAddRules(const std::vector<IdsRule>& rules) {
  const std::string text = ListText(rules);
  m_module.CallVoid("method_ids_add_rules", &text);
}

void FirewallEngine::IdsRemoveRules(const std::vector<std::string>& ruleIds) {
  const std::string text = IdListText(ruleIds);
  m_module.CallVoid("method_ids_remove_rules", &text);
}

void FirewallEngine::IdsClearRules() { m_module.CallVoid("method_ids_clear_rules"); }

std::vector<IdsRule> FirewallEngine::IdsGetRules() {
  return ReadList<IdsRule>(m_module.CallJson("method_ids_get_rules"), "Invalid firewall intrusion rules");
}

std::string FirewallEngine::IdsGetRuleDetails(const std::string& ruleId) {
  const std::string text = OneMember("ruleId", ruleId);
  std::string reply = m_module.CallText("method_ids_get_rule_details", &text);
  return reply.empty() ? "{}" : reply;
}

bool FirewallEngine::IdsValidateRemoteAddr(const std::string& address) {
  const std::string text = OneMember("addr", address);
  // A reply without "result" reads as false.
  return m_module.CallJson("method_ids_validate_address", &text)["result"].asBool();
}

void FirewallEngine::AppInspectReply(const InspectAnswer& answer) {
  // The log shows the requested action's name, while the module receives the mapped action and its
  // name. For example, action 7 logs an empty name but sends 1 "Permit".
  const std::int32_t action = MapAction(answer.action);
  Json::Value params;
  params["inspectId"] = answer.inspectId;
  params["action"] = action;
  params["actionName"] = InspectActionName(action);
  const std::string text = JsonToString(params);
  Logging::LogWarning(g_log, "[Inspect:{}] Reply [{}]", answer.inspectId, InspectActionName(answer.action));
  m_module.CallVoid("method_app_inspect_reply", &text);
}

void FirewallEngine::ConnectionInspectReply(const std::string& inspectId, std::int32_t action) {
  const std::int32_t mapped = MapAction(action);
  Json::Value params;
  params["inspectId"] = inspectId;
  params["action"] = mapped;
  params["actionName"] = InspectActionName(mapped);
  const std::string text = JsonToString(params);
  m_module.CallVoid("method_connection_inspect_reply", &text);
}

void FirewallEngine::ConnectionInspectEnable(bool enable) {
  // Enabling, rule setting and timeout setting all go to the same module method and differ only in
  // the parameter members.
  const std::string text = OneMember("enable", enable);
  m_module.CallVoid("method_connection_inspect_config", &text);
}

void FirewallEngine::ConnectionInspectSetRules(const std::vector<ConnectionRule>& allow,
                                               const std::vector<ConnectionRule>& block) {
  Json::Value params(Json::objectValue);
  auto list = [](const std::vector<ConnectionRule>& rules) {
    Json::Value array(Json::arrayValue);
    for (const auto& rule : rules) array.append(ConnectionRule::ToJson(rule));
    return array;
  };
  // Empty lists are left out. With both empty, the parameters are the text null.
  if (!allow.empty()) params["allowRules"] = list(allow);
  if (!block.empty()) params["blockRules"] = list(block);
  const std::string text = ParamText(params);
  m_module.CallVoid("method_connection_inspect_config", &text);
}

void FirewallEngine::ConnectionInspectSetTimeout(std::uint64_t timeout, std::int32_t action) {
  Json::Value params;
  params["timeoutPeriod"] = static_cast<Json::UInt64>(timeout);
  // The timeout action is mapped like an inspect answer, so unknown values become 1.
  params["timeoutAction"] = MapAction(action);
  const std::string text = JsonToString(params);
  m_module.CallVoid("method_connection_inspect_config", &text);
}

namespace {

// A sensor request's Win32 code; failures are logged at Debug.
template <class Send, class Report>
std::uint32_t SensorCall(Send send, Report report) {
  // Module errors keep their own code, and any other std::exception becomes kInternalError.
  // Exceptions outside std::exception propagate.
  try {
    send();
    return 0;
  } catch (const FirewallSdk::callout_error& e) {
    report(e.what());
    return e.code();
  } catch (const std::exception& e) {
    report(e.what());
    return kInternalError;
  }
}

}  // namespace

std::uint32_t FirewallEngine::SensorStartMonitorAll() {
  return SensorCall([&] { m_module.CallVoid("method_sensor_start_monitor_all"); },
                    [](const char* what) { Logging::LogDebug(g_log, "Failed to start network sensor: {}", what); });
}

std::uint32_t FirewallEngine::SensorStopMonitorAll() {
  return SensorCall([&] { m_module.CallVoid("method_sensor_stop_monitor_all"); },
                    [](const char* what) { Logging::LogDebug(g_log, "Failed to stop network sensor: {}", what); });
}

std::uint32_t FirewallEngine::SensorExcludeProcess(std::uint32_t processId, const wchar_t* processPath,
                                                   std::uint32_t parentId) {
  // Checked before the running state, so an empty path gives kInvalidParameter even when the
  // engine is stopped.
  if (!processPath || !*processPath) return kInvalidParameter;
  if (!IsRunning()) return kNotActive;
  std::string path;
  return SensorCall(
      [&] {
        // path is captured by reference so the failure report can name it. It stays empty if the
        // conversion itself threw.
        path = WideToUtf8(processPath);
        Json::Value params;
        params["processId"] = processId;
        params["parentId"] = parentId;
        params["processPath"] = path;
        const std::string text = JsonToString(params);
        m_module.CallVoid("method_sensor_exclude_process", &text);
      },
      [&](const char* what) { Logging::LogDebug(g_log, "Failed to exclude '{}' from monitoring: {}", path, what); });
}

namespace {

// The behaviour-protection relay: only to a running engine, failures logged and dropped.
template <class Build>
void Relay(FirewallModule& module, bool running, const char* method, const wchar_t* processPath, const char* failure,
           Build build) {
  // Does nothing when the engine is not running. No error reaches the caller.
  if (!running) return;
  std::string path;
  try {
    path = TextOrEmpty(processPath);
    Json::Value params;
    build(params);
    if (!path.empty()) params["processPath"] = path;
    const std::string text = JsonToString(params);
    // Uses CallText, so an "error" reply is not detected and is dropped silently, like any
    // exception caught below.
    module.CallText(method, &text);
  } catch (const std::exception& e) {
    // failure must have two placeholders, filled with the path and the exception text.
    Logging::LogDebug(g_log, failure, path, e.what());
  }
}

}  // namespace

void FirewallEngine::WardelSetProcessInfo(std::uint32_t processId, const wchar_t* processPath, std::uint32_t parentId,
                                          const wchar_t* parentPath, std::int32_t infoType, const char* details) {
  Relay(m_module, IsRunning(), "method_wardel_set_process_info", processPath, "Failed to set Wardel process info '{}': {}",
        [&](Json::Value& params) {
          params["processId"] = processId;
          params["parentId"] = parentId;
          params["infoType"] = infoType;
          // The parent path and the details are sent only when they are non-empty.
          if (parentPath && *parentPath) params["parentPath"] = WideToUtf8(parentPath);
          if (details && *details) params["detailsJson"] = details;
        });
}

void FirewallEngine::WardelSetTrustedInstaller(std::uint32_t processId, std::uint32_t parentId,
                                               const wchar_t* processPath, bool processEnded) {
  Relay(m_module, IsRunning(), "method_wardel_set_trusted_installer", processPath,
        "Failed to set Wardel trusted installer '{}': {}", [&](Json::Value& params) {
          params["processId"] = processId;
          params["parentId"] = parentId;
          // This relay's build step adds no path member itself. Relay adds processPath when it is
          // not empty.
          params["processEnded"] = processEnded;
        });
}

std::string FirewallEngine::TrafficLogBeginEnum(const std::string& filter) {
  const std::string text = OneMember("filter", filter);
  // An empty or non-object reply gives an empty identifier rather than an error.
  return m_module.CallJson("method_traffic_log_begin_enum", &text)["enumId"].asString();
}

bool FirewallEngine::TrafficLogGetNext(const std::string& enumId, std::int32_t maxItems,
                                       std::vector<std::string>& items) {
  Json::Value params;
  params["enumId"] = enumId;
  params["maxItems"] = maxItems;
  const std::string text = JsonToString(params);
  Json::Value reply;
  try {
    reply = m_module.CallJson("method_traffic_log_get_next", &text);
  } catch (const FirewallSdk::callout_error& e) {
    // kNoMoreItems from the module ends the enumeration with false. Any other module error is
    // rethrown.
    if (e.code() == kNoMoreItems) return false;
    throw;
  }
  if (!reply.isArray()) throw std::runtime_error("Invalid list returned");
  // Items are appended to the caller's vector, which is not cleared. Non-string elements are
  // skipped.
  for (const auto& item : reply)
    if (item.isString()) items.push_back(item.asString());
  return true;
}

bool FirewallEngine::TrafficLogSeek(const std::string& enumId, std::int32_t skip) {
  Json::Value params;
  params["enumId"] = enumId;
  params["skip"] = skip;
  const std::string text = JsonToString(params);
  return m_module.CallJson("method_traffic_log_seek", &text)["result"].asBool();
}

void FirewallEngine::TrafficLogEndEnum(const std::string& enumId) {
  const std::string text = OneMember("enumId", enumId);
  m_module.CallVoid("method_traffic_log_end_enum", &text);
}

FirewallRuntimeInfo FirewallEngine::GetRuntimeInfo() {
  const Json::Value reply = m_module.CallJson("method_get_runtime_info");
  FirewallRuntimeInfo info;
  // An empty reply or a non-object reply gives a default-constructed FirewallRuntimeInfo.
  if (!reply.isObject()) return info;
  return FirewallRuntimeInfo::FromJson(reply);
}

bool FirewallEngine::CoreSdkReload() {
  // A stopped engine counts as reloaded. A running one reports a failed reload as false instead of
  // throwing.
  if (!IsRunning()) return true;
  try {
    m_module.CallVoid("method_coresdk_reload");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string FirewallEngine::GetConnectionName() {
  // Unlike the sensor and relay requests, there is no running check, so load or module errors
  // propagate to the client.
  return m_module.CallJson("method_get_connection_name")["result"].asString();
}

void FirewallEngine::DumpFilters(const std::wstring& path) {
  const std::string text = OneMember("path", ToNarrowCodePage(path));
  m_module.CallVoid("method_dump_filters", &text);
}

char* FirewallNotifyCallback(const char* method, const char* params, std::uint64_t length, void* context) {
  // Notifications without a method name or an engine context are ignored with a null reply.
  if (!method || !*method || !context) return nullptr;
  auto heapCopy = [](const std::string& text) {
    // Replies are copied to the process heap, the same heap Invoke frees module replies from.
    auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, text.size() + 1));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
  };
  try {
    std::string text = "{}";
    // Null params become "{}". A length of 0 reads params as a NUL-terminated string.
    if (params) text = length ? std::string(params, static_cast<std::size_t>(length)) : std::string(params);
    const std::string reply = static_cast<FirewallEngine*>(context)->OnModuleNotification(method, text);
    // An empty reply from the engine is returned as null rather than as an empty heap string.
    return reply.empty() ? nullptr : heapCopy(reply);
  } catch (const std::exception& e) {
    std::uint32_t code = kInternalError;
    // The code comes from a callout_error or a system_error, otherwise kInternalError. It is sent
    // in the {"error":{"code","message"}} shape that CheckedReply reads on the other side.
    if (const auto* callout = dynamic_cast<const FirewallSdk::callout_error*>(&e)) code = callout->code();
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
      code = static_cast<std::uint32_t>(system->code().value());
    try {
      Json::Value error;
      error["error"]["code"] = code;
      error["error"]["message"] = e.what();
      return heapCopy(JsonToString(error));
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace Velqa::Tarvex

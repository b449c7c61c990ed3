/*
 * Serves the configuration requests of the Tarvex service. HandleMessage looks the method name up
 * in a fixed table, runs that entry's request check if it has one, and calls the matching
 * ConfigurationService method with the request parameters. Getters read settings from the app and
 * config storages, or from engine hooks given at construction. Setters validate, store and then
 * fire ConfigurationChanged through the event sink, returning its result. Proxy changes first
 * start a restart process and stop the service, then fire the event.
 */
#include "service/configuration_service.h"

#include <uriparser/Uri.h>

#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "common/service_logger.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"
#include "platform/processes/process.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");
const std::string kName = "configuration";
const std::string kOperation = "configuration.change";

// 5 × 1024 × 1024 and 500 × 1024 × 1024 bytes, the inclusive bounds SetLogMaxFileSize accepts.
constexpr std::uint64_t kMinLogFileSize = 5242880;
constexpr std::uint64_t kMaxLogFileSize = 524288000;
constexpr std::size_t kMaxUpdateUrlLength = 2000;

// Used in both directions: an unknown name reads as 1, and an unknown number is written as
// Information.
const std::pair<const char*, int> kLogLevelNumbers[] = {
    {"Debug", 0}, {"Information", 1}, {"Warning", 2}, {"Error", 3}, {"Off", 10}};

// Errors reach the client as a system_error in the Win32 category that carries code.
[[noreturn]] void ThrowSystemError(DWORD code, const std::string& text) {
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

// Wraps a getter's value under a result member; setter entries return a null value instead.
Json::Value Result(Json::Value value) {
  Json::Value answer(Json::objectValue);
  answer["result"] = std::move(value);
  return answer;
}

Json::Value ListToJson(const std::vector<ThreatCategory>& list) {
  Json::Value array(Json::arrayValue);
  for (const auto& category : list) array.append(ThreatCategoryToJson(category));
  return array;
}

// Code units of the text in UTF-16: code points above the basic plane take two.
std::size_t Utf16Length(const std::wstring& text) {
  // Each unit above 0xFFFF counts twice; for example, 1999 basic-plane characters plus one code
  // point above that plane measure 2001 and exceed the limit.
  std::size_t length = text.size();
  for (wchar_t c : text)
    if (static_cast<std::uint32_t>(c) > 0xFFFF) ++length;
  return length;
}

// One request method: its name, an optional request check run before it, and a function that
// adapts the JSON parameters to the service call.
struct Method {
  std::string_view name;
  RequestCheck check;  // null: none
  Json::Value (*run)(ConfigurationService& service, const Json::Value& parameters);
};

// Entries marked A run the admin-action check, and entries marked S run the secure-action check,
// before their handler.
constexpr RequestCheck A = &Messaging::IRequestSecurityChecker::CheckAdminAction;
constexpr RequestCheck S = &Messaging::IRequestSecurityChecker::CheckSecureAction;

// In the order the names are compared; a setter's result is discarded.
const Method kMethods[] = {
    {"GetErrorTelemetryEnabled", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetErrorTelemetryEnabled());
     }},
    {"SetErrorTelemetryEnabled", A, [](ConfigurationService& s, const Json::Value& p) {
       // A missing value member reads through jsoncpp's as-functions as false, 0 or an empty
       // string.
       s.SetErrorTelemetryEnabled(p["value"].asBool());
       return Json::Value();
     }},
    {"GetCrashTelemetryEnabled", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetCrashTelemetryEnabled());
     }},
    {"SetCrashTelemetryEnabled", A, [](ConfigurationService& s, const Json::Value& p) {
       s.SetCrashTelemetryEnabled(p["value"].asBool());
       return Json::Value();
     }},
    {"OemCustomerUiPath", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.OemCustomerUiPath());
     }},
    {"GetDefaultUpdateUrl", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetDefaultUpdateUrl());
     }},
    {"SetDefaultUpdateUrl", S, [](ConfigurationService& s, const Json::Value& p) {
       s.SetDefaultUpdateUrl(p["value"].asString());
       return Json::Value();
     }},
    {"GetDebugLogEnabled", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetDebugLogEnabled());
     }},
    {"SetDebugLogEnabled", A, [](ConfigurationService& s, const Json::Value& p) {
       s.SetDebugLogEnabled(p["value"].asBool());
       return Json::Value();
     }},
    {"GetEnabledLogLevel", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetEnabledLogLevel());
     }},
    {"SetEnabledLogLevel", A, [](ConfigurationService& s, const Json::Value& p) {
       s.SetEnabledLogLevel(p["value"].asInt());
       return Json::Value();
     }},
    {"GetLogMaxFileSize", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(Json::Value::UInt64(s.GetLogMaxFileSize()));
     }},
    {"SetLogMaxFileSize", A, [](ConfigurationService& s, const Json::Value& p) {
       s.SetLogMaxFileSize(p["value"].asUInt64());
       return Json::Value();
     }},
    {"GetProductType", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetProductType());
     }},
    {"SetProductType", A, [](ConfigurationService& s, const Json::Value& p) {
       s.SetProductType(p["value"].asString());
       return Json::Value();
     }},
    {"PrefixList_Get", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(ListToJson(s.PrefixList_Get()));
     }},
    {"DefaultPrefixList_Get", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(ListToJson(s.DefaultPrefixList_Get()));
     }},
    {"PrefixList_Set", S, [](ConfigurationService& s, const Json::Value& p) {
       std::vector<ThreatCategory> list;
       // Each element is decoded by ThreatCategoryFromJson; a missing prefixList yields an empty
       // list.
       for (const auto& element : p["prefixList"]) list.push_back(ThreatCategoryFromJson(element));
       s.PrefixList_Set(list);
       return Json::Value();
     }},
    {"GetProxySettings", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(ProxySettingsToJson(s.GetProxySettings()));
     }},
    {"SetProxySettings", S, [](ConfigurationService& s, const Json::Value& p) {
       const Json::Value& value = p["value"];
       // Fields go in ProxySettings order: server, port, user, password.
       s.SetProxySettings(
           {value["server"].asString(), value["port"].asInt(), value["user"].asString(), value["password"].asString()});
       return Json::Value();
     }},
    {"ClearProxy", S, [](ConfigurationService& s, const Json::Value&) {
       s.ClearProxy();
       return Json::Value();
     }},
    {"GetSkipUpdateRevocationCheckFailures", nullptr, [](ConfigurationService& s, const Json::Value&) {
       return Result(s.GetSkipUpdateRevocationCheckFailures());
     }},
    {"SetSkipUpdateRevocationCheckFailures", S, [](ConfigurationService& s, const Json::Value& p) {
       s.SetSkipUpdateRevocationCheckFailures(p["value"].asBool());
       return Json::Value();
     }},
};

}  // namespace

// Linear search over the table; any name not in it, the empty one included, gives 1.
int LogLevelNumber(const std::string& name) {
  for (const auto& [levelName, number] : kLogLevelNumbers)
    if (name == levelName) return number;
  return 1;
}

// Checks the length in UTF-16 units, parses with uriparser, and requires an http or https scheme
// in any letter case. It then normalizes the URI and returns it rewritten as text.
std::wstring ValidateUpdateUrl(const std::wstring& url) {
  if (Utf16Length(url) > kMaxUpdateUrlLength)
    throw std::invalid_argument("The update URL cannot exceed 2'000 characters.");

  UriUriW uri{};
  struct Freed {
    UriUriW& uri;
    // Frees the parser's members on every way out, including each throw below.
    ~Freed() { uriFreeUriMembersW(&uri); }
  } freed{uri};
  const wchar_t* errorPosition = nullptr;
  const int parsed = uriParseSingleUriW(&uri, url.c_str(), &errorPosition);

  // The scheme first: a parse that failed later still recorded it.
  const std::wstring scheme = uri.scheme.first && uri.scheme.afterLast
                                  ? WStringToLowerCopy(std::wstring(uri.scheme.first, uri.scheme.afterLast))
                                  : std::wstring();
  if (scheme != L"http" && scheme != L"https") throw std::invalid_argument("The update URL has no valid scheme.");
  if (parsed == URI_ERROR_SYNTAX) throw std::invalid_argument("The update URL has an invalid syntax.");
  // Any parser failure other than a syntax error is treated as an internal error rather than an
  // invalid argument.
  if (parsed != URI_SUCCESS) throw std::runtime_error("Failed to parse URI");

  if (uriNormalizeSyntaxW(&uri) != URI_SUCCESS) throw std::runtime_error("Failed to normalize URL");
  int required = 0;
  if (uriToStringCharsRequiredW(&uri, &required) != URI_SUCCESS)
    throw std::runtime_error("Failed to get required chars for URI");
  // required excludes the terminator, so the buffer gets one extra unit and is cut back to
  // required afterwards.
  std::wstring text(static_cast<std::size_t>(required) + 1, L'\0');
  if (uriToStringW(text.data(), &uri, required + 1, nullptr) != URI_SUCCESS)
    throw std::runtime_error("Failed to get URI string");
  text.resize(static_cast<std::size_t>(required));
  return text;
}

Json::Value ThreatCategoryToJson(const ThreatCategory& category) {
  Json::Value value(Json::objectValue);
  value["prefix"] = category.prefix;
  value["description"] = category.description;
  value["shortDescription"] = category.shortDescription;
  value["isActive"] = category.active;
  return value;
}

// Missing members read as empty strings and false.
ThreatCategory ThreatCategoryFromJson(const Json::Value& value) {
  return {value["prefix"].asString(), value["description"].asString(), value["shortDescription"].asString(),
          value["isActive"].asBool()};
}

// Keeps copies of the three engine hooks; any of them may be empty, and the prefix list methods
// check for that.
ConfigurationService::ConfigurationService(std::function<void()> stop, const HostWiring& engine,
                                           std::shared_ptr<IProcessHelper> processHelper)
    : m_stop(std::move(stop)),
      m_processHelper(std::move(processHelper)),
      m_getDefaultPrefixList(engine.getDefaultPrefixList),
      m_loadThreatCategories(engine.loadThreatCategories),
      m_applyPrefixList(engine.applyPrefixList) {}

const std::string& ConfigurationService::GetName() const { return kName; }

// The first entry whose name matches wins, and its check runs before the handler; an unmatched
// name throws ERROR_PROC_NOT_FOUND naming the method.
Json::Value ConfigurationService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                std::uint32_t clientPid, bool replayed) {
  for (const auto& entry : kMethods) {
    if (method != entry.name) continue;
    if (entry.check) RunRequestCheck(securityChecker, entry.check, clientPid, kOperation, replayed);
    return entry.run(*this, parameters);
  }
  ThrowSystemError(ERROR_PROC_NOT_FOUND, "Method not found (" + method + ").");
}

// Without an event sink nothing is sent and 0 is returned.
int ConfigurationService::FireConfigurationChanged() {
  return m_eventSink ? m_eventSink(kName, "ConfigurationChanged", Json::Value()) : 0;
}

// Both telemetry switches read as on until a value has been stored.
bool ConfigurationService::GetErrorTelemetryEnabled() {
  return GetAppSettingsStorage().Get("ErrorTelemetry.Active", true);
}
int ConfigurationService::SetErrorTelemetryEnabled(bool enabled) {
  return SetTelemetrySwitch("ErrorTelemetry.Active", enabled);
}
bool ConfigurationService::GetCrashTelemetryEnabled() {
  return GetAppSettingsStorage().Get("CrashTelemetry.Active", true);
}
int ConfigurationService::SetCrashTelemetryEnabled(bool enabled) {
  return SetTelemetrySwitch("CrashTelemetry.Active", enabled);
}

// Shared by both telemetry setters: it stores the switch, logs the new value, then fires
// ConfigurationChanged.
int ConfigurationService::SetTelemetrySwitch(const char* key, bool enabled) {
  GetAppSettingsStorage().Set(key, enabled);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Configured {} to {}", key, enabled ? "true" : "false");
  return FireConfigurationChanged();
}

std::string ConfigurationService::OemCustomerUiPath() {
  return PathToUtf8(Utf8ToWideSimple(GetConfigStorage().Get("OemCustomerUiPath", "")));
}

std::string ConfigurationService::GetDefaultUpdateUrl() { return GetUpdateServerUrl(); }

// Only the validated, normalized form is stored; an invalid URL throws before anything is written.
int ConfigurationService::SetDefaultUpdateUrl(const std::string& url) {
  GetConfigStorage().Set("UpdateServerUrl", WideToUtf8(ValidateUpdateUrl(Utf8ToWide(url))));
  return FireConfigurationChanged();
}

// Only the Debug level counts as enabled, and turning it off sets Information rather than the
// previous level.
bool ConfigurationService::GetDebugLogEnabled() { return GetLogLevelSetting() == "Debug"; }

int ConfigurationService::SetDebugLogEnabled(bool enabled) {
  return ApplyLogLevelName(enabled ? "Debug" : "Information");
}

int ConfigurationService::GetEnabledLogLevel() { return LogLevelNumber(GetLogLevelSetting()); }

// For example, 10 stores Off, while 5 matches no entry and stores Information.
int ConfigurationService::SetEnabledLogLevel(int level) {
  const char* name = "Information";
  for (const auto& [levelName, number] : kLogLevelNumbers)
    if (number == level) name = levelName;
  return ApplyLogLevelName(name);
}

// Shared by both log level setters: the name is stored, ApplyLogLevel runs, then
// ConfigurationChanged is fired.
int ConfigurationService::ApplyLogLevelName(const std::string& name) {
  SetLogLevelSetting(name);
  ApplyLogLevel();
  return FireConfigurationChanged();
}

// For example, a stored -1 comes back as 18446744073709551615.
std::uint64_t ConfigurationService::GetLogMaxFileSize() {
  // A negative stored size widens with its sign, as the setting is read.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(GetLogMaxFileSizeSetting()));
}

// Bounds are inclusive: 5242880 is accepted, while 5242879 is refused with
// ERROR_INVALID_PARAMETER. The size is stored before the service loggers are recreated.
int ConfigurationService::SetLogMaxFileSize(std::uint64_t size) {
  if (size < kMinLogFileSize || size > kMaxLogFileSize)
    ThrowSystemError(ERROR_INVALID_PARAMETER, "Valid value LogMaxFileSize must be between 5 and 500MB.");
  Logging::LogDebug(g_log, "Set log file max size to {}", size);
  GetConfigStorage().Set("LogMaxFileSize", size);
  RecreateServiceLoggers();
  return FireConfigurationChanged();
}

std::string ConfigurationService::GetProductType() { return GetConfigStorage().Get("ProductType", ""); }

int ConfigurationService::SetProductType(const std::string& type) {
  // The engine refuses a longer type at start, and with it every later start.
  if (type.size() > kMaxProductTypeLength)
    ThrowSystemError(ERROR_INVALID_PARAMETER, "Product type is longer than " + std::to_string(kMaxProductTypeLength));
  GetConfigStorage().Set("ProductType", type);
  return FireConfigurationChanged();
}

// Without the engine hook, both this list and the default list read as empty.
std::vector<ThreatCategory> ConfigurationService::PrefixList_Get() {
  return m_loadThreatCategories ? m_loadThreatCategories() : std::vector<ThreatCategory>();
}

std::vector<ThreatCategory> ConfigurationService::DefaultPrefixList_Get() {
  return m_getDefaultPrefixList ? m_getDefaultPrefixList() : std::vector<ThreatCategory>();
}

// Stores what the engine hook returns for the list, not the list as sent. Without the hook the
// request fails with ERROR_MOD_NOT_FOUND and nothing is stored.
int ConfigurationService::PrefixList_Set(const std::vector<ThreatCategory>& list) {
  if (!m_applyPrefixList) ThrowSystemError(ERROR_MOD_NOT_FOUND, "The scanning engine is not available.");
  GetAppSettingsStorage().Set("ThreatCategories", m_applyPrefixList(list));
  return FireConfigurationChanged();
}

// The stored password is never returned; the masked constant takes its place.
ProxySettings ConfigurationService::GetProxySettings() {
  ProxySettings settings = LoadProxySettings();
  settings.password = kMaskedProxyPassword;
  return settings;
}

// A request equal to the stored settings in all four fields changes nothing and returns 0; any
// difference is saved and triggers a restart.
int ConfigurationService::SetProxySettings(const ProxySettings& settings) {
  const ProxySettings current = LoadProxySettings();
  if (settings.server == current.server && settings.port == current.port && settings.user == current.user &&
      settings.password == current.password)
    return 0;
  SaveProxySettings(settings);
  return TriggerRestart();
}

int ConfigurationService::ClearProxy() {
  // With no stored server there is nothing to clear, so no restart happens.
  if (LoadProxySettings().server.empty()) return 0;
  StoreProxySettingsValue(Json::Value());
  return TriggerRestart();
}

bool ConfigurationService::GetSkipUpdateRevocationCheckFailures() { return false; }

void ConfigurationService::SetSkipUpdateRevocationCheckFailures(bool) {}

// Starts this module again with the restart argument and no window, then calls the stop callback
// if one was given, and only then fires ConfigurationChanged. m_processHelper must be set.
int ConfigurationService::TriggerRestart() {
  Logging::LogDebug(g_log, "Restart the service");
  const DWORD processId = m_processHelper->StartProcess(GetModulePath(nullptr), L"restart", CREATE_NO_WINDOW);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Triggering service restart. Process id: {}", processId);
  if (m_stop) m_stop();
  return FireConfigurationChanged();
}

}  // namespace Velqa::Tarvex

/*
 * Keeps the AMSI plug-in's settings and buffer exclusions in the application settings store, and
 * pushes them to the loaded plug-in as numbered actions. Each Set* method writes its keys,
 * publishes ConfigurationChanged, and then calls ApplyAmsiSettings, which rereads every group from
 * the store and sends the whole set. The store stays the single source, and each change ends in a
 * full push. Exclusions are stored as a JSON list matched by triggerInfo; each is changed under a
 * lock, then sent to the plug-in singly. HandleMessage maps request names onto these methods,
 * running the secure-action check first for the entries marked in its table.
 */
#include "amsi/amsi_configurator_service.h"

#include <cwctype>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "amsi/abi/amsi_abi.h"
#include "amsi/amsi_engine.h"
#include "amsi/amsi_service.h"
#include "amsi/plugin_actions.h"
#include "caching/exclusion_requests.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {

namespace {

const Logging::Logger g_log("Amsi");
constexpr char kOperation[] = "configuration.change";
// The stored value is a JSON array of objects, each written by AmsiBufferExclusionToJson.
constexpr char kExclusionsKey[] = "Amsi.BufferExclusions";

// Every read and write goes straight to the shared application settings storage; nothing is cached
// here.
JsonStorage& Store() { return GetAppSettingsStorage(); }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
// Only the first two characters are examined, so "C:", "c:\x" and "C:x" all count.
bool HasDrive(const std::wstring& path) { return path.size() >= 2 && std::iswalpha(path[0]) && path[1] == L':'; }

// Removes "." and empty components and resolves "..", keeping the root.
std::wstring LexicallyNormal(const std::wstring& path) {
  // The root is "\\" for a path starting with two separators, "C:" or "C:\" for a drive path, and
  // otherwise empty. For example, "C:/a/./b/../c" gives root "C:\" and parts a, c, giving
  // "C:\a\c".
  std::wstring root;
  std::size_t at = 0;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    root = L"\\\\";
    at = 2;
  } else if (HasDrive(path)) {
    root = path.substr(0, 2);
    at = 2;
    if (at < path.size() && IsSeparator(path[at])) {
      root += L'\\';
      ++at;
    }
  }
  std::vector<std::wstring> parts;
  std::wstring part;
  auto flush = [&] {
    // ".." removes the previous part. Under a root it is dropped when there is nothing to remove,
    // but in a relative path it is kept, so "../x" becomes "..\x".
    if (part == L"..") {
      if (!parts.empty() && parts.back() != L"..") parts.pop_back();
      else if (root.empty()) parts.push_back(part);
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (; at < path.size(); ++at) {
    if (IsSeparator(path[at]))
      flush();
    else
      part += path[at];
  }
  flush();
  std::wstring out = root;
  // Parts are joined with backslashes, so forward slashes come out as backslashes and a trailing
  // separator is lost.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? L"\\" : L"") + parts[i];
  return out;
}

}  // namespace

std::wstring GetAmsiDataDirectory() { return JoinWindowsPath(LexicallyNormal(GetDataDirectory(L"common")), L"amsi"); }

bool IsAbsoluteWindowsPath(const std::wstring& path) {
  // Only "X:\" or "X:/" drive paths and paths starting with two separators are absolute; "C:x" and
  // "\x" are not.
  if (HasDrive(path)) return path.size() >= 3 && IsSeparator(path[2]);
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::wstring JoinWindowsPath(const std::wstring& base, const std::wstring& path) {
  // An empty path returns the base, and an absolute path replaces it. Drive letters are compared
  // without case: joining "c:x" onto "C:\data" recurses with "x" and gives "C:\data\x".
  if (path.empty()) return base;
  if (IsAbsoluteWindowsPath(path)) return path;
  if (HasDrive(path)) {
    // "D:name" belongs to the base only when the base is on that drive.
    if (!HasDrive(base) || std::towupper(base[0]) != std::towupper(path[0])) return path;
    return JoinWindowsPath(base, path.substr(2));
  }
  // A rooted "\x" keeps only the base's drive, so joining "\x" onto "C:\data" gives "C:\x".
  // Otherwise a backslash is added unless the base is empty or already ends in a separator.
  if (IsSeparator(path[0])) return (HasDrive(base) ? base.substr(0, 2) : std::wstring()) + path;
  if (base.empty() || IsSeparator(base.back())) return base + path;
  return base + L"\\" + path;
}

AmsiDumpOptions AmsiDumpOptionsFromJson(const Json::Value& json) {
  AmsiDumpOptions options;
  const Json::Value& enabled = json["enabled"];
  const Json::Value& directory = json["directory"];
  // Missing keys give disabled and an empty directory. Other values go through JsonCpp's
  // conversions, which throw for kinds they cannot convert.
  options.enabled = enabled.isNull() ? false : enabled.asBool();
  options.directory = directory.isNull() ? std::string() : directory.asString();
  return options;
}

AmsiConfiguratorService::AmsiConfiguratorService() {
  // This reset runs while Amsi.ResetSettings1 is absent or true. It removes five keys so their
  // defaults return, then stores the flag as false so that later starts skip it.
  if (!Store().Get("Amsi.ResetSettings1", true)) return;
  for (const char* key : {"Amsi.Enabled", "Amsi.TelemetryStatistics", "Amsi.TelemetrySamples",
                          "Amsi.RemediationEnabled", "Amsi.RemediationExtensive"})
    Store().Remove(key);
  Store().Set("Amsi.ResetSettings1", false);
}

const std::string& AmsiConfiguratorService::GetName() const {
  static const std::string name = "amsiconfigurator";
  return name;
}

void AmsiConfiguratorService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard guard(m_sinkLock);
  m_sink = std::move(sink);
}

void AmsiConfiguratorService::Publish(const char* event) {
  Messaging::EventSink sink;
  {
    // The sink is copied under the lock and called outside it. A sink that calls SetEventCallback
    // therefore does not deadlock, and replacing the sink does not affect a call already in
    // progress.
    std::lock_guard guard(m_sinkLock);
    sink = m_sink;
  }
  sink(GetName(), event, Json::Value());
}

void AmsiConfiguratorService::PublishConfigurationChanged() { Publish("ConfigurationChanged"); }

AmsiCacheOptions AmsiConfiguratorService::GetCacheOptions() {
  const AmsiCacheOptions defaults;
  // Each member falls back to its AmsiCacheOptions default when its key is absent. The brace order
  // must follow the struct's member order.
  return {Store().Get("Amsi.CacheMaxSize", defaults.cacheMaxSize), Store().Get("Amsi.CacheTtl", defaults.cacheTtl),
          Store().Get("Amsi.CacheInfected", defaults.cacheInfected),
          Store().Get("Amsi.CacheAdminBlocked", defaults.cacheAdminBlocked),
          Store().Get("Amsi.FiltersEnabled", defaults.filtersEnabled)};
}

AmsiScannerOptions AmsiConfiguratorService::GetScannerOptions() {
  const AmsiScannerOptions defaults;
  return {Store().Get("Amsi.ScannerThreadsMinCount", defaults.threadsMinCount),
          Store().Get("Amsi.ScannerThreadsMaxCount", defaults.threadsMaxCount),
          Store().Get("Amsi.ScannerThreadsIdleTtl", defaults.threadsIdleTtl),
          Store().Get("Amsi.ScannerQueueMaxSize", defaults.queueMaxSize)};
}

AmsiRemediationOptions AmsiConfiguratorService::GetRemediationOptions() {
  // An absent key reads as true for both the remediation and the telemetry options.
  return {Store().Get("Amsi.RemediationEnabled", true), Store().Get("Amsi.RemediationExtensive", true)};
}

AmsiTelemetryOptions AmsiConfiguratorService::GetTelemetryOptions() {
  return {Store().Get("Amsi.TelemetryStatistics", true), Store().Get("Amsi.TelemetrySamples", true)};
}

AmsiDumpOptions AmsiConfiguratorService::GetDumpOptions() {
  AmsiDumpOptions options;
  options.enabled = Store().Get("Amsi.DumpsEnabled", false);
  // Relative values, including the default "dumps", are resolved under the AMSI data directory, so
  // "logs" becomes the common data directory\amsi\logs. An absolute value is returned as stored.
  const std::wstring directory = Utf8ToWide(Store().Get("Amsi.DumpsDirectory", PathToUtf8(L"dumps")));
  options.directory = IsAbsoluteWindowsPath(directory)
                          ? WideToUtf8(directory)
                          : PathToUtf8(JoinWindowsPath(GetAmsiDataDirectory(), directory));
  return options;
}

void AmsiConfiguratorService::AfterSet() {
  // ApplyAmsiSettings logs its own failures, so a Set* call succeeds once the store is written,
  // even when the plug-in is missing or rejects a value.
  Publish("ConfigurationChanged");
  ApplyAmsiSettings();
}

void AmsiConfiguratorService::SetCacheOptions(const AmsiCacheOptions& options) {
  Store().Set("Amsi.CacheMaxSize", options.cacheMaxSize);
  Store().Set("Amsi.CacheTtl", options.cacheTtl);
  Store().Set("Amsi.CacheInfected", options.cacheInfected);
  Store().Set("Amsi.CacheAdminBlocked", options.cacheAdminBlocked);
  Store().Set("Amsi.FiltersEnabled", options.filtersEnabled);
  AfterSet();
}

void AmsiConfiguratorService::SetScannerOptions(const AmsiScannerOptions& options) {
  Store().Set("Amsi.ScannerThreadsMinCount", options.threadsMinCount);
  Store().Set("Amsi.ScannerThreadsMaxCount", options.threadsMaxCount);
  Store().Set("Amsi.ScannerThreadsIdleTtl", options.threadsIdleTtl);
  Store().Set("Amsi.ScannerQueueMaxSize", options.queueMaxSize);
  AfterSet();
}

void AmsiConfiguratorService::SetRemediationOptions(const AmsiRemediationOptions& options) {
  Store().Set("Amsi.RemediationEnabled", options.enabled);
  Store().Set("Amsi.RemediationExtensive", options.extensive);
  AfterSet();
}

void AmsiConfiguratorService::SetTelemetryOptions(const AmsiTelemetryOptions& options) {
  Store().Set("Amsi.TelemetryStatistics", options.reportStatistics);
  Store().Set("Amsi.TelemetrySamples", options.reportSamples);
  AfterSet();
}

void AmsiConfiguratorService::SetDumpOptions(const AmsiDumpOptions& options) {
  Store().Set("Amsi.DumpsEnabled", options.enabled);
  Store().Set("Amsi.DumpsDirectory", options.directory);
  AfterSet();
}

void AmsiConfiguratorService::ClearStatistics() {
  try {
    const auto engine = FindEngine();
    // Runs only when an engine exists with the plug-in loaded. Failures are logged, not thrown, so
    // the request itself succeeds.
    if (engine && engine->IsLoaded())
      InvokePluginAction(AmsiPluginHolder{engine->PluginContext()}, Amsi::kActionClearStatistics, 0);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to clear AMSI statistics: {}", e.what());
  }
}

void AmsiConfiguratorService::EnableDiagnosisInterface(bool enable) {
  try {
    const auto engine = FindEngine();
    if (engine && engine->IsLoaded())
      InvokePluginAction(AmsiPluginHolder{engine->PluginContext()}, Amsi::kActionDiagnosisInterface, enable ? 1 : 0);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to {} AMSI diagnosis interface: {}", enable ? "enable" : "disable", e.what());
  }
}

std::vector<AmsiBufferExclusion> AmsiConfiguratorService::GetExcludedBuffers() {
  std::vector<AmsiBufferExclusion> list;
  // An absent key gives an empty list. The list is read without the exclusions lock.
  for (const auto& item : Store().Get(kExclusionsKey, std::vector<Json::Value>()))
    list.push_back(AmsiBufferExclusionFromJson(item));
  return list;
}

void AmsiConfiguratorService::AddExcludedBuffer(AmsiAlert alert) {
  AddExcludedBuffer(AmsiBufferExclusionFromAlert(alert));
}

void AmsiConfiguratorService::AddExcludedBuffer(const AmsiBufferExclusion& exclusion) {
  // Parsing comes first, so a triggerInfo without a leading hash line throws before the store is
  // touched. The plug-in receives only the 64 hash digits.
  const std::string hash = ParseMemoryBufferInfo(exclusion.triggerInfo);
  {
    // The lock keeps the read, check and write of the stored list together with the other
    // exclusion changes. A triggerInfo that is already stored makes the call a no-op, with no
    // plug-in call and no event.
    std::lock_guard guard(m_exclusionsLock);
    auto list = Store().Get(kExclusionsKey, std::vector<Json::Value>());
    for (const auto& item : list)
      if (item.isObject() && item["triggerInfo"].isString() && item["triggerInfo"].asString() == exclusion.triggerInfo)
        return;
    list.push_back(AmsiBufferExclusionToJson(exclusion));
    Store().Set(kExclusionsKey, list);
  }
  // The plug-in is told after the lock is released. If it is not loaded, it gets only the whole
  // stored list, which ApplyAmsiSettings sends when it runs.
  if (const auto engine = FindEngine(); engine && engine->IsLoaded())
    InvokePluginActionText(AmsiPluginHolder{engine->PluginContext()}, Amsi::kActionAddExcludedBuffer, hash);
  Publish("ExclusionsChanged");
}

void AmsiConfiguratorService::RemoveExcludedBuffer(const std::string& triggerInfo) {
  // Same order as adding: parse, change the list under the lock, then tell the plug-in and
  // publish. An unknown triggerInfo returns before either.
  const std::string hash = ParseMemoryBufferInfo(triggerInfo);
  {
    std::lock_guard guard(m_exclusionsLock);
    auto list = Store().Get(kExclusionsKey, std::vector<Json::Value>());
    const std::size_t before = list.size();
    RemoveByTriggerInfo(list, triggerInfo);
    if (list.size() == before) return;
    Store().Set(kExclusionsKey, list);
  }
  if (const auto engine = FindEngine(); engine && engine->IsLoaded())
    InvokePluginActionText(AmsiPluginHolder{engine->PluginContext()}, Amsi::kActionRemoveExcludedBuffer, hash);
  Publish("ExclusionsChanged");
}

bool AmsiConfiguratorService::GetEnabled() {
  ReportObsoleteInterfaceUsage("AmsiConfiguratorService", "GetEnabled");
  // Records that this interface was used, then reads the stored setting only when an AMSI service
  // is registered.
  if (!DiObjects::Get<IAmsiService>()) return false;
  return AmsiService::IsEnabledSetting();
}

void AmsiConfiguratorService::SetEnabled(bool enable) {
  ReportObsoleteInterfaceUsage("AmsiConfiguratorService", "SetEnabled");
  // Start and Stop need the concrete AmsiService, so another implementation makes this a no-op.
  const auto service = std::dynamic_pointer_cast<AmsiService>(DiObjects::Get<IAmsiService>());
  if (!service) return;
  if (enable)
    service->Start();
  else
    service->Stop();
}

void AmsiConfiguratorService::ApplyAmsiSettings() noexcept {
  // Every failure after the engine lookup is logged. Because the actions are sent in order, a
  // failure stops the rest: a rejected cache TTL, for example, leaves the scanner, remediation,
  // exclusion, telemetry and dump settings unsent.
  const auto engine = FindEngine();
  if (!engine) return;
  try {
    const AmsiPluginHolder holder{engine->PluginContext()};
    if (!holder.context) throw std::runtime_error("null amsi object");
    const AmsiCacheOptions cache = GetCacheOptions();
    InvokePluginAction(holder, Amsi::kActionCacheMaxSize, cache.cacheMaxSize);
    InvokePluginAction(holder, Amsi::kActionCacheTtl, cache.cacheTtl);
    InvokePluginAction(holder, Amsi::kActionCacheInfected, cache.cacheInfected);
    InvokePluginAction(holder, Amsi::kActionCacheAdminBlocked, cache.cacheAdminBlocked);
    InvokePluginAction(holder, Amsi::kActionFiltersEnabled, cache.filtersEnabled);
    const AmsiScannerOptions scanner = GetScannerOptions();
    // Scanner settings use the id-first form (action, 0, value).
    InvokePluginActionIdFirst(holder, Amsi::kActionThreadsMinCount, scanner.threadsMinCount);
    InvokePluginActionIdFirst(holder, Amsi::kActionThreadsMaxCount, scanner.threadsMaxCount);
    InvokePluginActionIdFirst(holder, Amsi::kActionThreadsIdleTtl, scanner.threadsIdleTtl);
    InvokePluginActionIdFirst(holder, Amsi::kActionQueueMaxSize, scanner.queueMaxSize);
    const AmsiRemediationOptions remediation = GetRemediationOptions();
    InvokePluginAction(holder, Amsi::kActionRemediationEnabled, remediation.enabled);
    InvokePluginAction(holder, Amsi::kActionRemediationExtensive, remediation.extensive);
    Json::Value triggers(Json::arrayValue);
    for (const auto& exclusion : GetExcludedBuffers()) triggers.append(exclusion.triggerInfo);
    // The exclusions go as one JSON array text of their triggerInfo strings.
    InvokePluginActionText(holder, Amsi::kActionExcludedBuffers, JsonToString(triggers));
    const AmsiTelemetryOptions telemetry = GetTelemetryOptions();
    InvokePluginAction(holder, Amsi::kActionTelemetryStatistics, telemetry.reportStatistics);
    InvokePluginAction(holder, Amsi::kActionTelemetrySamples, telemetry.reportSamples);
    const AmsiDumpOptions dumps = GetDumpOptions();
    // The UTF-16 copy must outlive the action call, because only its address is sent. With dumps
    // disabled, the value is 0.
    const std::u16string directory = Platform::ToUtf16(Utf8ToWide(dumps.directory));
    InvokePluginAction(holder, Amsi::kActionDumpDirectory,
                       dumps.enabled ? reinterpret_cast<std::uintptr_t>(directory.c_str()) : 0);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to apply AMSI settings: {}", e.what());
  }
}

namespace {

using Service = AmsiConfiguratorService;

// Each entry holds a request name, whether the secure-action check runs first, and the function
// that answers the request.
struct Method {
  std::string_view name;
  bool check;
  Json::Value (*run)(Service& service, const Json::Value& parameters);
};

// Set requests carry their payload under "value". RemoveExcludedBuffer and
// EnableDiagnosisInterface read their own keys from the parameters directly.
const Json::Value& Value(const Json::Value& parameters) { return parameters["value"]; }

const Method kMethods[] = {
    {"GetCacheOptions", false,
     [](Service& s, const Json::Value&) {
       const auto o = s.GetCacheOptions();
       Json::Value r(Json::objectValue);
       r["cacheMaxSize"] = Json::UInt64(o.cacheMaxSize);
       r["cacheTtl"] = Json::UInt64(o.cacheTtl);
       r["cacheInfected"] = o.cacheInfected;
       r["cacheAdminBlocked"] = o.cacheAdminBlocked;
       r["filtersEnabled"] = o.filtersEnabled;
       return Result(r);
     }},
    {"SetCacheOptions", true,
     [](Service& s, const Json::Value& p) {
       const Json::Value& v = Value(p);
       // Absent members read as 0 or false, so a partial object resets the other options instead
       // of keeping them.
       s.SetCacheOptions({v["cacheMaxSize"].asUInt64(), v["cacheTtl"].asUInt64(), v["cacheInfected"].asBool(),
                          v["cacheAdminBlocked"].asBool(), v["filtersEnabled"].asBool()});
       return Json::Value();
     }},
    {"GetScannerOptions", false,
     [](Service& s, const Json::Value&) {
       const auto o = s.GetScannerOptions();
       Json::Value r(Json::objectValue);
       r["threadsMinCount"] = Json::UInt64(o.threadsMinCount);
       r["threadsMaxCount"] = Json::UInt64(o.threadsMaxCount);
       r["threadsIdleTtl"] = Json::UInt64(o.threadsIdleTtl);
       r["queueMaxSize"] = Json::UInt64(o.queueMaxSize);
       return Result(r);
     }},
    {"SetScannerOptions", true,
     [](Service& s, const Json::Value& p) {
       const Json::Value& v = Value(p);
       s.SetScannerOptions({v["threadsMinCount"].asUInt64(), v["threadsMaxCount"].asUInt64(),
                            v["threadsIdleTtl"].asUInt64(), v["queueMaxSize"].asUInt64()});
       return Json::Value();
     }},
    {"GetRemediationOptions", false,
     [](Service& s, const Json::Value&) {
       const auto o = s.GetRemediationOptions();
       Json::Value r(Json::objectValue);
       r["enabled"] = o.enabled;
       r["extensive"] = o.extensive;
       return Result(r);
     }},
    {"SetRemediationOptions", true,
     [](Service& s, const Json::Value& p) {
       const Json::Value& v = Value(p);
       s.SetRemediationOptions({v["enabled"].asBool(), v["extensive"].asBool()});
       return Json::Value();
     }},
    {"GetTelemetryOptions", false,
     [](Service& s, const Json::Value&) {
       const auto o = s.GetTelemetryOptions();
       Json::Value r(Json::objectValue);
       r["reportStatistics"] = o.reportStatistics;
       r["reportSamples"] = o.reportSamples;
       return Result(r);
     }},
    {"SetTelemetryOptions", true,
     [](Service& s, const Json::Value& p) {
       const Json::Value& v = Value(p);
       s.SetTelemetryOptions({v["reportStatistics"].asBool(), v["reportSamples"].asBool()});
       return Json::Value();
     }},
    {"GetDumpOptions", false,
     [](Service& s, const Json::Value&) {
       const auto o = s.GetDumpOptions();
       Json::Value r(Json::objectValue);
       r["enabled"] = o.enabled;
       r["directory"] = o.directory;
       return Result(r);
     }},
    {"SetDumpOptions", true,
     [](Service& s, const Json::Value& p) {
       s.SetDumpOptions(AmsiDumpOptionsFromJson(Value(p)));
       return Json::Value();
     }},
    {"ClearStatistics", true,
     [](Service& s, const Json::Value&) {
       s.ClearStatistics();
       return Json::Value();
     }},
    {"GetExcludedBuffers", false,
     [](Service& s, const Json::Value&) {
       const auto list = s.GetExcludedBuffers();
       // An empty list is answered with null, not an empty array.
       if (list.empty()) return Json::Value();
       Json::Value array(Json::arrayValue);
       for (const auto& exclusion : list) array.append(AmsiBufferExclusionToJson(exclusion));
       return Result(array);
     }},
    {"AddExcludedBuffer", true,
     [](Service& s, const Json::Value& p) {
       s.AddExcludedBuffer(AmsiBufferExclusionFromJson(Value(p)));
       return Json::Value();
     }},
    {"RemoveExcludedBuffer", true,
     [](Service& s, const Json::Value& p) {
       s.RemoveExcludedBuffer(p["triggerInfo"].asString());
       return Json::Value();
     }},
    {"EnableDiagnosisInterface", true,
     [](Service& s, const Json::Value& p) {
       s.EnableDiagnosisInterface(p["enable"].asBool());
       return Json::Value();
     }},
    {"GetEnabled", false, [](Service& s, const Json::Value&) { return Result(s.GetEnabled()); }},
    {"SetEnabled", true,
     [](Service& s, const Json::Value& p) {
       s.SetEnabled(Value(p).asBool());
       return Json::Value();
     }},
};

}  // namespace

Json::Value AmsiConfiguratorService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                   std::uint32_t clientPid, bool replayed) {
  // The search is linear and matches names exactly. For marked entries the check runs before the
  // method. An unknown name throws a system_error with ERROR_PROC_NOT_FOUND.
  for (const auto& entry : kMethods) {
    if (method != entry.name) continue;
    if (entry.check)
      RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid, kOperation,
                      replayed);
    return entry.run(*this, parameters);
  }
  throw std::system_error(std::error_code(ERROR_PROC_NOT_FOUND, Platform::Win32Category()),
                          fmt::format("Method not found ({}).", method));
}

}  // namespace Velqa::Tarvex

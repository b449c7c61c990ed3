// The exports of the stand-in behaviour-protection module "wardel.dll": the 27
// exports over the module's binary interface. Included once by the module
// itself and by the test variant that leaves out WardelProtectionFree
// (WARDEL_WITHOUT_FREE). It opens no socket and watches no process:
// alerts and sensor reports come from trigger files. Alerts and quarantined
// files live in the common and quarantine folders handed over at Create.
// C:\ProgramData\Wardel\ (owner only) holds config.json ({"status": {export
// name or "SetValue.<value id>": forced code}}), journal.jsonl (every call,
// callback and answer; never the key lines nor the proxy password) and
// trigger\ with one JSON file per event, run once on the module's thread:
// {"alert": {"path", "detection", "sha256", "pid", "ppid", "outcome"
// ("blocked", "quarantined", "suspended", "skipped", "allowed"), "status"}},
// {"process": {"type", "pid", "ppid", "path", "parentPath", "details"}},
// {"installer": {"pid", "ppid", "path", "ended"}} and
// {"report": {"type", "id", "json", "path"}}. No exception leaves an export.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "behaviour/abi/wardel_abi.h"
#include "modules/support/files.h"
#include "modules/support/journal.h"
#include "modules/support/triggers.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

#define WARDEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using namespace WardelProtection;

constexpr Result kInvalidVersion = 1;
constexpr Result kInvalidParameter = 3;
constexpr Result kGenericError = 6;
constexpr Result kNotInitialized = 8;
constexpr Result kAlreadyCreated = 9;

const std::wstring kOwnFolder = L"C:\\ProgramData\\Wardel";
constexpr char kModuleName[] = "wardel.dll";

fs::path Host(const std::wstring& windowsPath) {
  fs::path host;
  Platform::ToHostPath(windowsPath, host);
  return host;
}

void EnsureOwnFolder() {
  std::error_code ec;
  const fs::path folder = Host(kOwnFolder);
  fs::create_directories(folder / "trigger", ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void Journal(const Json::Value& line) {
  EnsureOwnFolder();
  Standin::AppendJournal(kOwnFolder, line);
}

std::optional<Result> Forced(const std::string& name) {
  Json::Value config;
  if (Platform::ReadMachineJson(Host(kOwnFolder) / "config.json", config) != Platform::MachineFileRead::Read ||
      !config.isObject())
    return std::nullopt;
  const Json::Value& status = config["status"][name];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

std::wstring Wide(const char16_t* text) { return text ? Platform::FromUtf16(std::u16string_view(text)) : L""; }
std::string Narrow(const char16_t* text) { return Platform::ToUtf8(Wide(text)); }
Json::Value TextOrNull(const char* text) { return text ? Json::Value(text) : Json::Value(); }

// Whether a header line carries a key after its name.
bool HasKey(const char* header) {
  static constexpr std::string_view kName = "X-VELQA-APIKEY: ";
  return header != nullptr && std::string_view(header).starts_with(kName) && std::string_view(header).size() > kName.size();
}

std::string Hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<const std::uint8_t*>(data)[i];
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::wstring WithSeparator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return folder;
}

struct Alert {
  std::uint32_t id = 0;
  std::int64_t time = 0;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::wstring path;
  std::wstring detection;
  std::wstring sha256;
  std::int64_t size = 0;
  bool quarantined = false;

  Json::Value ToJson() const {
    Json::Value json;
    json["id"] = id;
    json["time"] = static_cast<Json::Int64>(time);
    json["pid"] = pid;
    json["ppid"] = ppid;
    json["path"] = Platform::ToUtf8(path);
    json["detection"] = Platform::ToUtf8(detection);
    json["sha256"] = Platform::ToUtf8(sha256);
    json["size"] = static_cast<Json::Int64>(size);
    json["quarantined"] = quarantined;
    return json;
  }
  static Alert FromJson(const Json::Value& json) {
    Alert alert;
    alert.id = json["id"].asUInt();
    alert.time = json["time"].asInt64();
    alert.pid = json["pid"].asUInt();
    alert.ppid = json["ppid"].asUInt();
    alert.path = Platform::FromUtf8(json["path"].asString());
    alert.detection = Platform::FromUtf8(json["detection"].asString());
    alert.sha256 = Platform::FromUtf8(json["sha256"].asString());
    alert.size = json["size"].asInt64();
    alert.quarantined = json["quarantined"].asBool();
    return alert;
  }
};

// Records handed out, with the texts they point to.
struct HeldDetails {
  AlertDetails record{};
  std::u16string path, detection, sha256;
};
struct HeldItems {
  std::vector<QuarantineItem> items;
  std::vector<std::u16string> texts;
};

class Instance {
 public:
  explicit Instance(const MandatoryParameters& record)
      : m_callbacks(record.callbacks),
        m_context(record.context),
        m_quarantine(WithSeparator(Wide(record.quarantineFolder))),
        m_common(WithSeparator(Wide(record.commonFolder))) {
    Load();
  }
  ~Instance() { m_watcher.Stop(); }

  bool BeginWatching() {
    EnsureOwnFolder();
    return m_watcher.Start(Host(kOwnFolder) / "trigger", [this](const fs::path& trigger) { RunTrigger(trigger); });
  }
  // After it returns no callback comes.
  void StopWatching() { m_watcher.Stop(); }

  Result Details(std::uint32_t id, AlertDetails** out) {
    std::lock_guard guard(m_lock);
    const auto found = m_alerts.find(id);
    if (found == m_alerts.end() || !out) return kInvalidParameter;
    auto held = std::make_unique<HeldDetails>();
    const Alert& alert = found->second;
    held->path = Platform::ToUtf16(alert.path);
    held->detection = Platform::ToUtf16(alert.detection);
    held->sha256 = Platform::ToUtf16(alert.sha256);
    held->record.alertId = alert.id;
    held->record.time = alert.time;
    held->record.processId = alert.pid;
    held->record.parentProcessId = alert.ppid;
    held->record.filePath = held->path.c_str();
    held->record.detectionName = held->detection.c_str();
    held->record.sha256 = held->sha256.c_str();
    held->record.fileSize = alert.size;
    *out = &held.release()->record;
    return 0;
  }

  Result Delete(std::uint32_t id) {
    std::lock_guard guard(m_lock);
    if (!m_alerts.erase(id)) return kInvalidParameter;
    std::error_code ec;
    fs::remove_all(Host(m_quarantine + std::to_wstring(id)), ec);
    Save();
    return 0;
  }

  Result Rollback(std::uint32_t id) {
    std::lock_guard guard(m_lock);
    const auto found = m_alerts.find(id);
    if (found == m_alerts.end()) return kInvalidParameter;
    Alert& alert = found->second;
    if (alert.quarantined) {
      const fs::path original = Host(alert.path);
      std::error_code ec;
      fs::create_directories(original.parent_path(), ec);
      fs::rename(QuarantinedFile(alert), original, ec);
      if (ec) return kGenericError;
      alert.quarantined = false;
    }
    Save();
    return 0;
  }

  Result Items(QuarantineItem** items, std::uint64_t* count) {
    if (!items || !count) return kInvalidParameter;
    std::lock_guard guard(m_lock);
    auto held = std::make_unique<HeldItems>();
    for (const auto& [id, alert] : m_alerts) {
      if (!alert.quarantined) continue;
      held->texts.push_back(Platform::ToUtf16(alert.path));
      held->texts.push_back(Platform::ToUtf16(alert.detection));
    }
    std::size_t text = 0;
    for (const auto& [id, alert] : m_alerts) {
      if (!alert.quarantined) continue;
      QuarantineItem item{};
      item.alertId = id;
      item.time = alert.time;
      item.path = held->texts[text++].c_str();
      item.detectionName = held->texts[text++].c_str();
      held->items.push_back(item);
    }
    *count = held->items.size();
    if (held->items.empty()) {
      *items = nullptr;
      return 0;
    }
    *items = held->items.data();
    const auto key = *items;
    m_handedItems[key] = std::move(held);
    return 0;
  }

  Result FreeItems(QuarantineItem* items) {
    std::lock_guard guard(m_lock);
    if (items) m_handedItems.erase(items);
    return 0;
  }

 private:
  fs::path QuarantinedFile(const Alert& alert) const {
    return Host(m_quarantine + std::to_wstring(alert.id)) / Host(alert.path).filename();
  }
  fs::path Store() const { return Host(m_common + L"alerts.json"); }
  void Load() {
    Json::Value stored;
    if (Platform::ReadMachineJson(Store(), stored) != Platform::MachineFileRead::Read) return;
    m_lastId = stored["lastId"].asUInt();
    for (const auto& alert : stored["alerts"]) {
      Alert read = Alert::FromJson(alert);
      m_alerts[read.id] = read;
    }
  }
  void Save() {
    Json::Value stored;
    stored["lastId"] = m_lastId;
    stored["alerts"] = Json::Value(Json::arrayValue);
    for (const auto& [id, alert] : m_alerts) stored["alerts"].append(alert.ToJson());
    std::error_code ec;
    fs::create_directories(Store().parent_path(), ec);
    Platform::WriteMachineJson(Store(), stored);
  }

  std::uint32_t State(const std::string& outcome) const {
    if (outcome == "quarantined") return 4;
    if (outcome == "suspended") return 1;
    if (outcome == "skipped") return 2;
    if (outcome == "allowed") return 0;
    return 3;
  }

  void RaiseAlert(const Json::Value& trigger) {
    Alert alert;
    alert.path = Platform::FromUtf8(trigger["path"].asString());
    alert.detection = Platform::FromUtf8(trigger["detection"].asString());
    alert.sha256 = Platform::FromUtf8(trigger["sha256"].asString());
    alert.pid = trigger["pid"].asUInt();
    alert.ppid = trigger["ppid"].asUInt();
    alert.time = static_cast<std::int64_t>(std::time(nullptr));
    std::error_code ec;
    alert.size = static_cast<std::int64_t>(fs::file_size(Host(alert.path), ec));
    if (ec) alert.size = 0;
    Json::Value line;
    line["alert"] = trigger;
    const std::u16string path16 = Platform::ToUtf16(alert.path);
    if (m_callbacks.exclusionQuery && m_callbacks.exclusionQuery(path16.c_str(), alert.pid, m_context)) {
      line["excluded"] = true;
      Journal(line);
      return;
    }
    {
      std::lock_guard guard(m_lock);
      alert.id = ++m_lastId;
      m_alerts[alert.id] = alert;
      Save();
    }
    line["id"] = alert.id;
    const fs::path folder = Host(m_quarantine + std::to_wstring(alert.id));
    fs::create_directories(folder, ec);
    Json::Value activity;
    activity["alertId"] = alert.id;
    activity["path"] = trigger["path"];
    activity["detection"] = trigger["detection"];
    const std::string activityJson = Standin::CompactJson(activity);
    Standin::WriteWholeFile(m_quarantine + std::to_wstring(alert.id) + L"\\activity.log", activityJson + "\n");

    const ActionOnAlert decision = m_callbacks.preAlert ? m_callbacks.preAlert(alert.id, m_context) : 0;
    line["preAlert"] = decision;
    const AlertState state = decision == 2 ? 0 : State(trigger["outcome"].asString());
    const AlertStatus status = trigger["status"].asUInt();
    if (state == 4) {
      fs::rename(Host(alert.path), folder / Host(alert.path).filename(), ec);
      line["moved"] = !ec;
      std::lock_guard guard(m_lock);
      m_alerts[alert.id].quarantined = !ec;
      Save();
    }
    line["state"] = state;
    line["status"] = status;
    if (m_callbacks.postAlert) m_callbacks.postAlert(alert.id, state, status, m_context);
    if (m_callbacks.telemetryReport)
      line["reportAnswer"] =
          m_callbacks.telemetryReport(activityJson.c_str(), alert.id, path16.c_str(), nullptr, 1, m_context);
    Journal(line);
  }

  void RunTrigger(const fs::path& file) {
    Json::Value trigger;
    if (Standin::TakeTrigger(file, trigger) != Standin::TriggerRead::Read) return;
    if (trigger.isMember("alert")) return RaiseAlert(trigger["alert"]);
    Json::Value line;
    if (trigger.isMember("process")) {
      const Json::Value& p = trigger["process"];
      const std::u16string path = Platform::ToUtf16(Platform::FromUtf8(p["path"].asString()));
      const std::u16string parent = Platform::ToUtf16(Platform::FromUtf8(p["parentPath"].asString()));
      const std::string details = p["details"].asString();
      if (m_callbacks.processSensor)
        m_callbacks.processSensor(p["pid"].asUInt(), p["ppid"].asUInt(), path.c_str(), parent.c_str(),
                                  details.c_str(), p["type"].asUInt(), m_context);
      line["process"] = p;
    } else if (trigger.isMember("installer")) {
      const Json::Value& p = trigger["installer"];
      const std::u16string path = Platform::ToUtf16(Platform::FromUtf8(p["path"].asString()));
      if (m_callbacks.trustedInstaller)
        m_callbacks.trustedInstaller(p["pid"].asUInt(), p["ppid"].asUInt(), path.c_str(), p["ended"].asBool(),
                                     m_context);
      line["installer"] = p;
    } else if (trigger.isMember("report")) {
      const Json::Value& p = trigger["report"];
      const std::string json = p["json"].asString();
      const std::u16string path = Platform::ToUtf16(Platform::FromUtf8(p["path"].asString()));
      if (m_callbacks.telemetryReport)
        line["answer"] = m_callbacks.telemetryReport(json.c_str(), p["id"].asUInt(),
                                                     p.isMember("path") ? path.c_str() : nullptr, nullptr,
                                                     p["type"].asUInt(), m_context);
      line["report"] = p;
    } else {
      line["unknownTrigger"] = trigger;
    }
    Journal(line);
  }

  ModuleCallbacks m_callbacks;
  void* m_context;
  std::wstring m_quarantine;
  std::wstring m_common;
  std::mutex m_lock;
  std::uint32_t m_lastId = 0;
  std::map<std::uint32_t, Alert> m_alerts;
  std::map<QuarantineItem*, std::unique_ptr<HeldItems>> m_handedItems;
  Standin::FolderWatcher m_watcher;
};

std::mutex g_instanceLock;
Instance* g_instance = nullptr;

// The unload of a library that was called ends its journal.
std::atomic<bool> g_used{false};
struct UnloadLine {
  ~UnloadLine() {
    if (!g_used) return;
    Json::Value line;
    line["unload"] = kModuleName;
    Journal(line);
  }
} g_unloadLine;

Instance* Own(Handle handle) {
  std::lock_guard guard(g_instanceLock);
  return handle && handle == g_instance ? g_instance : nullptr;
}

// One journal line a call, with the forced status applied.
template <typename Body>
Result Call(const char* name, Handle handle, Json::Value line, Body body, bool needsInstance = true) {
  try {
    g_used = true;
    line["call"] = name;
    Instance* instance = Own(handle);
    Result result = 0;
    if (needsInstance && !instance)
      result = kNotInitialized;
    else
      result = body(instance);
    if (const auto forced = Forced(name)) result = *forced;
    line["result"] = result;
    Journal(line);
    return result;
  } catch (...) {
    return kGenericError;
  }
}

Result Unused(const char* name, Handle handle) {
  return Call(name, handle, Json::Value(Json::objectValue), [](Instance*) -> Result { return 0; }, false);
}

}  // namespace

WARDEL_EXPORT Result WardelProtectionCreate(std::uint32_t version, const MandatoryParameters* record, Handle* handle,
                                            void* context) {
  try {
    g_used = true;
    Json::Value line;
    line["call"] = "WardelProtectionCreate";
    line["version"] = version;
    line["context"] = context != nullptr;
    Result result = 0;
    if (version != 1) {
      result = kInvalidVersion;
    } else if (!record || !handle || record->version != 2 || record->callbacksVersion != 1) {
      result = kInvalidParameter;
    } else {
      const OptionBlock& options = record->options;
      // The option bytes up to the texts; of the secrets only whether they came.
      line["options"] = Hex(&options, offsetof(OptionBlock, kpcHeader));
      line["tail"] = Hex(&options.zero256, sizeof options - offsetof(OptionBlock, zero256));
      line["kpcKey"] = HasKey(options.kpcHeader);
      line["fpcKey"] = HasKey(options.fpcHeader);
      line["uniqueId"] = TextOrNull(options.uniqueId);
      line["productType"] = TextOrNull(options.productType);
      line["serviceName"] = TextOrNull(options.serviceName);
      line["proxyServer"] = TextOrNull(options.proxyServer);
      line["proxyPort"] = options.proxyPort;
      line["proxyPassword"] = options.proxyPassword != nullptr;
      line["logs"] = Narrow(record->logsFolder);
      line["quarantine"] = Narrow(record->quarantineFolder);
      line["temp"] = Narrow(record->tempFolder);
      line["common"] = Narrow(record->commonFolder);
      line["slots"] = Json::Value(Json::arrayValue);
      const void* const* slots = reinterpret_cast<const void* const*>(&record->callbacks);
      for (int i = 0; i < 9; ++i) line["slots"].append(slots[i] != nullptr);
      std::lock_guard guard(g_instanceLock);
      if (g_instance) {
        result = kAlreadyCreated;
      } else {
        g_instance = new Instance(*record);
        *handle = g_instance;
      }
    }
    if (const auto forced = Forced("WardelProtectionCreate")) result = *forced;
    line["result"] = result;
    Journal(line);
    return result;
  } catch (...) {
    return kGenericError;
  }
}

WARDEL_EXPORT Result WardelProtectionDestroy(Handle handle) {
  return Call("WardelProtectionDestroy", handle, Json::Value(Json::objectValue), [&](Instance* instance) -> Result {
    {
      std::lock_guard guard(g_instanceLock);
      g_instance = nullptr;
    }
    delete instance;
    return 0;
  });
}

WARDEL_EXPORT Result WardelProtectionInitialize(Handle handle) {
  return Call("WardelProtectionInitialize", handle, Json::Value(Json::objectValue), [](Instance* instance) -> Result {
    return instance->BeginWatching() ? 0 : kGenericError;
  });
}

WARDEL_EXPORT Result WardelProtectionUninitialize(Handle handle) {
  return Call("WardelProtectionUninitialize", handle, Json::Value(Json::objectValue), [](Instance* instance) -> Result {
    instance->StopWatching();
    return 0;
  });
}

WARDEL_EXPORT Result WardelProtectionStart(Handle handle) {
  return Call("WardelProtectionStart", handle, Json::Value(Json::objectValue), [](Instance*) -> Result { return 0; });
}

WARDEL_EXPORT Result WardelProtectionStop(Handle handle) {
  return Call("WardelProtectionStop", handle, Json::Value(Json::objectValue), [](Instance*) -> Result { return 0; });
}

WARDEL_EXPORT Result WardelProtectionStartPublicCacheServer(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionStartPublicCacheServer", handle);
}

WARDEL_EXPORT Result WardelProtectionSignalStopEvent(Handle handle) {
  return Call("WardelProtectionSignalStopEvent", handle, Json::Value(Json::objectValue),
              [](Instance* instance) -> Result {
                instance->StopWatching();
                return 0;
              });
}

WARDEL_EXPORT Result WardelProtectionGetAlertDetails(Handle handle, std::uint32_t alertId, AlertDetails** details) {
  Json::Value line;
  line["alertId"] = alertId;
  return Call("WardelProtectionGetAlertDetails", handle, line,
              [&](Instance* instance) { return instance->Details(alertId, details); });
}

WARDEL_EXPORT Result WardelProtectionFreeAlertDetails(Handle handle, AlertDetails* details) {
  // The record is the first member of what Details handed out.
  delete reinterpret_cast<HeldDetails*>(details);
  return Call("WardelProtectionFreeAlertDetails", handle, Json::Value(Json::objectValue),
              [](Instance*) -> Result { return 0; }, false);
}

WARDEL_EXPORT Result WardelProtectionDeleteAlert(Handle handle, std::uint32_t alertId, std::uint32_t reserved) {
  Json::Value line;
  line["alertId"] = alertId;
  line["reserved"] = reserved;
  return Call("WardelProtectionDeleteAlert", handle, line, [&](Instance* instance) { return instance->Delete(alertId); });
}

WARDEL_EXPORT Result WardelProtectionRollbackAlert(Handle handle, std::uint32_t alertId) {
  Json::Value line;
  line["alertId"] = alertId;
  return Call("WardelProtectionRollbackAlert", handle, line,
              [&](Instance* instance) { return instance->Rollback(alertId); });
}

WARDEL_EXPORT Result WardelProtectionGetQuarantineItems(Handle handle, std::uint32_t reserved, QuarantineItem** items,
                                                        std::uint64_t* count) {
  Json::Value line;
  line["reserved"] = reserved;
  return Call("WardelProtectionGetQuarantineItems", handle, line,
              [&](Instance* instance) { return instance->Items(items, count); });
}

WARDEL_EXPORT Result WardelProtectionFreeQuarantineItems(Handle handle, QuarantineItem* items, std::uint64_t count) {
  Json::Value line;
  line["count"] = static_cast<Json::UInt64>(count);
  return Call("WardelProtectionFreeQuarantineItems", handle, line,
              [&](Instance* instance) { return instance->FreeItems(items); });
}

WARDEL_EXPORT Result WardelProtectionAddToWhiteList(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionAddToWhiteList", handle);
}
WARDEL_EXPORT Result WardelProtectionRemoveFromWhiteList(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionRemoveFromWhiteList", handle);
}
WARDEL_EXPORT Result WardelProtectionIgnoreProcessForMLDynamic(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionIgnoreProcessForMLDynamic", handle);
}

WARDEL_EXPORT Result WardelProtectionAddSensorInfo(Handle handle, std::uint32_t kind, const char* text) {
  Json::Value line;
  line["kind"] = kind;
  line["text"] = TextOrNull(text);
  return Call("WardelProtectionAddSensorInfo", handle, line, [](Instance*) -> Result { return 0; });
}

WARDEL_EXPORT Result WardelProtectionSetValue(Handle handle, std::uint32_t valueId, std::uint32_t value) {
  Json::Value line;
  line["valueId"] = valueId;
  line["value"] = value;
  return Call("WardelProtectionSetValue", handle, line, [&](Instance*) -> Result {
    const auto forced = Forced("SetValue." + std::to_string(valueId));
    return forced ? *forced : 0;
  });
}

WARDEL_EXPORT Result WardelProtectionGetValue(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionGetValue", handle);
}
WARDEL_EXPORT Result WardelProtectionSetStringValue(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionSetStringValue", handle);
}
WARDEL_EXPORT Result WardelProtectionGetStringValue(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionGetStringValue", handle);
}
WARDEL_EXPORT Result WardelProtectionSetProxySettings(Handle handle, void*, void*, void*, std::uint32_t, std::uint32_t,
                                                      std::uint8_t) {
  return Unused("WardelProtectionSetProxySettings", handle);
}
WARDEL_EXPORT Result WardelProtectionGetProxySettings(Handle handle, void*, void*, void*, void*, void*, void*) {
  return Unused("WardelProtectionGetProxySettings", handle);
}
WARDEL_EXPORT Result WardelProtectionIsProcessTreeSafe(Handle handle, void*, void*, void*) {
  return Unused("WardelProtectionIsProcessTreeSafe", handle);
}

WARDEL_EXPORT Result WardelProtectionGetInfo(Handle handle, std::uint32_t infoType, const char* request, char** reply) {
  Json::Value line;
  line["infoType"] = infoType;
  line["request"] = TextOrNull(request);
  return Call("WardelProtectionGetInfo", handle, line, [&](Instance*) -> Result {
    if (!reply) return kInvalidParameter;
    Json::Value echo;
    echo["getInfoType"] = infoType;
    echo["payload"] = TextOrNull(request);
    const std::string text = Standin::CompactJson(echo);
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return 2;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *reply = copy;
    return 0;
  });
}

#ifndef WARDEL_WITHOUT_FREE
WARDEL_EXPORT Result WardelProtectionFree(Handle handle, void* pointer) {
  std::free(pointer);
  return Call("WardelProtectionFree", handle, Json::Value(Json::objectValue), [](Instance*) -> Result { return 0; },
              false);
}
#endif

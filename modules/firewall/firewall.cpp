// The stand-in firewall module "firewall.dll": the four exports over the
// module's binary interface. It opens no socket and never touches the host's
// firewall. Rules, intrusion-detection rules and options live in "rules.json"
// of the data folder handed over at start, kept across restarts; the traffic
// log is "traffic.log" beside it. C:\ProgramData\Firewall\ (owner only) holds
// config.json ({"status": {export or method: forced code}, "reply": {method:
// reply text as it stands}, "engineStatus": {"code", "message"}}),
// journal.jsonl (calls with their parameters, notifications with their
// replies), driver.json (the driver state of the last setup command) and
// trigger\ ({"notify": method, "params": ...} sent from the module's thread,
// the reply in "<name>.reply"; {"traffic": text} adds a line
// to the traffic log; {"telemetry": report spec} sends "method_send_telemetry"
// with the spec's address). No exception leaves an export.

#include <arpa/inet.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "modules/support/files.h"
#include "modules/support/journal.h"
#include "modules/support/report_spec.h"
#include "modules/support/triggers.h"
#include "netprotection/abi/firewall_abi.h"
#include "platform/core/heap.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"

// C linkage and default visibility keep the four entry points exported under their plain names.
#define FIREWALL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Tarvex::FirewallSdk;

// These codes come back as export results or as the code in an error reply.
constexpr std::uint32_t kInvalidFunction = 1;
constexpr std::uint32_t kNoMoreItems = 18;
constexpr std::uint32_t kNotReady = 21;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotFound = 1168;

// A Windows-style path that Standin::HostFolder maps to a host folder.
const std::wstring kOwnFolder = L"C:\\ProgramData\\Firewall";
constexpr char kModuleName[] = "firewall.dll";

fs::path OwnHost() { return Standin::HostFolder(kOwnFolder); }

// Run before each journal write and before the watcher starts, so the folder is there for both.
void EnsureOwnFolder() { Standin::EnsureTriggerFolder(kOwnFolder); }

void Journal(const Json::Value& line) {
  EnsureOwnFolder();
  Standin::AppendJournal(kOwnFolder, line);
}

// A missing, unreadable or non-object file becomes an empty object. Callers can then index it
// without checks; for example, Config()["status"][name] is just null.
Json::Value ReadJsonFile(const fs::path& path) {
  Json::Value root;
  if (Platform::ReadMachineJson(path, root) != Platform::MachineFileRead::Read || !root.isObject())
    return Json::Value(Json::objectValue);
  return root;
}

// Read anew on every call, so edits to config.json take effect on the next call without a restart.
Json::Value Config() { return ReadJsonFile(OwnHost() / "config.json"); }

// The parameter text as JSON; text that is not JSON is kept as a string.
Json::Value ParseText(const char* text, std::uint64_t length) {
  // A null text gives null. A length of 0 means the text ends at its NUL. Text that does not
  // parse, such as abc, comes back as the string "abc".
  if (!text) return Json::Value();
  const std::string body(text, length ? static_cast<std::size_t>(length) : std::char_traits<char>::length(text));
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &value, &errors)) return Json::Value(body);
  return value;
}

// The copy, terminator included, lives on the process heap, so it must be freed with HeapFree, as
// Notify does with the replies it gets. The result is null if the allocation fails.
char* HeapText(const std::string& text) {
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Thrown by Handle and by Call itself. Call turns it into {"error": {"code", "message"}}.
struct CallError {
  std::uint32_t code;
  std::string message;
};

// Accepts only a literal IPv4 or IPv6 address; host names and empty text fail.
bool ValidAddress(const std::string& address) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 || inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// The forward declaration lets the thread-local pointer below be declared before the class body.
class Context;
// The context whose notification the calling thread is in.
thread_local Context* t_notifying = nullptr;

// There is one Context for each successful Initialize2. Handle runs under m_lock on the caller's
// thread. The status notification and trigger handling run on the context's own threads, which
// Shutdown ends.
class Context {
 public:
  // Initialize2 has already checked that dataDirectory is a string. If ToHostPath fails, m_data
  // stays empty.
  Context(const FirewallInitParams& params, Json::Value start)
      : m_notify(params.notify), m_context(params.context), m_start(std::move(start)) {
    Platform::ToHostPath(Standin::Widen(m_start["dataDirectory"].asString()), m_data);
  }
  // Deleting a context therefore stops the watcher and joins the status thread.
  ~Context() { Shutdown(); }

  // Each file appearing in the trigger folder is handled by RunTrigger on the watcher's thread. A
  // false result makes Initialize2 return kNotReady and discard the context.
  bool Begin() {
    EnsureOwnFolder();
    return m_watcher.Start(OwnHost() / "trigger", [this](const fs::path& trigger) { RunTrigger(trigger); });
  }

  // After it returns no notification comes.
  void Shutdown() {
    // The watcher stops first so no new trigger notification can start. The status thread is then
    // joined under the same lock PostStatus takes to replace it.
    m_watcher.Stop();
    std::lock_guard guard(m_threadLock);
    if (m_statusThread.joinable()) m_statusThread.join();
  }

  // rules.json is read fresh on each call and written only when changed. m_lock spans the read and
  // the write so concurrent calls cannot interleave their updates. Running state, hits and
  // enumerations are kept in memory only and are lost on a restart.
  Json::Value Handle(const std::string& method, const Json::Value& params) {
    std::lock_guard guard(m_lock);
    Json::Value store = ReadJsonFile(m_data / "rules.json");
    bool changed = false;
    Json::Value reply;
    if (method == "method_start") {
      m_running = true;
      // The status notification goes out from a separate thread; this call does not wait for it.
      PostStatus();
    } else if (method == "method_stop") {
      m_running = false;
    } else if (method == "method_set_options") {
      // Each member of params overwrites the option of the same name, and others are kept.
      // Non-object params change nothing, though the file is still rewritten.
      for (const auto& name : params.isObject() ? params.getMemberNames() : std::vector<std::string>())
        store["options"][name] = params[name];
      changed = true;
    } else if (method == "method_ids_set_options") {
      // Unlike the plain options, the intrusion-detection options are replaced whole.
      store["idsOptions"] = params;
      changed = true;
    } else if (method == "method_set_rules") {
      // store is a local copy, so if RuleList throws the file keeps its old rules even though the
      // list was already cleared here.
      store["rules"] = Json::Value(Json::arrayValue);
      for (const auto& rule : RuleList(params)) store["rules"].append(rule);
      changed = true;
    } else if (method == "method_update_rules") {
      // Every rule must already exist by ruleId. The first unknown id throws, and then none of the
      // batch is saved, not even rules replaced before it.
      for (const auto& rule : RuleList(params)) {
        Json::Value* known = Find(store["rules"], rule["ruleId"].asString());
        if (!known) throw CallError{kNotFound, "Unknown rule " + rule["ruleId"].asString()};
        *known = rule;
      }
      changed = true;
    } else if (method == "method_remove_rules") {
      // params is the list of ids to drop; ids not present are ignored.
      Remove(store["rules"], params);
      changed = true;
    } else if (method == "method_clear_rules") {
      store["rules"] = Json::Value(Json::arrayValue);
      changed = true;
    } else if (method == "method_clear_statistics") {
      // Reading m_hits through operator[] in method_get_rules adds a zero entry for each rule not
      // yet counted, so every listed rule shows a hit count.
      m_hits.clear();
    } else if (method == "method_get_rules") {
      reply = Json::Value(Json::arrayValue);
      for (auto rule : store["rules"]) {
        rule["hits"] = m_hits[rule["ruleId"].asString()];
        reply.append(rule);
      }
    } else if (method == "method_get_rule_details") {
      reply = Details(store["rules"], params["ruleId"].asString());
    } else if (method == "method_ids_add_rules") {
      // A rule with a known ruleId replaces the stored one; otherwise it is appended. One bad
      // remoteAddr throws, so none of the batch is saved.
      for (const auto& rule : RuleList(params)) {
        if (!ValidAddress(rule["remoteAddr"].asString()))
          throw CallError{kInvalidParameter, "Invalid address " + rule["remoteAddr"].asString()};
        if (Json::Value* known = Find(store["idsRules"], rule["ruleId"].asString()))
          *known = rule;
        else
          store["idsRules"].append(rule);
      }
      changed = true;
    } else if (method == "method_ids_remove_rules") {
      Remove(store["idsRules"], params);
      changed = true;
    } else if (method == "method_ids_clear_rules") {
      store["idsRules"] = Json::Value(Json::arrayValue);
      changed = true;
    } else if (method == "method_ids_get_rules") {
      // Returns an empty list when no intrusion rules were ever set.
      reply = store.isMember("idsRules") ? store["idsRules"] : Json::Value(Json::arrayValue);
    } else if (method == "method_ids_get_rule_details") {
      reply = Details(store["idsRules"], params["ruleId"].asString());
    } else if (method == "method_ids_validate_address") {
      reply["result"] = ValidAddress(params["addr"].asString());
    } else if (method == "method_get_runtime_info") {
      reply = RuntimeInfo(store);
    } else if (method == "method_get_connection_name") {
      reply["result"] = "Stand-in network";
    } else if (method == "method_dump_filters") {
      // The path is a Windows-style path mapped to the host. An unmappable path gives
      // kInvalidParameter, and a failed write gives code 29.
      fs::path target;
      if (!Platform::ToHostPath(Standin::Widen(params["path"].asString()), target))
        throw CallError{kInvalidParameter, "Invalid path"};
      Json::Value dump;
      dump["rules"] = store["rules"];
      dump["idsRules"] = store["idsRules"];
      if (!Platform::WriteMachineJson(target, dump)) throw CallError{29, "Cannot write the filters"};
    } else if (method == "method_traffic_log_begin_enum") {
      // An enumeration takes a snapshot of the matching log lines, so lines added later do not
      // show up in it. Pages come from get_next, seek moves ahead, and end_enum drops the
      // snapshot.
      reply["enumId"] = BeginEnum(params["filter"].asString());
    } else if (method == "method_traffic_log_get_next") {
      reply = NextItems(params["enumId"].asString(), params["maxItems"].asInt());
    } else if (method == "method_traffic_log_seek") {
      reply["result"] = Seek(params["enumId"].asString(), params["skip"].asInt());
    } else if (method == "method_traffic_log_end_enum") {
      // Ending an unknown enumeration id does nothing.
      m_enums.erase(params["enumId"].asString());
    } else if (method == "method_app_inspect_reply" || method == "method_connection_inspect_reply" ||
               method == "method_connection_inspect_config" || method == "method_sensor_start_monitor_all" ||
               method == "method_sensor_stop_monitor_all" || method == "method_sensor_exclude_process" ||
               method == "method_wardel_set_process_info" || method == "method_wardel_set_trusted_installer" ||
               method == "method_coresdk_reload") {
      // Taken note of in the journal only.
    } else {
      throw CallError{kInvalidFunction, "Unknown method " + method};
    }
    // The data folder is created on demand, right before the first write.
    if (changed) {
      std::error_code ec;
      fs::create_directories(m_data, ec);
      Platform::WriteMachineJson(m_data / "rules.json", store);
    }
    return reply;
  }

 private:
  // Null params count as an empty list. Anything else must be an array whose every element is an
  // object.
  static Json::Value RuleList(const Json::Value& params) {
    if (params.isNull()) return Json::Value(Json::arrayValue);
    if (!params.isArray()) throw CallError{kInvalidParameter, "A list is expected"};
    for (const auto& rule : params)
      if (!rule.isObject()) throw CallError{kInvalidParameter, "A rule object is expected"};
    return params;
  }
  // Returns the first rule whose ruleId matches when read as a string. A rule without a ruleId
  // matches the empty id.
  static Json::Value* Find(Json::Value& list, const std::string& id) {
    for (auto& rule : list)
      if (rule["ruleId"].asString() == id) return &rule;
    return nullptr;
  }
  // Every rule carrying a listed id is dropped, duplicates included, and the order of the rest is
  // kept.
  static void Remove(Json::Value& list, const Json::Value& ids) {
    std::set<std::string> gone;
    for (const auto& id : ids) gone.insert(id.asString());
    Json::Value kept(Json::arrayValue);
    for (const auto& rule : list)
      if (!gone.count(rule["ruleId"].asString())) kept.append(rule);
    list = kept;
  }
  // An unknown id throws kNotFound instead of returning null.
  static Json::Value Details(Json::Value& list, const std::string& id) {
    if (Json::Value* rule = Find(list, id)) return *rule;
    throw CallError{kNotFound, "Unknown rule " + id};
  }
  // passiveMode from the start parameters turns on the sensor or the inspector, never both. The
  // event counters are always 0.
  Json::Value RuntimeInfo(const Json::Value& store) {
    Json::Value info;
    info["isRunning"] = m_running;
    info["sensorEnabled"] = m_start["passiveMode"].asBool();
    info["inspectorEnabled"] = !m_start["passiveMode"].asBool();
    info["intrusionEnabled"] = store["idsOptions"]["enabled"].asBool();
    info["sensorEvents"] = info["inspectorEvents"] = info["intrusionEvents"] = 0;
    return info;
  }

  // The log is split on '\n', and a last line without its newline is left out. An empty filter
  // matches every line, because find("") returns 0. Ids run enum-1, enum-2 and so on for the life
  // of the context.
  std::string BeginEnum(const std::string& filter) {
    std::vector<std::string> lines;
    const auto text = Standin::ReadWholeFile(Standin::Join(Standin::Widen(m_start["dataDirectory"].asString()),
                                                           L"traffic.log"));
    std::string line;
    for (char c : text.value_or("")) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.find(filter) != std::string::npos) lines.push_back(line);
      line.clear();
    }
    const std::string id = "enum-" + std::to_string(++m_lastEnum);
    m_enums[id] = {std::move(lines), 0};
    return id;
  }
  Json::Value NextItems(const std::string& id, int maxItems) {
    auto found = m_enums.find(id);
    if (found == m_enums.end()) throw CallError{kInvalidParameter, "Unknown enumeration"};
    auto& [lines, position] = found->second;
    if (position >= lines.size()) throw CallError{kNoMoreItems, "No more items"};
    Json::Value items(Json::arrayValue);
    for (int i = 0; i < std::max(maxItems, 1) && position < lines.size(); ++i) items.append(lines[position++]);
    return items;
  }
  // The position moves forward, clamped at the end, and the result says whether lines remain. At
  // position 3 of 5, skip 4 gives position 5 and false. An unknown id or a negative skip gives
  // false without moving.
  bool Seek(const std::string& id, int skip) {
    auto found = m_enums.find(id);
    if (found == m_enums.end() || skip < 0) return false;
    auto& [lines, position] = found->second;
    position = std::min(lines.size(), position + static_cast<std::size_t>(skip));
    return position < lines.size();
  }

  // The engine reports its state from a thread of its own, as after a start.
  void PostStatus() {
    Json::Value status = Config()["engineStatus"];
    if (!status.isObject()) {
      status = Json::Value(Json::objectValue);
      status["code"] = 0;
    }
    std::lock_guard guard(m_threadLock);
    if (m_statusThread.joinable()) m_statusThread.join();
    m_statusThread = std::thread([this, status] { Notify("method_notify_engine_status", status); });
  }

  // Null params go out as a null pointer with length 0. t_notifying marks this thread during the
  // callback so Uninitialize can tell it is being called from inside its own notification. The
  // reply is copied into the journal line before the heap text is freed.
  Json::Value Notify(const std::string& method, const Json::Value& params) {
    const std::string text = params.isNull() ? std::string() : Standin::CompactJson(params);
    t_notifying = this;
    char* reply = m_notify ? m_notify(method.c_str(), params.isNull() ? nullptr : text.c_str(), text.size(), m_context)
                           : nullptr;
    t_notifying = nullptr;
    Json::Value line;
    line["notify"] = method;
    line["params"] = params;
    line["reply"] = reply ? Json::Value(reply) : Json::Value();
    if (reply) HeapFree(GetProcessHeap(), 0, reply);
    Journal(line);
    return line["reply"];
  }

  // Triggers are ignored once the context is retired. A traffic trigger only appends its line and
  // writes no reply file. Any other trigger notifies and leaves the reply beside it, as an empty
  // file when the reply is null.
  void RunTrigger(const fs::path& path) {
    if (m_retired) return;
    Json::Value trigger;
    if (Standin::TakeTrigger(path, trigger) != Standin::TriggerRead::Read) return;
    if (trigger.isMember("traffic")) {
      const std::wstring folder = Standin::Widen(m_start["dataDirectory"].asString());
      Standin::CreateFolders(folder);
      Standin::AppendToFile(Standin::Join(folder, L"traffic.log"), trigger["traffic"].asString() + "\n");
      return;
    }
    Json::Value reply;
    if (trigger.isMember("telemetry")) {
      // The spec lives until the notification returns, as the service expects.
      const Standin::ReportSpec spec(trigger["telemetry"]);
      Json::Value params;
      params["report"] = Json::UInt64(reinterpret_cast<std::uintptr_t>(&spec.Get()));
      reply = Notify("method_send_telemetry", params);
    } else {
      reply = Notify(trigger["notify"].asString(), trigger["params"]);
    }
    // Whole or not at all: the test reads the reply once it is there.
    const std::wstring answer = Standin::Join(Standin::Join(kOwnFolder, L"trigger"),
                                              Standin::Widen(path.stem().string() + ".reply"));
    Standin::WriteWholeFile(answer + L".part", reply.isNull() ? std::string() : reply.asString());
    Standin::MoveOver(answer + L".part", answer);
  }

  // With no notify callback, Notify sends nothing and records a null reply.
  NotifyCallback m_notify;
  void* m_context;
  Json::Value m_start;
  fs::path m_data;
  std::mutex m_lock;
  bool m_running = false;
  std::map<std::string, Json::UInt64> m_hits;
  // Maps each enumeration id to its snapshot of lines and the index of the next line to hand out.
  std::map<std::string, std::pair<std::vector<std::string>, std::size_t>> m_enums;
  unsigned m_lastEnum = 0;
  // Guards m_statusThread between PostStatus and Shutdown.
  std::mutex m_threadLock;
  std::thread m_statusThread;
  Standin::FolderWatcher m_watcher;

 public:
  // Uninitialised from one of its own notifications: its threads end later.
  std::atomic<bool> m_retired{false};
};

// Holds every live context. Call and Uninitialize accept only pointers found here, so a stale or
// foreign pointer is rejected instead of being used.
std::mutex g_contextsLock;
std::set<Context*> g_contexts;
// Contexts uninitialised from their own notification threads, which cannot
// join themselves: ended by the next start or at the unload.
std::set<Context*> g_retired;

// Deletes every retired context except the one whose notification this thread is in, since that
// one would have to join itself. Deletion happens outside the lock because the destructor joins
// threads.
void EndRetired() {
  std::set<Context*> ending;
  {
    std::lock_guard guard(g_contextsLock);
    for (auto it = g_retired.begin(); it != g_retired.end();) {
      if (*it == t_notifying) {
        ++it;
        continue;
      }
      ending.insert(*it);
      it = g_retired.erase(it);
    }
  }
  for (Context* context : ending) delete context;
}

// The host may unload the library from that very thread: stay loaded.
void PinLibrary() {
  // dladdr finds this library's own file. dlopen with RTLD_NOLOAD and RTLD_NODELETE marks the
  // loaded copy as never unloaded, without loading another.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PinLibrary), &info) && info.dli_fname)
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The unload of a library that was called ends its journal.
std::atomic<bool> g_used{false};
// A static object whose destructor runs when the library is unloaded. It ends retired contexts,
// then journals the unload only if Initialize2, Call or Invoke ran; Uninitialize does not set
// g_used.
struct UnloadLine {
  ~UnloadLine() {
    EndRetired();
    if (!g_used) return;
    Json::Value line;
    line["unload"] = kModuleName;
    Journal(line);
  }
} g_unloadLine;

// Only an unsigned integer counts. For example, {"status": {"method_stop": 5}} makes
// Call("method_stop") reply with error code 5 and an empty message.
std::optional<std::uint32_t> Forced(const char* name) {
  const Json::Value status = Config()["status"][name];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

// Builds the compact text {"error":{"code":N,"message":M}} that Call returns on failure.
std::string ErrorReply(std::uint32_t code, const std::string& message) {
  Json::Value reply;
  reply["error"]["code"] = code;
  reply["error"]["message"] = message;
  return Standin::CompactJson(reply);
}

}  // namespace

// params must be non-null, its size must match, and startJson must be present. The start text must
// parse to an object with a string dataDirectory. A forced code overrides the result either way.
// Only a result of 0 ends retired contexts and builds a new one. Any exception returns 1359.
FIREWALL_EXPORT int Initialize2(const FirewallInitParams* params, void** context) noexcept {
  try {
    g_used = true;
    Json::Value line;
    line["call"] = "Initialize2";
    int result = 0;
    Json::Value start;
    if (!params || !context || params->size != sizeof(FirewallInitParams) || !params->startJson) {
      result = static_cast<int>(kInvalidParameter);
    } else {
      line["size"] = params->size;
      line["engineParameters"] = params->engineParameters != nullptr;
      start = ParseText(params->startJson, 0);
      line["params"] = start;
      if (!start.isObject() || !start["dataDirectory"].isString()) result = static_cast<int>(kInvalidParameter);
    }
    if (const auto forced = Forced("Initialize2")) result = static_cast<int>(*forced);
    // Retired contexts parked by earlier uninitialisations are deleted before the new one starts.
    if (result == 0) EndRetired();
    if (result == 0) {
      // If Begin fails, the unique_ptr destroys the context, which is never registered.
      auto made = std::make_unique<Context>(*params, start);
      if (!made->Begin()) {
        result = static_cast<int>(kNotReady);
      } else {
        std::lock_guard guard(g_contextsLock);
        g_contexts.insert(made.get());
        *context = made.release();
      }
    }
    line["result"] = result;
    Journal(line);
    return result;
  } catch (...) {
    return 1359;
  }
}

// An unknown pointer gives kInvalidParameter. A context uninitialised from its own notification
// cannot be deleted there, because it would join its own thread. It is marked retired, the library
// is pinned, and the context is parked in g_retired. Any other context is deleted at once. A
// forced code changes only what is reported.
FIREWALL_EXPORT int Uninitialize(void* context) noexcept {
  try {
    Json::Value line;
    line["call"] = "Uninitialize";
    int result = 0;
    auto* own = static_cast<Context*>(context);
    {
      std::lock_guard guard(g_contextsLock);
      if (!g_contexts.erase(own)) own = nullptr;
    }
    if (!own) {
      result = static_cast<int>(kInvalidParameter);
    } else if (own == t_notifying) {
      own->m_retired = true;
      PinLibrary();
      std::lock_guard guard(g_contextsLock);
      g_retired.insert(own);
    } else {
      delete own;
    }
    if (const auto forced = Forced("Uninitialize")) result = static_cast<int>(*forced);
    line["result"] = result;
    Journal(line);
    return result;
  } catch (...) {
    return 1359;
  }
}

// Order of checks: a forced status becomes an error reply; a configured raw reply is returned as
// it stands, even without a context; otherwise the context must be known. The one exception is
// method_get_runtime_info, which answers {"isRunning":false}. A null answer returns a null
// pointer. Other exceptions reply with kInvalidParameter and their text.
FIREWALL_EXPORT char* Call(const char* method, const char* params, std::uint64_t length, void* context) noexcept {
  try {
    g_used = true;
    const std::string name = method ? method : "";
    Json::Value line;
    line["call"] = name;
    line["params"] = ParseText(params, length);
    // The raw text is journaled beside its parsed form, so text that parses differently from how
    // it was sent still shows as it arrived.
    if (params) line["text"] = std::string(params, length ? static_cast<std::size_t>(length) : std::strlen(params));
    line["context"] = context != nullptr;
    std::string reply;
    try {
      if (const auto forced = Forced(name.c_str())) throw CallError{*forced, ""};
      if (const Json::Value raw = Config()["reply"][name]; raw.isString()) {
        line["reply"] = raw;
        Journal(line);
        return HeapText(raw.asString());
      }
      Context* own = nullptr;
      {
        std::lock_guard guard(g_contextsLock);
        if (g_contexts.count(static_cast<Context*>(context))) own = static_cast<Context*>(context);
      }
      if (!own && name != "method_get_runtime_info") throw CallError{kNotReady, "The module is not initialised"};
      Json::Value answer;
      if (own) {
        answer = own->Handle(name, line["params"]);
      } else {
        answer["isRunning"] = false;
      }
      if (!answer.isNull()) reply = Standin::CompactJson(answer);
    } catch (const CallError& error) {
      reply = ErrorReply(error.code, error.message);
    } catch (const std::exception& error) {
      reply = ErrorReply(kInvalidParameter, error.what());
    }
    line["reply"] = reply;
    Journal(line);
    return reply.empty() ? nullptr : HeapText(reply);
  } catch (...) {
    return nullptr;
  }
}

// The verb is the text before the first space. install and uninstall record the driver state in
// driver.json and answer 0; any other verb answers kInvalidParameter. A forced code overrides the
// answer, and a null result pointer receives nothing.
FIREWALL_EXPORT void Invoke(std::int32_t* result, HMODULE, const char* commandLine, int) noexcept {
  try {
    g_used = true;
    const std::string command = commandLine ? commandLine : "";
    Json::Value line;
    line["call"] = "Invoke";
    line["params"] = command;
    std::int32_t answer = static_cast<std::int32_t>(kInvalidParameter);
    // With no space, find returns npos and substr takes the whole command as the verb.
    const std::string verb = command.substr(0, command.find(' '));
    if (verb == "install" || verb == "uninstall") {
      answer = 0;
      Json::Value driver;
      driver["installed"] = verb == "install";
      driver["command"] = command;
      EnsureOwnFolder();
      Platform::WriteMachineJson(OwnHost() / "driver.json", driver);
    }
    if (const auto forced = Forced("Invoke")) answer = static_cast<std::int32_t>(*forced);
    if (result) *result = answer;
    line["result"] = answer;
    Journal(line);
  } catch (...) {
    if (result) *result = 1359;
  }
}

// The stand-in AMSI engine plug-in "vqamsitvx.dll": the three exports over the
// plug-in's binary interface. It opens no socket. C:\ProgramData\Amsi\ (owner
// only) holds config.json ({"status": {"vqamsitvx_initialize2": last error of a
// refused start, "<first>/<second>": forced action result}}), journal.jsonl
// (starts, stops and every action as "<first>/<second>=<value>") and trigger\:
// a scan file ({"text": content} or {"file": Windows path}, with "appName",
// "contentName", "pid", "processPath", "dataFile", "sessionId",
// "reportToWardel", "remediate", "quarantineGroup") scans the buffer through
// the engine's local scanner and reports it through the callback; a
// {"telemetry": spec} file sends "method_telemetry". The outcome of each lands
// in "<name>.result.json" beside it. No exception leaves an export.

#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "amsi/abi/amsi_abi.h"
#include "engine/abi/engine_abi.h"
#include "fileprotection/abi/remediation_abi.h"
#include "modules/support/files.h"
#include "modules/support/journal.h"
#include "modules/support/report_spec.h"
#include "modules/support/scan.h"
#include "modules/support/triggers.h"
#include "platform/core/clock.h"
#include "platform/core/heap.h"
#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

// C linkage and default visibility keep the three export names unmangled and visible outside the
// library.
#define AMSI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Tarvex::Amsi;

// Codes returned by the exports or set as last error: kInvalidHandle for an unregistered context
// or a missing callback, kInvalidParameter for a bad start record or a sensor request without a
// record, kNotReady when the trigger watcher cannot start.
constexpr std::uint32_t kInvalidHandle = 6;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kNotReady = 21;
// The two values written into amsiResult: every scan starts as not detected, and only an engine
// detection changes it.
constexpr std::int32_t kResultNotDetected = 1;
constexpr std::int32_t kResultDetected = 32768;

const std::wstring kOwnFolder = L"C:\\ProgramData\\Amsi";

// Standin::HostFolder maps the Windows folder to the path this code reads and writes.
fs::path OwnHost() { return Standin::HostFolder(kOwnFolder); }

void EnsureOwnFolder() { Standin::EnsureTriggerFolder(kOwnFolder); }

// The folder is ensured before each line, so journalling works even before any plugin has started.
void Journal(const Json::Value& line) {
  EnsureOwnFolder();
  Standin::AppendJournal(kOwnFolder, line);
}

// Read afresh on every call, so edits to config.json apply to the next action or start; a missing,
// unreadable or non-object file gives an empty object, so every lookup finds nothing.
Json::Value Config() {
  Json::Value root;
  if (Platform::ReadMachineJson(OwnHost() / "config.json", root) != Platform::MachineFileRead::Read ||
      !root.isObject())
    return Json::Value(Json::objectValue);
  return root;
}

// Only an unsigned integer counts as forced; anything else gives null. The pointer refers to a
// thread-local copy, valid until the next Forced call on the same thread. Example: config
// {"status": {"3/5": 7}} makes Forced("3/5") point at 7.
const Json::Value* Forced(const std::string& name) {
  static thread_local Json::Value status;
  status = Config()["status"][name];
  return status.isUInt() ? &status : nullptr;
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // A parse failure gives a null value, which callers treat as neither an array nor an object.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

// Two lowercase digits per byte, high half first: byte 0xA7 becomes "a7", so a SHA-256 digest
// gives the 64 characters that HashOfTrigger and the exclusion set use.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Only ASCII capitals change; other bytes, including UTF-8 sequences, pass through untouched.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The hash at the head of a trigger-information text ("hash=<64 digits>...").
std::string HashOfTrigger(const std::string& text) {
  // 69 is the 5 characters of "hash=" plus 64 digits; anything shorter or without the prefix
  // yields an empty string, and characters after the 64 digits are ignored.
  if (text.size() < 69 || text.compare(0, 5, "hash=") != 0) return {};
  return Lower(text.substr(5, 64));
}

std::u16string Utf16(const std::string& utf8) { return Platform::ToUtf16(Platform::FromUtf8(utf8)); }
// A null text converts to an empty string.
std::string Utf8(const char16_t* text) { return text ? Platform::ToUtf8(Platform::FromUtf16(text)) : std::string(); }

// Copies the text with its terminating null onto the process heap, returning null if allocation
// fails.
char* HeapText(const std::string& text) {
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Texts that must outlive one record handed to the callback.
struct RecordTexts {
  // The record carries only pointer and length views into these strings, so they must outlive
  // every use of the record; Scan keeps both in one scope.
  std::u16string processPath, processCommandLine, appName, contentName, dataFile;
  std::string processHash, contentType, engineName, ruleName, detection;
  // The two fixed entry names, paired with the file hash and the quarantine group; the file hash
  // stays empty for text triggers.
  std::string fileHashName = "scan_file_hash", fileHash, groupName = "scan_quarantine_group", group;
  PluginText names[1]{};
  AmsiNameValue entries[2]{};
};

// A view without a copy: the string must not change or be destroyed while the view is in use.
template <typename Char>
PluginTextOf<Char> Slot(const std::basic_string<Char>& text) {
  return {text.c_str(), text.size()};
}

class Plugin {
 public:
  // The remediation callbacks are copied by value when given; otherwise they stay zeroed and
  // Remediate finds no callback.
  explicit Plugin(const AmsiPluginStartRecord& record)
      : m_callback(record.callback),
        m_callbackContext(record.callbackContext),
        m_engine(static_cast<const Velqa::CoreSdk::CoreInitializeParameters*>(record.coreInitializer)) {
    if (record.remediationCallbacks) m_remediation = *record.remediationCallbacks;
  }

  // Each file appearing in the trigger folder is passed to RunTrigger; a false return makes
  // initialisation fail with kNotReady.
  bool Begin() {
    EnsureOwnFolder();
    return m_watcher.Start(OwnHost() / "trigger", [this](const fs::path& trigger) { RunTrigger(trigger); });
  }

  // After this no callback is made.
  void End() { m_watcher.Stop(); }

  // Every action is journalled as "<first>/<second>=<shown>" and answered with the forced value
  // for that name, or 0. For three settings the value is a pointer that is turned into text; for
  // the sensor report it points at a request filled in place.
  std::uint64_t Action(std::uint32_t first, std::uint32_t second, std::uint64_t value) {
    std::string shown = std::to_string(value);
    const bool setting = first == kActionSetting;
    // The full-list setting replaces the exclusion set with hashes parsed from a JSON array of
    // trigger-information strings; add and remove take a hash text directly and lowercase it.
    // Example: ["hash=<64 digits>;..."] leaves exactly those lowercased digits, which Scan
    // compares with the content's SHA-256 hex.
    if (setting && (second == kActionExcludedBuffers || second == kActionAddExcludedBuffer ||
                    second == kActionRemoveExcludedBuffer)) {
      const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value));
      shown = text ? text : "null";
      std::lock_guard guard(m_lock);
      if (second == kActionExcludedBuffers) {
        // Cleared before parsing, so invalid JSON or a non-array leaves the set empty.
        m_excluded.clear();
        const Json::Value list = ParseJson(shown);
        if (list.isArray())
          for (const auto& item : list)
            if (item.isString()) m_excluded.insert(HashOfTrigger(item.asString()));
      } else if (second == kActionAddExcludedBuffer) {
        m_excluded.insert(Lower(shown));
      } else {
        m_excluded.erase(Lower(shown));
      }
    } else if (setting && second == kActionDumpDirectory) {
      const auto* text = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(value));
      shown = text ? Utf8(text) : "null";
    } else if (setting && second == kActionSensorReport) {
      shown = "request";
      // A null request is only journalled; a request without a record returns kInvalidParameter at
      // once, before the journal line and any forced status.
      if (auto* request = reinterpret_cast<AmsiSensorRequest*>(static_cast<std::uintptr_t>(value))) {
        if (!request->record) return kInvalidParameter;
        Json::Value report;
        report["process_pid"] = request->record->processId;
        report["process_path"] = Utf8(request->record->processPath.text);
        report["classify_related_file"] = Utf8(request->record->dataFile.text);
        // The JSON text is allocated on the process heap and left in the request.
        request->json = HeapText(Standin::CompactJson(report));
      }
    } else if (first == kActionReloadLocalEngine) {
      // The counter starts at 1, so the first reload is journalled as "engine 2".
      ++m_engineInstance;
      shown = "engine " + std::to_string(m_engineInstance.load());
    }
    // Example: first 3 and second 5 give "3/5", the key looked up under "status" in config.json.
    const std::string name = std::to_string(first) + "/" + std::to_string(second);
    Json::Value line;
    line["action"] = name + "=" + shown;
    Journal(line);
    if (const Json::Value* forced = Forced(name)) return forced->asUInt();
    return 0;
  }

 private:
  void RunTrigger(const fs::path& path) {
    // The outcomes written beside the triggers are no triggers.
    if (path.filename().string().ends_with(".result.json")) return;
    Json::Value trigger;
    // Nothing is written unless TakeTrigger reads the file and it holds an object; a "telemetry"
    // key selects telemetry over a scan.
    if (Standin::TakeTrigger(path, trigger) != Standin::TriggerRead::Read || !trigger.isObject()) return;
    Json::Value outcome;
    if (trigger.isMember("telemetry"))
      outcome = SendTelemetry(trigger["telemetry"]);
    else
      outcome = Scan(trigger);
    std::error_code ec;
    // Example: trigger "a.json" gets its outcome in "a.result.json" in the same folder.
    const fs::path result = path.parent_path() / (path.stem().string() + ".result.json");
    Platform::WriteMachineJson(result, outcome);
  }

  std::uint32_t Call(const char* method, const void* data) {
    // Without a callback nothing is called and kInvalidHandle stands in the outcome as the
    // callback's result.
    return m_callback ? m_callback(nullptr, method, data, m_callbackContext) : kInvalidHandle;
  }

  Json::Value Scan(const Json::Value& trigger) {
    Json::Value outcome(Json::objectValue);
    std::string content;
    std::string fileHash;
    // A "file" string wins over "text"; an unreadable file ends the scan with an error outcome and
    // no callback, and a missing "text" scans empty content.
    if (trigger["file"].isString()) {
      const auto read = Standin::ReadWholeFile(Standin::Widen(trigger["file"].asString()));
      if (!read) {
        outcome["error"] = "file not readable";
        return outcome;
      }
      content = *read;
    } else {
      content = trigger["text"].asString();
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    const std::string hash = Hex(digest, sizeof digest);
    // Only file triggers carry their hash into the file-hash entry.
    if (trigger["file"].isString()) fileHash = hash;
    outcome["sha256"] = hash;
    {
      // Excluded content is answered as not detected before any callback or engine scan.
      std::lock_guard guard(m_lock);
      if (m_excluded.count(hash)) {
        outcome["amsiResult"] = kResultNotDetected;
        outcome["excluded"] = true;
        return outcome;
      }
    }

    RecordTexts texts;
    texts.processPath = Utf16(trigger["processPath"].asString());
    texts.processCommandLine = Utf16(trigger["commandLine"].asString());
    texts.appName = Utf16(trigger["appName"].asString());
    texts.contentName = Utf16(trigger["contentName"].asString());
    // Without "dataFile" the name is "memorybuffer." plus the hash; the engine also scans under
    // this name.
    texts.dataFile = Utf16(trigger.isMember("dataFile") ? trigger["dataFile"].asString() : "memorybuffer." + hash);
    texts.fileHash = fileHash;
    texts.group = trigger["quarantineGroup"].asString();
    AmsiScanRecord record{};
    record.size = sizeof(AmsiScanRecord);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The two 32-bit halves of the system time are joined into one 64-bit count and copied
    // bytewise into scanTime.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    std::memcpy(record.scanTime, &ticks, sizeof ticks);
    record.processId = trigger["pid"].asUInt();
    record.processPath = Slot(texts.processPath);
    record.processCommandLine = Slot(texts.processCommandLine);
    record.bufferSize = content.size();
    std::memcpy(record.bufferHash, digest, sizeof digest);
    record.sessionId = trigger["sessionId"].asUInt64();
    record.appName = Slot(texts.appName);
    record.contentName = Slot(texts.contentName);
    // 1 for text triggers, 0 for file contents.
    record.isUtf8 = trigger["file"].isString() ? 0 : 1;
    record.dataFile = Slot(texts.dataFile);
    record.amsiResult = kResultNotDetected;
    texts.entries[0] = {Slot(texts.fileHashName), Slot(texts.fileHash)};
    texts.entries[1] = {Slot(texts.groupName), Slot(texts.group)};
    record.entries = texts.entries;
    record.entryCount = 2;

    // The first callback sees the record as not detected, before the engine runs; its result lands
    // in "scan5".
    outcome["scan5"] = Call(kMethodScan, &record);
    const Standin::EngineScan scan = Standin::ScanMemoryThroughEngine(
        m_engine, Velqa::CoreSdk::ScanTrigger::OnAccess, Utf8(texts.dataFile.c_str()), content);
    outcome["scanned"] = scan.ran;
    // Only a detection fills the engine name, one detection name, both alert flags, the optional
    // report flags and optional remediation, so the second callback sees the detected record.
    if (scan.Detected()) {
      texts.detection = scan.name;
      texts.engineName = "Tarvex";
      texts.names[0] = Slot(texts.detection);
      record.amsiResult = kResultDetected;
      record.userAlert[0] = record.userAlert[1] = 1;
      if (trigger["reportToWardel"].asBool()) record.reportToWardel[0] = record.reportToWardel[1] = 1;
      record.engineName = Slot(texts.engineName);
      record.detectionNames = texts.names;
      record.detectionCount = 1;
      if (trigger["remediate"].asBool()) Remediate(record, texts, outcome);
      outcome["name"] = scan.name;
    }
    outcome["amsiResult"] = record.amsiResult;
    // The second callback gets the final record; its result lands in "result2".
    outcome["result2"] = Call(kMethodResult, &record);
    return outcome;
  }

  // The remediation callback is called through this signature with the stored context. Without a
  // callback done is false and the value-initialised result supplies the status.
  void Remediate(AmsiScanRecord& record, const RecordTexts& texts, Json::Value& outcome) {
    using Callback = bool (*)(void*, const Velqa::Remediation::RemediationDetectionParameters*,
                              Velqa::Remediation::RemediationResult*);
    Velqa::Remediation::RemediationDetectionParameters request{};
    request.detectionName = texts.detection.c_str();
    request.quarantineGroupId = texts.group.c_str();
    Velqa::Remediation::RemediationResult result{};
    const auto callback = reinterpret_cast<Callback>(m_remediation.malwareCallback);
    const bool done = callback && callback(m_remediation.malwareContext, &request, &result);
    record.remediated = done ? 1 : 0;
    record.remediationStatus = static_cast<std::uint32_t>(result.status);
    outcome["remediation"] = Json::UInt64(result.status);
  }

  Json::Value SendTelemetry(const Json::Value& spec) {
    // The report lives until this method returns, so the pointer from Get stays valid through the
    // callback.
    const Standin::ReportSpec report(spec);
    Json::Value outcome;
    outcome["telemetry"] = Call(kMethodTelemetry, &report.Get());
    return outcome;
  }

  PluginCallback m_callback;
  void* m_callbackContext;
  const Velqa::CoreSdk::CoreInitializeParameters* m_engine;
  RemediationCallbackRecord m_remediation{};
  // Guards only m_excluded, which Action and Scan both touch.
  std::mutex m_lock;
  std::set<std::string> m_excluded;
  // Atomic so the counter can be raised and read without m_lock.
  std::atomic<unsigned> m_engineInstance{1};
  // Declared last, so it is destroyed first among the members, before those its trigger handler
  // reads.
  Standin::FolderWatcher m_watcher;
};

// Registry of live plugins: the action and uninitialise exports check a context against it, so an
// unknown or already freed pointer is refused rather than used.
std::mutex g_pluginsLock;
std::set<Plugin*> g_plugins;

}  // namespace

// The record's size must equal this build's struct size. The journal line notes which optional
// pointers were given; a forced status refuses the start before any plugin is made, and a watcher
// failure refuses with kNotReady. On refusal the unique_ptr frees the plugin and the last error is
// set; on success the plugin is registered and handed to the caller as the context.
AMSI_EXPORT void* vqamsitvx_initialize2(const AmsiPluginStartRecord* record) noexcept {
  try {
    Json::Value line;
    line["call"] = kInitialize2;
    if (!record || record->size != sizeof(AmsiPluginStartRecord)) {
      line["size"] = record ? Json::Value(record->size) : Json::Value();
      line["lastError"] = kInvalidParameter;
      Journal(line);
      SetLastError(kInvalidParameter);
      return nullptr;
    }
    line["size"] = record->size;
    line["params"] = record->startJson ? ParseJson(record->startJson) : Json::Value();
    line["coreInitializer"] = record->coreInitializer != nullptr;
    line["fileOperations"] = record->fileOperations != nullptr;
    line["telemetryCallbacks"] = record->telemetryCallbacks != nullptr;
    // True only when remediation callbacks are given with a non-null malware context.
    line["remediation"] = record->remediationCallbacks && record->remediationCallbacks->malwareContext;
    DWORD refused = 0;
    if (const Json::Value* forced = Forced(kInitialize2)) refused = forced->asUInt();
    std::unique_ptr<Plugin> plugin;
    if (!refused) {
      plugin = std::make_unique<Plugin>(*record);
      if (!plugin->Begin()) refused = kNotReady;
    }
    if (refused) {
      line["lastError"] = refused;
      Journal(line);
      SetLastError(refused);
      return nullptr;
    }
    Journal(line);
    std::lock_guard guard(g_pluginsLock);
    // Registered under the lock before release, so action and uninitialise accept the pointer as
    // soon as the caller holds it.
    g_plugins.insert(plugin.get());
    SetLastError(0);
    return plugin.release();
  } catch (...) {
    SetLastError(1359);
    return nullptr;
  }
}

AMSI_EXPORT void vqamsitvx_uninitialize(void* context) noexcept {
  try {
    auto* plugin = static_cast<Plugin*>(context);
    {
      std::lock_guard guard(g_pluginsLock);
      // An unknown or already released context returns without journalling.
      if (!g_plugins.erase(plugin)) return;
    }
    // The watcher is stopped outside the registry lock and before delete, so no trigger handler
    // runs on a freed plugin.
    plugin->End();
    delete plugin;
    Json::Value line;
    line["call"] = kUninitialize;
    Journal(line);
  } catch (...) {
  }
}

AMSI_EXPORT std::uint64_t vqamsitvx_action(void* context, std::uint32_t first, std::uint32_t second,
                                           std::uint64_t value) noexcept {
  try {
    auto* plugin = static_cast<Plugin*>(context);
    // Held through the action, so an uninitialise waits for it.
    std::lock_guard guard(g_pluginsLock);
    // An unregistered context gets kInvalidHandle.
    if (!g_plugins.count(plugin)) return kInvalidHandle;
    return plugin->Action(first, second, value);
  } catch (...) {
    return 1359;
  }
}

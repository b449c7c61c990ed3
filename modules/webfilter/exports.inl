// The exports of the stand-in web-filter module "webfilter.dll". Included once
// by the module itself and by each test variant, which leaves some out with
// WEBFILTER_WITHOUT_CREATE or WEBFILTER_WITHOUT_URL_REMOVE. It opens no
// socket and sees no real traffic: lists and options live in memory, and the
// connections it judges come from trigger files. C:\ProgramData\WebFilter\
// (owner only) holds config.json (a forced status per export), journal.jsonl
// (every call and callback answer), state.json (what the service handed over
// and what the module holds now), categories.json (host to categories) and
// trigger\ (one JSON file a connection, download or detection, run once on the
// module's thread, its outcome in "<name>.result.json"). No exception leaves an
// export (it answers 1359).

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "engine/abi/engine_abi.h"
#include "modules/support/journal.h"
#include "modules/support/scan.h"
#include "modules/support/triggers.h"
#include "netprotection/abi/webfilter_abi.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/cert_store.h"
#include "platform/testing/certificates.h"

#define WEBFILTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;
namespace Cb = NetProtection::CallbackDefinition;
using NetProtection::Handle;
using NetProtection::Result;

constexpr Result kInvalidParameter = 87;
constexpr Result kNotFound = 1168;
constexpr Result kRevisionMismatch = 1306;
constexpr Result kInternalError = 1359;
constexpr Result kNotReady = 21;
constexpr std::uint32_t kNoSslInterception = 0x1;

const std::wstring kDataFolder = L"C:\\ProgramData\\WebFilter";
constexpr char kModuleName[] = "webfilter.dll";

fs::path DataHost() {
  fs::path host;
  Platform::ToHostPath(kDataFolder, host);
  return host;
}

void EnsureDataFolder() {
  std::error_code ec;
  const fs::path folder = DataHost();
  fs::create_directories(folder / "trigger", ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

Json::Value ReadJson(const fs::path& path) {
  Json::Value root;
  if (Platform::ReadMachineJson(path, root) != Platform::MachineFileRead::Read) return Json::Value(Json::objectValue);
  return root;
}

void Journal(const Json::Value& line) {
  EnsureDataFolder();
  Standin::AppendJournal(kDataFolder, line);
}

std::optional<Result> ForcedStatus(const char* exportName) {
  const Json::Value config = ReadJson(DataHost() / "config.json");
  const Json::Value& status = config["status"][exportName];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

std::string Text(const char* text) { return text ? text : ""; }

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The host of a URL: between "://" (or the start) and the next '/', ':', '?' or '#'.
std::string HostOf(const std::string& url) {
  const auto scheme = url.find("://");
  const std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/:?#", begin);
  return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A listed domain matches the host and every name below it, ignoring case.
bool DomainMatches(const std::string& listed, const std::string& host) {
  const std::string l = Lower(listed), h = Lower(host);
  if (l.empty()) return false;
  return h == l || (h.size() > l.size() && h.compare(h.size() - l.size(), l.size(), l) == 0 &&
                    h[h.size() - l.size() - 1] == '.');
}

std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Instance;

// The handles the module hands out for its list and option objects.
struct ListObject {
  Instance* owner;
};
struct OptionObject {
  Instance* owner;
};

class Instance {
 public:
  explicit Instance(const NetProtection::StartupConfiguration& record)
      : m_flags(record.flags),
        m_log(record.logCallbacks),
        m_context(record.context),
        m_record(record),
        m_dataFolder(Text(record.dataFolder)),
        m_pages{Text(record.blockingPageOnFileDetection), Text(record.blockingPageOnBlacklisted),
                Text(record.blockingPageOnCategoryDetection), Text(record.blockingPageOnRequest)},
        m_subject(Text(record.rootCertificateSubject)),
        m_version(Text(record.productVersion)),
        m_product(Text(record.productName)) {
    // The texts belong to the caller once the call returns.
    m_record.dataFolder = m_record.empty1 = m_record.empty2 = nullptr;
    m_record.blockingPageOnFileDetection = m_record.blockingPageOnBlacklisted = nullptr;
    m_record.blockingPageOnCategoryDetection = m_record.blockingPageOnRequest = nullptr;
    m_record.rootCertificateSubject = m_record.productVersion = m_record.productName = nullptr;
    m_options["sslInterception"] = (m_flags & kNoSslInterception) == 0;
    m_options["maxScanFileSize"] = static_cast<Json::UInt64>(record.maxScanFileSize);
    m_options["archiveMaxRatio"] = record.archiveMaxRatio;
    m_options["archiveMaxRecursion"] = record.archiveMaxRecursion;
    Save();
  }
  ~Instance() { Uninitialize(); }

  ListObject* Lists() { return &m_lists; }
  OptionObject* Options() { return &m_optionObject; }

  Result Initialize() {
    std::lock_guard guard(m_lock);
    if (m_initialized) return 0;
    if (m_options["sslInterception"].asBool()) InstallRootCertificate();
    EnsureDataFolder();
    if (!m_watcher.Start(DataHost() / "trigger", [this](const fs::path& trigger) { RunTrigger(trigger); }))
      return kNotReady;
    // An initialised module filters until it is stopped.
    m_initialized = true;
    m_running = true;
    Save();
    return 0;
  }

  // After it returns no callback runs.
  Result Uninitialize() {
    m_watcher.Stop();
    std::lock_guard guard(m_lock);
    m_initialized = false;
    m_running = false;
    Save();
    return 0;
  }

  Result SetRunning(bool running) {
    std::lock_guard guard(m_lock);
    if (running && !m_initialized) return kNotReady;
    m_running = running;
    Save();
    return 0;
  }
  bool Running() {
    std::lock_guard guard(m_lock);
    return m_running;
  }

  Result SaveCache() {
    std::lock_guard guard(m_lock);
    fs::path folder;
    if (!Platform::ToHostPath(Platform::FromUtf8(m_dataFolder), folder)) return 3;  // ERROR_PATH_NOT_FOUND
    std::error_code ec;
    fs::create_directories(folder, ec);
    Json::Value cache;
    cache["running"] = m_running;
    cache["processes"] = static_cast<Json::UInt64>(m_processes.size());
    return Platform::WriteMachineJson(folder / "webfilter-cache.json", cache) ? 0 : 29;  // ERROR_WRITE_FAULT
  }

  Result SetProcessInfo(std::uint32_t pid, const std::string& path, std::uint32_t kind) {
    std::lock_guard guard(m_lock);
    m_processes[pid] = path;
    (void)kind;
    return 0;
  }

  // Lists: a removal of something not held answers 1168.
  Result Edit(const char* key, const std::string& value, bool add) {
    std::lock_guard guard(m_lock);
    auto& list = m_texts[key];
    const auto found = std::find(list.begin(), list.end(), value);
    if (add) {
      if (found == list.end()) list.push_back(value);
    } else {
      if (found == list.end()) return kNotFound;
      list.erase(found);
    }
    Save();
    return 0;
  }
  Result EditApp(const std::string& name, const std::string& subject, bool add) {
    std::lock_guard guard(m_lock);
    const auto found = std::find_if(m_apps.begin(), m_apps.end(), [&](const auto& app) { return app.first == name; });
    if (add) {
      if (found == m_apps.end())
        m_apps.emplace_back(name, subject);
      else
        found->second = subject;
    } else {
      if (found == m_apps.end()) return kNotFound;
      m_apps.erase(found);
    }
    Save();
    return 0;
  }
  Result EditCategory(std::uint32_t category, bool add) {
    std::lock_guard guard(m_lock);
    const auto found = std::find(m_categories.begin(), m_categories.end(), category);
    if (add) {
      if (found == m_categories.end()) m_categories.push_back(category);
    } else {
      if (found == m_categories.end()) return kNotFound;
      m_categories.erase(found);
    }
    Save();
    return 0;
  }
  Result SetOverride(const std::string& domain, std::vector<NetProtection::CategoryMappingEntry> mappings) {
    std::lock_guard guard(m_lock);
    m_overrides[domain] = std::move(mappings);
    Save();
    return 0;
  }
  Result RemoveOverride(const std::string& domain) {
    std::lock_guard guard(m_lock);
    if (m_overrides.erase(domain) == 0) return kNotFound;
    Save();
    return 0;
  }

  Result SetOption(const char* key, const Json::Value& value) {
    std::lock_guard guard(m_lock);
    m_options[key] = value;
    Save();
    return 0;
  }

 private:
  void Log(Logging::LogSeverity level, const std::string& text) {
    if (!m_log || !m_log->write) return;
    if (m_log->isEnabled && !m_log->isEnabled(m_log->isEnabledContext, level, "NetProtection", "Module")) return;
    m_log->write(m_log->writeContext, level, "NetProtection", "Module", text.c_str());
  }

  void Save() {
    std::lock_guard guard(m_lock);
    Json::Value state;
    Json::Value& record = state["record"];
    record["kind"] = m_record.kind;
    record["flags"] = m_flags;
    record["dataFolder"] = m_dataFolder;
    record["blockingPageOnFileDetection"] = m_pages[0];
    record["blockingPageOnBlacklisted"] = m_pages[1];
    record["blockingPageOnCategoryDetection"] = m_pages[2];
    record["blockingPageOnRequest"] = m_pages[3];
    record["rootCertificateSubject"] = m_subject;
    record["maxScanFileSize"] = static_cast<Json::UInt64>(m_record.maxScanFileSize);
    record["archiveMaxRatio"] = m_record.archiveMaxRatio;
    record["archiveMaxRecursion"] = m_record.archiveMaxRecursion;
    record["engine"] = m_record.engineParameters != nullptr;
    if (const auto* engine = static_cast<const Velqa::CoreSdk::CoreInitializeParameters*>(m_record.engineParameters)) {
      Json::Value version(Json::arrayValue);
      for (auto part : {engine->majorVersion, engine->minorVersion, engine->thirdVersion, engine->fourthVersion})
        version.append(part);
      record["engineVersion"] = version;
    }
    record["productVersion"] = m_version;
    record["productName"] = m_product;
    record["logCallbacks"] = m_log != nullptr;
    Json::Value& callbacks = record["callbacks"];
    callbacks["fileDetection"] = m_record.fileDetection != nullptr;
    callbacks["blacklisted"] = m_record.blacklisted != nullptr;
    callbacks["webContentCategory"] = m_record.webContentCategory != nullptr;
    callbacks["invalidCertificate"] = m_record.invalidCertificate != nullptr;
    callbacks["oldTlsProtocol"] = m_record.oldTlsProtocol != nullptr;
    callbacks["eccNotSupported"] = m_record.eccNotSupported != nullptr;
    callbacks["newTlsHandshake"] = m_record.newTlsHandshake != nullptr;
    callbacks["httpRequest"] = m_record.httpRequest != nullptr;
    Json::Value& lists = state["lists"];
    for (const char* key : {"allowedDomains", "allowedUrls", "allowedAppFullPaths", "deniedDomains"}) {
      lists[key] = Json::Value(Json::arrayValue);
      for (const auto& value : m_texts[key]) lists[key].append(value);
    }
    lists["allowedAppNames"] = Json::Value(Json::arrayValue);
    for (const auto& [name, subject] : m_apps) {
      Json::Value app;
      app["name"] = name;
      app["signatureSubject"] = subject;
      lists["allowedAppNames"].append(app);
    }
    lists["deniedWebCategories"] = Json::Value(Json::arrayValue);
    for (auto category : m_categories) lists["deniedWebCategories"].append(category);
    lists["webContentCategoryOverrides"] = Json::Value(Json::objectValue);
    for (const auto& [domain, mappings] : m_overrides) {
      Json::Value array(Json::arrayValue);
      for (const auto& mapping : mappings) {
        Json::Value pair;
        pair["source"] = mapping.source;
        pair["target"] = mapping.target;
        array.append(pair);
      }
      lists["webContentCategoryOverrides"][domain] = array;
    }
    state["options"] = m_options;
    state["initialized"] = m_initialized;
    state["running"] = m_running;
    EnsureDataFolder();
    Platform::WriteMachineJson(DataHost() / "state.json", state);
  }

  void InstallRootCertificate() {
    if (m_subject.empty()) return;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    if (!store) return;
    bool present = false;
    wchar_t name[1024];
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
      const DWORD length = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 1024);
      if (length > 1 && Platform::ToUtf8(std::wstring(name, length - 1)) == m_subject) {
        present = true;
        CertFreeCertificateContext(c);
        break;
      }
    }
    if (!present) {
      const auto der = Platform::Testing::MakeCertificate(m_subject);
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_NEW, nullptr);
    }
    CertCloseStore(store, 0);
    Json::Value line;
    line["certificate"] = m_subject;
    line["added"] = !present;
    Journal(line);
  }

  // The application of a connection: the path given, else the image the
  // service told for the pid.
  std::string ApplicationOf(std::uint32_t pid, const std::string& path) {
    if (!path.empty()) return path;
    const auto found = m_processes.find(pid);
    return found == m_processes.end() ? std::string() : found->second;
  }

  bool Allowed(const std::string& host, const std::string& url, const std::string& application) {
    for (const auto& domain : m_texts["allowedDomains"])
      if (DomainMatches(domain, host)) return true;
    for (const auto& allowed : m_texts["allowedUrls"])
      if (!url.empty() && allowed == url) return true;
    if (!application.empty()) {
      for (const auto& path : m_texts["allowedAppFullPaths"])
        if (Lower(path) == Lower(application)) return true;
      const std::string file = Lower(FileNameOf(application));
      for (const auto& app : m_apps)
        if (Lower(app.first) == file) return true;
    }
    return false;
  }

  std::vector<std::uint32_t> CategoriesOf(const std::string& host) {
    std::vector<std::uint32_t> categories;
    const Json::Value table = ReadJson(DataHost() / "categories.json");
    for (const auto& name : table.getMemberNames()) {
      if (!DomainMatches(name, host) || !table[name].isArray()) continue;
      for (const auto& category : table[name])
        if (category.isUInt()) categories.push_back(category.asUInt());
      break;
    }
    for (const auto& [domain, mappings] : m_overrides) {
      if (!DomainMatches(domain, host)) continue;
      for (auto& category : categories)
        for (const auto& mapping : mappings)
          if (mapping.source == category) {
            category = mapping.target;
            break;
          }
    }
    return categories;
  }

  void RunTrigger(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".result.json") == 0) return;  // an outcome
    Json::Value trigger;
    const auto read = Standin::TakeTrigger(path, trigger);
    if (read == Standin::TriggerRead::Missing) return;
    Json::Value result;
    result["trigger"] = path.filename().string();
    try {
      if (read != Standin::TriggerRead::Read)
        result["error"] = "invalid";
      else
        Judge(trigger, result);
    } catch (const std::exception& e) {
      result["error"] = e.what();
    }
    Journal(result);
    Platform::WriteMachineJson(path.parent_path() / (path.stem().string() + ".result.json"), result);
  }

  void Judge(const Json::Value& trigger, Json::Value& result) {
    const auto text = [&](const char* key) { return trigger[key].isString() ? trigger[key].asString() : std::string(); };
    const std::uint32_t pid = trigger["pid"].isUInt() ? trigger["pid"].asUInt() : 0;
    const std::string kind = text("kind");
    std::string application;
    {
      std::lock_guard guard(m_lock);
      application = ApplicationOf(pid, text("path"));
    }
    const auto& r = m_record;
    if (kind == "tls" || kind == "http") {
      const bool tls = kind == "tls";
      const std::string url = text("url");
      const std::string host = tls ? text("host") : HostOf(url);
      bool allowed = false, blacklisted = false;
      std::vector<std::uint32_t> matched;
      {
        std::lock_guard guard(m_lock);
        allowed = Allowed(host, tls ? std::string() : url, application);
        if (!allowed) {
          for (const auto& domain : m_texts["deniedDomains"])
            if (DomainMatches(domain, host)) blacklisted = true;
          for (auto category : CategoriesOf(host))
            if (std::find(m_categories.begin(), m_categories.end(), category) != m_categories.end())
              matched.push_back(category);
        }
      }
      if (allowed) {
        result["outcome"] = "allowed";
      } else if (blacklisted) {
        Cb::DetectionInfoOnBlacklisted info{};
        info.domain = host.c_str();
        info.processId = pid;
        info.processPath = application.c_str();
        result["outcome"] = "blacklisted";
        if (r.blacklisted) result["action"] = r.blacklisted(m_context, &info);
      } else if (!matched.empty()) {
        Cb::DetectionInfoOnWebContentCategoryMatch info{};
        const std::string target = tls ? host : url;
        info.url = target.c_str();
        info.categoryCount = matched.size();
        info.categories = matched.data();
        info.processId = pid;
        info.processPath = application.c_str();
        info.origin = tls ? 1 : 0;
        result["outcome"] = "category";
        if (r.webContentCategory) result["action"] = r.webContentCategory(m_context, &info);
      } else if (tls) {
        Cb::NewTlsHandshakeInfo info{};
        const std::string user = text("userGuid");
        info.domain = host.c_str();
        info.processId = pid;
        info.processPath = application.c_str();
        info.userGuid = user.c_str();
        info.connectionId = trigger["connectionId"].isUInt64() ? trigger["connectionId"].asUInt64() : 0;
        info.destinationPort = 443;
        info.ianaProtocol = 6;
        const Cb::ActionOnDetection action = r.newTlsHandshake ? r.newTlsHandshake(m_context, &info) : 0;
        result["action"] = action;
        result["outcome"] = action == 2 ? "blocked" : "passed";
      } else {
        Cb::HttpRequestInfo info{};
        const std::string user = text("userGuid");
        info.requestId = trigger["requestId"].isUInt64() ? trigger["requestId"].asUInt64() : 0;
        info.url = url.c_str();
        info.processId = pid;
        info.processPath = application.c_str();
        info.userGuid = user.c_str();
        info.connectionId = trigger["connectionId"].isUInt64() ? trigger["connectionId"].asUInt64() : 0;
        info.destinationPort = 80;
        info.ianaProtocol = 6;
        result["outcome"] = "request";
        if (r.httpRequest) {
          const Cb::ActionOnDetectionAsync answer = r.httpRequest(m_context, &info);
          result["completed"] = answer.completed;
          result["action"] = answer.action;
        }
      }
    } else if (kind == "download") {
      const std::string url = text("url"), content = text("content"), type = text("contentType");
      const auto scan = Standin::ScanMemoryThroughEngine(
          static_cast<const Velqa::CoreSdk::CoreInitializeParameters*>(r.engineParameters),
          Velqa::CoreSdk::ScanTrigger::OnAccess, url, content);
      result["scanned"] = scan.ran;
      result["status"] = scan.status;
      result["verdict"] = scan.verdict;
      if (scan.Detected()) {
        Cb::DetectionInfoOnFileDetection info{};
        info.url = url.c_str();
        info.detectionName = scan.name.c_str();
        info.fileSize = content.size();
        info.contentType = type.c_str();
        info.processId = pid;
        info.processPath = application.c_str();
        result["outcome"] = "detected";
        result["detectionName"] = scan.name;
        if (r.fileDetection) result["action"] = r.fileDetection(m_context, &info);
      } else {
        result["outcome"] = "clean";
      }
    } else if (kind == "certificate") {
      const std::string domain = text("host"), thumbprint = text("thumbprint");
      Cb::DetectionInfoInvalidCertificate info{};
      info.certificateDomain = domain.c_str();
      info.certificateThumbprint = thumbprint.c_str();
      info.processId = pid;
      info.processPath = application.c_str();
      result["outcome"] = "certificate";
      if (r.invalidCertificate) result["action"] = r.invalidCertificate(m_context, &info);
    } else if (kind == "oldtls" || kind == "ecc") {
      const std::string versionAndDomain = text("version") + ":" + text("host");
      Cb::DetectionInfoOldTlsProtocol info{};
      info.versionAndDomain = versionAndDomain.c_str();
      info.processPath = application.c_str();
      result["outcome"] = kind;
      if (kind == "oldtls" && r.oldTlsProtocol) result["action"] = r.oldTlsProtocol(m_context, &info);
      if (kind == "ecc" && r.eccNotSupported) r.eccNotSupported(m_context, &info);
    } else {
      result["error"] = "unknown kind";
    }
  }

  std::recursive_mutex m_lock;
  std::uint32_t m_flags;
  const Logging::LogCallbacksV2* m_log;
  void* m_context;
  NetProtection::StartupConfiguration m_record;
  std::string m_dataFolder;
  std::string m_pages[4];
  std::string m_subject, m_version, m_product;
  ListObject m_lists{this};
  OptionObject m_optionObject{this};
  std::map<std::string, std::vector<std::string>, std::less<>> m_texts;
  std::vector<std::pair<std::string, std::string>> m_apps;  // name, signature subject
  std::vector<std::uint32_t> m_categories;
  std::map<std::string, std::vector<NetProtection::CategoryMappingEntry>> m_overrides;
  std::map<std::uint32_t, std::string> m_processes;
  Json::Value m_options{Json::objectValue};
  bool m_initialized = false;
  bool m_running = false;
  Standin::FolderWatcher m_watcher;
};

// The unload of a library that made an instance ends its journal.
std::atomic<bool> g_created{false};
struct UnloadLine {
  ~UnloadLine() {
    if (!g_created) return;
    Json::Value line;
    line["unload"] = kModuleName;
    Journal(line);
  }
} g_unloadLine;

// Journals the call with `line`'s arguments and its answer; a status forced by
// config.json is answered without running `body`.
template <typename Body>
Result Export(const char* name, Json::Value line, Body body) noexcept {
  try {
    line["call"] = name;
    const auto forced = ForcedStatus(name);
    const Result result = forced ? *forced : body();
    line["result"] = result;
    Journal(line);
    return result;
  } catch (...) {
    return kInternalError;
  }
}

Json::Value Args() { return Json::Value(Json::objectValue); }
template <typename Value>
Json::Value Args(const char* key, const Value& value) {
  Json::Value line(Json::objectValue);
  line[key] = value;
  return line;
}

Instance* InstanceOf(Handle handle) { return static_cast<Instance*>(handle); }
Instance* ListOwner(Handle handle) { return handle ? static_cast<ListObject*>(handle)->owner : nullptr; }
Instance* OptionOwner(Handle handle) { return handle ? static_cast<OptionObject*>(handle)->owner : nullptr; }

template <typename Body>
Result WithInstance(const char* name, Handle instance, Json::Value line, Body body) noexcept {
  return Export(name, std::move(line), [&]() -> Result {
    if (!instance) return kInvalidParameter;
    return body(*InstanceOf(instance));
  });
}

template <typename Body>
Result WithList(const char* name, Handle list, Json::Value line, Body body) noexcept {
  return Export(name, std::move(line), [&]() -> Result {
    Instance* owner = ListOwner(list);
    return owner ? body(*owner) : kInvalidParameter;
  });
}

template <typename Body>
Result WithOptions(const char* name, Handle options, Json::Value line, Body body) noexcept {
  return Export(name, std::move(line), [&]() -> Result {
    Instance* owner = OptionOwner(options);
    return owner ? body(*owner) : kInvalidParameter;
  });
}

}  // namespace

#ifndef WEBFILTER_WITHOUT_CREATE
WEBFILTER_EXPORT Result NetProtectionCreate(const NetProtection::InterfaceVersion* version,
                                            const NetProtection::StartupConfiguration* configuration,
                                            Handle* instance) {
  Json::Value line;
  if (version) {
    line["version"] = std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                      std::to_string(version->patch) + "." + std::to_string(version->build);
  }
  if (configuration) line["kind"] = configuration->kind;
  return Export("NetProtectionCreate", line, [&]() -> Result {
    if (!version || !configuration || !instance) return kInvalidParameter;
    const auto& expected = NetProtection::kInterfaceVersion;
    // The refusal is told through the log callbacks of the record, as the module logs.
    const auto refuse = [&](Result result, const std::string& why) {
      const Logging::LogCallbacksV2* log = configuration->logCallbacks;
      if (log && log->write) {
        const std::string text = "NetProtectionCreate refused: " + why;
        log->write(log->writeContext, Logging::LogSeverity::Error, "NetProtection", "Module", text.c_str());
      }
      return result;
    };
    if (version->major != expected.major || version->minor != expected.minor || version->patch != expected.patch ||
        version->build != expected.build)
      return refuse(kRevisionMismatch, "interface version " + line["version"].asString());
    if (configuration->kind != NetProtection::kStartupConfigurationKind)
      return refuse(kInvalidParameter, "startup record kind " + std::to_string(configuration->kind));
    *instance = new Instance(*configuration);
    g_created = true;
    return 0;
  });
}
#endif

WEBFILTER_EXPORT Result NetProtectionDestroy(Handle instance) {
  return WithInstance("NetProtectionDestroy", instance, Args(), [&](Instance& self) -> Result {
    delete &self;
    return 0;
  });
}

WEBFILTER_EXPORT Result NetProtectionGetAllowBlockList(Handle instance, Handle* list) {
  return WithInstance("NetProtectionGetAllowBlockList", instance, Args(), [&](Instance& self) -> Result {
    if (!list) return kInvalidParameter;
    *list = self.Lists();
    return 0;
  });
}

WEBFILTER_EXPORT Result NetProtectionGetRuntimeOptions(Handle instance, Handle* options) {
  return WithInstance("NetProtectionGetRuntimeOptions", instance, Args(), [&](Instance& self) -> Result {
    if (!options) return kInvalidParameter;
    *options = self.Options();
    return 0;
  });
}

WEBFILTER_EXPORT Result NetProtectionInitialize(Handle instance) {
  return WithInstance("NetProtectionInitialize", instance, Args(), [](Instance& self) { return self.Initialize(); });
}

WEBFILTER_EXPORT Result NetProtectionUninitialize(Handle instance) {
  return WithInstance("NetProtectionUninitialize", instance, Args(),
                      [](Instance& self) { return self.Uninitialize(); });
}

WEBFILTER_EXPORT Result NetProtectionStart(Handle instance) {
  return WithInstance("NetProtectionStart", instance, Args(), [](Instance& self) { return self.SetRunning(true); });
}

WEBFILTER_EXPORT Result NetProtectionStop(Handle instance) {
  return WithInstance("NetProtectionStop", instance, Args(), [](Instance& self) { return self.SetRunning(false); });
}

WEBFILTER_EXPORT Result NetProtectionIsRunning(Handle instance, bool* running) {
  return WithInstance("NetProtectionIsRunning", instance, Args(), [&](Instance& self) -> Result {
    if (!running) return kInvalidParameter;
    *running = self.Running();
    return 0;
  });
}

WEBFILTER_EXPORT Result NetProtectionReinitialize(Handle instance) {
  return WithInstance("NetProtectionReinitialize", instance, Args(), [](Instance&) -> Result { return 0; });
}

WEBFILTER_EXPORT Result NetProtectionSaveCache(Handle instance) {
  return WithInstance("NetProtectionSaveCache", instance, Args(), [](Instance& self) { return self.SaveCache(); });
}

WEBFILTER_EXPORT Result NetProtectionSetProcessInfo(Handle instance, std::uint32_t pid, const char* path,
                                                    std::uint32_t kind) {
  Json::Value line;
  line["pid"] = pid;
  line["path"] = Text(path);
  line["kind"] = kind;
  return WithInstance("NetProtectionSetProcessInfo", instance, line,
                      [&](Instance& self) { return self.SetProcessInfo(pid, Text(path), kind); });
}

WEBFILTER_EXPORT Result NetProtectionSetHttpRequestAction(Handle instance, std::uint64_t connectionId,
                                                          std::uint64_t requestId, std::uint32_t action) {
  Json::Value line;
  line["connectionId"] = static_cast<Json::UInt64>(connectionId);
  line["requestId"] = static_cast<Json::UInt64>(requestId);
  line["action"] = action;
  return WithInstance("NetProtectionSetHttpRequestAction", instance, line, [](Instance&) -> Result { return 0; });
}

// Lists.
#define WEBFILTER_TEXT_EXPORT(exportName, key, add)                                                         \
  WEBFILTER_EXPORT Result exportName(Handle list, const char* text) {                                       \
    return WithList(#exportName, list, Args("text", Text(text)), [&](Instance& self) -> Result {            \
      if (!text) return kInvalidParameter;                                                                  \
      return self.Edit(key, text, add);                                                                     \
    });                                                                                                     \
  }

WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_Domain_AddEntry, "allowedDomains", true)
WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_Domain_RemoveEntry, "allowedDomains", false)
WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_AppFullPath_AddEntry, "allowedAppFullPaths", true)
WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_AppFullPath_RemoveEntry, "allowedAppFullPaths", false)
WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_Url_AddEntry, "allowedUrls", true)
#ifndef WEBFILTER_WITHOUT_URL_REMOVE
WEBFILTER_TEXT_EXPORT(NetProtectionAllowList_Url_RemoveEntry, "allowedUrls", false)
#endif
WEBFILTER_TEXT_EXPORT(NetProtectionBlockList_Domain_AddEntry, "deniedDomains", true)
WEBFILTER_TEXT_EXPORT(NetProtectionBlockList_Domain_RemoveEntry, "deniedDomains", false)

WEBFILTER_EXPORT Result NetProtectionAllowList_AppName_AddEntry(Handle list, const char* name, const char* subject) {
  Json::Value line;
  line["name"] = Text(name);
  line["signatureSubject"] = Text(subject);
  return WithList("NetProtectionAllowList_AppName_AddEntry", list, line, [&](Instance& self) -> Result {
    if (!name) return kInvalidParameter;
    return self.EditApp(name, Text(subject), true);
  });
}

WEBFILTER_EXPORT Result NetProtectionAllowList_AppName_RemoveEntry(Handle list, const char* name) {
  return WithList("NetProtectionAllowList_AppName_RemoveEntry", list, Args("name", Text(name)),
                  [&](Instance& self) -> Result {
                    if (!name) return kInvalidParameter;
                    return self.EditApp(name, "", false);
                  });
}

WEBFILTER_EXPORT Result NetProtectionBlockList_WebContent_AddCategory(Handle list, std::uint32_t category) {
  return WithList("NetProtectionBlockList_WebContent_AddCategory", list, Args("category", category),
                  [&](Instance& self) { return self.EditCategory(category, true); });
}

WEBFILTER_EXPORT Result NetProtectionBlockList_WebContent_RemoveCategory(Handle list, std::uint32_t category) {
  return WithList("NetProtectionBlockList_WebContent_RemoveCategory", list, Args("category", category),
                  [&](Instance& self) { return self.EditCategory(category, false); });
}

WEBFILTER_EXPORT Result NetProtectionWebContentCategoryOverride_Domain_Add(
    Handle list, const char* domain, const NetProtection::CategoryMappingEntry* mappings, std::uint64_t count) {
  Json::Value line;
  line["domain"] = Text(domain);
  line["mappings"] = Json::Value(Json::arrayValue);
  for (std::uint64_t i = 0; mappings && i < count && i < 1024; ++i) {
    Json::Value pair;
    pair["source"] = mappings[i].source;
    pair["target"] = mappings[i].target;
    line["mappings"].append(pair);
  }
  return WithList("NetProtectionWebContentCategoryOverride_Domain_Add", list, line, [&](Instance& self) -> Result {
    if (!domain || !mappings || count == 0 || count > 1024) return kInvalidParameter;
    return self.SetOverride(domain, std::vector<NetProtection::CategoryMappingEntry>(mappings, mappings + count));
  });
}

WEBFILTER_EXPORT Result NetProtectionWebContentCategoryOverride_Domain_Remove(Handle list, const char* domain) {
  return WithList("NetProtectionWebContentCategoryOverride_Domain_Remove", list, Args("domain", Text(domain)),
                  [&](Instance& self) -> Result {
                    if (!domain) return kInvalidParameter;
                    return self.RemoveOverride(domain);
                  });
}

// Options.
#define WEBFILTER_BOOL_OPTION(exportName, key)                                                              \
  WEBFILTER_EXPORT Result exportName(Handle options, bool value) {                                          \
    return WithOptions(#exportName, options, Args("value", value),                                          \
                       [&](Instance& self) { return self.SetOption(key, value); });                         \
  }
#define WEBFILTER_NUMBER_OPTION(exportName, key, Type)                                                      \
  WEBFILTER_EXPORT Result exportName(Handle options, Type value) {                                          \
    return WithOptions(#exportName, options, Args("value", static_cast<Json::UInt64>(value)),               \
                       [&](Instance& self) { return self.SetOption(key, static_cast<Json::UInt64>(value)); }); \
  }

WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetSslInterception, "sslInterception")
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetSslInterceptRecommendedAppsOnly, "sslInterceptRecommendedAppsOnly")
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetSslInterceptAllDomains, "sslInterceptAllDomains")
WEBFILTER_NUMBER_OPTION(NetProtectionSettings_SetMaxScanFileSize, "maxScanFileSize", std::uint64_t)
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetIsArchiveScanEnabled, "isArchiveScanEnabled")
WEBFILTER_NUMBER_OPTION(NetProtectionSettings_SetArchiveMaxRatio, "archiveMaxRatio", std::uint32_t)
WEBFILTER_NUMBER_OPTION(NetProtectionSettings_SetArchiveMaxRecursion, "archiveMaxRecursion", std::uint32_t)
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetIsUrlCloudScanEnabled, "isUrlCloudScanEnabled")
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetIsLocalNetworkScanEnabled, "isLocalNetworkScanEnabled")
WEBFILTER_NUMBER_OPTION(NetProtectionSettings_SetCallbackTimeoutMilliseconds, "callbackTimeoutMilliseconds",
                        std::uint32_t)
WEBFILTER_BOOL_OPTION(NetProtectionSettings_SetWebRequestCallbackForAll, "webRequestCallbackForAll")

WEBFILTER_EXPORT Result NetProtectionSettings_SetBlockingPagePaths(Handle options,
                                                                   const NetProtection::BlockingPagePaths* paths) {
  Json::Value line;
  if (paths) {
    const auto page = [](const char* text) { return text ? Json::Value(text) : Json::Value(); };
    line["onFileDetection"] = page(paths->onFileDetection);
    line["onBlacklisted"] = page(paths->onBlacklisted);
    line["onCategoryDetection"] = page(paths->onCategoryDetection);
    line["onRequest"] = page(paths->onRequest);
  }
  return WithOptions("NetProtectionSettings_SetBlockingPagePaths", options, line, [&](Instance& self) -> Result {
    if (!paths) return kInvalidParameter;
    for (const char* key : {"onFileDetection", "onBlacklisted", "onCategoryDetection", "onRequest"})
      if (line[key].isString()) self.SetOption((std::string("blockingPage.") + key).c_str(), line[key]);
    return 0;
  });
}

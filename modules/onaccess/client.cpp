#include "modules/onaccess/client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include "engine/abi/engine_abi.h"
#include "fileprotection/abi/remediation_abi.h"
#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/files/file_protection.h"
#include "platform/processes/exit_code.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace fs = std::filesystem;

namespace Onaccess {
namespace {

constexpr RtpStatus kNotFound = 1168;  // ERROR_NOT_FOUND
constexpr RtpStatus kRepairNeeded = 1631;
constexpr RtpStatus kNoToken = 1008;  // ERROR_NO_TOKEN
constexpr std::uint32_t kFileProtectionFeature = 0x10;

fs::path Host(const std::string& windowsPath) {
  fs::path host;
  Platform::ToHostPath(Platform::FromUtf8(windowsPath), host);
  return host;
}

fs::path DataHost() { return Host("C:\\ProgramData\\Onaccess"); }

Json::Value ReadJson(const fs::path& path) {
  Json::Value root;
  if (Platform::ReadMachineJson(path, root) != Platform::MachineFileRead::Read) return Json::Value(Json::objectValue);
  return root;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Lower(std::string text) {
  return Platform::ToUtf8(Platform::ToLowerNoCase(Platform::FromUtf8(text)));
}

Json::Value Array(const std::vector<std::string>& values) {
  Json::Value array(Json::arrayValue);
  for (const auto& value : values) array.append(value);
  return array;
}

std::string Sha256Upper(const fs::path& host) {
  std::ifstream in(host, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

std::string NewGuid() {
  std::random_device random;
  std::array<unsigned, 16> bytes{};
  for (auto& byte : bytes) byte = random() & 0xFF;
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string ImageOf(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t buffer[4096];
  DWORD size = 4096;
  std::string image;
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) image = Platform::ToUtf8(std::wstring(buffer, size));
  CloseHandle(process);
  return image;
}

// The local scanner reports a detection's name as a string value.
std::uint32_t NameReport(void* userData, const Velqa::CoreSdk::LocalScanValuesRecord* record) {
  auto* name = static_cast<std::string*>(userData);
  for (std::uint64_t i = 0; record && i < record->count; ++i)
    if (record->values[i].type == Velqa::CoreSdk::CustomValueType::String && record->values[i].value.text)
      *name = record->values[i].value.text;
  return 0;
}
std::uint32_t IgnoreValue(void*, const Velqa::CoreSdk::LocalScanValueRecord*) { return 0; }
std::uint32_t IgnoreDetail(void*, const Velqa::CoreSdk::LocalScanDetailRecord*) { return 0; }

std::mutex g_journalLock;

}  // namespace

std::string DataFolder() { return "C:\\ProgramData\\Onaccess\\"; }

void EnsureDataFolder() {
  std::error_code ec;
  const fs::path folder = DataHost();
  fs::create_directories(folder / "trigger", ec);
  // Runs for every journal line: a folder already private is not changed again.
  if (fs::status(folder, ec).permissions() != fs::perms::owner_all)
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

void Journal(const Json::Value& line) {
  std::lock_guard guard(g_journalLock);
  EnsureDataFolder();
  std::ofstream out(DataHost() / "journal.jsonl", std::ios::app);
  out << Compact(line) << '\n';
}

std::optional<std::uint32_t> ForcedStatus(const char* exportName) {
  const Json::Value config = ReadJson(DataHost() / "config.json");
  const Json::Value& status = config["status"][exportName];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

std::map<std::uint32_t, bool> DefaultFeatures() {
  std::map<std::uint32_t, bool> features;
  for (std::uint32_t id : {0x1u, 0x4u, 0x10u, 0x20u, 0x40u, 0x100u, 0x200u, 0x400u, 0x1000u, 0x2000u, 0x8000u,
                           0x10000u, 0x800000u, 0x10000000u})
    features[id] = true;
  for (std::uint32_t id : {0x80u, 0x200000u, 0x4000000u, 0x40000000u}) features[id] = false;
  return features;
}

Client::Client() {
  EnsureDataFolder();
  m_state = ReadJson(DataHost() / "state.json");
  if (!m_state["features"].isObject()) {
    m_state["features"] = Json::Value(Json::objectValue);
    for (const auto& [id, on] : DefaultFeatures()) m_state["features"][std::to_string(id)] = on;
  }
  for (const char* key : {"persistentProtected", "persistentTrusted", "pipes", "protectedPaths", "extensions"})
    if (!m_state[key].isArray()) m_state[key] = Json::Value(Json::arrayValue);
  if (!m_state["defaultExtensions"].isArray()) m_state["defaultExtensions"] = Array({"exe", "dll", "com", "scr"});
  if (!m_state["detectionMode"].isUInt()) m_state["detectionMode"] = 0u;
  Save();
  WriteFilter();
}

Client::~Client() { UnInitialize(); }

void Client::Save() {
  std::lock_guard guard(m_lock);
  Platform::UpdateMachineFile(DataHost() / "state.json", Platform::MachineJsonText(m_state), m_savedState);
}

void Client::WriteFilter() {
  std::lock_guard guard(m_lock);
  Platform::FileProtection::Filter filter;
  filter.enabled = IsFeatureOn(kFileProtectionFeature);
  for (const auto& item : m_state["protectedPaths"])
    if (item["kind"].asInt() == kProtectFileSystemPath && item["rights"].asUInt() != 0)
      filter.items.push_back(Platform::FromUtf8(item["path"].asString()));
  const auto self = static_cast<std::uint32_t>(::getpid());
  filter.processes.push_back({self, Platform::ProcessStartTime(self)});
  for (auto pid : m_protectedPids) filter.processes.push_back({pid, Platform::ProcessStartTime(pid)});
  for (const auto& [pid, start] : m_launched) filter.processes.push_back({pid, start});
  for (const char* key : {"persistentProtected", "persistentTrusted"})
    for (const auto& image : m_state[key]) filter.images.push_back(Platform::FromUtf8(image.asString()));
  Platform::FileProtection::WriteFilter(filter);
}

bool Client::IsFeatureOn(std::uint32_t id) {
  std::lock_guard guard(m_lock);
  return m_state["features"][std::to_string(id)].asBool();
}

void Client::SetFeatures(const std::vector<RtpFeatureSwitch>& switches) {
  std::lock_guard guard(m_lock);
  // "pinnedFeatures" of config.json: features the module accepts switching but keeps as given there.
  const Json::Value pinned = ReadJson(DataHost() / "config.json")["pinnedFeatures"];
  for (const auto& item : switches) {
    const std::string id = std::to_string(item.id);
    const bool keep = pinned.isObject() && pinned[id].isBool();
    m_state["features"][id] = keep ? pinned[id].asBool() : item.enabled != 0;
  }
  Save();
  WriteFilter();
}

RtpStatus Client::SetDetectionMode(std::uint32_t mode) {
  SetValue("detectionMode", mode);
  return 0;
}

std::uint32_t Client::DetectionMode() { return Value("detectionMode").asUInt(); }

void Client::SetList(const char* key, std::vector<std::string> values) { SetValue(key, Array(values)); }

std::vector<std::string> Client::List(const char* key) {
  std::lock_guard guard(m_lock);
  std::vector<std::string> values;
  for (const auto& value : m_state[key]) values.push_back(value.asString());
  return values;
}

bool Client::Contains(const char* key, const std::string& value) {
  const auto values = List(key);
  const std::string wanted = Lower(value);
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return Lower(v) == wanted; });
}

RtpStatus Client::Edit(const char* key, const std::string& value, bool add) {
  std::lock_guard guard(m_lock);
  auto values = List(key);
  const std::string wanted = Lower(value);
  const auto found =
      std::find_if(values.begin(), values.end(), [&](const std::string& v) { return Lower(v) == wanted; });
  if (add) {
    if (found == values.end()) values.push_back(value);
  } else {
    if (found == values.end()) return kNotFound;
    values.erase(found);
  }
  SetList(key, values);
  WriteFilter();
  return 0;
}

void Client::SetValue(const char* key, const Json::Value& value) {
  std::lock_guard guard(m_lock);
  m_state[key] = value;
  Save();
}

Json::Value Client::Value(const char* key) {
  std::lock_guard guard(m_lock);
  return m_state[key];
}

namespace {
bool SameItem(const Json::Value& item, std::int32_t kind, const std::string& path, const std::string& second) {
  return item["kind"].asInt() == kind && Lower(item["path"].asString()) == Lower(path) &&
         item["secondText"].asString() == second;
}
}  // namespace

RtpStatus Client::ProtectPath(std::int32_t kind, const std::string& path, const std::string& second,
                              std::uint8_t rights) {
  std::lock_guard guard(m_lock);
  Json::Value kept(Json::arrayValue);
  for (const auto& item : m_state["protectedPaths"])
    if (!SameItem(item, kind, path, second)) kept.append(item);
  Json::Value item;
  item["kind"] = kind;
  item["path"] = path;
  item["secondText"] = second;
  item["rights"] = rights;
  kept.append(item);
  m_state["protectedPaths"] = kept;
  Save();
  WriteFilter();
  return 0;
}

RtpStatus Client::UnprotectPath(std::int32_t kind, const std::string& path, const std::string& second) {
  std::lock_guard guard(m_lock);
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const auto& item : m_state["protectedPaths"]) {
    if (SameItem(item, kind, path, second))
      found = true;
    else
      kept.append(item);
  }
  if (!found) return kNotFound;
  m_state["protectedPaths"] = kept;
  Save();
  WriteFilter();
  return 0;
}

RtpStatus Client::IsPathProtected(std::int32_t kind, const std::string& path, const std::string& second) {
  std::lock_guard guard(m_lock);
  for (const auto& item : m_state["protectedPaths"])
    if (SameItem(item, kind, path, second)) return 0;
  return kNotFound;
}

std::vector<Json::Value> Client::ProtectedPaths(std::int32_t kind) {
  std::lock_guard guard(m_lock);
  std::vector<Json::Value> items;
  for (const auto& item : m_state["protectedPaths"])
    if (item["kind"].asInt() == kind) items.push_back(item);
  return items;
}

RtpStatus Client::ProtectProcess(std::uint32_t pid, bool add) {
  std::lock_guard guard(m_lock);
  if (add) {
    m_protectedPids.insert(pid);
  } else if (m_protectedPids.erase(pid) == 0) {
    return kNotFound;
  }
  WriteFilter();
  return 0;
}

std::uint32_t Client::ProcessStatus(std::uint32_t pid) {
  const std::string image = ImageOf(pid);
  std::lock_guard guard(m_lock);
  std::uint32_t word = 0;
  if (m_protectedPids.count(pid) || (!image.empty() && Contains("persistentProtected", image)))
    word |= kProcessStatusProtected;
  const auto launched = m_launched.find(pid);
  if ((launched != m_launched.end() && launched->second == Platform::ProcessStartTime(pid)) ||
      (!image.empty() && Contains("persistentTrusted", image)))
    word |= kProcessStatusTrusted;
  return word;
}

RtpStatus Client::LaunchTrusted(const char* path, const char* commandLine, HANDLE token, std::uint32_t* pid,
                                HANDLE* process) {
  // A trusted program runs as the user who asked for it, never as the module's own.
  if (!token) return kNoToken;
  if (!path || !pid || !process) return ERROR_INVALID_PARAMETER;
  const std::wstring program = Platform::FromUtf8(path);
  std::wstring line = L"\"" + program + L"\"";
  if (commandLine && *commandLine) line += L" " + Platform::FromUtf8(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  if (!CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &information))
    return GetLastError();
  if (information.hThread) CloseHandle(information.hThread);
  {
    std::lock_guard guard(m_lock);
    m_launched[information.dwProcessId] = Platform::ProcessStartTime(information.dwProcessId);
    WriteFilter();
  }
  *pid = information.dwProcessId;
  *process = information.hProcess;
  return 0;
}

void Client::Counters(std::uint32_t& local, std::uint32_t& cloud, std::uint32_t& detections, bool reset) {
  local = reset ? m_localScans.exchange(0) : m_localScans.load();
  cloud = reset ? m_cloudScans.exchange(0) : m_cloudScans.load();
  detections = reset ? m_detections.exchange(0) : m_detections.load();
}

RtpStatus Client::Initialize(const char* path, const RtpInitializationRecord* record) {
  std::error_code ec;
  if (fs::exists(DataHost() / "repair-needed", ec)) return kRepairNeeded;
  if (!record) return ERROR_INVALID_PARAMETER;
  if (m_initialized) return 0;
  (void)path;
  m_record = *record;
  // The texts live only for the call.
  m_record.programVersion = nullptr;
  m_record.productName = nullptr;
  JournalRecord(*record);
  ReadBehaviorExclusions();
  m_localScans = m_cloudScans = m_detections = 0;
  m_wake = ::eventfd(0, EFD_CLOEXEC);
  m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m_wake < 0 || m_inotify < 0) {
    if (m_wake >= 0) ::close(m_wake);
    if (m_inotify >= 0) ::close(m_inotify);
    m_wake = m_inotify = -1;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  AddWatches();
  m_initialized = true;
  m_watcher = std::thread([this] { Watch(); });
  return 0;
}

RtpStatus Client::UnInitialize() {
  if (!m_initialized.exchange(false)) return 0;
  m_started = false;
  const std::uint64_t one = 1;
  (void)::write(m_wake, &one, sizeof one);
  if (m_watcher.joinable()) m_watcher.join();
  ::close(m_wake);
  ::close(m_inotify);
  m_wake = m_inotify = -1;
  m_folders.clear();
  return 0;
}

RtpStatus Client::Start() {
  if (!m_initialized) return ERROR_NOT_READY;
  m_started = true;
  return 0;
}

RtpStatus Client::Stop() {
  m_started = false;
  return 0;
}

std::vector<std::string> Client::WatchedFolders() {
  const Json::Value config = ReadJson(DataHost() / "config.json");
  std::vector<std::string> folders;
  if (config["watch"].isArray()) {
    for (const auto& folder : config["watch"])
      if (folder.isString()) folders.push_back(folder.asString());
  } else {
    folders.push_back("C:\\Users");
  }
  return folders;
}

namespace {
void AddTree(int inotify, std::map<int, std::string>& folders, const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  const auto add = [&](const fs::path& folder) {
    const int wd = ::inotify_add_watch(inotify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
    if (wd >= 0) folders[wd] = folder.string();
  };
  add(root);
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) add(it->path());
}
}  // namespace

void Client::AddWatches() {
  const fs::path triggers = DataHost() / "trigger";
  const int wd = ::inotify_add_watch(m_inotify, triggers.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  if (wd >= 0) m_folders[wd] = triggers.string();
  // Taken once the watch is in place: later triggers arrive as events, in the
  // order they and the watched files were written.
  std::error_code ec;
  m_earlyTriggers.clear();
  for (const auto& entry : fs::directory_iterator(triggers, ec))
    if (entry.path().extension() == ".json") m_earlyTriggers.push_back(entry.path().string());
  std::sort(m_earlyTriggers.begin(), m_earlyTriggers.end());
  for (const auto& folder : WatchedFolders()) AddTree(m_inotify, m_folders, Host(folder));
}

void Client::Watch() {
  const std::string triggers = (DataHost() / "trigger").string();
  for (const auto& early : m_earlyTriggers) RunTrigger(early);

  alignas(inotify_event) char buffer[16384];
  while (m_initialized) {
    pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const auto folder = m_folders.find(event->wd);
      if (folder == m_folders.end() || event->len == 0) continue;
      const fs::path path = fs::path(folder->second) / event->name;
      if (event->mask & IN_ISDIR) {
        if (folder->second != triggers && (event->mask & (IN_CREATE | IN_MOVED_TO)))
          AddTree(m_inotify, m_folders, path);
        continue;
      }
      if (!(event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO))) continue;
      if (folder->second == triggers) {
        if (path.extension() == ".json") RunTrigger(path.string());
      } else if (m_started) {
        ScanFile(Platform::ToUtf8(Platform::ToWindowsPath(path)));
      }
    }
  }
}

void Client::ScanFile(const std::string& windowsPath) {
  using namespace Velqa::CoreSdk;
  const auto* engine = static_cast<const CoreInitializeParameters*>(m_record.engineParameters);
  if (!engine || !engine->localScannerFunctions || !engine->createPluginInstance) return;
  const auto call = [](const CallbackPair* pair) { return pair ? pair->function : nullptr; };
  const LocalScannerFunctions& table = *engine->localScannerFunctions;
  if (!call(table.scan) || !call(table.registerReportCallback)) return;
  if (const auto* exclusions = engine->fileExclusionCallbacks; exclusions && exclusions->isPathExcluded) {
    std::uint64_t id = 0;
    if (exclusions->isPathExcluded(exclusions->context, windowsPath.c_str(), &id) == 1) {
      Json::Value line;
      line["scan"] = windowsPath;
      line["excluded"] = true;
      Journal(line);
      return;
    }
  }
  PluginInstance* instance = nullptr;
  if (reinterpret_cast<CreatePluginInstanceFunction>(engine->createPluginInstance->function)(
          engine->createPluginInstance->context, CoreType::LocalEngine, &instance) != CoreResult::Success)
    return;
  std::string name;
  reinterpret_cast<LocalRegisterReportCallbackFunction>(table.registerReportCallback->function)(
      table.registerReportCallback->context, instance, &name, &IgnoreValue, &IgnoreValue, &IgnoreValue,
      &IgnoreDetail, &NameReport);
  LocalScanObject object{};
  object.trigger = ScanTrigger::OnAccess;
  object.kind = LocalScanObjectType::File;
  object.path = windowsPath.c_str();
  std::uint32_t verdict = 0;
  const auto status = reinterpret_cast<LocalScanFunction>(table.scan->function)(table.scan->context, instance,
                                                                                &object, &verdict);
  if (call(engine->releasePluginInstance))
    reinterpret_cast<ReleasePluginInstanceFunction>(engine->releasePluginInstance->function)(
        engine->releasePluginInstance->context, CoreType::LocalEngine, instance);
  ++m_localScans;
  Json::Value line;
  line["scan"] = windowsPath;
  line["status"] = static_cast<std::uint32_t>(status);
  line["verdict"] = verdict;
  Journal(line);
  if ((verdict & 1) == 0) return;
  ++m_detections;
  ReportDetection(windowsPath, name);
}

void Client::ReportDetection(const std::string& windowsPath, const std::string& name) {
  const std::string sha256 = Sha256Upper(Host(windowsPath));
  const std::string group = NewGuid();
  Json::Value result;
  result["callback"] = "MalwareFoundCallback";
  result["path"] = windowsPath;
  result["malwareName"] = name;
  if (m_record.malwareFound) {
    m_record.malwareFound(m_record.malwareFoundContext, 0, windowsPath.c_str(), "", name.c_str(), group.c_str(),
                          sha256.c_str());
  } else {
    result["skipped"] = true;
  }
  Journal(result);
  if (DetectionMode() != 0) return;
  Json::Value finished;
  finished["callback"] = "RemediationFinishedCallback";
  RemediationFlags flags{};
  const std::int32_t remediation = Remediate(windowsPath, name, group, flags, finished);
  if (m_record.remediationFinished) {
    m_record.remediationFinished(m_record.remediationFinishedContext, remediation, flags, windowsPath.c_str(),
                                 name.c_str(), group.c_str(), sha256.c_str());
  } else {
    finished["skipped"] = true;
  }
  Journal(finished);
}

void Client::JournalRecord(const RtpInitializationRecord& record) {
  const auto text = [](const char* value) { return value ? std::string(value) : std::string(); };
  Json::Value line;
  Json::Value& fields = line["initialization"];
  fields["programVersion"] = text(record.programVersion);
  fields["productName"] = text(record.productName);
  fields["quarantine"] = record.quarantineContext != nullptr && record.quarantineCopy != nullptr;
  fields["remediationGeneric"] = record.remediationGenericContext != nullptr && record.remediationGeneric != nullptr;
  fields["remediationMalware"] = record.remediationMalwareContext != nullptr && record.remediationMalware != nullptr;
  fields["engine"] = record.engineParameters != nullptr;
  Journal(line);
}

void Client::ReadBehaviorExclusions() {
  if (!m_record.getBehaviorExclusionList) return;
  char** texts = nullptr;
  std::uint64_t count = 0;
  ReleaseCStringArrayFunction release = nullptr;
  Json::Value line;
  line["callback"] = "GetBehaviorExclusionList";
  line["result"] = m_record.getBehaviorExclusionList(m_record.behaviorExclusionListContext, &texts, &count, &release);
  line["exclusions"] = Json::Value(Json::arrayValue);
  for (std::uint64_t i = 0; texts && i < count; ++i) line["exclusions"].append(texts[i] ? texts[i] : "");
  if (release) line["release"] = release(&texts, count);
  Journal(line);
}

std::int32_t Client::Remediate(const std::string& windowsPath, const std::string& name, const std::string& group,
                               RemediationFlags& flags, Json::Value& line) {
  using namespace Velqa::Remediation;
  using Callback = bool (*)(void* context, const RemediationDetectionParameters* request, RemediationResult* result);
  const auto callback = reinterpret_cast<Callback>(m_record.remediationMalware);
  if (!callback || !m_openFile || !m_closeFile) return 0;
  FileOperationsContextV2* file = nullptr;
  if (const RtpStatus opened = m_openFile(windowsPath, &file); opened != 0) {
    line["openStatus"] = opened;
    return static_cast<std::int32_t>(opened);
  }
  RemediationDetectionParameters request{};
  request.detectionName = name.c_str();
  request.file = file;
  request.quarantineGroupId = group.c_str();
  request.engineVersion = "";
  request.vdfVersion = "";
  request.quarantineInfectedFileBeforeDeletion = 1;
  request.deleteInfectedFile = 1;
  RemediationResult result{};
  line["remediated"] = callback(m_record.remediationMalwareContext, &request, &result);
  m_closeFile(file);
  line["remediationStatus"] = static_cast<Json::UInt64>(result.status);
  // The restart flag is the low byte of the result's flags.
  flags.restartOfRemediationAfterRebootNeeded = (result.flags & 0xff) != 0;
  flags.rebootNeeded = flags.restartOfRemediationAfterRebootNeeded;
  return static_cast<std::int32_t>(result.status);
}

void Client::RunTrigger(const std::string& hostPath) {
  Json::Value trigger;
  const auto read = Platform::ReadMachineJson(hostPath, trigger);
  // Already handled: a trigger written while the watch began is seen twice.
  if (read == Platform::MachineFileRead::Missing) return;
  std::error_code ec;
  fs::remove(hostPath, ec);
  Json::Value result;
  result["trigger"] = fs::path(hostPath).filename().string();
  if (read != Platform::MachineFileRead::Read) {
    result["error"] = "invalid";
    Journal(result);
    return;
  }
  // Read through a const view: a look-up must not add the member it asks for.
  const Json::Value& fields = trigger;
  const auto text = [&](const char* key) { return fields[key].isString() ? fields[key].asString() : std::string(); };
  const auto number = [&](const char* key) { return fields[key].isInt() ? fields[key].asInt() : 0; };
  const std::string event = text("event");
  result["callback"] = event + "Callback";
  const auto& r = m_record;
  if (event == "BehaviorDetection") {
    if (!r.behaviorDetection) {
      result["skipped"] = true;
    } else {
      const std::int32_t parent = number("parentProcessId");
      const std::string path = text("filePath"), parentPath = text("parentProcessPath"),
                        name = text("malwareName"), info = text("triggerInfo"), sha = text("sha256"),
                        group = text("quarantineGroupId");
      result["result"] = r.behaviorDetection(
          r.behaviorDetectionContext, static_cast<std::uint32_t>(number("timeout")), number("pid"), path.c_str(),
          trigger.isMember("parentProcessId") ? &parent : nullptr, parentPath.c_str(), name.c_str(), info.c_str(),
          sha.c_str(), group.c_str());
    }
  } else if (event == "MalwareFound") {
    // A detection without the engine: reported and, in detection mode 0, remediated.
    ReportDetection(text("filePath"), text("malwareName"));
  } else if (event == "FileAccessBlocked") {
    if (!r.fileAccessBlocked) {
      result["skipped"] = true;
    } else {
      const std::string name = text("processName"), sid = text("sid"), path = text("filePath");
      r.fileAccessBlocked(r.fileAccessBlockedContext, static_cast<std::uint32_t>(number("pid")), name.c_str(),
                          sid.c_str(), path.c_str());
    }
  } else if (event == "RebootNeeded") {
    if (!r.rebootNeeded)
      result["skipped"] = true;
    else
      r.rebootNeeded(r.rebootNeededContext, RebootNeededInfo{number("reason"), number("code")});
  } else if (event == "BehaviorExclusionAdded") {
    if (!r.behaviorExclusionAdded) {
      result["skipped"] = true;
    } else {
      const std::string info = text("exclusionInfo"), process = text("processPath"),
                        parent = text("parentProcessPath"), name = text("malwareName");
      result["result"] = r.behaviorExclusionAdded(r.behaviorExclusionAddedContext, info.c_str(), process.c_str(),
                                                  parent.c_str(), name.c_str());
    }
  } else {
    result["error"] = "unknown event";
  }
  Journal(result);
}

}  // namespace Onaccess

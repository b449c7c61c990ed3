/*
 * Runs an on-access protection client. Its state (feature switches, lists of images, paths and
 * extensions, detection mode) lives in state.json under the data folder, and each change rebuilds
 * the file-protection filter. The constructor loads and completes that state. Initialize keeps the
 * host's callback record and starts a watcher that feeds scans of changed files and trigger files
 * to the client. Start and Stop gate scanning, and UnInitialize stops the watcher. Detections go
 * to the host's callbacks, are remediated only in detection mode 0, and every step is appended to
 * the journal.
 */
#include "modules/onaccess/client.h"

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

#include "common/mixpanel_callbacks.h"
#include "engine/abi/engine_abi.h"
#include "fileprotection/abi/remediation_abi.h"
#include "modules/support/journal.h"
#include "modules/support/scan.h"
#include "platform/core/last_error.h"
#include "platform/core/file_stamp.h"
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
// Status that Initialize returns while the repair-needed marker file exists in the data folder.
constexpr RtpStatus kRepairNeeded = 1631;
constexpr RtpStatus kNoToken = 1008;  // ERROR_NO_TOKEN
// Feature id whose switch sets the filter's enabled flag in WriteFilter.
constexpr std::uint32_t kFileProtectionFeature = 0x10;

// Converts a Windows-form path to the host path used by std::filesystem.
fs::path Host(const std::string& windowsPath) {
  fs::path host;
  Platform::ToHostPath(Platform::FromUtf8(windowsPath), host);
  return host;
}

fs::path DataHost() { return Host("C:\\ProgramData\\Onaccess"); }

// Any result other than a successful read, such as a missing file, gives an empty object, so
// callers can index it without null checks.
Json::Value ReadJson(const fs::path& path) {
  Json::Value root;
  if (Platform::ReadMachineJson(path, root) != Platform::MachineFileRead::Read) return Json::Value(Json::objectValue);
  return root;
}

// config.json, parsed again only when it changed: every export call looks at it.
std::shared_ptr<const Json::Value> Config() {
  static Platform::FileBackedValues<Json::Value> configs;
  const fs::path path = DataHost() / "config.json";
  // A missing file yields an empty object, so every config key reads as null. Only a file that
  // could not be parsed returns nullopt.
  return configs.Get(path, [&]() -> std::optional<Json::Value> {
    Json::Value root;
    const auto read = Platform::ReadMachineJson(path, root);
    if (read == Platform::MachineFileRead::Invalid) return std::nullopt;
    return read == Platform::MachineFileRead::Read ? root : Json::Value(Json::objectValue);
  });
}

// Lowercases through the platform's wide-string conversion. Contains, Edit and SameItem use it to
// compare names without regard to case.
std::string Lower(std::string text) {
  return Platform::ToUtf8(Platform::ToLowerNoCase(Platform::FromUtf8(text)));
}

Json::Value Array(const std::vector<std::string>& values) {
  Json::Value array(Json::arrayValue);
  for (const auto& value : values) array.append(value);
  return array;
}

// Reads the whole file into memory and hashes it. A file that cannot be opened hashes as empty
// content. Each digest byte gives two uppercase hex digits, so 0xAB becomes "AB" and a SHA-256
// digest gives 64 characters.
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

// Draws 16 random bytes and prints them in braces as 8-4-4-4-12 hex groups. That makes 38
// characters plus the terminator, which fits the 40-byte buffer.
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

// Returns an empty string when the process cannot be opened or its image name cannot be queried.
// ProcessStatus treats empty as "no image match".
std::string ImageOf(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t buffer[4096];
  DWORD size = 4096;
  std::string image;
  // On success, size holds the number of characters written, so the wstring takes exactly the
  // name.
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) image = Platform::ToUtf8(std::wstring(buffer, size));
  CloseHandle(process);
  return image;
}


}  // namespace

// The same folder as DataHost, in Windows form with a trailing backslash.
std::string DataFolder() { return "C:\\ProgramData\\Onaccess\\"; }

void EnsureDataFolder() {
  std::error_code ec;
  const fs::path folder = DataHost();
  // One call creates both the data folder and its trigger subfolder. Errors go to ec and are not
  // thrown.
  fs::create_directories(folder / "trigger", ec);
  // Runs for every journal line: a folder already private is not changed again.
  if (fs::status(folder, ec).permissions() != fs::perms::owner_all)
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Makes sure the folder exists before each append, because the journal may be written before the
// constructor has run.
void Journal(const Json::Value& line) {
  EnsureDataFolder();
  Standin::AppendJournal(L"C:\\ProgramData\\Onaccess", line);
}

// Overrides come from config.json's "status" object keyed by export name; for example
// {"status":{"Start":5}} gives 5 for "Start". Values that are not unsigned integers are ignored.
// Because config is const, looking up a missing key adds nothing.
std::optional<std::uint32_t> ForcedStatus(const char* exportName) {
  const auto config = Config();
  const Json::Value& status = (*config)["status"][exportName];
  if (status.isUInt()) return status.asUInt();
  return std::nullopt;
}

// Fourteen ids default to on and four to off. Ids absent here read as off through IsFeatureOn.
std::map<std::uint32_t, bool> DefaultFeatures() {
  std::map<std::uint32_t, bool> features;
  for (std::uint32_t id : {0x1u, 0x4u, 0x10u, 0x20u, 0x40u, 0x100u, 0x200u, 0x400u, 0x1000u, 0x2000u, 0x8000u,
                           0x10000u, 0x800000u, 0x10000000u})
    features[id] = true;
  for (std::uint32_t id : {0x80u, 0x200000u, 0x4000000u, 0x40000000u}) features[id] = false;
  return features;
}

// Loads state.json and replaces each missing or wrongly typed key with its default. With no file,
// features become the defaults keyed by decimal string (0x10 is "16"), the lists become empty, the
// default extensions are exe, dll, com and scr, and detectionMode is 0. The completed state is
// then saved and pushed to the filter.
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

// Passes the previously saved text along with the new JSON text. Callers such as SetValue and
// ProtectPath already hold m_lock here, so the lock is taken again on the same thread.
void Client::Save() {
  std::lock_guard guard(m_lock);
  Platform::UpdateMachineFile(DataHost() / "state.json", Platform::MachineJsonText(m_state), m_savedState);
}

// Rebuilds the whole filter from current state on every call, so callers only change state and
// then call this.
void Client::WriteFilter() {
  std::lock_guard guard(m_lock);
  Platform::FileProtection::Filter filter;
  filter.enabled = IsFeatureOn(kFileProtectionFeature);
  // Only file-system-path items with nonzero rights are filtered; an item stored with rights 0
  // stays listed but blocks nothing.
  for (const auto& item : m_state["protectedPaths"])
    if (item["kind"].asInt() == kProtectFileSystemPath && item["rights"].asUInt() != 0)
      filter.items.push_back(Platform::FromUtf8(item["path"].asString()));
  // The module's own process is always in the process list, ahead of the pids added by
  // ProtectProcess and LaunchTrusted.
  const auto self = static_cast<std::uint32_t>(::getpid());
  filter.processes.push_back({self, Platform::ProcessStartTime(self)});
  for (auto pid : m_protectedPids) filter.processes.push_back({pid, Platform::ProcessStartTime(pid)});
  // Launched processes keep the start time recorded at launch, while protected pids use their
  // current start time.
  for (const auto& [pid, start] : m_launched) filter.processes.push_back({pid, start});
  for (const char* key : {"persistentProtected", "persistentTrusted"})
    for (const auto& image : m_state[key]) filter.images.push_back(Platform::FromUtf8(image.asString()));
  Platform::FileProtection::WriteFilter(filter);
}

// A missing id reads as null, and asBool turns that into false.
bool Client::IsFeatureOn(std::uint32_t id) {
  std::lock_guard guard(m_lock);
  return m_state["features"][std::to_string(id)].asBool();
}

// Only the ids in switches change; every other feature keeps its stored value. The filter is
// rewritten because feature 0x10 decides whether it is enabled.
void Client::SetFeatures(const std::vector<RtpFeatureSwitch>& switches) {
  std::lock_guard guard(m_lock);
  // "pinnedFeatures" of config.json: features the module accepts switching but keeps as given there.
  const auto config = Config();
  const Json::Value& pinned = (*config)["pinnedFeatures"];
  for (const auto& item : switches) {
    const std::string id = std::to_string(item.id);
    const bool keep = pinned.isObject() && pinned[id].isBool();
    // For example, with pinnedFeatures {"16": false}, a request to turn id 16 on stores false.
    m_state["features"][id] = keep ? pinned[id].asBool() : item.enabled != 0;
  }
  Save();
  WriteFilter();
}

// Always succeeds. A nonzero mode makes ReportDetection stop after the detection callback, without
// remediating.
RtpStatus Client::SetDetectionMode(std::uint32_t mode) {
  SetValue("detectionMode", mode);
  return 0;
}

std::uint32_t Client::DetectionMode() { return Value("detectionMode").asUInt(); }

// Replaces the whole array and saves it; the filter is not rewritten here.
void Client::SetList(const char* key, std::vector<std::string> values) { SetValue(key, Array(values)); }

std::vector<std::string> Client::List(const char* key) {
  std::lock_guard guard(m_lock);
  std::vector<std::string> values;
  for (const auto& value : m_state[key]) values.push_back(value.asString());
  return values;
}

// Case-insensitive; "C:\\App.EXE" matches a stored "c:\\app.exe".
bool Client::Contains(const char* key, const std::string& value) {
  const auto values = List(key);
  const std::string wanted = Lower(value);
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) { return Lower(v) == wanted; });
}

RtpStatus Client::Edit(const char* key, const std::string& value, bool add) {
  std::lock_guard guard(m_lock);
  // List, SetList and WriteFilter lock m_lock again while it is held here.
  auto values = List(key);
  const std::string wanted = Lower(value);
  const auto found =
      std::find_if(values.begin(), values.end(), [&](const std::string& v) { return Lower(v) == wanted; });
  if (add) {
    // Adding a name that is already present in any case does nothing and still succeeds, and the
    // stored spelling is kept.
    if (found == values.end()) values.push_back(value);
  } else {
    // Removing a name that is absent reports not found and leaves the state untouched. Only the
    // first match is removed.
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
// Identity of a protected item: the kind and secondText must match exactly, and the path is
// compared without regard to case.
bool SameItem(const Json::Value& item, std::int32_t kind, const std::string& path, const std::string& second) {
  return item["kind"].asInt() == kind && Lower(item["path"].asString()) == Lower(path) &&
         item["secondText"].asString() == second;
}
}  // namespace

// Upserts an item. Any equal item is dropped and the new one is appended at the end, so protecting
// again updates the rights and moves the entry last.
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
    // Removes every equal item, duplicates included, and reports not found only when none matched.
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

// Returns 0 when an equal item exists, whatever its rights, including 0.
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

// Protected pids live only in memory and are never saved, so they are gone after the client is
// rebuilt. Adding a pid twice is not an error.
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
  // The image is looked up before taking the lock, so the process query runs outside it.
  const std::string image = ImageOf(pid);
  std::lock_guard guard(m_lock);
  std::uint32_t word = 0;
  // Protected means the pid was added through ProtectProcess or its image is in
  // persistentProtected (case-insensitive).
  if (m_protectedPids.count(pid) || (!image.empty() && Contains("persistentProtected", image)))
    word |= kProcessStatusProtected;
  const auto launched = m_launched.find(pid);
  // A launched pid counts as trusted only while its start time still matches the one recorded at
  // launch, so a later process that reuses the pid is not trusted.
  if ((launched != m_launched.end() && launched->second == Platform::ProcessStartTime(pid)) ||
      (!image.empty() && Contains("persistentTrusted", image)))
    word |= kProcessStatusTrusted;
  return word;
}

RtpStatus Client::LaunchTrusted(const char* path, const char* commandLine, HANDLE token, std::uint32_t* pid,
                                HANDLE* process) {
  // A trusted program runs as the user who asked for it, never as the module's own.
  if (!token) return kNoToken;
  // The path, pid and process outputs are required; the command line is optional.
  if (!path || !pid || !process) return ERROR_INVALID_PARAMETER;
  const std::wstring program = Platform::FromUtf8(path);
  // The program is quoted ahead of the arguments; for example, "C:\\a b\\x.exe" with "-q" gives
  // "\"C:\\a b\\x.exe\" -q". CreateProcessAsUserW needs a writable command-line buffer, hence
  // line.data().
  std::wstring line = L"\"" + program + L"\"";
  if (commandLine && *commandLine) line += L" " + Platform::FromUtf8(commandLine);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION information{};
  if (!CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &information))
    return GetLastError();
  // The thread handle is not needed and is closed here. The process handle goes to the caller, who
  // must close it.
  if (information.hThread) CloseHandle(information.hThread);
  {
    std::lock_guard guard(m_lock);
    // Recording the pid and rewriting the filter makes the new process appear in the filter's
    // process list and lets ProcessStatus report it as trusted.
    m_launched[information.dwProcessId] = Platform::ProcessStartTime(information.dwProcessId);
    WriteFilter();
  }
  *pid = information.dwProcessId;
  *process = information.hProcess;
  return 0;
}

// With reset, each counter is swapped to zero separately, so the three values are not one
// snapshot.
void Client::Counters(std::uint32_t& local, std::uint32_t& cloud, std::uint32_t& detections, bool reset) {
  local = reset ? m_localScans.exchange(0) : m_localScans.load();
  cloud = reset ? m_cloudScans.exchange(0) : m_cloudScans.load();
  detections = reset ? m_detections.exchange(0) : m_detections.load();
}

RtpStatus Client::Initialize(const char* path, const RtpInitializationRecord* record) {
  std::error_code ec;
  // The marker is checked first, so it blocks initialization even when the record is null or the
  // client is already initialized.
  if (fs::exists(DataHost() / "repair-needed", ec)) return kRepairNeeded;
  if (!record) return ERROR_INVALID_PARAMETER;
  // A second Initialize keeps the first record and does not restart the watcher.
  if (m_initialized) return 0;
  (void)path;
  m_record = *record;
  // The texts live only for the call.
  m_record.programVersion = nullptr;
  m_record.productName = nullptr;
  // Journals from the caller's record, which still has its texts; the stored copy has them
  // cleared.
  JournalRecord(*record);
  ReadBehaviorExclusions();
  m_localScans = m_cloudScans = m_detections = 0;
  std::vector<fs::path> trees;
  for (const auto& folder : WatchedFolders()) trees.push_back(Host(folder));
  // Set before the watcher starts so that its callbacks find the client initialized. It is cleared
  // again if the start fails.
  m_initialized = true;
  // Files dropped in the trigger folder are run as events. Changes under the watched trees are
  // scanned only after Start and until Stop.
  const bool watching = m_watcher.Start(
      DataHost() / "trigger", [this](const fs::path& trigger) { RunTrigger(trigger.string()); }, trees,
      [this](const fs::path& file) {
        if (m_started) ScanFile(Platform::ToUtf8(Platform::ToWindowsPath(file)));
      });
  // Any failure to start the watcher is reported as ERROR_NOT_ENOUGH_MEMORY.
  if (!watching) {
    m_initialized = false;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

RtpStatus Client::UnInitialize() {
  // The exchange makes the shutdown run only once, whether it comes from the host or from the
  // destructor.
  if (!m_initialized.exchange(false)) return 0;
  m_started = false;
  m_watcher.Stop();
  return 0;
}

// Start and Stop only switch scanning of watched files; triggers keep running while the client is
// initialized.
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
  const auto config = Config();
  std::vector<std::string> folders;
  // A "watch" array with no string entries yields no folders; only a missing or non-array "watch"
  // falls back to C:\\Users.
  if ((*config)["watch"].isArray()) {
    for (const auto& folder : (*config)["watch"])
      if (folder.isString()) folders.push_back(folder.asString());
  } else {
    folders.push_back("C:\\Users");
  }
  return folders;
}

void Client::ScanFile(const std::string& windowsPath) {
  const auto scan = Standin::ScanFileThroughEngine(
      static_cast<const Velqa::CoreSdk::CoreInitializeParameters*>(m_record.engineParameters),
      Velqa::CoreSdk::ScanTrigger::OnAccess, windowsPath);
  // Excluded files are journaled but not counted.
  if (scan.excluded) {
    Json::Value line;
    line["scan"] = windowsPath;
    line["excluded"] = true;
    Journal(line);
    return;
  }
  // A scan that did not run leaves no journal line and no count.
  if (!scan.ran) return;
  ++m_localScans;
  Json::Value line;
  line["scan"] = windowsPath;
  line["status"] = scan.status;
  line["verdict"] = scan.verdict;
  Journal(line);
  // Bit 0 of the verdict marks a detection; other bits alone only produce the journal line.
  if ((scan.verdict & 1) == 0) return;
  ++m_detections;
  ReportDetection(windowsPath, scan.name);
}

void Client::ReportDetection(const std::string& windowsPath, const std::string& name) {
  // The hash is taken from the file as it is on disk now, before any remediation.
  const std::string sha256 = Sha256Upper(Host(windowsPath));
  // One new group id is shared by the detection callback, the remediation request and the
  // remediation callback.
  const std::string group = NewGuid();
  Json::Value result;
  result["callback"] = "MalwareFoundCallback";
  result["path"] = windowsPath;
  result["malwareName"] = name;
  // Without a malwareFound callback the detection is still journaled, marked as skipped, and
  // remediation still follows.
  if (m_record.malwareFound) {
    m_record.malwareFound(m_record.malwareFoundContext, 0, windowsPath.c_str(), "", name.c_str(), group.c_str(),
                          sha256.c_str());
  } else {
    result["skipped"] = true;
  }
  Journal(result);
  // Only detection mode 0 remediates.
  if (DetectionMode() != 0) return;
  Json::Value finished;
  finished["callback"] = "RemediationFinishedCallback";
  RemediationFlags flags{};
  // Remediate fills flags and may add open or remediation details to finished before both are
  // reported.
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
  // Each capability is journaled as true only when both its context and its function are set.
  fields["quarantine"] = record.quarantineContext != nullptr && record.quarantineCopy != nullptr;
  fields["remediationGeneric"] = record.remediationGenericContext != nullptr && record.remediationGeneric != nullptr;
  fields["remediationMalware"] = record.remediationMalwareContext != nullptr && record.remediationMalware != nullptr;
  fields["engine"] = record.engineParameters != nullptr;
  Journal(line);
}

// Called once from Initialize after the record is stored. The list is journaled and not kept.
void Client::ReadBehaviorExclusions() {
  if (!m_record.getBehaviorExclusionList) return;
  char** texts = nullptr;
  std::uint64_t count = 0;
  ReleaseCStringArrayFunction release = nullptr;
  Json::Value line;
  line["callback"] = "GetBehaviorExclusionList";
  // The callback returns the array and its count through out parameters, along with an optional
  // function to free them.
  line["result"] = m_record.getBehaviorExclusionList(m_record.behaviorExclusionListContext, &texts, &count, &release);
  line["exclusions"] = Json::Value(Json::arrayValue);
  // A null array gives no entries, and a null entry is journaled as an empty string.
  for (std::uint64_t i = 0; texts && i < count; ++i) line["exclusions"].append(texts[i] ? texts[i] : "");
  // The release function receives the array's address and the count, and its result is journaled.
  if (release) line["release"] = release(&texts, count);
  Journal(line);
}

// Returns the status to hand to remediationFinished. It is 0 when the remediation callback or
// either file hook is missing, and in that case flags stay cleared.
std::int32_t Client::Remediate(const std::string& windowsPath, const std::string& name, const std::string& group,
                               RemediationFlags& flags, Json::Value& line) {
  using namespace Velqa::Remediation;
  using Callback = bool (*)(void* context, const RemediationDetectionParameters* request, RemediationResult* result);
  const auto callback = reinterpret_cast<Callback>(m_record.remediationMalware);
  if (!callback || !m_openFile || !m_closeFile) return 0;
  FileOperationsContextV2* file = nullptr;
  // When the file cannot be opened, its status is returned as the remediation result and the
  // callback is not called.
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
  // Asks for the infected file to be quarantined under the group id and then deleted.
  request.quarantineInfectedFileBeforeDeletion = 1;
  request.deleteInfectedFile = 1;
  RemediationResult result{};
  line["remediated"] = callback(m_record.remediationMalwareContext, &request, &result);
  // The file is closed after the callback, whatever the callback returned.
  m_closeFile(file);
  line["remediationStatus"] = static_cast<Json::UInt64>(result.status);
  // The restart flag is the low byte of the result's flags.
  flags.restartOfRemediationAfterRebootNeeded = (result.flags & 0xff) != 0;
  // A reboot is reported as needed exactly when a restart of remediation after reboot is.
  flags.rebootNeeded = flags.restartOfRemediationAfterRebootNeeded;
  return static_cast<std::int32_t>(result.status);
}

// TakeTrigger consumes the trigger file. A missing file, for example one already taken, is ignored
// without a journal line.
void Client::RunTrigger(const std::string& hostPath) {
  Json::Value trigger;
  const auto read = Standin::TakeTrigger(hostPath, trigger);
  if (read == Standin::TriggerRead::Missing) return;
  Json::Value result;
  result["trigger"] = fs::path(hostPath).filename().string();
  // Unreadable content is journaled as invalid, with the trigger's file name.
  if (read != Standin::TriggerRead::Read) {
    result["error"] = "invalid";
    Journal(result);
    return;
  }
  // Read through a const view: a look-up must not add the member it asks for.
  const Json::Value& fields = trigger;
  // Missing or wrongly typed fields become an empty string or 0, so a trigger with only "event"
  // still calls its callback.
  const auto text = [&](const char* key) { return fields[key].isString() ? fields[key].asString() : std::string(); };
  const auto number = [&](const char* key) { return fields[key].isInt() ? fields[key].asInt() : 0; };
  const std::string event = text("event");
  result["callback"] = event + "Callback";
  const auto& r = m_record;
  if (event == "BehaviorDetection") {
    if (!r.behaviorDetection) {
      result["skipped"] = true;
    } else {
      // The parent pid is passed only when the trigger has "parentProcessId"; otherwise the
      // callback gets a null pointer.
      const std::int32_t parent = number("parentProcessId");
      const std::string path = text("filePath"), parentPath = text("parentProcessPath"),
                        name = text("malwareName"), info = text("triggerInfo"), sha = text("sha256"),
                        group = text("quarantineGroupId");
      // Each callback runs only when the record supplied it; otherwise the journal line is marked
      // as skipped.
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
  } else if (event == "Telemetry") {
    // The service's telemetry entry: with or without logs, as the module reports.
    const bool withLogs = fields["withLogs"].isBool() && fields["withLogs"].asBool();
    // "withLogs" chooses between the two telemetry entries; any value other than true uses the
    // plain one.
    const auto* entry =
        static_cast<const Velqa::TelemetryCallbackEntry*>(withLogs ? r.telemetryReportWithLogs : r.telemetryReport);
    if (!entry || !entry->callback) {
      result["skipped"] = true;
    } else {
      // "properties": an object, or a list of [key, value] pairs kept in their order.
      std::vector<std::pair<std::string, std::string>> pairs;
      // For an object, pairs follow getMemberNames and non-string values become empty strings. For
      // a list, only two-string pairs are kept.
      const Json::Value& properties = fields["properties"];
      if (properties.isObject()) {
        for (const auto& name : properties.getMemberNames())
          pairs.emplace_back(name, properties[name].isString() ? properties[name].asString() : std::string());
      } else if (properties.isArray()) {
        for (const auto& pair : properties)
          if (pair.isArray() && pair.size() == 2 && pair[0].isString() && pair[1].isString())
            pairs.emplace_back(pair[0].asString(), pair[1].asString());
      }
      // The list points into the strings held by pairs, which must stay unchanged until the
      // callback returns.
      std::vector<Velqa::TelemetryProperty> list;
      for (const auto& [key, value] : pairs) list.push_back({key.c_str(), value.c_str()});
      Velqa::TelemetryModuleVersion version{};
      const Json::Value& parts = fields["version"];
      // The version is used only when it has exactly four elements; a non-unsigned part becomes 0,
      // and any other shape leaves all four 0.
      if (parts.isArray() && parts.size() == 4) {
        std::uint32_t numbers[4] = {};
        for (Json::ArrayIndex i = 0; i < 4; ++i) numbers[i] = parts[i].isUInt() ? parts[i].asUInt() : 0;
        version = {numbers[0], numbers[1], numbers[2], numbers[3]};
      }
      const std::string message = text("message");
      // A missing "message" passes a null pointer, while an empty string in the trigger passes "".
      entry->callback(entry->context, static_cast<std::uint32_t>(number("kind")), version,
                      fields.isMember("message") ? message.c_str() : nullptr, list.data(), list.size());
      result["reported"] = true;
    }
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
    // An unknown or missing event is journaled as an error and no callback runs.
    result["error"] = "unknown event";
  }
  Journal(result);
}

}  // namespace Onaccess

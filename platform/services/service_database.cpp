/*
 * Stores service definitions and their runtime status as JSON files under the machine folder, and
 * also keeps each service's ImagePath in the registry. Key turns a name into a file key. Records
 * sit under services/, while status, socket, handle, log and device-registration files sit under
 * run/services/. Lock holds an exclusive flock on services/.lock for as long as the object exists.
 * LoadStatus also corrects stale status as it reads: a dead supervisor or an expired driver stop
 * makes the service read as stopped.
 */
#include "platform/services/service_database.h"

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "platform/core/machine_file.h"
#include "platform/registry/registry.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Platform::ServiceDatabase {
namespace {

constexpr char kSupervisorName[] = "scm_supervisor.exe";
// The service name is appended to this prefix as is.
const std::wstring kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";

fs::path RunFolder() { return MachineFolder("run/services"); }

Json::Value Text(const std::wstring& text) { return Json::Value(ToUtf8(text)); }
std::wstring Text(const Json::Value& value) { return value.isString() ? FromUtf8(value.asString()) : std::wstring(); }
// Anything that is not an unsigned number, including a missing member or a negative value, reads
// as the fallback.
DWORD Number(const Json::Value& value, DWORD fallback = 0) {
  return value.isUInt() ? value.asUInt() : fallback;
}

bool ReadJson(const fs::path& path, Json::Value& root) {
  return ReadMachineJson(path, root) == MachineFileRead::Read;
}

// Optional strings are written only when set, so FromJson can tell an absent value from an empty
// one; StopDelayMs is omitted when zero and reads back as zero.
Json::Value ToJson(const Record& record) {
  Json::Value root(Json::objectValue);
  root["Name"] = Text(record.name);
  root["DisplayName"] = Text(record.displayName);
  root["ImagePath"] = Text(record.imagePath);
  root["Group"] = Text(record.loadOrderGroup);
  Json::Value deps(Json::arrayValue);
  for (const auto& dep : record.dependencies) deps.append(Text(dep));
  root["Dependencies"] = deps;
  root["ObjectName"] = Text(record.startName);
  root["Type"] = record.serviceType;
  root["Start"] = record.startType;
  root["ErrorControl"] = record.errorControl;
  if (record.description) root["Description"] = Text(*record.description);
  root["ResetPeriod"] = record.resetPeriod;
  if (record.rebootMessage) root["RebootMessage"] = Text(*record.rebootMessage);
  if (record.command) root["FailureCommand"] = Text(*record.command);
  Json::Value actions(Json::arrayValue);
  for (const auto& action : record.failureActions) {
    Json::Value item(Json::objectValue);
    item["Type"] = static_cast<unsigned>(action.Type);
    item["Delay"] = action.Delay;
    actions.append(item);
  }
  root["FailureActions"] = actions;
  root["LaunchProtected"] = record.launchProtected;
  root["DeletePending"] = record.deletePending;
  if (record.dacl) {
    Json::Value dacl(Json::arrayValue);
    for (const auto& ace : *record.dacl) {
      Json::Value item(Json::objectValue);
      item["Type"] = ace.type;
      item["Flags"] = ace.flags;
      item["Mask"] = ace.mask;
      Json::Value sid(Json::arrayValue);
      for (BYTE b : ace.sid) sid.append(b);
      item["Sid"] = sid;
      dacl.append(item);
    }
    root["Dacl"] = dacl;
  }
  if (record.stopDelayMs != 0) root["StopDelayMs"] = static_cast<Json::Int64>(record.stopDelayMs);
  return root;
}

Record FromJson(const Json::Value& root) {
  Record record;
  record.name = Text(root["Name"]);
  record.displayName = Text(root["DisplayName"]);
  record.imagePath = Text(root["ImagePath"]);
  record.loadOrderGroup = Text(root["Group"]);
  for (const auto& dep : ArrayMember(root, "Dependencies")) record.dependencies.push_back(Text(dep));
  record.startName = Text(root["ObjectName"]);
  // Missing or malformed numbers fall back to own-process type, demand start and normal error
  // control.
  record.serviceType = Number(root["Type"], SERVICE_WIN32_OWN_PROCESS);
  record.startType = Number(root["Start"], SERVICE_DEMAND_START);
  record.errorControl = Number(root["ErrorControl"], SERVICE_ERROR_NORMAL);
  if (root.isMember("Description")) record.description = Text(root["Description"]);
  record.resetPeriod = Number(root["ResetPeriod"]);
  if (root.isMember("RebootMessage")) record.rebootMessage = Text(root["RebootMessage"]);
  if (root.isMember("FailureCommand")) record.command = Text(root["FailureCommand"]);
  // An action that is no object is damaged and skipped.
  for (const auto& item : ArrayMember(root, "FailureActions")) {
    if (!item.isObject()) continue;
    const DWORD type = Number(item["Type"]);
    // A type above SC_ACTION_RUN_COMMAND becomes SC_ACTION_NONE but keeps its delay.
    record.failureActions.push_back(
        {type <= SC_ACTION_RUN_COMMAND ? static_cast<SC_ACTION_TYPE>(type) : SC_ACTION_NONE, Number(item["Delay"])});
  }
  record.launchProtected = Number(root["LaunchProtected"]);
  record.deletePending = BoolMember(root, "DeletePending");
  // A list holding anything but entries is damaged as a whole and reads as no
  // list, so the manager's default applies rather than a list that locks out all.
  const Json::Value& dacl = ArrayMember(root, "Dacl");
  // A missing Dacl, or one holding a non-object, leaves record.dacl unset; an empty array gives a
  // present but empty list.
  if (root["Dacl"].isArray() && std::all_of(dacl.begin(), dacl.end(), [](const auto& item) { return item.isObject(); })) {
    record.dacl.emplace();
    for (const auto& item : dacl) {
      SidBytes sid;
      // An entry without Sid gets an empty one and is dropped below; a SID must hold at least its
      // 8-byte header and exactly the length it states, so trailing bytes also drop the entry.
      for (const auto& b : ArrayMember(item, "Sid")) sid.push_back(static_cast<BYTE>(Number(b)));
      // A damaged SID grants nothing: it matches no caller.
      if (sid.size() < 8 || !IsValidSid(sid.data()) || GetLengthSid(sid.data()) != sid.size()) continue;
      record.dacl->push_back({static_cast<BYTE>(Number(item["Type"])), static_cast<BYTE>(Number(item["Flags"])),
                              Number(item["Mask"]), std::move(sid)});
    }
  }
  record.stopDelayMs = root["StopDelayMs"].isInt64() ? root["StopDelayMs"].asInt64() : 0;
  return record;
}

}  // namespace

// Wall-clock milliseconds since the epoch, the unit of LastFailure and StopsAt.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Signal 0 only probes: success, or any error but ESRCH (such as EPERM for another user's
// process), means the pid exists. Pid 0 is rejected first because kill with 0 targets the caller's
// process group.
bool ProcessAlive(DWORD pid) { return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); }

}  // namespace

// Lowercases first, so names differing only in case share one key, then keeps a-z, 0-9, '_' and
// '-' and writes every other UTF-8 byte as %xx: "My Svc" becomes "my%20svc". Escaping '%' too
// keeps distinct names apart.
std::string Key(std::wstring_view name) {
  static const char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char c : ToUtf8(ToLowerNoCase(name))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      key += static_cast<char>(c);
    } else {
      key += '%';
      key += hex[c >> 4];
      key += hex[c & 15];
    }
  }
  return key;
}

fs::path RecordPath(const std::string& key) { return MachineFolder("services") / (key + ".json"); }
fs::path StatusPath(const std::string& key) { return RunFolder() / (key + ".status"); }
fs::path ControlSocketPath(const std::string& key) { return RunFolder() / (key + ".sock"); }
fs::path HandlesPath(const std::string& key) { return RunFolder() / (key + ".handles"); }
fs::path OutputPath(const std::string& key) { return RunFolder() / (key + ".log"); }
fs::path DeviceRegistrationPath(const std::string& key) { return RunFolder() / (key + ".devices"); }

Lock::Lock() {
  const auto path = MachineFolder("services") / ".lock";
  // O_CREAT lets the first caller create the lock file; flock needs only a read-only descriptor.
  m_fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  // A caller who may not create it only reads the database; it goes unlocked.
  if (m_fd < 0) m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Retries only on EINTR; any other failure, or no descriptor at all, leaves the object holding
  // no lock. The lock ends when the destructor closes the descriptor.
  while (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Lock::~Lock() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Load(const std::string& key, Record& record) {
  Json::Value root;
  if (!ReadJson(RecordPath(key), root)) return false;
  record = FromJson(root);
  // A readable file without a Name counts as no record.
  return !record.name.empty();
}

std::vector<Record> LoadAll() {
  std::vector<Record> records;
  std::error_code ec;
  // Unreadable files and nameless records are skipped; a missing folder yields an empty list.
  for (const auto& entry : fs::directory_iterator(MachineFolder("services"), ec)) {
    if (entry.path().extension() != ".json") continue;
    Json::Value root;
    if (!ReadJson(entry.path(), root)) continue;
    Record record = FromJson(root);
    if (!record.name.empty()) records.push_back(std::move(record));
  }
  return records;
}

// The file name comes from the record's own name, so a renamed record goes to a new file and the
// old one stays.
bool Save(const Record& record) { return WriteMachineJson(RecordPath(Key(record.name)), ToJson(record)); }

void Remove(const std::string& key) {
  std::error_code ec;
  // Errors, files already gone included, are ignored so removal goes on for whatever exists.
  for (const auto& path :
       {RecordPath(key), StatusPath(key), HandlesPath(key), ControlSocketPath(key), DeviceRegistrationPath(key)})
    fs::remove(path, ec);
}

Status LoadStatus(const std::string& key) {
  Status result;
  Json::Value root;
  // A missing or unreadable status file gives a default Status.
  if (!ReadJson(StatusPath(key), root)) return result;
  auto& s = result.status;
  s.dwServiceType = Number(root["Type"], SERVICE_WIN32_OWN_PROCESS);
  s.dwCurrentState = Number(root["State"], SERVICE_STOPPED);
  s.dwControlsAccepted = Number(root["ControlsAccepted"]);
  s.dwWin32ExitCode = Number(root["Win32ExitCode"]);
  s.dwServiceSpecificExitCode = Number(root["ServiceSpecificExitCode"]);
  s.dwCheckPoint = Number(root["CheckPoint"]);
  s.dwWaitHint = Number(root["WaitHint"]);
  s.dwProcessId = Number(root["ProcessId"]);
  result.supervisor = Number(root["Supervisor"]);
  result.failureCount = Number(root["FailureCount"]);
  result.lastFailure = root["LastFailure"].isInt64() ? root["LastFailure"].asInt64() : 0;
  // A recorded supervisor that no longer exists means the service died with it, so a non-stopped
  // state reads as stopped with ERROR_PROCESS_ABORTED. Only the returned value changes; the file
  // keeps its content until saved.
  if (result.supervisor != 0 && !ProcessAlive(result.supervisor)) {
    if (s.dwCurrentState != SERVICE_STOPPED) s = {s.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0, 0, 0};
    result.supervisor = 0;
  }
  result.stopsAt = root["StopsAt"].isInt64() ? root["StopsAt"].asInt64() : 0;
  // A driver past its stop deadline reads as stopped: with StopsAt 1000 and now 1500, the state
  // becomes SERVICE_STOPPED with all other fields zero.
  if (IsDriver(s.dwServiceType) && s.dwCurrentState == SERVICE_STOP_PENDING && result.stopsAt != 0 &&
      NowMs() >= result.stopsAt)
    s = {s.dwServiceType, SERVICE_STOPPED, 0, 0, 0, 0, 0, 0, 0};
  return result;
}

bool SaveStatus(const std::string& key, const Status& status) {
  const auto& s = status.status;
  Json::Value root(Json::objectValue);
  root["Type"] = s.dwServiceType;
  root["State"] = s.dwCurrentState;
  root["ControlsAccepted"] = s.dwControlsAccepted;
  root["Win32ExitCode"] = s.dwWin32ExitCode;
  root["ServiceSpecificExitCode"] = s.dwServiceSpecificExitCode;
  root["CheckPoint"] = s.dwCheckPoint;
  root["WaitHint"] = s.dwWaitHint;
  root["ProcessId"] = s.dwProcessId;
  root["Supervisor"] = status.supervisor;
  root["FailureCount"] = status.failureCount;
  root["LastFailure"] = static_cast<Json::Int64>(status.lastFailure);
  // StopsAt is written only when set; LoadStatus reads its absence as 0.
  if (status.stopsAt != 0) root["StopsAt"] = static_cast<Json::Int64>(status.stopsAt);
  return WriteMachineJson(StatusPath(key), root);
}

std::wstring ImagePath(const Record& record) {
  const std::wstring key = kServicesKey + record.name;
  // Either string type is accepted, and RRF_NOEXPAND returns REG_EXPAND_SZ text unexpanded.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  // A first call learns the size, and a missing key or value falls back to the record's path; a
  // size of 20 gives a buffer of 11 characters.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ImagePath", kFlags, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return record.imagePath;
  // Sizes count UTF-16 bytes; one wchar_t per two of them.
  std::wstring value(size / 2 + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ImagePath", kFlags, nullptr, value.data(), &size) !=
      ERROR_SUCCESS)
    return record.imagePath;
  // Cut at the first terminator, since the buffer holds the value's own terminator plus one spare
  // character.
  value.resize(value.find(L'\0'));
  return value;
}

bool WriteImagePath(const Record& record) {
  HKEY key = nullptr;
  const std::wstring path = kServicesKey + record.name;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // Stored as REG_EXPAND_SZ, with a byte count that includes the terminator: a 10-character path
    // writes 22 bytes.
    status = RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(record.imagePath.c_str()),
                            static_cast<DWORD>((record.imagePath.size() + 1) * 2));
    RegCloseKey(key);
  }
  if (status == ERROR_SUCCESS) return true;
  // A failed create or set reports its registry status through Fail.
  return Fail(static_cast<DWORD>(status));
}

void RemoveRegistryKey(const std::wstring& name) {
  const std::wstring path = kServicesKey + name;
  // Deletes the key with all its subkeys; the result is ignored, so a missing key is no error.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
}

bool LaunchProtectionSupported() {
  std::error_code ec;
  // The marker file turns protection off; an error while checking counts as no file, so protection
  // reads as supported.
  return !fs::exists(MachineFolder("services") / "launch-protection-unsupported", ec);
}

fs::path SupervisorPath() { return MachineProgram(kSupervisorName); }

}  // namespace Platform::ServiceDatabase

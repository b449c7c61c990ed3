/*
 * Serves remediation requests and keeps those that need a restart, so they can be replayed after
 * the next boot. Each request takes a polling lock and calls the module binding. When the result
 * sets restartAfterReboot, a JSON record goes into remediation.store: one "generic" member, plus
 * detections keyed by uptime seconds. The constructor starts a thread that picks out records from
 * before the current boot, reopens each detection's file and replays the generic record before the
 * detections; the destructor joins it. Records that fail to parse are removed one by one, and the
 * store file is deleted once it is empty.
 */
#include "fileprotection/remediation_wrapper.h"

#include <filesystem>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "common/auth_user.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/remediation_module.h"
#include "platform/core/clock.h"
#include "platform/core/system_root.h"
#include "platform/processes/exit_code.h"

namespace Velqa::Tarvex {
namespace {

using namespace Remediation;
using RealtimeProtection::CppLoader::RealtimeProtectionSDK;

const Logging::Logger g_log("Tarvex");

constexpr const char* kGenericName = "generic";
constexpr const char* kRestartKey = "Remediation Is Restart After Reboot";
// Returned as the status when no polling lock can be taken.
constexpr std::uint64_t kStatusNoRemediationAvailable = 24;
// Returned as the status when the object has no module binding.
constexpr std::uint64_t kStatusInternalError = 1;
// The Win32 sharing-violation error; only this error makes the open try the next share mode.
constexpr std::uint32_t kSharingViolation = 32;


// A missing member reads as null, which is not a string, so it throws with the member's name like
// a wrongly typed one.
std::string RequiredText(const Json::Value& record, const char* name) {
  const Json::Value& value = record[name];
  if (!value.isString()) throw std::runtime_error(std::string("Remediation record member \"") + name + "\" is not a text");
  return value.asString();
}

void RequireObject(const Json::Value& value) {
  if (!value.isObject()) throw std::runtime_error("Remediation record is not an object");
}

std::map<std::string, std::string> Pairs(const RemediationKeyValue* pairs, std::uint64_t count) {
  std::map<std::string, std::string> map;
  // A null pairs pointer gives an empty map whatever the count; a repeated key keeps the value of
  // its last pair.
  for (std::uint64_t i = 0; pairs && i < count; ++i) map[TextOrEmpty(pairs[i].key)] = TextOrEmpty(pairs[i].value);
  return map;
}

// The members both kinds of parameters share, as written now.
template <typename Parameters>
void FillGeneric(GenericRemediationRecord& record, const BootState& now, const Parameters& parameters) {
  // Uptime and boot come from the caller's one snapshot, so a detection's record agrees with the
  // key that StoreDetection derives from the same snapshot.
  record.systemUpTime = now.uptimeSeconds;
  record.bootId = now.bootId;
  record.engineVersion = TextOrEmpty(parameters.engineVersion);
  record.quarantineGroupId = TextOrEmpty(parameters.quarantineGroupId);
  record.vdfVersion = TextOrEmpty(parameters.vdfVersion);
  record.additionalTelemetryInformationProperties = Pairs(parameters.pairs, parameters.pairCount);
}

// The record's properties plus the replay marker, in name order, as the module takes them.
class ReplayParameters {
 public:
  // The properties are copied before the marker is set, so the marker overrides a property of the
  // same name. The pairs are built only after the map is complete and point into this object's
  // strings, so Data() is valid only while this instance lives.
  explicit ReplayParameters(const GenericRemediationRecord& record)
      : m_properties(record.additionalTelemetryInformationProperties) {
    m_properties[kRestartKey] = "true";
    for (const auto& [key, value] : m_properties) m_pairs.push_back({key.c_str(), value.c_str()});
  }
  const RemediationKeyValue* Data() const { return m_pairs.data(); }
  std::uint64_t Count() const { return m_pairs.size(); }

 private:
  std::map<std::string, std::string> m_properties;
  std::vector<RemediationKeyValue> m_pairs;
};

JsonStorage OpenStore(const std::wstring& path) {
  JsonStorage store;
  store.SetFilePath(path);
  return store;
}

// A record of another boot is replayed whatever the uptimes, one of this boot
// never; a record without a boot falls back to the uptime: it was written
// before the last restart when it is not below the current uptime.
bool WrittenBeforeRestart(const Json::Value& record, const BootState& now) {
  // Example: a record of boot "A" seen in boot "B" is replayed, and one seen again in "A" is not.
  // Without a boot text on either side, a record at uptime 500 with the current uptime 120 is
  // replayed (500 >= 120), one at 100 is not, and a missing uptime reads 0.
  const Json::Value& boot = record["bootId"];
  if (boot.isString() && !now.bootId.empty()) return boot.asString() != now.bootId;
  return record["systemUpTime"].asUInt64() >= now.uptimeSeconds;
}

}  // namespace

void WriteGenericDetectionJson(Json::Value& object, const GenericRemediationRecord& record) {
  object["systemUpTime"] = Json::UInt64(record.systemUpTime);
  // An empty boot id is left out, so WrittenBeforeRestart falls back to the uptime for such a
  // record.
  if (!record.bootId.empty()) object["bootId"] = record.bootId;
  object["engineVersion"] = record.engineVersion;
  object["quarantineGroupId"] = record.quarantineGroupId;
  object["vdfVersion"] = record.vdfVersion;
  Json::Value properties(Json::objectValue);
  for (const auto& [key, value] : record.additionalTelemetryInformationProperties) properties[key] = value;
  object["additionalTelemetryInformationProperties"] = properties;
}

Json::Value MalwareDetectionToJson(const MalwareDetectionRecord& record) {
  Json::Value object(Json::objectValue);
  WriteGenericDetectionJson(object, record);
  object["detectionName"] = record.detectionName;
  object["quarantineInfectedFileBeforeDeletion"] = record.quarantineInfectedFileBeforeDeletion;
  object["deleteInfectedFile"] = record.deleteInfectedFile;
  object["performSystemCleanup"] = record.performSystemCleanup;
  object["filePath"] = record.filePath;
  return object;
}

GenericRemediationRecord GenericRemediationFromJson(const Json::Value& value) {
  RequireObject(value);
  GenericRemediationRecord record;
  // Uptime and boot id are optional and read as 0 or empty when absent; the three texts are
  // required and throw; a missing properties member gives an empty map.
  record.systemUpTime = value["systemUpTime"].asUInt64();
  if (value["bootId"].isString()) record.bootId = value["bootId"].asString();
  record.engineVersion = RequiredText(value, "engineVersion");
  record.quarantineGroupId = RequiredText(value, "quarantineGroupId");
  record.vdfVersion = RequiredText(value, "vdfVersion");
  const Json::Value& properties = value["additionalTelemetryInformationProperties"];
  if (!properties.isNull() && !properties.isObject())
    throw std::runtime_error("Remediation record properties are not an object");
  for (const auto& name : properties.getMemberNames())
    record.additionalTelemetryInformationProperties[name] = properties[name].asString();
  return record;
}

MalwareDetectionRecord MalwareDetectionFromJson(const Json::Value& value) {
  MalwareDetectionRecord record;
  // The shared members are filled through the base-class part. "malwareName" is used when present
  // and "detectionName" otherwise, so a record with either member loads.
  static_cast<GenericRemediationRecord&>(record) = GenericRemediationFromJson(value);
  record.detectionName = RequiredText(value, value["malwareName"].isNull() ? "detectionName" : "malwareName");
  record.quarantineInfectedFileBeforeDeletion = value["quarantineInfectedFileBeforeDeletion"].asBool();
  record.deleteInfectedFile = value["deleteInfectedFile"].asBool();
  record.performSystemCleanup = value["performSystemCleanup"].asBool();
  // A missing path reads as empty text, and opening that file in Replay then fails.
  record.filePath = value["filePath"].asString();
  return record;
}

BootState CurrentBootState() {
  ULONGLONG interruptTime = 0;
  // The unbiased interrupt time counts 100-nanosecond units and leaves out time spent asleep;
  // dividing by 10,000,000 gives seconds, so 36,000,000,000 becomes 3600.
  QueryUnbiasedInterruptTime(&interruptTime);
  return {interruptTime / 10000000, Platform::BootId()};
}

RemediationWrapper::RemediationWrapper(std::shared_ptr<Remediation::RemediationWrapper> binding,
                                       const FileOperationsTableV2* fileOperations, BootStateSource bootState)
    : m_binding(std::move(binding)),
      m_storePath(JoinPath(GetProgramDataTempDirectory(), L"remediation.store")),
      m_fileOperations(fileOperations),
      m_bootState(std::move(bootState)) {
  // Replay starts in the body, after the initializer list has set every member it reads; the
  // destructor's join blocks until it finishes.
  m_replay = std::thread([this] { Replay(); });
}

RemediationWrapper::~RemediationWrapper() {
  if (m_replay.joinable()) m_replay.join();
}

template <typename Parameters, typename Call, typename Store>
RemediationCallResult RemediationWrapper::Remediate(const Parameters& parameters, Call remediate, Store store) {
  RemediationCallResult refused{};
  refused.status = kStatusNoRemediationAvailable;
  PollingLock lock;
  // When an UpdateUninstallSync is registered, its TryLockRemediation decides. Otherwise the
  // object's own lock is used, and a runtime_error from taking it leaves lock empty, so the
  // request is refused with status 24.
  if (const auto sync = DiObjects::Get<UpdateUninstallSync>()) {
    lock = sync->TryLockRemediation();
  } else {
    try {
      lock = std::make_shared<ScopedPollingLock>(m_ownLock);
    } catch (const std::runtime_error&) {
    }
  }
  if (!lock) return refused;
  // The lock is checked before the binding, so a refused request reports 24 even without a
  // binding.
  if (!m_binding) {
    RemediationCallResult result{};
    result.status = kStatusInternalError;
    return result;
  }
  const RemediationCallResult result = remediate(*m_binding, parameters);
  // The record is written while the lock is still held; store is a member-function pointer called
  // on this object.
  if (result.restartAfterReboot) (this->*store)(parameters);
  return result;
}

RemediationCallResult RemediationWrapper::RemediateDetection(const RemediationDetectionParameters& parameters) {
  // Replay also calls this method, so a replayed request takes the same lock and can be stored
  // again if it again asks for a restart.
  return Remediate(
      parameters, [](Remediation::RemediationWrapper& binding, const auto& p) { return binding.RemediateDetection(p); },
      &RemediationWrapper::StoreDetection);
}

RemediationCallResult RemediationWrapper::RemediateGeneric(const RemediationGenericParameters& parameters) {
  return Remediate(
      parameters, [](Remediation::RemediationWrapper& binding, const auto& p) { return binding.RemediateGeneric(p); },
      &RemediationWrapper::StoreGeneric);
}

void RemediationWrapper::StoreDetection(const RemediationDetectionParameters& parameters) {
  JsonStorage store = OpenStore(m_storePath);
  const BootState now = m_bootState();
  Json::Value value;
  std::string path;
  // With a null or empty file the member is still written, holding a null value, and Replay later
  // removes it; the path stays empty, so nothing is protected.
  if (!parameters.file) {
    Logging::LogWarning(g_log, "Could not get file path. File operations context is null");
  } else if (!parameters.file->path || parameters.file->pathLength == 0) {
    Logging::LogWarning(g_log, "Could not get file path. File operations context path is empty");
  } else {
    path.assign(parameters.file->path, parameters.file->pathLength);
    MalwareDetectionRecord record;
    FillGeneric(record, now, parameters);
    record.detectionName = TextOrEmpty(parameters.detectionName);
    record.quarantineInfectedFileBeforeDeletion = parameters.quarantineInfectedFileBeforeDeletion != 0;
    record.deleteInfectedFile = parameters.deleteInfectedFile != 0;
    record.performSystemCleanup = parameters.performSystemCleanup != 0;
    record.filePath = path;
    value = MalwareDetectionToJson(record);
  }
  // Two records in one second of uptime must both survive until their replay.
  const std::string base = std::to_string(now.uptimeSeconds);
  std::string name = base;
  // Example: at uptime 3600, with "3600" and "3600-1" already present, the new member becomes
  // "3600-2".
  for (int suffix = 1; store.HasKey(name); ++suffix) name = base + "-" + std::to_string(suffix);
  store.Set(name, value);
  if (path.empty()) return;
  // The stored file's path is protected from modification through the real-time module, when one
  // is registered.
  if (const auto sdk = DiObjects::Get<RealtimeProtectionSDK>())
    sdk->ProtectPathFromModification(RealtimeProtection::kProtectFileSystemPath, path, "", 0);
}

void RemediationWrapper::StoreGeneric(const RemediationGenericParameters& parameters) {
  JsonStorage store = OpenStore(m_storePath);
  const BootState now = m_bootState();
  GenericRemediationRecord record;
  FillGeneric(record, now, parameters);
  Json::Value value(Json::objectValue);
  WriteGenericDetectionJson(value, record);
  // Only one generic record exists; a new one replaces the previous one.
  store.Remove(kGenericName);
  store.Set(kGenericName, value);
}

bool RemediationWrapper::OpenFileWithMinimalShareMode(const std::wstring& path, FileContextPtr& context,
                                                      FileOperations::OpenMode openMode, std::uint32_t& error) {
  // These early returns leave error as the caller set it, so OpenStoredFile then logs 0.
  if (!m_fileOperations) return false;
  const auto& open = m_fileOperations->entries[FileOperations::EntryOpen];
  const auto function = reinterpret_cast<FileOperations::Functions::Open>(open.function);
  if (!function) return false;
  const std::string utf8 = PathToUtf8OrShortPath(path);
  // The share modes are tried in this order, and the first success ends the loop; any error other
  // than a sharing violation ends it with failure.
  for (const std::uint32_t share : {7u, 3u, 1u}) {
    FileOperationsContextV2* opened = nullptr;
    if (function(open.context, utf8.c_str(), &opened, openMode, FileOperations::OpenFlagsOpenExisting, share,
                 FileOperations::FileAttributesNormalNotIndexed, FileOperations::FileFlagsNone, &error)) {
      // The context is tied to the table's close entry, so the file is closed when the last owner
      // drops it.
      context = FileOperations::OwnFileContext(opened, m_fileOperations->entries[FileOperations::EntryClose]);
      return true;
    }
    if (error != kSharingViolation) return false;
  }
  return false;
}

bool RemediationWrapper::OpenStoredFile(const std::string& path, FileContextPtr& context) {
  Logging::Log(g_log, Logging::LogSeverity::Information, "Create new file operations context from filepath");
  const std::wstring widePath = Utf8ToWide(path);
  const auto open = [&] {
    std::uint32_t error = 0;
    if (OpenFileWithMinimalShareMode(widePath, context, FileOperations::OpenModeRead, error)) return true;
    Logging::LogWarning(g_log, "Couldn't create handle from file: {}. Error: {}", path, error);
    return false;
  };
  // The first attempt runs as the process's own user. Only when it fails and the process is
  // LocalSystem is the interactive session's user impersonated for a second attempt, which also
  // runs when Impersonate reports failure; RevertToSelf follows only a successful impersonation.
  bool opened = open();
  if (opened) return true;
  bool localSystem = false;
  try {
    localSystem = UserFromCurrentProcess()->IsLocalSystem();
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Couldn't get current process user: {}", e.what());
    return opened;
  }
  if (!localSystem) return opened;
  try {
    const auto user = UserFromInteractiveSession(true);
    if (user) {
      const bool impersonated = user->Impersonate();
      opened = open();
      if (impersonated) user->RevertToSelf();
    }
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Couldn't impersonate as active user: {}", e.what());
  }
  return opened;
}

void RemediationWrapper::RestartRemediation(const std::string& name, const Json::Value& record,
                                            const FileContextPtr& context) {
  JsonStorage store = OpenStore(m_storePath);
  // A null record has nothing to replay, so its member is only removed.
  if (record.isNull()) {
    store.Remove(name);
    return;
  }
  // The member goes before the module runs, so a record the remediation
  // stores anew for the next restart is kept.
  if (name == kGenericName) {
    // Parsing comes before removal: a parse error leaves the member in place, and Replay's guard
    // then removes it.
    const GenericRemediationRecord generic = GenericRemediationFromJson(record);
    store.Remove(name);
    const ReplayParameters pairs(generic);
    const RemediationGenericParameters parameters{generic.quarantineGroupId.c_str(), generic.engineVersion.c_str(),
                                                  generic.vdfVersion.c_str(), pairs.Data(), pairs.Count()};
    RemediateGeneric(parameters);
    return;
  }
  const MalwareDetectionRecord detection = MalwareDetectionFromJson(record);
  store.Remove(name);
  // Without an open file the detection member is dropped and not replayed.
  if (!context) return;
  const ReplayParameters pairs(detection);
  RemediationDetectionParameters parameters{};
  parameters.detectionName = detection.detectionName.c_str();
  parameters.file = context.get();
  parameters.quarantineGroupId = detection.quarantineGroupId.c_str();
  parameters.engineVersion = detection.engineVersion.c_str();
  parameters.vdfVersion = detection.vdfVersion.c_str();
  parameters.quarantineInfectedFileBeforeDeletion = detection.quarantineInfectedFileBeforeDeletion;
  parameters.deleteInfectedFile = detection.deleteInfectedFile;
  parameters.performSystemCleanup = detection.performSystemCleanup;
  parameters.pairs = pairs.Data();
  parameters.pairCount = pairs.Count();
  // This goes through this class's Remediate, so the lock applies and a new restart request stores
  // a fresh record.
  RemediateDetection(parameters);
}

void RemediationWrapper::Replay() {
  // The table reaches the real-time module through a plain pointer: keep the
  // module loaded until this thread has closed its files, even through a stop.
  const auto realtimeModule = DiObjects::Get<RealtimeProtectionSDK>();
  const auto failed = [](const std::exception& e) {
    Logging::LogError(g_log, "Restart remediation after reboot failed: {}", e.what());
  };
  try {
    // One boot snapshot is used for every record in this pass.
    const BootState now = m_bootState();
    JsonStorage store = OpenStore(m_storePath);
    const auto names = store.GetKeys();
    // A malformed record is dropped on its own; the others are still replayed.
    const auto guarded = [&](const std::string& name, auto body) {
      try {
        body();
      } catch (const std::exception& e) {
        failed(e);
        store.Remove(name);
      }
    };
    // Every member is read and every file opened before any replay runs; the replays happen in the
    // second loop.
    std::vector<std::pair<std::string, Json::Value>> records;
    std::unordered_map<std::string, FileContextPtr> contexts;
    for (const auto& name : names) {
      guarded(name, [&] {
        const Json::Value record = store.Get(name, Json::Value());
        if (record.isNull()) {
          store.Remove(name);  // nothing could be recorded for it
          return;
        }
        // Records of the current boot stay in the store for a later start.
        if (!WrittenBeforeRestart(record, now)) return;
        if (name == kGenericName) {
          records.emplace_back(name, record);
          return;
        }
        const MalwareDetectionRecord detection = MalwareDetectionFromJson(record);
        FileContextPtr context;
        // A detection whose file cannot be opened stays in the store and is tried again on the
        // next start.
        if (!OpenStoredFile(detection.filePath, context)) {
          Logging::LogError(g_log, "Failed to open remediation handle from file {}", detection.filePath);
          return;
        }
        contexts[name] = context;
        records.emplace_back(name, record);
      });
    }
    // The generic record first, then the detections.
    for (const bool generic : {true, false}) {
      for (const auto& entry : records) {
        const std::string& name = entry.first;
        if ((name == kGenericName) != generic) continue;
        // Each detection in records has its context in contexts, set in the first loop; the
        // generic record gets none.
        guarded(name, [&] { RestartRemediation(name, entry.second, generic ? nullptr : contexts[name]); });
      }
    }
    // All files are closed here, while realtimeModule still holds the real-time module.
    contexts.clear();
    // The store file is deleted only when no member remains; a filesystem error goes to the outer
    // catch and is logged.
    if (store.GetKeys().empty()) {
      std::filesystem::path host;
      Platform::ToHostPath(m_storePath, host);
      std::filesystem::remove(host);
    }
  } catch (const std::exception& e) {
    failed(e);
  }
}

}  // namespace Velqa::Tarvex

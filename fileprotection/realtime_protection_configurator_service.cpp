/*
 * Serves the real-time protection module's settings and protection lists as named message methods.
 * HandleMessage looks the method up by name in the kMethods table, runs its request check if the
 * entry has one, and calls a member that takes its arguments from the JSON parameters and wraps
 * any answer with Result. Most setters push a change to the module first, write the app settings
 * store only after the module accepted it, and then emit ConfigurationChanged through the sink
 * given to SetEventCallback. ApplyConfiguration works the other way at start, replaying stored
 * values, or their defaults, into the module. The module and the process protection list are
 * fetched from DiObjects on each use, and a missing one fails the request.
 */
#include "fileprotection/realtime_protection_configurator_service.h"

#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "caching/exclusion_requests.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/product_settings.h"
#include "common/tvx_category.h"
#include "common/windows_service_manager.h"
#include "fileprotection/process_protection_executor.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "service/protected_process_handler.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

using RealtimeProtection::CppLoader::ProtectedPath;

const Logging::Logger g_log("Tarvex");
const std::string kName = "realtimeprotectionconfigurator";
const std::string kOperation = "configuration.change";
const std::string kInterface = "RealTimeProtectionConfiguratorService";
// Codes thrown through ThrowSystemError in the Win32 category when the process list is missing and
// when an empty extension list is given.
constexpr DWORD kListNotInitialized = 17;
constexpr DWORD kEmptyExtensionList = 160;
// Kinds passed to the module's protect, unprotect and list calls: registry keys use kRegistryKey,
// file system paths use kFileSystemPath.
constexpr std::int32_t kRegistryKey = 0;
constexpr std::int32_t kFileSystemPath = 2;
constexpr std::uint8_t kProtectRights = 1;

// Store key shared by SetFilteredFileExtensions, GetFilteredFileExtensions and
// ApplyFilteredFileExtensions, so all three read and write the same list.
const char* const kExtensionsKey = "RtpFilteredFileExtensions";

JsonStorage& Store() { return GetAppSettingsStorage(); }

// The code goes into a std::system_error in the Win32 category, so callers see it as a plain
// Windows error code together with the text.
[[noreturn]] void ThrowSystemError(DWORD code, const std::string& text) {
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

// Logs and returns the same line, such as "text Error: 5" for status 5.
// ApplyFilteredFileExtensions calls it only to log; ThrowIfRtpError throws the returned line.
std::string RtpErrorText(DWORD status, const std::string& text) {
  std::string line = fmt::format("{} Error: {}", text, status);
  Logging::LogError(g_log, line);
  return line;
}

// Zero is the module's success status; any other value becomes a std::runtime_error carrying the
// logged text.
void ThrowIfRtpError(DWORD status, const std::string& text) {
  if (status != 0) throw std::runtime_error(RtpErrorText(status, text));
}

// Fails with kTvxServiceNotAvailable after logging when no module object is registered, so a
// method never runs against a null module.
std::shared_ptr<RealtimeProtection::CppLoader::RealtimeProtectionSDK> RequireModule() {
  auto module = DiObjects::Get<RealtimeProtection::CppLoader::RealtimeProtectionSDK>();
  if (!module) {
    const char* text = "Internal error: RTP-SDK not initialized correctly.";
    Logging::LogError(g_log, text);
    ThrowTvxError(text, kTvxServiceNotAvailable);
  }
  return module;
}

// The process protection list is a separate DiObjects entry from the module; without it the list
// methods fail with kListNotInitialized.
std::shared_ptr<ProcessProtectionList> RequireProcessList() {
  auto list = DiObjects::Get<ProcessProtectionList>();
  if (!list) ThrowSystemError(kListNotInitialized, "Process protection list not initialized");
  return list;
}

// An empty list adds no "result": the reply's payload stays null.
template <typename List>
Json::Value ListResult(const List& list) {
  // An empty list gives a null value, not an empty array, so the reply carries no "result" at all.
  if (list.empty()) return Json::Value();
  Json::Value array(Json::arrayValue);
  for (const auto& item : list) {
    // Chosen at compile time: lists of texts append each string as it is, while other element
    // types need a ToJson overload, such as the ProtectedItem one below.
    if constexpr (std::is_same_v<typename List::value_type, std::string>)
      array.append(item);
    else
      array.append(ToJson(item));
  }
  return Result(std::move(array));
}

// A null value, which is what a missing "extensions" member yields, becomes an empty list;
// SetFilteredFileExtensions then rejects it with kEmptyExtensionList.
std::vector<std::string> TextList(const Json::Value& value) {
  std::vector<std::string> list;
  if (value.isNull()) return list;
  // Anything else that is not an array, such as a single string, throws Json::LogicError. Array
  // elements go through asString, which throws on elements it cannot convert.
  if (!value.isArray()) throw Json::LogicError("Value is not convertible to an array of texts.");
  for (const auto& item : value) list.push_back(item.asString());
  return list;
}

ProtectionRights RightsFromJson(const Json::Value& value) {
  // Missing members read as 0 through asInt. The obsolete add methods take the result but never
  // use it.
  return {value["antiMalware"].asInt(), value["system"].asInt(), value["user"].asInt()};
}

// Signed on disk; the cast keeps every unsigned value through a round trip.
std::uint32_t GetUnsigned32(const char* key, std::uint32_t defaultValue) {
  // For example, a recursion limit of 4000000000 is stored as a negative 32-bit value and comes
  // back as 4000000000 through this cast.
  return static_cast<std::uint32_t>(Store().Get(key, static_cast<std::int32_t>(defaultValue)));
}

using Service = RealTimeProtectionConfiguratorService;

// One entry per message method: name is compared with the requested method, check runs before run
// when non-null, and run reads the parameters and builds the reply.
struct Method {
  std::string_view name;
  // Captureless lambdas in the table convert to the plain function pointer in run.
  RequestCheck check;  // null: no check
  Json::Value (*run)(Service& service, const Json::Value& parameters);
};

// S, the secure-action check, guards most changing methods; A, the admin-action check, guards only
// SetIsFileAccessBlockedNotificationEnabled.
constexpr RequestCheck S = &Messaging::IRequestSecurityChecker::CheckSecureAction;
constexpr RequestCheck A = &Messaging::IRequestSecurityChecker::CheckAdminAction;

// Getters have no check and wrap the member's return value with Result.
#define TVX_GETTER(name) \
  {#name, nullptr, [](Service& s, const Json::Value&) { return Result(s.name()); }}
// Setters take the boolean "value" member, require the secure-action check and answer with a null
// value.
#define TVX_SETTER(name) \
  {#name, S, [](Service& s, const Json::Value& p) { s.name(p["value"].asBool()); return Json::Value(); }}
// List getters have no check and go through ListResult, so an empty list answers null.
#define TVX_LIST(name) \
  {#name, nullptr, [](Service& s, const Json::Value&) { return ListResult(s.name()); }}
// Text changes read one string member, whose JSON name differs by method ("path", "pipe" or
// "fullKeyPath"), and require the secure-action check.
#define TVX_TEXT_CHANGE(name, member) \
  {#name, S, [](Service& s, const Json::Value& p) { s.name(p[member].asString()); return Json::Value(); }}

// Searched in order by HandleMessage; a name listed twice would only ever reach its first entry.
const Method kMethods[] = {
    TVX_GETTER(GetIsHostsFileProtectionEnabled),
    TVX_SETTER(SetIsHostsFileProtectionEnabled),
    TVX_GETTER(GetIsQuarantineEnabled),
    TVX_SETTER(SetIsQuarantineEnabled),
    TVX_GETTER(GetIsSystemCleanupEnabled),
    TVX_SETTER(SetIsSystemCleanupEnabled),
    TVX_GETTER(GetDetectionAction),
    {"SetDetectionAction", S,
     [](Service& s, const Json::Value& p) {
       // Values outside 0 to 2 are refused by SetDetectionAction with ERROR_INVALID_PARAMETER.
       s.SetDetectionAction(p["value"].asInt());
       return Json::Value();
     }},
    TVX_GETTER(GetIsScanNetworkDrivesEnabled),
    TVX_SETTER(SetIsScanNetworkDrivesEnabled),
    TVX_GETTER(GetIsProcessProtectionEnabled),
    TVX_SETTER(SetIsProcessProtectionEnabled),
    TVX_GETTER(GetIsFileProtectionEnabled),
    TVX_SETTER(SetIsFileProtectionEnabled),
    TVX_GETTER(GetIsBehaviorDetectionsEnabled),
    TVX_SETTER(SetIsBehaviorDetectionsEnabled),
    TVX_GETTER(GetIsProtectionCloudScanEnabled),
    TVX_SETTER(SetIsProtectionCloudScanEnabled),
    TVX_GETTER(GetIsUrlCloudScanEnabled),
    TVX_SETTER(SetIsUrlCloudScanEnabled),
    TVX_GETTER(GetIsNamedPipeProtectionEnabled),
    TVX_SETTER(SetIsNamedPipeProtectionEnabled),
    TVX_GETTER(GetIsBlockWindowsSubsystemForLinuxEnabled),
    TVX_SETTER(SetIsBlockWindowsSubsystemForLinuxEnabled),
    {"GetArchiveSettings", nullptr,
     [](Service& s, const Json::Value&) { return Result(ToJson(s.GetArchiveSettings())); }},
    {"SetArchiveSettings", S,
     [](Service& s, const Json::Value& p) {
       // Members missing from "value" come through as false or zero from
       // ArchiveScanSettingsFromJson.
       s.SetArchiveSettings(ArchiveScanSettingsFromJson(p["value"]));
       return Json::Value();
     }},
    TVX_GETTER(GetIsFileAccessBlockedNotificationEnabled),
    {"SetIsFileAccessBlockedNotificationEnabled", A,
     [](Service& s, const Json::Value& p) {
       s.SetIsFileAccessBlockedNotificationEnabled(p["value"].asBool());
       return Json::Value();
     }},
    {"SetFilteredFileExtensions", S,
     [](Service& s, const Json::Value& p) {
       // The parameter member is "extensions", not "value", and must be an array of texts.
       s.SetFilteredFileExtensions(TextList(p["extensions"]));
       return Json::Value();
     }},
    TVX_LIST(GetFilteredFileExtensions),
    TVX_LIST(GetDefaultFilteredFileExtensions),
    TVX_TEXT_CHANGE(AddPersistentProtectedProcess, "path"),
    TVX_TEXT_CHANGE(RemovePersistentProtectedProcess, "path"),
    {"IsPersistentProtectedProcess", nullptr,
     [](Service& s, const Json::Value& p) { return Result(s.IsPersistentProtectedProcess(p["path"].asString())); }},
    TVX_LIST(GetPersistentProtectedProcesses),
    TVX_TEXT_CHANGE(AddTrustedProcess, "path"),
    TVX_TEXT_CHANGE(RemoveTrustedProcess, "path"),
    TVX_LIST(GetTrustedProcesses),
    TVX_TEXT_CHANGE(AddProtectedPipe, "pipe"),
    TVX_TEXT_CHANGE(RemoveProtectedPipe, "pipe"),
    TVX_LIST(GetProtectedPipes),
    TVX_TEXT_CHANGE(ProtectPathFromModification, "path"),
    TVX_TEXT_CHANGE(UnprotectPathFromModification, "path"),
    TVX_LIST(GetPathsProtectedFromModification),
    TVX_TEXT_CHANGE(ProtectRegistryKeyFromModification, "path"),
    TVX_TEXT_CHANGE(UnprotectRegistryKeyFromModification, "path"),
    TVX_LIST(GetRegistryKeysProtectedFromModification),
    {"RemoveFromBehaviorExclusionList", nullptr,
     [](Service& s, const Json::Value& p) {
       // Reads "exclusionInfo" as a string; a text holding a NUL only leaves the stored list, as
       // RemoveFromBehaviorExclusionList shows.
       s.RemoveFromBehaviorExclusionList(p["exclusionInfo"].asString());
       return Json::Value();
     }},
    TVX_LIST(GetBehaviorExclusionList),
    {"AddPathToProtectionList", S,
     [](Service& s, const Json::Value& p) {
       // The "rights" object is parsed but ignored by AddPathToProtectionList, which always
       // protects with kProtectRights.
       s.AddPathToProtectionList(p["path"].asString(), RightsFromJson(p["rights"]));
       return Json::Value();
     }},
    TVX_TEXT_CHANGE(RemovePathFromProtectionList, "path"),
    TVX_LIST(GetProtectedPaths),
    {"AddRegistryKeyToProtectionList", S,
     [](Service& s, const Json::Value& p) {
       // As for paths, the parsed rights have no effect; the key in "fullKeyPath" is protected
       // through ProtectItem.
       s.AddRegistryKeyToProtectionList(p["fullKeyPath"].asString(), RightsFromJson(p["rights"]));
       return Json::Value();
     }},
    TVX_TEXT_CHANGE(RemoveRegistryKeyFromProtectionList, "fullKeyPath"),
    TVX_LIST(GetProtectedRegistryKeys),
    TVX_GETTER(GetIsRansomwareProtectionEnabled),
    TVX_SETTER(SetIsRansomwareProtectionEnabled),
};

#undef TVX_GETTER
#undef TVX_SETTER
#undef TVX_LIST
#undef TVX_TEXT_CHANGE

}  // namespace

// Used only for the log line of SetDetectionAction. Every value other than 1 and 2, including 0,
// reads as BlockAndRemediate, which matches the fallback of the constructor.
const char* DetectionActionName(std::int32_t action) {
  switch (action) {
    case 1:
      return "BlockOnly";
    case 2:
      return "ReportOnly";
    default:
      return "BlockAndRemediate";
  }
}

// The 64-bit sizes and count are written as Json::UInt64 so large limits keep their full range in
// the reply.
Json::Value ToJson(const ArchiveScanSettings& settings) {
  Json::Value value(Json::objectValue);
  value["scanArchives"] = settings.scanArchives;
  value["archiveMaxSize"] = Json::UInt64(settings.archiveMaxSize);
  value["archiveTotalMaxSize"] = Json::UInt64(settings.archiveTotalMaxSize);
  value["archiveMaxRecursion"] = settings.archiveMaxRecursion;
  value["archiveMaxRatio"] = settings.archiveMaxRatio;
  value["archiveMaxCount"] = Json::UInt64(settings.archiveMaxCount);
  return value;
}

// The brace list follows the member order of ArchiveScanSettings, so the order of the reads here
// must keep matching it.
ArchiveScanSettings ArchiveScanSettingsFromJson(const Json::Value& value) {
  return {value["scanArchives"].asBool(),       value["archiveMaxSize"].asUInt64(),
          value["archiveTotalMaxSize"].asUInt64(), value["archiveMaxRecursion"].asUInt(),
          value["archiveMaxRatio"].asUInt(),     value["archiveMaxCount"].asUInt64()};
}

// Field names match those that RightsFromJson reads, plus "item" for the path or key.
Json::Value ToJson(const ProtectedItem& item) {
  Json::Value value(Json::objectValue);
  value["antiMalware"] = item.antiMalware;
  value["system"] = item.system;
  value["user"] = item.user;
  value["item"] = item.item;
  return value;
}

RealTimeProtectionConfiguratorService::RealTimeProtectionConfiguratorService() {
  // The stored action is read once here and then kept in m_detectionAction, which
  // ApplyConfiguration sends to the module.
  const std::int32_t stored = Store().Get("Rtp.DetectionAction", std::int32_t{0});
  // The unsigned cast catches negative values too: -1 becomes 4294967295, which is over 2, so it
  // falls back to 0.
  if (static_cast<std::uint32_t>(stored) > 2) {
    Logging::LogWarning(g_log, "Invalid DetectionAction value {}, falling back to BlockAndRemediate", stored);
    m_detectionAction = 0;
  } else {
    m_detectionAction = stored;
  }
}

const std::string& RealTimeProtectionConfiguratorService::GetName() const { return kName; }

void RealTimeProtectionConfiguratorService::SetEventCallback(Messaging::EventSink sink) { m_sink = std::move(sink); }

Json::Value RealTimeProtectionConfiguratorService::HandleMessage(const std::string& method,
                                                                 const Json::Value& parameters,
                                                                 std::uint32_t clientPid, bool replayed) {
  // Linear match on the exact method name; a method whose entry has no check runs with no
  // permission check at all.
  for (const auto& entry : kMethods) {
    if (method != entry.name) continue;
    // The check runs before the handler, with kOperation, the client's process id and the replay
    // flag.
    if (entry.check) RunRequestCheck(securityChecker, entry.check, clientPid, kOperation, replayed);
    return entry.run(*this, parameters);
  }
  // Unknown method names end in ERROR_PROC_NOT_FOUND, with the name in the text.
  ThrowSystemError(ERROR_PROC_NOT_FOUND, fmt::format("Method not found ({}).", method));
}

int RealTimeProtectionConfiguratorService::Emit(const char* event) {
  // A direct call during the start may come before the dispatcher installed the sink.
  return m_sink ? m_sink(kName, event, Json::Value()) : 0;
}

// Both events carry a null payload; the sink's return value passes through, or 0 when no sink is
// set yet.
int RealTimeProtectionConfiguratorService::FireConfigurationChanged() { return Emit("ConfigurationChanged"); }

int RealTimeProtectionConfiguratorService::FireBehaviorExclusionListChanged() {
  return Emit("BehaviorExclusionListChanged");
}

// Settings.

bool RealTimeProtectionConfiguratorService::IsConfigurationFeatureOn(DWORD feature) {
  return RequireModule()->IsConfigurationFeatureOn(feature);
}

// Sends a single feature change; a nonzero module status throws before any caller stores a value
// or emits an event.
void RealTimeProtectionConfiguratorService::SetConfigurationFeature(DWORD feature, bool enabled) {
  ThrowIfRtpError(RequireModule()->SetConfigurationFeaturesStatus({{feature, enabled}}),
                  "Error enabling/disabling RTP configuration feature.");
}

// If the switch throws, nothing is stored and no event fires, so the store never holds a value the
// module refused.
void RealTimeProtectionConfiguratorService::SwitchAndStore(DWORD feature, bool enabled, const char* key) {
  SetConfigurationFeature(feature, enabled);
  // The module may keep a feature as it was: the store mirrors what it did.
  Store().Set(key, IsConfigurationFeatureOn(feature));
  FireConfigurationChanged();
}

void RealTimeProtectionConfiguratorService::ApplyRemediationConfiguration(bool quarantine, bool systemCleanup) {
  // Quarantine and system cleanup are always sent together with RemediationA and RemediationB
  // forced on, so changing one of the first two means sending the current value of the other.
  const std::vector<ConfigurationFeature> switches = {{RtpFeature::Quarantine, quarantine},
                                                      {RtpFeature::SystemCleanup, systemCleanup},
                                                      {RtpFeature::RemediationB, true},
                                                      {RtpFeature::RemediationA, true}};
  ThrowIfRtpError(RequireModule()->SetConfigurationFeaturesStatus(switches), "RTP remediation configuration failed.");
}

void RealTimeProtectionConfiguratorService::ApplyDetectionMode(std::int32_t action) {
  // Same range rule as SetDetectionAction and the constructor: anything outside 0 to 2, negatives
  // included, is sent as 0.
  const std::uint32_t mode = static_cast<std::uint32_t>(action) <= 2 ? static_cast<std::uint32_t>(action) : 0;
  ThrowIfRtpError(RequireModule()->SetDetectionMode(mode), "RTP detection mode configuration failed.");
}

void RealTimeProtectionConfiguratorService::ApplyBehaviorDetections(bool enabled) {
  std::vector<ConfigurationFeature> switches;
  // Each listed behavior feature gets the same state in a single module call.
  for (DWORD id : m_behaviorDetectionFeatures) switches.push_back({id, enabled});
  ThrowIfRtpError(RequireModule()->SetConfigurationFeaturesStatus(switches),
                  "RTP behavior detection configuration failed.");
}

bool RealTimeProtectionConfiguratorService::GetIsHostsFileProtectionEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::HostsFileProtection);
}
void RealTimeProtectionConfiguratorService::SetIsHostsFileProtectionEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::HostsFileProtection, enabled, "BlockHostFile");
}

bool RealTimeProtectionConfiguratorService::GetIsQuarantineEnabled() {
  const bool moduleState = IsConfigurationFeatureOn(RtpFeature::Quarantine);
  // The stored value wins once it exists; the module's current state only serves as the default
  // while "QuarantineActive" is missing.
  return Store().Get("QuarantineActive", moduleState);
}
void RealTimeProtectionConfiguratorService::SetIsQuarantineEnabled(bool enabled) {
  // Re-sends the current system cleanup setting because ApplyRemediationConfiguration always sets
  // both features at once.
  ApplyRemediationConfiguration(enabled, GetIsSystemCleanupEnabled());
  Store().Set("QuarantineActive", enabled);
  FireConfigurationChanged();
}

bool RealTimeProtectionConfiguratorService::GetIsSystemCleanupEnabled() {
  const bool moduleState = IsConfigurationFeatureOn(RtpFeature::SystemCleanup);
  return Store().Get("Rtp.SystemCleanupEnabled", moduleState);
}
void RealTimeProtectionConfiguratorService::SetIsSystemCleanupEnabled(bool enabled) {
  // Mirrors SetIsQuarantineEnabled: the other feature's current value is read and re-sent
  // unchanged.
  ApplyRemediationConfiguration(GetIsQuarantineEnabled(), enabled);
  Store().Set("Rtp.SystemCleanupEnabled", enabled);
  FireConfigurationChanged();
}

void RealTimeProtectionConfiguratorService::SetDetectionAction(std::int32_t action) {
  // Unlike ApplyDetectionMode, which quietly maps bad values to 0, a request outside 0 to 2 is
  // refused here.
  if (static_cast<std::uint32_t>(action) > 2)
    ThrowSystemError(ERROR_INVALID_PARAMETER, "Invalid DetectionAction value");
  Logging::Log(g_log, Logging::LogSeverity::Information, "DetectionAction changed to {}", DetectionActionName(action));
  {
    // Held across the module call, the member and the store, so a concurrent change or the
    // start-time ApplyDetectionMode cannot leave those three disagreeing; the event fires after
    // the lock is released.
    std::lock_guard lock(m_detectionModeLock);
    ApplyDetectionMode(action);
    m_detectionAction = action;
    Store().Set("Rtp.DetectionAction", action);
  }
  FireConfigurationChanged();
}

bool RealTimeProtectionConfiguratorService::GetIsScanNetworkDrivesEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::ScanNetworkDrives);
}
void RealTimeProtectionConfiguratorService::SetIsScanNetworkDrivesEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::ScanNetworkDrives, enabled, "ScanNetworkDrives");
}

bool RealTimeProtectionConfiguratorService::GetIsProcessProtectionEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::ProcessProtection);
}
void RealTimeProtectionConfiguratorService::SetIsProcessProtectionEnabled(bool enabled) {
  // Runs before the switch, so the stop permission follows the requested state even if the module
  // then refuses the change.
  UpdateStopPermission(enabled);
  SwitchAndStore(RtpFeature::ProcessProtection, enabled, "ProcessProtection");
}

bool RealTimeProtectionConfiguratorService::GetIsFileProtectionEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::FileProtection);
}
void RealTimeProtectionConfiguratorService::SetIsFileProtectionEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::FileProtection, enabled, "FileProtection");
}

bool RealTimeProtectionConfiguratorService::GetIsBehaviorDetectionsEnabled() {
  // True only when every behavior feature is on; an empty feature list gives true.
  for (DWORD id : m_behaviorDetectionFeatures)
    if (!IsConfigurationFeatureOn(id)) return false;
  return true;
}
void RealTimeProtectionConfiguratorService::SetIsBehaviorDetectionsEnabled(bool enabled) {
  ApplyBehaviorDetections(enabled);
  // Stores the state read back from the module, not the requested one, in the same way as
  // SwitchAndStore.
  Store().Set("BehaviorDetections", GetIsBehaviorDetectionsEnabled());
  FireConfigurationChanged();
}

bool RealTimeProtectionConfiguratorService::GetIsProtectionCloudScanEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::ProtectionCloudScan);
}
void RealTimeProtectionConfiguratorService::SetIsProtectionCloudScanEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::ProtectionCloudScan, enabled, "IsProtectionCloudScanEnabled");
}

bool RealTimeProtectionConfiguratorService::GetIsUrlCloudScanEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::UrlCloudScan);
}
void RealTimeProtectionConfiguratorService::SetIsUrlCloudScanEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::UrlCloudScan, enabled, "Rtp.IsUrlCloudScanEnabled");
}

bool RealTimeProtectionConfiguratorService::GetIsNamedPipeProtectionEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::NamedPipeProtection);
}
void RealTimeProtectionConfiguratorService::SetIsNamedPipeProtectionEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::NamedPipeProtection, enabled, "NamedPipeProtection");
}

bool RealTimeProtectionConfiguratorService::GetIsBlockWindowsSubsystemForLinuxEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::BlockWindowsSubsystemForLinux);
}
void RealTimeProtectionConfiguratorService::SetIsBlockWindowsSubsystemForLinuxEnabled(bool enabled) {
  SwitchAndStore(RtpFeature::BlockWindowsSubsystemForLinux, enabled, "BlockWindowsSubsystemForLinux");
}

ArchiveScanSettings RealTimeProtectionConfiguratorService::GetArchiveSettings() {
  auto& store = Store();
  // Defaults apply per key while it is missing; recursion and ratio go through GetUnsigned32
  // because they are stored as signed 32-bit values.
  return {store.Get("Rtp.IsArchiveScanEnabled", false),
          store.Get("Rtp.ArchivesMaxSize", std::uint64_t{1024000}),
          store.Get("Rtp.ArchivesTotalMaxSize", std::uint64_t{0}),
          GetUnsigned32("Rtp.ArchivesMaxRecursion", 1),
          GetUnsigned32("Rtp.ArchivesMaxRatio", 250),
          store.Get("Rtp.ArchivesMaxCount", std::uint64_t{25})};
}

void RealTimeProtectionConfiguratorService::ApplyArchiveLimits(const ArchiveScanSettings& settings) {
  // The member is updated before the module calls, so a failure leaves it holding the new limits
  // until SetArchiveSettings puts the previous ones back.
  m_archiveLimits = {settings.archiveMaxSize, settings.archiveTotalMaxSize, settings.archiveMaxRecursion,
                     settings.archiveMaxRatio, settings.archiveMaxCount};
  auto module = RequireModule();
  // The on or off switch goes first, then the limits, together with the program-data temp
  // directory; either call can throw.
  SetConfigurationFeature(RtpFeature::ArchiveScanning, settings.scanArchives);
  ThrowIfRtpError(module->SetArchiveScanConfiguration(GetProgramDataTempDirectory(), m_archiveLimits),
                  "RTP configuration failed (SetArchiveScanConfiguration).");
}

void RealTimeProtectionConfiguratorService::SetArchiveSettings(const ArchiveScanSettings& settings) {
  // Limits the module refused are neither kept nor stored: a stored refused
  // limit would fail every later start.
  const auto previous = m_archiveLimits;
  try {
    ApplyArchiveLimits(settings);
  } catch (...) {
    // Only the member is rolled back: a feature switch the module already made before
    // SetArchiveSettingsConfiguration failed is not reverted here.
    m_archiveLimits = previous;
    throw;
  }
  auto& store = Store();
  store.Set("Rtp.IsArchiveScanEnabled", settings.scanArchives);
  store.Set("Rtp.ArchivesMaxSize", settings.archiveMaxSize);
  store.Set("Rtp.ArchivesTotalMaxSize", settings.archiveTotalMaxSize);
  // Stored as signed 32-bit values so GetUnsigned32 reads them back unchanged.
  store.Set("Rtp.ArchivesMaxRecursion", static_cast<std::int32_t>(settings.archiveMaxRecursion));
  store.Set("Rtp.ArchivesMaxRatio", static_cast<std::int32_t>(settings.archiveMaxRatio));
  store.Set("Rtp.ArchivesMaxCount", settings.archiveMaxCount);
  FireConfigurationChanged();
}

bool RealTimeProtectionConfiguratorService::GetIsFileAccessBlockedNotificationEnabled() {
  return IsConfigurationFeatureOn(RtpFeature::BlockedFileAccessNotification);
}
void RealTimeProtectionConfiguratorService::SetIsFileAccessBlockedNotificationEnabled(bool enabled) {
  // Unlike SwitchAndStore, the requested value is stored, not the state read back from the module.
  SetConfigurationFeature(RtpFeature::BlockedFileAccessNotification, enabled);
  Store().Set("EnableBlockedFileAccessNotification", enabled);
  FireConfigurationChanged();
}

void RealTimeProtectionConfiguratorService::SetFilteredFileExtensions(const std::vector<std::string>& extensions) {
  // Refused before the module is asked, so an empty list never reaches it or the store.
  if (extensions.empty()) ThrowSystemError(kEmptyExtensionList, "Extension list can't be empty");
  ThrowIfRtpError(RequireModule()->SetFilteredFileExtensions(extensions),
                  "Error setting RTP filtered file extensions.");
  Store().SetStringList(kExtensionsKey, extensions);
  FireConfigurationChanged();
}

std::vector<std::string> RealTimeProtectionConfiguratorService::GetFilteredFileExtensions() {
  // Answers the stored list, not the module's own; before any successful set, or any replacement
  // at start, this is empty.
  return Store().Get(kExtensionsKey, std::vector<std::string>{});
}

std::vector<std::string> RealTimeProtectionConfiguratorService::GetDefaultFilteredFileExtensions() {
  std::vector<std::string> extensions;
  // A nonzero status becomes a system error whose code is the module's status.
  if (const DWORD status = RequireModule()->GetDefaultFilteredFileExtensions(extensions))
    ThrowSystemError(status, "Can't get default extensions list");
  return extensions;
}

void RealTimeProtectionConfiguratorService::SetIsRansomwareProtectionEnabled(bool) {
  // The value is ignored; the call is only reported as obsolete, yet ConfigurationChanged still
  // fires.
  ReportObsoleteInterfaceUsage(kInterface, "SetIsRansomwareProtectionEnabled");
  FireConfigurationChanged();
}

void RealTimeProtectionConfiguratorService::UpdateStopPermission(bool processProtection) {
  const auto handler = DiObjects::Get<ProtectedProcessHandler>();
  // Nothing to do without a handler or without its StopAccept callback.
  if (!handler || !handler->StopAccept()) return;
  // Stop is accepted only when process protection is off and the service's AM PPL is not enabled:
  // protection off with PPL off gives true, and either one on gives false.
  const bool accept = !processProtection && !IsServiceAmPplEnabled(handler->ServiceName());
  handler->StopAccept()(accept);
}

// Start-time application.

void RealTimeProtectionConfiguratorService::ApplyFilteredFileExtensions() {
  auto& store = Store();
  // Without the key the module keeps its own list; nothing is stored either.
  if (!store.HasKey(kExtensionsKey)) return;
  auto module = RequireModule();
  std::vector<std::string> extensions = store.Get(kExtensionsKey, std::vector<std::string>{});
  // A stored empty list is not sent, since SetFilteredFileExtensions would have refused it, and
  // the module keeps its current list.
  if (extensions.empty()) {
    Logging::LogWarning(g_log, "FilteredFileExtensions empty and can't be set");
    return;
  }
  const DWORD status = module->SetFilteredFileExtensions(extensions);
  if (status == 0) return;
  // A stored list the module refuses gives way to the module's own.
  RtpErrorText(status, "RTP configuration failed (FilteredFileExtensions).");
  // The refused list is replaced in the store by what the module reports now, so the next start
  // sends a list it accepted.
  extensions.clear();
  ThrowIfRtpError(module->GetFilteredFileExtensions(extensions),
                  "RTP get configuration failed (FilteredFileExtensions).");
  store.SetStringList(kExtensionsKey, extensions);
}

void RealTimeProtectionConfiguratorService::ApplyConfiguration() {
  auto module = RequireModule();
  auto& store = Store();

  // These three features are taken from the module and written to the store, so for them the
  // module is the source and the store only mirrors it.
  const bool processProtection = IsConfigurationFeatureOn(RtpFeature::ProcessProtection);
  store.Set("ProcessProtection", processProtection);
  store.Set("PersistentProcessProtection", IsConfigurationFeatureOn(RtpFeature::PersistentProcessProtection));
  store.Set("FileProtection", IsConfigurationFeatureOn(RtpFeature::FileProtection));

  // Uses the module's process protection state as read just above.
  UpdateStopPermission(processProtection);

  // The remaining features go from the store to the module in one call, each with its default when
  // the key is missing.
  const std::vector<ConfigurationFeature> features = {
      {RtpFeature::HostsFileProtection, store.Get("BlockHostFile", true)},
      {RtpFeature::BlockedFileAccessNotification, store.Get("EnableBlockedFileAccessNotification", false)},
      {RtpFeature::ScanNetworkDrives, store.Get("ScanNetworkDrives", true)},
      {RtpFeature::ProtectionCloudScan, store.Get("IsProtectionCloudScanEnabled", true)},
      {RtpFeature::UrlCloudScan, store.Get("Rtp.IsUrlCloudScanEnabled", true)},
      {RtpFeature::NamedPipeProtection, store.Get("NamedPipeProtection", true)},
      {RtpFeature::RestrictServiceManager, store.Get("RestrictServiceManager", false)},
      {RtpFeature::BlockWindowsSubsystemForLinux, store.Get("BlockWindowsSubsystemForLinux", false)},
  };
  // Any failing step throws and leaves the later steps unapplied.
  ThrowIfRtpError(module->SetConfigurationFeaturesStatus(features), "RTP feature configuration failed.");

  const bool quarantine = GetIsQuarantineEnabled();
  const bool systemCleanup = GetIsSystemCleanupEnabled();
  // Quarantine and system cleanup prefer stored values, as in their getters, falling back to the
  // module's current state.
  ApplyRemediationConfiguration(quarantine, systemCleanup);
  {
    std::lock_guard lock(m_detectionModeLock);
    // Takes the same lock as SetDetectionAction so the mode sent here cannot race with a change
    // arriving at the same time.
    ApplyDetectionMode(m_detectionAction);
  }
  // Defaults to on when never stored; the store is not rewritten here.
  ApplyBehaviorDetections(store.Get("BehaviorDetections", true));
  ApplyFilteredFileExtensions();
  // Stored archive settings, or their defaults, are applied last.
  ApplyArchiveLimits(GetArchiveSettings());
}

// Protection lists.

void RealTimeProtectionConfiguratorService::AddPersistentProtectedProcess(const std::string& path) {
  // Missing process list throws from RequireProcessList; a nonzero list status throws with this
  // text.
  ThrowIfRtpError(RequireProcessList()->AddPersistentProtectedProcess(path),
                  "RTP Error: Add process to PersistentProtectedProcesses list failed");
}
void RealTimeProtectionConfiguratorService::RemovePersistentProtectedProcess(const std::string& path) {
  ThrowIfRtpError(RequireProcessList()->RemovePersistentProtectedProcess(path),
                  "RTP Error: Removing process from PersistentProtectedProcesses list failed");
}
bool RealTimeProtectionConfiguratorService::IsPersistentProtectedProcess(const std::string& path) {
  return RequireProcessList()->IsPersistentProtectedProcess(path);
}
std::vector<std::string> RealTimeProtectionConfiguratorService::GetPersistentProtectedProcesses() {
  return RequireProcessList()->GetPersistentProtectedProcesses();
}
void RealTimeProtectionConfiguratorService::AddTrustedProcess(const std::string& path) {
  // The path goes through Platform::FromUtf8 before reaching the list.
  ThrowIfRtpError(RequireProcessList()->AddPersistentTrustedProcess(Platform::FromUtf8(path)),
                  "RTP Error: Add process to PersistentTrustedProcesses list failed");
}
void RealTimeProtectionConfiguratorService::RemoveTrustedProcess(const std::string& path) {
  ThrowIfRtpError(RequireProcessList()->RemovePersistentTrustedProcess(path),
                  "RTP Error: Removing process from PersistentTrustedProcesses list failed");
}
std::vector<std::string> RealTimeProtectionConfiguratorService::GetTrustedProcesses() {
  return RequireProcessList()->GetPersistentTrustedProcesses();
}

void RealTimeProtectionConfiguratorService::AddProtectedPipe(const std::string& pipe) {
  // The same second argument, 1, is passed to ListProtectedNamedPipes in GetProtectedPipes.
  ThrowIfRtpError(RequireModule()->AddNamedPipeToProtection(pipe, 1),
                  "RTP Error: Add process to persistent protected pipes list failed");
}
void RealTimeProtectionConfiguratorService::RemoveProtectedPipe(const std::string& pipe) {
  ThrowIfRtpError(RequireModule()->RemoveNamedPipeFromProtection(pipe),
                  "RTP Error: Removing process from persistent protected pipes list failed");
}
std::vector<std::string> RealTimeProtectionConfiguratorService::GetProtectedPipes() {
  std::vector<std::string> names;
  ThrowIfRtpError(RequireModule()->ListProtectedNamedPipes(1, names),
                  "RTP Error: Getting list of persistent protected pipes");
  return names;
}

void RealTimeProtectionConfiguratorService::ProtectItem(std::int32_t kind, const std::string& item) {
  auto module = RequireModule();
  // A status of 0 from the check means the item is protected already, so no second protect call is
  // made.
  if (module->IsPathProtectedFromModification(kind, item, {}) == 0) {
    Logging::LogDebug(g_log, "<{}> is already protected. Nothing new to protect.", item);
    return;
  }
  // kProtectRights is passed as the rights for every item protected here, including through the
  // obsolete add methods.
  ThrowIfRtpError(module->ProtectPathFromModification(kind, item, {}, kProtectRights),
                  fmt::format("Failed to protect <{}>", item));
  Logging::LogDebug(g_log, "Protected <{}>", item);
}

void RealTimeProtectionConfiguratorService::UnprotectItem(std::int32_t kind, const std::string& item) {
  auto module = RequireModule();
  // The reverse test of ProtectItem: any nonzero status means not protected, and the call returns
  // without an error.
  if (module->IsPathProtectedFromModification(kind, item, {}) != 0) {
    Logging::LogDebug(g_log, "<{}> is not protected. Nothing to unprotect.", item);
    return;
  }
  ThrowIfRtpError(module->UnprotectPathFromModification(kind, item, {}), fmt::format("Failed to unprotect <{}>", item));
  Logging::LogDebug(g_log, "Unprotected <{}>", item);
}

std::vector<std::string> RealTimeProtectionConfiguratorService::ListProtectedItems(std::int32_t kind) {
  std::vector<ProtectedPath> entries;
  ThrowIfRtpError(RequireModule()->ListPathsProtectedFromModification(kind, entries),
                  "Failed to get list of protected items.");
  std::vector<std::string> paths;
  // Entries with rights 0 are left out, so only items with some protection are listed.
  for (const auto& entry : entries)
    if (entry.rights != 0) paths.push_back(entry.path);
  Logging::LogDebug(g_log, "Got <{}> protected items of type <{}>", paths.size(), kind);
  return paths;
}

void RealTimeProtectionConfiguratorService::ProtectPathFromModification(const std::string& path) {
  ProtectItem(kFileSystemPath, path);
}
void RealTimeProtectionConfiguratorService::UnprotectPathFromModification(const std::string& path) {
  UnprotectItem(kFileSystemPath, path);
}
std::vector<std::string> RealTimeProtectionConfiguratorService::GetPathsProtectedFromModification() {
  return ListProtectedItems(kFileSystemPath);
}
void RealTimeProtectionConfiguratorService::ProtectRegistryKeyFromModification(const std::string& key) {
  ProtectItem(kRegistryKey, key);
}
void RealTimeProtectionConfiguratorService::UnprotectRegistryKeyFromModification(const std::string& key) {
  UnprotectItem(kRegistryKey, key);
}
std::vector<std::string> RealTimeProtectionConfiguratorService::GetRegistryKeysProtectedFromModification() {
  return ListProtectedItems(kRegistryKey);
}

void RealTimeProtectionConfiguratorService::RemoveFromBehaviorExclusionList(const std::string& exclusionInfo) {
  const auto module = RequireModule();
  // The module takes C strings and was never handed a text holding a NUL: cut,
  // it would name another exclusion there. Such a text leaves the stored list only.
  if (exclusionInfo.find('\0') == std::string::npos)
    ThrowIfRtpError(module->RemoveFromBehaviorExclusionList(exclusionInfo),
                    "Failed to remove item form behavior exclusion list.");
  // Reached for texts without a NUL that the module removed and for texts holding a NUL; the
  // changed event fires in both cases.
  BehaviorExclusionStore::Remove(exclusionInfo);
  FireBehaviorExclusionListChanged();
}

std::vector<BehaviorExclusion> RealTimeProtectionConfiguratorService::GetBehaviorExclusionList() {
  return BehaviorExclusionStore::Read();
}

void RealTimeProtectionConfiguratorService::AddPathToProtectionList(const std::string& path,
                                                                    const ProtectionRights&) {
  // Reports the obsolete interface, then protects like ProtectPathFromModification; the rights
  // argument has no effect.
  ReportObsoleteInterfaceUsage(kInterface, "AddPathToProtectionList");
  ProtectItem(kFileSystemPath, path);
}
void RealTimeProtectionConfiguratorService::RemovePathFromProtectionList(const std::string& path) {
  ReportObsoleteInterfaceUsage(kInterface, "RemovePathFromProtectionList");
  UnprotectItem(kFileSystemPath, path);
}
std::vector<ProtectedItem> RealTimeProtectionConfiguratorService::GetProtectedPaths() {
  ReportObsoleteInterfaceUsage(kInterface, "GetProtectedPaths");
  // The last argument becomes the "system" right of every entry listed: 1 for paths here, 7 for
  // registry keys below.
  return ListObsolete(kFileSystemPath, "Failed to get list of protected paths.", 1);
}
void RealTimeProtectionConfiguratorService::AddRegistryKeyToProtectionList(const std::string& key,
                                                                           const ProtectionRights&) {
  ReportObsoleteInterfaceUsage(kInterface, "AddRegistryKeyToProtectionList");
  ProtectItem(kRegistryKey, key);
}
void RealTimeProtectionConfiguratorService::RemoveRegistryKeyFromProtectionList(const std::string& key) {
  ReportObsoleteInterfaceUsage(kInterface, "RemoveRegistryKeyFromProtectionList");
  UnprotectItem(kRegistryKey, key);
}
std::vector<ProtectedItem> RealTimeProtectionConfiguratorService::GetProtectedRegistryKeys() {
  ReportObsoleteInterfaceUsage(kInterface, "GetProtectedRegistryKeys");
  return ListObsolete(kRegistryKey, "Failed to get list of protected registry keys.", 7);
}

// The obsolete lists answer fixed rights, whatever the module holds.
std::vector<ProtectedItem> RealTimeProtectionConfiguratorService::ListObsolete(std::int32_t kind, const char* failure,
                                                                              std::int32_t system) {
  std::vector<ProtectedPath> entries;
  // Same module list as ListProtectedItems, with the same failure handling.
  ThrowIfRtpError(RequireModule()->ListPathsProtectedFromModification(kind, entries), failure);
  std::vector<ProtectedItem> items;
  for (const auto& entry : entries)
    if (entry.rights != 0) items.push_back({7, system, 1, entry.path});
  return items;
}

}  // namespace Velqa::Tarvex

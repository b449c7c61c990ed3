/*
 * Runs the real-time protection service on top of the module binding. Construction takes the
 * binding from DiObjects or from the caller, then initializes the module with a record of
 * callbacks whose contexts point back into this object, retrying once after a repair run.
 * HandleMessage maps request names onto start, stop, permanent enable and disable, scan counters
 * and behavior detection verdicts; three requests pass a security check first. m_active, guarded
 * by m_stateLock, tracks whether filtering runs, and each change is published through the sink
 * held under m_sinkLock. Free functions at the end query AM-PPL support and install the
 * early-launch driver.
 */
#include "fileprotection/realtime_protection_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/telemetry_callbacks.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/product_settings.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "common/tvx_category.h"
#include "common/usage_event_tracker.h"
#include "engine/core_sdk_loader.h"
#include "fileprotection/abi/rtp_abi.h"
#include "fileprotection/path_exists.h"
#include "fileprotection/protection_peers.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/remediation_callbacks.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/rtp_callbacks.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "service/request_check.h"
#include "service/update_uninstall_sync.h"

namespace Velqa::Tarvex {
namespace {

using namespace RealtimeProtection;

const Logging::Logger g_log("Tarvex");
const std::string kName = "realtimeprotection";

// Initialize status that triggers one repair attempt before the second try.
constexpr DWORD kRepairNeeded = 1631;
// TVX error codes thrown by StartFiltering and by the permanent enable and disable paths.
constexpr int kPermanentlyDisabled = 40034;
constexpr int kStartFailed = 40007;
constexpr int kUpdating = 40035;
// Unscaled repair wait; RepairModule scales it and rounds up to whole seconds.
constexpr std::uint32_t kRepairTimeoutSeconds = 30;
// Milliseconds handed to the module's Security Center unregister.
constexpr std::uint32_t kWscUnregisterTimeout = 180000;
// IsAmPplSupported answer that means ELAM installation is skipped rather than failed.
constexpr DWORD kAmPplUnsupported = 316;
// Compared with CurrentDetectionAction in the predicate handed to m_pending.
constexpr std::int32_t kReportOnly = 2;

void LogInformation(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// Uses the Win32 category, so catchers read code as a Win32 status.
[[noreturn]] void ThrowSystemError(const std::string& text, DWORD code) {
  ThrowSystemErrorWithCode(text, Platform::Win32Category(), static_cast<int>(code));
}

// True when the DI update sync reports an update starting or running, or else when the settings
// flag is set. Without a sync object only the flag counts.
bool IsUpdateInProgress() {
  if (auto sync = DiObjects::Get<UpdateUninstallSync>())
    if (sync->IsUpdateStarting() || sync->IsUpdateRunning()) return true;
  return GetAppSettingsStorage().Get("Update.InProgress", false);
}

// Events carry their record as "data".
Json::Value Data(Json::Value record) {
  Json::Value payload(Json::objectValue);
  payload["data"] = std::move(record);
  return payload;
}

void PostEvent(const std::string& name, UsageEventProperties properties) {
  PostFeatureUsageEvent(name, std::move(properties));
}

// The record borrows name and repairTool by pointer, so both strings must outlive every use of it.
// installTime comes from config and is 0 when unset.
WscRegistrationRecord MakeWscRecord(const std::string& name, const std::string& repairTool) {
  WscRegistrationRecord record{};
  record.applicationName = name.c_str();
  record.repairToolPath = repairTool.c_str();
  record.enabled = 1;
  record.kind = 2;
  record.installTime = static_cast<std::int64_t>(GetConfigStorage().Get("InstallDatetime", std::uint64_t{0}));
  return record;
}

std::string ExecutableFolderUtf8() { return PathToUtf8OrShortPath(GetModuleDirectory(nullptr)); }

// Runs a Security Center step that must not throw, reporting its failure.
template <typename Step>
void GuardWsc(const char* operation, const char* telemetry, Step step) {
  try {
    step();
  } catch (const std::system_error& e) {
    Logging::LogError(g_log, "{} WSC failed with exception <{}>. Code: {}", operation, e.what(), e.code().value());
    ReportTelemetryError(telemetry, {{"exception", e.what()}, {"error_code", std::to_string(e.code().value())}});
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "{} WSC failed with exception <{}>", operation, e.what());
    ReportTelemetryError(telemetry, {{"exception", e.what()}});
  }
}

}  // namespace

// A missing setting counts as enabled.
bool IsRtpPermanentEnabled() { return GetAppSettingsStorage().Get("Rtp.IsPermanentEnabled", true); }

// The lambda runs before delegation, so a missing DI module throws before any member is built. The
// empty factory makes RepairModule fall back to a plain ProcessHelper.
RealTimeProtectionService::RealTimeProtectionService()
    : RealTimeProtectionService(
          [] {
            auto module = DiObjects::Get<Module>();
            if (!module) {
              Logging::LogWarning(g_log, "RealTimeProtectionService not initialized");
              ThrowTvxError("RealTimeProtectionService not initialized", kTvxServiceNotAvailable);
            }
            return module;
          }(),
          {}) {}

RealTimeProtectionService::RealTimeProtectionService(std::shared_ptr<Module> module,
                                                     ProcessHelperFactory processHelperFactory)
    : m_module(std::move(module)),
      m_pending(
          [this](BehaviorDetection detection) {
            PostEvent("RealTimeProtection OnBehaviorDetection",
                      {{"TriggerInfo", detection.triggerInfo},
                       {"MalwareName", detection.malwareName},
                       {"DetectionAction", GetDetectionActionName(CurrentDetectionAction())}});
            OnBehaviorDetection(detection);
          },
          [] { return CurrentDetectionAction() == kReportOnly; }),
      m_processHelperFactory(std::move(processHelperFactory)) {
  // Checked again for callers who pass a module directly.
  if (!m_module) {
    Logging::LogWarning(g_log, "RealTimeProtectionService not initialized");
    ThrowTvxError("RealTimeProtectionService not initialized", kTvxServiceNotAvailable);
  }
  // Initialize throws on failure; the destructor then does not run, and m_initialized was never
  // set.
  Initialize();
}

RealTimeProtectionService::~RealTimeProtectionService() {
  try {
    // A module thread waiting for a verdict would hold up the module's
    // uninitialisation until its time-out.
    m_pending.ReleaseAll();
    // Does nothing unless Initialize succeeded.
    Uninitialize();
    m_processHelperFactory = nullptr;
    // The binding is dropped last, after its UnInitialize call.
    m_module.reset();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Exception while destruct real-time protection service: {}", e.what());
  }
}

const std::string& RealTimeProtectionService::GetName() const { return kName; }

void RealTimeProtectionService::SetEventCallback(Messaging::EventSink sink) {
  std::lock_guard lock(m_sinkLock);
  m_sink = std::move(sink);
}

// Copies the sink under the lock and calls it outside, so a slow sink, or one that calls
// SetEventCallback, does not block other publishers. With no sink the result is 0.
int RealTimeProtectionService::Publish(const std::string& eventName, const Json::Value& payload) {
  Messaging::EventSink sink;
  {
    std::lock_guard lock(m_sinkLock);
    sink = m_sink;
  }
  return sink ? sink(kName, eventName, payload) : 0;
}

int RealTimeProtectionService::OnMalwareDetected(const Json::Value& detection) {
  return Publish("OnMalwareDetected", Data(detection));
}

int RealTimeProtectionService::OnFileAccessBlocked(const Json::Value& blocked) {
  return Publish("OnFileAccessBlocked", Data(blocked));
}

int RealTimeProtectionService::OnBehaviorDetection(const BehaviorDetection& detection) {
  return Publish("OnBehaviorDetection", Data(detection.ToJson()));
}

int RealTimeProtectionService::OnRemediationFinished(const RemediationResult& result) {
  return Publish("RemediationFinished", Data(result.ToJson()));
}

void RealTimeProtectionService::ReleaseAllPendingBehaviorDetections() { m_pending.ReleaseAll(); }

void RealTimeProtectionService::WaitUntilNoPendingBehaviorDetections() { m_pending.WaitUntilEmpty(); }

// Fills one record with the logging, detection, reboot, remediation, exclusion, quarantine and
// telemetry hooks, then calls the module's Initialize at most twice.
void RealTimeProtectionService::Initialize() {
  Quarantine::QuarantineCopyEntry quarantine{};
  // Quarantine hooks are optional: without the object, or after a failed fetch, both quarantine
  // fields stay zero.
  if (auto object = DiObjects::Get<Quarantine::IQuarantine>()) {
    if (const auto status = object->GetCopyUsingFileOperationsContext(quarantine); status != 0) {
      Logging::LogError(g_log, "Failed to get quarantine callbacks: {}", status);
      quarantine = {};
    }
  }
  const CoreSdk::CoreInitializeParameters* engine = nullptr;
  if (auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>()) engine = loader->InitializeParameters();
  const std::string version = GetOwnVersion("0.0.0.0");
  const std::string product = "Tarvex";
  // Read once, from settings only, before the loop; the DI update sync used by IsUpdateInProgress
  // is not consulted here.
  const bool updateInProgress = GetAppSettingsStorage().Get("Update.InProgress", false);

  RtpInitializationRecord record{};
  const auto log = Logging::GetLogCallbacksV2();
  record.logContext = log.writeContext;
  record.logWrite = reinterpret_cast<RtpLogWriteFunction>(log.write);
  // Most contexts are this, so the module calls back into this instance until UnInitialize;
  // behavior detections go to m_pending instead.
  record.malwareFoundContext = this;
  record.malwareFound = &MalwareFoundCallback;
  record.fileAccessBlockedContext = this;
  record.fileAccessBlocked = &RtpFileAccessBlockedCallback;
  record.behaviorDetectionContext = &m_pending;
  record.behaviorDetection = &BehaviorDetectionCallback;
  record.rebootNeededContext = this;
  record.rebootNeeded = &RebootNeededCallback;
  record.remediationFinishedContext = this;
  record.remediationFinished = &RemediationFinishedCallback;
  record.behaviorExclusionAddedContext = this;
  record.behaviorExclusionAdded = &BehaviorExclusionAddedCallback;
  record.behaviorExclusionListContext = this;
  record.getBehaviorExclusionList = &GetBehaviorExclusionList;
  record.quarantineContext = quarantine.context;
  record.quarantineCopy = reinterpret_cast<void*>(quarantine.function);
  if (auto remediation = DiObjects::Get<RemediationWrapper>()) {
    // DiObjects keeps the wrapper for as long as the module runs.
    record.remediationGenericContext = remediation.get();
    record.remediationGeneric = reinterpret_cast<void*>(&RemediationGenericCallback);
    record.remediationMalwareContext = remediation.get();
    record.remediationMalware = reinterpret_cast<void*>(&RemediationMalwareCallback);
  } else {
    Logging::LogWarning(g_log, "Can't create RemediationGenericCallback, remediation doesn't exist.");
    Logging::LogWarning(g_log, "Can't create RemediationMalwareCallback, remediation doesn't exist.");
  }
  // engine stays null when no core loader is registered.
  record.engineParameters = engine;
  // version and product are locals whose buffers stay valid through both Initialize calls below.
  record.programVersion = version.c_str();
  record.productName = product.c_str();
  // The module takes the two entries of the telemetry record, not its address.
  record.telemetryReportWithLogs = const_cast<TelemetryCallbackEntry*>(GetTelemetryCallbacks()->reportWithLogs);
  record.telemetryReport = const_cast<TelemetryCallbackEntry*>(GetTelemetryCallbacks()->reportWithoutLogs);

  const std::wstring dataFolder = GetDataDirectory(L"");
  // Two attempts. kRepairNeeded on the first attempt, outside an update, runs RepairModule and
  // retries; any other failure, or a second failure, throws with the module's status as a Win32
  // code. Success sets m_initialized, which Uninitialize needs.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    LogInformation("Initialize RTP ...");
    const DWORD status = m_module->Initialize(dataFolder, &record);
    if (status == 0) {
      m_initialized = true;
      return;
    }
    if (status == kRepairNeeded && attempt == 1 && !updateInProgress) {
      Logging::LogWarning(g_log, "Trying to repair RTP ...");
      RepairModule();
      continue;
    }
    const std::string text = fmt::format("Realtime protection initialize call failed. Error : {}", status);
    Logging::LogError(g_log, text);
    ThrowSystemError(text, status);
  }
}

Json::Value RealTimeProtectionService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                     std::uint32_t clientPid, bool replayed) {
  // Runs the secure-action check for configuration.change with the client pid and replay flag.
  // Only StopProtection, DisableProtectionPermanently and SetIgnoreAlwaysForBehaviorDetection call
  // it.
  const auto guard = [&] {
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckSecureAction, clientPid,
                    "configuration.change", replayed);
  };
  const auto result = [](const Json::Value& value) {
    Json::Value object(Json::objectValue);
    object["result"] = value;
    return object;
  };
  // The status-change event is posted only when m_active actually flipped, so starting an already
  // active service posts nothing.
  if (method == "StartProtection") {
    const bool before = m_active;
    StartFiltering();
    if (m_active != before) PostEvent("RealTimeProtection OnStatusChange", {{"New status", "Activated"}});
    return Json::Value();
  }
  if (method == "StopProtection") {
    guard();
    StopProtection();
    return Json::Value();
  }
  if (method == "IsActive") return result(IsActive());
  if (method == "DisableProtectionPermanently") {
    guard();
    DisableProtectionPermanently();
    return Json::Value();
  }
  if (method == "EnableProtectionPermanently") {
    EnableProtectionPermanently();
    return Json::Value();
  }
  if (method == "IsProtectionPermanentlyDisabled") {
    Logging::LogDebug(g_log, "Is real-time scanning disabled permanently called");
    return result(!IsRtpPermanentEnabled());
  }
  if (method == "GetScanCounters") {
    const ScanCounters counters = GetScanCounters();
    Json::Value value(Json::objectValue);
    value["localScanCount"] = Json::UInt64(counters.localScanCount);
    value["cloudScanCount"] = Json::UInt64(counters.cloudScanCount);
    value["detectionCount"] = Json::UInt64(counters.detectionCount);
    return result(value);
  }
  if (method == "ResetScanCounters") {
    ResetScanCounters();
    return Json::Value();
  }
  // Action 2 is refused here, so it can only be set through SetIgnoreAlwaysForBehaviorDetection,
  // which passes the security guard first.
  if (method == "SetActionForBehaviorDetection") {
    const VerdictRequest request = ReadVerdictRequest(parameters);
    if (request.action == 2) ThrowSystemError("Please use SetIgnoreAlwaysForBehaviorDetection.", ERROR_ACCESS_DENIED);
    m_pending.SetVerdict(request.id, request.action);
    return Json::Value();
  }
  if (method == "SetIgnoreAlwaysForBehaviorDetection") {
    guard();
    m_pending.SetVerdict(ReadVerdictRequest(parameters).id, 2);
    return Json::Value();
  }
  // Unknown methods throw ERROR_PROC_NOT_FOUND, and no value is returned on this path.
  ThrowSystemError(fmt::format("Method not found ({}).", method), ERROR_PROC_NOT_FOUND);
}

// Publishes 1 while active and 0 otherwise.
void RealTimeProtectionService::PublishStatus() { Publish("StatusChanged", Data(m_active ? 1 : 0)); }

// If already active, returns quietly. If permanently disabled, throws kPermanentlyDisabled. If the
// module fails to start, throws kStartFailed with m_active unchanged. m_active is set before
// Wardel and AMSI start, and their failures are only logged and reported, so filtering counts as
// active even if both fail.
void RealTimeProtectionService::StartFiltering() {
  std::lock_guard lock(m_stateLock);
  LogInformation("Rtp start filtering ...");
  if (m_active) {
    LogInformation("Rtp is already active. Skip start.");
    return;
  }
  if (!IsRtpPermanentEnabled()) {
    Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip Start.");
    ThrowTvxError("Real-time scanning is permanently disabled. Cannot start", kPermanentlyDisabled);
  }
  if (const DWORD status = m_module->Start(); status != 0) {
    Logging::LogError(g_log, "Rtp start filtering failed: {}", status);
    ThrowTvxError("Rtp start filtering failed", kStartFailed);
  }
  m_active = true;
  // Wardel starts only while its own permanent-disable flag is clear.
  if (auto wardel = DiObjects::Get<IWardelProtectionService>()) {
    try {
      if (!wardel->IsProtectionPermanentlyDisabled()) wardel->Start();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Wardel protection failed to start: {}", e.what());
      ReportTelemetryError("Wardel protection failed to start", {{"exception", e.what()}, {"code", "40007"}});
    }
  }
  if (auto amsi = DiObjects::Get<IAmsiEngine>()) {
    try {
      amsi->Start();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "AMSI failed to start: {}", e.what());
      ReportTelemetryError("AMSI failed to start", {{"exception", e.what()}, {"code", "40007"}});
    }
  }
  PublishStatus();
  LogInformation("Starting Rtp done");
}

void RealTimeProtectionService::StopProtection() {
  const bool before = m_active;
  StopFiltering();
  if (m_active != before) PostEvent("RealTimeProtection OnStatusChange", {{"New status", "Deactivated"}});
}

// A failed module stop leaves m_active true. Wardel and AMSI are still stopped, the unchanged
// status is published, and nothing is thrown.
void RealTimeProtectionService::StopFiltering() {
  std::lock_guard lock(m_stateLock);
  LogInformation("Stopping Rtp ...");
  if (!m_active) {
    LogInformation("Rtp is already stopped.");
    return;
  }
  if (const DWORD status = m_module->Stop(); status == 0) {
    m_active = false;
  } else {
    Logging::LogError(g_log, "Rtp stop filtering failed: {}", status);
    ReportTelemetryError("Rtp stop filtering failed", {{"code", std::to_string(status)}});
  }
  if (auto wardel = DiObjects::Get<IWardelProtectionService>()) {
    try {
      wardel->Stop();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "Wardel protection failed to stop: {}", e.what());
      ReportTelemetryError("Wardel protection failed to stop", {{"exception", e.what()}});
    }
  }
  if (auto amsi = DiObjects::Get<IAmsiEngine>()) {
    try {
      amsi->Stop();
    } catch (const std::exception& e) {
      Logging::LogError(g_log, "AMSI failed to stop: {}", e.what());
      ReportTelemetryError("AMSI failed to stop", {{"exception", e.what()}});
    }
  }
  PublishStatus();
  LogInformation("Stopping Rtp done");
}

// Refused while an update runs. Pending behavior detections are released and drained before the
// stop. Security Center is unregistered before the setting is cleared, because WscUnregister skips
// its work once the setting says disabled.
void RealTimeProtectionService::DisableProtectionPermanently() {
  std::lock_guard lock(m_stateLock);
  LogInformation("Disable real-time scanning permanently");
  if (IsUpdateInProgress()) {
    Logging::LogWarning(g_log,
                        "Tvx is updating. Real-time scanning cannot be permanently disabled now. Try again later");
    ThrowTvxError("Tvx is updating. Real-time scanning cannot be permanently disabled now.", kUpdating);
  }
  ReleaseAllPendingBehaviorDetections();
  WaitUntilNoPendingBehaviorDetections();
  StopFiltering();
  if (IsRtpPermanentEnabled()) {
    WscUnregister();
    GetAppSettingsStorage().Set("Rtp.IsPermanentEnabled", false);
    LogInformation("Real-time scanning was disabled permanently");
  } else {
    LogInformation("Real-time scanning is already disabled");
  }
}

// If already enabled, only starts filtering when it is off. Otherwise the setting is turned on
// before WscRegister, which skips while disabled. A system_error from registration or start marks
// a reboot as needed and is rethrown, with the setting left enabled.
void RealTimeProtectionService::EnableProtectionPermanently() {
  std::lock_guard lock(m_stateLock);
  LogInformation("Enable real-time scanning permanently");
  if (IsRtpPermanentEnabled()) {
    LogInformation("Real-time scanning is already enabled");
    if (!m_active) StartFiltering();
    return;
  }
  if (IsUpdateInProgress()) {
    Logging::LogWarning(g_log, "Tvx is updating. Real-time scanning cannot be permanently enabled now. Try again later");
    ThrowTvxError("Tvx is updating. Real-time scanning cannot be permanently enabled now.", kUpdating);
  }
  try {
    GetAppSettingsStorage().Set("Rtp.IsPermanentEnabled", true);
    WscRegister();
    StartFiltering();
  } catch (const std::system_error& e) {
    Logging::LogWarning(g_log, "Permanently enable real-time scanning requires a reboot. Reason {}", e.what());
    OnRebootNeeded(0, e.code().value());
    throw;
  }
  LogInformation("Real-time scanning was re-enabled");
}

// Adds the module's current counters to the totals stored in settings: 5 local scans from the
// module and 100 stored give 105. A module failure throws with its status.
ScanCounters RealTimeProtectionService::GetScanCounters() {
  std::uint32_t local = 0, cloud = 0, detections = 0;
  if (const DWORD status = m_module->GetNumberOfScans(false, local, cloud, detections); status != 0) {
    const std::string text = fmt::format("Failed to get scan counters. Error: {}", status);
    Logging::LogError(g_log, text);
    ThrowSystemError(text, status);
  }
  auto& storage = GetAppSettingsStorage();
  return {local + storage.Get("Rtp.LocalScanCount", std::uint64_t{0}),
          cloud + storage.Get("Rtp.CloudScanCount", std::uint64_t{0}),
          detections + storage.Get("Rtp.DetectionCount", std::uint64_t{0})};
}

// Resets both halves: the module through reset set to true, then the three stored totals to 0.
void RealTimeProtectionService::ResetScanCounters() {
  std::uint32_t local = 0, cloud = 0, detections = 0;
  if (const DWORD status = m_module->GetNumberOfScans(true, local, cloud, detections); status != 0) {
    const std::string text = fmt::format("Failed to reset scan counters. Error: {}", status);
    Logging::LogError(g_log, text);
    ThrowSystemError(text, status);
  }
  auto& storage = GetAppSettingsStorage();
  for (const char* key : {"Rtp.LocalScanCount", "Rtp.CloudScanCount", "Rtp.DetectionCount"})
    storage.Set(key, std::uint64_t{0});
}

// Runs at most once per successful Initialize. Current totals are written to settings before the
// module is uninitialized, which is where the stored part of GetScanCounters comes from. Any
// failure there is swallowed so the module still gets its UnInitialize.
void RealTimeProtectionService::Uninitialize() {
  if (!m_initialized) return;
  m_initialized = false;
  try {
    const ScanCounters totals = GetScanCounters();
    auto& storage = GetAppSettingsStorage();
    storage.Set("Rtp.LocalScanCount", totals.localScanCount);
    storage.Set("Rtp.CloudScanCount", totals.cloudScanCount);
    storage.Set("Rtp.DetectionCount", totals.detectionCount);
  } catch (...) {
  }
  if (const DWORD status = m_module->UnInitialize(); status != 0)
    Logging::LogError(g_log, "Client UnInitialize failed: {}", status);
}

// Returns an empty map when there is no module. The module call's status is not checked, so only
// what it placed in list is copied, with null names or values as empty strings and later duplicate
// names overwriting earlier ones.
std::map<std::string, std::string> RealTimeProtectionService::GetStatistics() {
  std::map<std::string, std::string> statistics;
  if (!m_module) {
    Logging::LogError(g_log, "RealTimeProtectionService not initialized");
    return statistics;
  }
  try {
    RtpStatisticsList list{};
    m_module->GetStatistics(0, list);
    for (std::uint32_t i = 0; list.entries && i < list.count; ++i)
      statistics[list.entries[i].name ? list.entries[i].name : ""] = list.entries[i].value ? list.entries[i].value : "";
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "RTP GetStatistics failed with error {}", e.what());
  }
  return statistics;
}

std::vector<std::string> RealTimeProtectionService::GetTempFiles() {
  std::vector<std::string> files;
  // A failing call discards whatever it appended.
  if (m_module->GetTempFiles(files) != 0) files.clear();
  return files;
}

void RealTimeProtectionService::SetTrustedInstallerInfo(DWORD processId, DWORD parentProcessId,
                                                        const std::string& programPath, bool stopped) {
  const DWORD status = m_module->SetTrustedInstallerInfo(processId, parentProcessId, programPath, stopped);
  // Statuses 0 and 2 pass silently; any other status is only logged.
  if (status == 0 || status == 2) return;
  Logging::LogWarning(g_log, "Set TrustedInstaller Info {} ProgramPath={} PID={} ParentPiD={} failed with error: {}",
                      stopped ? "STOPPED" : "STARTED", programPath, processId, parentProcessId, status);
}

// Codes are logged signed but sent as unsigned text, so -1 appears as 4294967295 in the event and
// the telemetry. RebootNeeded goes through the updater when one exists and is not running an
// update, and through this service's sink otherwise.
void RealTimeProtectionService::OnRebootNeeded(std::int32_t reason, std::int32_t code) {
  m_rebootNeeded = true;
  const std::string reasonText = std::to_string(static_cast<std::uint32_t>(reason));
  const std::string codeText = std::to_string(static_cast<std::uint32_t>(code));
  Logging::LogWarning(g_log, "{} (Reason: {} - Code: {})", "Realtime protection requires a reboot", reason, code);
  PostEvent("RealTimeProtection OnRebootNeeded", {{"Reason", reasonText}, {"Code", codeText}});
  ReportTelemetryWarning("Realtime protection requires a reboot", {{"reason_code", reasonText}, {"error_code", codeText}});
  auto updater = DiObjects::Get<IRtpUpdaterService>();
  if (updater && !updater->IsUpdateRunning())
    updater->PublishEvent("RebootNeeded", Json::Value());
  else
    Publish("RebootNeeded", Json::Value());
}

// Skips when permanently disabled; otherwise a module failure throws, unlike the other Security
// Center steps.
void RealTimeProtectionService::WscRegister() {
  LogInformation("Registering as antivirus in WSC");
  if (!IsRtpPermanentEnabled()) {
    Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip register in WSC");
    return;
  }
  const std::string name = GetWscAppName();
  // The tool name is appended directly to the executable folder text.
  const std::string repairTool = ExecutableFolderUtf8() + "wsc_repair.exe";
  const WscRegistrationRecord record = MakeWscRecord(name, repairTool);
  if (const DWORD status = m_module->WindowsSecurityCenterRegisterAsync(record); status != 0) {
    Logging::LogError(g_log, "Registering as antivirus in WSC failed. Error: {}", status);
    ThrowSystemError("Registering as antivirus in WSC failed.", status);
  }
}

void RealTimeProtectionService::WscContinueReporting() {
  GuardWsc("Continue", "Continue reporting to WSC as antivirus failed!", [&] {
    LogInformation("Continue reporting as antivirus in WSC");
    if (!IsRtpPermanentEnabled()) {
      Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip continue reporting to WSC");
      return;
    }
    const std::string name = GetWscAppName();
    const std::string repairTool = ExecutableFolderUtf8() + "wsc_repair.exe";
    const WscRegistrationRecord record = MakeWscRecord(name, repairTool);
    if (const DWORD status = m_module->WindowsSecurityCenterContinueReportingAsync(record); status != 0)
      ThrowSystemError("Continue reporting as antivirus in WSC failed", status);
  });
}

void RealTimeProtectionService::WscPauseReporting() {
  GuardWsc("Pause", "Pause reporting to WSC as antivirus failed!", [&] {
    LogInformation("Pause reporting as antivirus in WSC");
    if (!IsRtpPermanentEnabled()) {
      Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip pause reporting to WSC");
      return;
    }
    if (const DWORD status = m_module->WindowsSecurityCenterPauseReportingAsync(); status != 0)
      ThrowSystemError("Pause reporting as antivirus in WSC failed", status);
  });
}

// Unregister failures are only logged.
void RealTimeProtectionService::WscUnregister() {
  LogInformation("Unregistering as antivirus from WSC");
  if (!IsRtpPermanentEnabled()) {
    Logging::LogWarning(g_log, "Real-time scanning is permanently disabled. Skip unregister from WSC");
    return;
  }
  if (const DWORD status = m_module->WindowsSecurityCenterUnregister(kWscUnregisterTimeout); status != 0)
    Logging::LogError(g_log, "Unregistering as antivirus from WSC failed: {}", status);
}

// Runs onaccess_setup.exe install with the driver folder for the OS architecture and this
// process's path. Every std exception and any non-zero exit code are only logged, so Initialize
// retries regardless.
void RealTimeProtectionService::RepairModule() {
  try {
    std::wstring architecture;
    const Architecture os = g_osInfo.GetOsArchitecture();
    switch (os) {
      case Architecture::X64: architecture = L"X64"; break;
      case Architecture::X86: architecture = L"Win32"; break;
      case Architecture::Arm64: architecture = L"arm64"; break;
      default: throw std::runtime_error("Unknown process architecture: " + GetArchitectureName(os));
    }
    const std::wstring folder = GetModuleDirectory(nullptr);
    const std::wstring drivers = JoinPath(JoinPath(folder, L"drivers"), architecture);
    const std::string arguments = " install /drivers-path=\"" + PathToUtf8OrShortPath(drivers) +
                                  "\" /client-path=\"" + PathToUtf8OrShortPath(GetModulePath(nullptr)) + "\"";
    // The injected factory wins; an empty factory or a null helper falls back to ProcessHelper.
    std::shared_ptr<IProcessHelper> helper = m_processHelperFactory ? m_processHelperFactory() : nullptr;
    if (!helper) helper = std::make_shared<ProcessHelper>();
    // The wait goes through the platform's time scale, so tests need not wait 30 seconds.
    const std::uint32_t seconds =
        std::max<std::uint32_t>(1, (Platform::ScaledMilliseconds(kRepairTimeoutSeconds * 1000) + 999) / 1000);
    const DWORD exitCode =
        helper->RunProcessAndWait(JoinPath(folder, L"onaccess_setup.exe"), Utf8ToWide(arguments), 0, seconds);
    if (exitCode != 0) Logging::LogWarning(g_log, "Failed to repair using onaccess_setup. ExitCode: {}", exitCode);
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Failed to repair using onaccess_setup. Error: {}", e.what());
  }
}

// Needs the module binding from DiObjects. kAmPplUnsupported, or a Windows 10 build below 15063,
// skips installation quietly. Any other non-zero answer, including kMissingExport for an absent
// export, throws. Every std exception is logged and rethrown.
void InstallSpecificElamDriver(const std::wstring& driverPath, std::uint32_t value) {
  try {
    auto module = DiObjects::Get<RealTimeProtectionService::Module>();
    if (!module) {
      Logging::LogError(g_log, "InstallSpecificElamDriver: Could not instantiate RTP SDK");
      throw std::runtime_error("InstallSpecificElamDriver: Could not instantiate RTP SDK");
    }
    const DWORD supported = module->IsAmPplSupported();
    if (supported == kAmPplUnsupported) {
      LogInformation("Amppl is not supported by RTP. Skip ELAM installation");
      return;
    }
    if (supported != 0) {
      const std::string text = fmt::format(
          "InstallSpecificElamDriver: Failed to get the AM-PPL support function from the realtime protection SDK: {}",
          supported);
      Logging::LogError(g_log, text);
      throw std::runtime_error(text);
    }
    if (!g_osInfo.IsWindows10BuildOrGreater(15063)) {
      LogInformation("Amppl is not supported because OS too old. Skip ELAM installation");
      return;
    }
    if (const DWORD status = module->InstallSpecificElamDriver(driverPath, value); status != 0) {
      const std::string text =
          fmt::format("Failed to install specific Elam using the realtime protection SDK: {}", status);
      Logging::LogError(g_log, text);
      ThrowSystemError(text, status);
    }
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Exception while get the AM-PPL support from the realtime protection SDK: {}", e.what());
    throw;
  }
}

// Loads onaccess.dll from folder on its own, apart from any service instance, asks
// RtpIsAmPplSupportedV3, and frees the library again. Returns 127 for a missing file, a missing
// export, or any std exception including a failed load. Otherwise returns the export's answer,
// logged as an error unless it is 0 or kAmPplUnsupported.
std::int32_t IsRtpAmPplSupported(const std::wstring& folder) {
  try {
    const std::wstring path = JoinPath(folder, L"onaccess.dll");
    if (!PathExists(path)) {
      Logging::LogWarning(g_log, "The realtime protection SDK does not exist: {}", path);
      return 127;
    }
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) throw std::runtime_error("module not initialized");
    const auto entry = reinterpret_cast<Exports::IsAmPplSupported>(GetProcAddress(module, "RtpIsAmPplSupportedV3"));
    if (!entry) {
      // The last error is read before GetFileAttributesW can replace it.
      const DWORD error = GetLastError();
      const DWORD attributes = GetFileAttributesW(path.c_str());
      Logging::LogWarning(g_log,
                          "Failed to get the AM-PPL support function from the realtime protection SDK: {}. "
                          "onaccess.dll file status: {}",
                          error, (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "directory" : "regular");
      FreeLibrary(module);
      return 127;
    }
    const auto result = static_cast<std::int32_t>(entry());
    if (result != 0 && result != static_cast<std::int32_t>(kAmPplUnsupported))
      Logging::LogError(g_log, "Failed to get the AM-PPL support from the realtime protection SDK: {}", result);
    FreeLibrary(module);
    return result;
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Exception while get the AM-PPL support from the realtime protection SDK: {}",
                        e.what());
    return 127;
  }
}

}  // namespace Velqa::Tarvex

// The module's alerts: the decision before it acts, what follows after, the
// exclusion question, the alert event and the usage event.
#include <system_error>

#include "behaviour/wardel_protection_service.h"
#include "caching/file_exclusion.h"
#include "common/anonymization.h"
#include "common/data_folders.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"
#include "common/unique_id.h"
#include "common/usage_event_tracker.h"
#include "engine/core_sdk_loader.h"
#include "fileprotection/quarantine_service.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/rtp_callbacks.h"
#include "fileprotection/rtp_records.h"

namespace Velqa::Tarvex {
namespace {

using namespace WardelProtection;

const Logging::Logger g_log("WardelProtection");
// Codes the module uses for an alert's final state, its status and the answer to its pre-alert
// question. The state and status codes match the names StateName and StatusName give below.
constexpr AlertState kAllowed = 0;
constexpr AlertState kSuspended = 1;
constexpr AlertState kBlocked = 3;
constexpr AlertState kQuarantined = 4;
constexpr AlertStatus kSuccess = 0;
constexpr AlertStatus kRebootRequired = 2;
constexpr ActionOnAlert kUndecided = 0;
constexpr ActionOnAlert kAct = 1;
constexpr ActionOnAlert kAllow = 2;

// dynamic_pointer_cast yields null both when nothing is registered and when the registered service
// is some other implementation. Callers then skip the real-time hand-offs.
std::shared_ptr<RealTimeProtectionService> FindRtp() {
  return std::dynamic_pointer_cast<RealTimeProtectionService>(DiObjects::Get<IRealTimeProtectionService>());
}

// loaderPresent reports whether a loader exists at all, separately from whether it has an
// exclusion object. ExclusionQuery uses this to stay silent in the first case and warn in the
// second.
std::shared_ptr<Caching::FileExclusion> FindExclusions(bool& loaderPresent) {
  const auto loader = DiObjects::Get<CoreSdk::CoreSdkLoader>();
  loaderPresent = loader != nullptr;
  return loader ? loader->Exclusions() : nullptr;
}

// The hash is lower-cased so comparisons do not depend on the case the module reports it in; null
// details give an empty text.
std::string Sha256Of(const AlertDetails* details) {
  return details ? StringToLowerCopy(ToUtf8OrDefault(details->sha256)) : std::string();
}

// Unknown codes give an empty name, which goes into the usage event as it is.
std::string StatusName(AlertStatus status) {
  switch (status) {
    case 0: return "Success";
    case 1: return "Failure";
    case 2: return "RebootRequired";
    default: return "";
  }
}

std::string StateName(AlertState state) {
  switch (state) {
    case 0: return "Allowed";
    case 1: return "Suspended";
    case 2: return "Skipped";
    case 3: return "Blocked";
    case 4: return "Quarantined";
    default: return "";
  }
}

// The module's details of an alert, freed when the holder goes.
struct HeldDetails {
  // The binding is kept with the details so they are freed through the same binding that returned
  // them. code starts at kNotInitialized, so a service without a binding reads as a failed lookup.
  std::shared_ptr<WardelProtectionCpp> binding;
  AlertDetails* details = nullptr;
  Result code = kNotInitialized;
  // Nothing is freed when either part is missing, so a failed lookup needs no cleanup.
  ~HeldDetails() {
    if (binding && details) binding->FreeAlertDetails(details);
  }
};

// Without a binding, held stays empty and its code stays kNotInitialized.
void GetDetails(WardelProtectionService& service, std::uint32_t alertId, HeldDetails& held) {
  held.binding = service.Binding();
  if (held.binding) held.code = held.binding->GetAlertDetails(alertId, held.details);
}

void AddAlertFile(Telemetry::ITelemetryReport& report, const std::string& path8, const std::wstring& path) {
  if (const auto result = report.AddFile(path.c_str(), 4, nullptr, false, 0, 0))
    Logging::LogError(g_log, "[WardelProtection] OnPreAlertCallback TelemetryReport::AddFile error {} on [Path = {} ]",
                      result, path8);
}

// Decides before the module acts. A failed lookup answers kUndecided and a hash exclusion answers
// kAllow. Otherwise a report naming the file is stored under alertId, and then the alert action
// picks kAllow for report only (action 1) or kAct.
ActionOnAlert PreAlert(WardelProtectionService& service, std::uint32_t alertId) {
  HeldDetails held;
  GetDetails(service, alertId, held);
  if (held.code != 0) {
    Logging::LogWarning(g_log, "[WardelProtection] OnPreAlertCallback could not get alert details: {}", held.code);
    return kUndecided;
  }
  // The lookup can succeed and still return no details; the warning then shows 0 as its code.
  if (!held.details) {
    Logging::LogWarning(g_log, "[WardelProtection] OnPreAlertCallback could not get alert details: {}. Alert detail is nullptr",
                        0);
    return kUndecided;
  }
  const AlertDetails& details = *held.details;
  const std::string path = ToUtf8OrDefault(details.filePath);
  Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] OnPreAlertCallback [Path = {} ]", path);
  if (IsAlertHashExcluded(&details)) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "[WardelProtection] OnPreAlertCallback [Path = {} ] [SHA256 = {}] is whitelisted by hash exclusion",
                 path, Sha256Of(&details));
    return kAllow;
  }
  auto report = std::make_unique<Telemetry::TelemetryReport>(3, 3);
  // The second file path is tried only when adding the first one failed, and only when the module
  // gave a non-empty second path.
  if (const auto result = report->AddFile(ToWide(details.filePath).c_str(), 4, nullptr, false, 0, 0)) {
    Logging::LogError(g_log, "[WardelProtection] OnPreAlertCallback TelemetryReport::AddFile error {} on [Path = {} ]",
                      result, path);
    const std::wstring second = ToWide(details.secondFilePath);
    if (!second.empty()) AddAlertFile(*report, ToUtf8OrDefault(details.secondFilePath), second);
  }
  // The report is stored before the action check, so an alert allowed in report-only mode still
  // has its report for the module's later telemetry request.
  service.StoreAlertReport(alertId, std::move(report));
  if (service.GetAlertAction() == 1) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "[WardelProtection] OnPreAlertCallback [Path = {} ] AlertAction is ReportOnly, allowing", path);
    return kAllow;
  }
  return kAct;
}

// Acts on the module's final result. Details may be null even when the lookup code is 0, so each
// use of them is guarded.
void PostAlert(WardelProtectionService& service, std::uint32_t alertId, AlertState state, AlertStatus status) {
  HeldDetails held;
  GetDetails(service, alertId, held);
  if (held.code != 0) {
    Logging::LogWarning(g_log, "[WardelProtection] OnPostAlertCallback could not get alert details: {}", held.code);
    return;
  }
  const AlertDetails* details = held.details;
  const std::string result = status == kSuccess ? "SUCCESS" : "FAIL";
  const std::string path = details ? ToUtf8OrDefault(details->filePath) : std::string();
  // An allowed alert raises an event only in report-only mode and only when its hash is not
  // excluded; otherwise it is just logged.
  if (state == kAllowed) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] [Alert {}] Allow {}.", alertId, result);
    if (service.GetAlertAction() == 1 && !IsAlertHashExcluded(details)) {
      service.SendAlertEvent(details, 1, "");
      SendBehaviorDetectionUsageEvent(details, kAllowed, status);
    }
    return;
  }
  // One group id ties together this alert's event, its detection record and its remediation
  // result.
  const std::string groupId = MakeQuarantineGroupId();
  const std::string name = details ? ToUtf8OrDefault(details->detectionName) : std::string();
  const std::string sha256 = Sha256Of(details);
  // Blocked sends the event, then a detection record and a quick-scan recommendation when
  // real-time protection is present. Suspended sends the event only. Quarantined sends no alert
  // event, but updates the quarantine list and sends a remediation result.
  if (state == kBlocked) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] [Alert {}] Block {} [Path = {} ]",
                 alertId, result, path);
    service.SendAlertEvent(details, service.GetAlertAction(), groupId);
    if (const auto rtp = FindRtp()) {
      FileDetection detection;
      // Without details the process id falls back to 0.
      detection.processId = details ? static_cast<std::int32_t>(details->processId) : 0;
      detection.filePath = path;
      detection.malwareName = name;
      detection.scanResult = 1;
      detection.errorNumber = 0;
      detection.sha256 = sha256;
      detection.quarantineGroupId = groupId;
      rtp->OnMalwareDetected(detection.ToJson());
      RecommendQuickScan(*rtp, "A recommendation to start a quick scan has been sent due to a wardel alert.");
    }
  } else if (state == kSuspended) {
    Logging::Log(g_log, Logging::LogSeverity::Information, "[WardelProtection] [Alert {}] Suspend {} [Path = {} ]",
                 alertId, result, path);
    service.SendAlertEvent(details, service.GetAlertAction(), groupId);
  } else if (state == kQuarantined) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "[WardelProtection] [Alert {}] Quarantine {} [Path = {} ] [Detection = {}] [sha256 = {}] [Quarantine "
                 "Group Id = {}]",
                 alertId, result, path, name, sha256, groupId);
    // Only a successful or reboot-pending quarantine adds an item to the quarantine list. A failed
    // one is still reported below as a remediation with success false.
    if (status == kSuccess || status == kRebootRequired) {
      if (const auto quarantine =
              std::dynamic_pointer_cast<QuarantineService>(DiObjects::Get<IQuarantineService>())) {
        quarantine->NotifyItemAdded({alertId, details ? details->time : 0,
                                     details ? ToWide(details->filePath) : std::wstring(),
                                     details ? ToWide(details->detectionName) : std::wstring()});
      } else {
        Logging::LogWarning(g_log, "[WardelProtection] onPostAlertCallback could not get QuarantineService!");
      }
    }
    if (const auto rtp = FindRtp()) {
      RemediationResult remediation;
      remediation.filePath = path;
      remediation.malwareName = name;
      remediation.quarantineGroupId = groupId;
      remediation.success = status == kSuccess;
      remediation.rebootNeeded = status == kRebootRequired;
      remediation.sha256 = sha256;
      rtp->OnRemediationFinished(remediation);
    }
  }
  // Every state except Allowed reaches this point, including Skipped, which has no branch above.
  SendBehaviorDetectionUsageEvent(details, state, status);
}

// A null path or no loader answers false quietly, and a loader without exclusions answers false
// with a warning. Process exclusions are checked before path exclusions, on the normalised UTF-8
// path. An exception during the check is logged and answered with false.
bool ExclusionQuery(const wchar_t* path) {
  if (!path) return false;
  bool loaderPresent = false;
  const auto exclusions = FindExclusions(loaderPresent);
  if (!loaderPresent) return false;
  if (!exclusions) {
    Logging::LogWarning(g_log, "[WardelProtection] File exclusion object unavailable! Cannot handle: {}", path);
    return false;
  }
  try {
    const std::string text = PathToUtf8(NormalizePath(path));
    if (exclusions->IsProcessExcluded(text, nullptr)) {
      Logging::LogDebug(g_log, "[WardelProtection] Process excluded by process exclusion: {}", path);
      return true;
    }
    if (exclusions->IsPathExcluded(text, nullptr)) {
      Logging::LogDebug(g_log, "[WardelProtection] Process excluded by path exclusion: {}", path);
      return true;
    }
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "[WardelProtection] Unexpected exclusion check error for path '{}': {}", path, e.what());
  }
  return false;
}

}  // namespace

Json::Value WardelAlertToJson(const WardelAlert& alert) {
  Json::Value json(Json::objectValue);
  json["id"] = alert.id;
  json["malwareName"] = alert.malwareName;
  json["pid"] = alert.pid;
  json["filePath"] = alert.filePath;
  json["parentProcessId"] = alert.parentProcessId;
  json["parentProcessPath"] = alert.parentProcessPath;
  json["alertAction"] = alert.alertAction;
  json["sha256"] = alert.sha256;
  json["quarantineGroupId"] = alert.quarantineGroupId;
  return json;
}

// A fresh GUID text in lower case on every call.
std::string MakeQuarantineGroupId() { return StringToLowerCopy(CreateGuidText()); }

// Builds the event from the module's details; with null details only the action and group id are
// filled. For alert 7 the id reads WardelAlert:7. The result is published as OnWardelAlert with
// the alert under data.
void WardelProtectionService::SendAlertEvent(const AlertDetails* details, std::int32_t action,
                                             const std::string& groupId) {
  WardelAlert alert;
  if (details) {
    alert.id = "WardelAlert:" + std::to_string(details->alertId);
    alert.malwareName = ToUtf8OrDefault(details->detectionName);
    alert.pid = static_cast<std::int32_t>(details->processId);
    alert.filePath = ToUtf8OrDefault(details->filePath);
    alert.parentProcessId = static_cast<std::int32_t>(details->parentProcessId);
    alert.sha256 = Sha256Of(details);
  }
  alert.alertAction = action;
  alert.quarantineGroupId = groupId;
  Json::Value payload(Json::objectValue);
  payload["data"] = WardelAlertToJson(alert);
  Publish("OnWardelAlert", payload);
}

// False when there are no exclusions, no details or no hash; otherwise the lower-cased hash is
// checked.
bool IsAlertHashExcluded(const AlertDetails* details) {
  bool loaderPresent = false;
  const auto exclusions = FindExclusions(loaderPresent);
  if (!exclusions || !details || !details->sha256) return false;
  return exclusions->IsHashExcluded(Sha256Of(details), nullptr);
}

// An empty file path is passed on as empty rather than anonymised. Any exception while building or
// posting the event is logged and not passed on.
void SendBehaviorDetectionUsageEvent(const AlertDetails* details, AlertState state, AlertStatus status) {
  const std::string event = "Wardel OnBehaviorDetection";
  if (!details) {
    Logging::LogWarning(g_log, "[WardelProtection] Cannot send Wardel Mixpanel event because data is not available");
    return;
  }
  try {
    const std::string path = ToUtf8OrDefault(details->filePath);
    UsageEventProperties properties;
    properties["MalwareName"] = ToUtf8OrDefault(details->detectionName);
    properties["FilePath"] = path.empty() ? path : AnonymizePath(path);
    properties["Sha256"] = Sha256Of(details);
    properties["FileSize"] = std::to_string(details->fileSize);
    properties["Result"] = StatusName(status);
    properties["Action"] = StateName(state);
    PostFeatureUsageEvent(event, std::move(properties));
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "Sending <{}> Mixpanel event failed <{}>", event, e.what());
  }
}

// A null context answers kAct without looking anything up, while an exception answers kUndecided;
// no exception escapes into the module.
ActionOnAlert OnPreAlertCallback(std::uint32_t alertId, void* context) noexcept {
  if (!context) return kAct;
  try {
    return PreAlert(*static_cast<WardelProtectionService*>(context), alertId);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "[WardelProtection] OnPreAlertCallback failed: {}", e.what());
  } catch (...) {
    Logging::LogError(g_log, "[WardelProtection] OnPreAlertCallback failed: {}", "unknown error");
  }
  return kUndecided;
}

// No context, or an exception from PostAlert, only produces a log line.
void OnPostAlertCallback(std::uint32_t alertId, AlertState state, AlertStatus status, void* context) noexcept {
  if (!context) {
    Logging::LogWarning(g_log, "[WardelProtection] WardelProtectionService is not available! Abort OnPostAlertCallback");
    return;
  }
  try {
    PostAlert(*static_cast<WardelProtectionService*>(context), alertId, state, status);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "[WardelProtection] OnPostAlertCallback failed: {}", e.what());
  } catch (...) {
    Logging::LogError(g_log, "[WardelProtection] OnPostAlertCallback failed: {}", "unknown error");
  }
}

// The process id and the context are not used, and an exception of any type becomes false.
bool ExclusionQueryCallback(const wchar_t* path, std::uint32_t, void*) noexcept {
  try {
    return ExclusionQuery(path);
  } catch (...) {
    return false;
  }
}

}  // namespace Velqa::Tarvex

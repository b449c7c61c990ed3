/*
 * Bridges the real-time module's C callbacks into the service. Each callback runs its body through
 * Guard, turns the C strings into records (a null text reads empty, hashes are lower-cased) and
 * hands them to `context`. That context is the RealTimeProtectionService, except for behaviour
 * detections, where it is the PendingBehaviorDetections. A malware detection may also publish a
 * quick-scan recommendation, limited by the time stored under kQuickScanKey. Behaviour exclusions
 * go into BehaviorExclusionStore and come back out as one C string block, which the module returns
 * through ReleaseCStringArray.
 */
#include "fileprotection/rtp_callbacks.h"

#include <ctime>
#include <optional>

#include "caching/c_string_array.h"
#include "common/date_time.h"
#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "fileprotection/behavior_exclusion_store.h"
#include "fileprotection/pending_behavior_detections.h"
#include "fileprotection/realtime_protection_configurator_service.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/rtp_records.h"

namespace Velqa::Tarvex {
namespace {

using namespace RealtimeProtection;

const Logging::Logger g_log("Tarvex");
// App-settings key holding the time of the last recommendation, in seconds since the epoch as
// NowSeconds gives it.
const std::string kQuickScanKey = "NeedQuickScanEventDatetime";

// Null reads as the empty text before lower-casing, so the sha256 values built here are lower
// case.
std::string LowerText(const char* text) { return StringToLowerCopy(TextOrEmpty(text)); }

// The host registers the configurator under its interface.
std::shared_ptr<RealTimeProtectionConfiguratorService> FindConfigurator() {
  // Null when the registered object is not of this concrete class; the callers treat null as
  // having no configurator.
  return std::dynamic_pointer_cast<RealTimeProtectionConfiguratorService>(
      DiObjects::Get<IRealTimeProtectionConfiguratorService>());
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The callbacks are noexcept, so an exception escaping into the module's thread would end the
// process through std::terminate. A body that throws leaves the caller's result as it was, for
// example kNoVerdict.
template <typename Body>
void Guard(const char* callback, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "{} failed with error {}", callback, e.what());
  } catch (...) {
    Logging::LogError(g_log, "{} failed with an unknown error", callback);
  }
}

// A missing or non-integer value reads 0, the epoch itself, so IsQuickScanDue sees an earlier year
// and recommends a scan.
std::int64_t StoredQuickScanTime() {
  const Json::Value stored = GetAppSettingsStorage().Get(kQuickScanKey, Json::Value());
  return stored.isInt64() ? stored.asInt64() : 0;
}

}  // namespace

// The time is stored only after Publish returns. If Publish throws, nothing is stored and the
// exception reaches the caller's Guard, so the next detection tries again.
void RecommendQuickScan(RealTimeProtectionService& service, std::string_view debugLine) {
  const std::int64_t now = NowSeconds();
  if (!IsQuickScanDue(StoredQuickScanTime(), now)) return;
  service.Publish("QuickScanNeeded", Json::Value());
  GetAppSettingsStorage().Set(kQuickScanKey, now);
  Logging::LogDebug(g_log, "{}", debugLine);
}

// A member is taken only when it has the expected JSON kind: an "action" given as the string "1"
// leaves action 0.
VerdictRequest ReadVerdictRequest(const Json::Value& parameters) noexcept {
  VerdictRequest request;
  if (!parameters.isObject()) return request;
  const Json::Value& id = parameters["behaviorDetectionId"];
  const Json::Value& action = parameters["action"];
  if (id.isString()) request.id = id.asString();
  if (action.isInt()) request.action = action.asInt();
  return request;
}

std::string GetDetectionActionName(std::int32_t action) {
  switch (action) {
    case 0: return "BlockAndRemediate";
    case 1: return "BlockOnly";
    case 2: return "ReportOnly";
    default: return "";
  }
}

std::int32_t CurrentDetectionAction() {
  const auto configurator = FindConfigurator();
  return configurator ? configurator->GetDetectionAction() : 0;
}

// Compares UTC calendar fields from POSIX gmtime_r, year first and then day of the year. A stored
// day 100 with now on day 100 gives false at any hour. Now on day 101 gives true, even one minute
// after a stored 23:59.
bool IsQuickScanDue(std::int64_t storedSeconds, std::int64_t nowSeconds) {
  const auto split = [](std::int64_t seconds) -> std::optional<std::tm> {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (!gmtime_r(&time, &fields)) return std::nullopt;
    return fields;
  };
  const auto stored = split(storedSeconds);
  const auto now = split(nowSeconds);
  // A stored time that cannot be read counts as never sent.
  if (!stored) return true;
  // No recommendation is made and no time is written.
  if (!now) return false;
  return now->tm_year > stored->tm_year || now->tm_yday >= stored->tm_yday + 1;
}

// The FileDetection keeps scanResult 1 and errorNumber 0. The usage event reads the configurator's
// detection action at the moment of the call.
void MalwareFoundCallback(void* context, std::int32_t processId, const char* filePath, const char* commandLine,
                          const char* malwareName, const char* quarantineGroupId, const char* sha256) noexcept {
  Guard("MalwareFoundCallback", [&] {
    if (!context) {
      Logging::LogWarning(g_log, "Internal error: MalwareFoundCallback called without a context.");
      return;
    }
    auto& service = *static_cast<RealTimeProtectionService*>(context);
    FileDetection detection;
    detection.processId = processId;
    detection.filePath = TextOrEmpty(filePath);
    detection.malwareName = TextOrEmpty(malwareName);
    detection.sha256 = LowerText(sha256);
    detection.quarantineGroupId = TextOrEmpty(quarantineGroupId);
    // The command line goes only to the debug log and the usage event, not into the record.
    const std::string cmdLine = TextOrEmpty(commandLine);
    Logging::LogWarning(g_log, "Detection found: '{}' Path: '{}' Sha256: '{}' Quarantine Group Id '{}'",
                        detection.malwareName, detection.filePath, detection.sha256, detection.quarantineGroupId);
    Logging::LogDebug(g_log, " - PID: {}\r\n - CmdLine: {}", processId, cmdLine);
    PostFeatureUsageEvent("RealTimeProtection OnFileDetection",
                          {{"CmdLine", cmdLine},
                           {"MalwareName", detection.malwareName},
                           {"DetectionAction", GetDetectionActionName(CurrentDetectionAction())}});
    service.OnMalwareDetected(detection.ToJson());
    // Runs after the service has the detection, so a throw here cannot keep the detection from the
    // service.
    RecommendQuickScan(service,
                       "A recommendation to start a quick scan has been sent due to a RealTimeProtection detection.");
  });
}

void RtpFileAccessBlockedCallback(void* context, std::uint32_t processId, const char* processName, const char* sid,
                                  const char* filePath) noexcept {
  Guard("RtpFileAccessBlockedCallback", [&] {
    if (!context) {
      Logging::LogWarning(g_log, "Internal error: RtpFileAccessBlockedCallback called without a context.");
      return;
    }
    Json::Value data(Json::objectValue);
    data["pid"] = processId;
    data["processName"] = TextOrEmpty(processName);
    data["sid"] = TextOrEmpty(sid);
    data["filePath"] = TextOrEmpty(filePath);
    Logging::LogWarning(g_log, "File access blocked: '{}'", data["filePath"].asString());
    Logging::LogDebug(g_log, " - PID: {} Process: {} SID: {}", processId, data["processName"].asString(),
                      data["sid"].asString());
    static_cast<RealTimeProtectionService*>(context)->OnFileAccessBlocked(data);
  });
}

// The module gets kNoVerdict for a null context or for any throw, WaitForVerdict included. The
// detection's id is not set here.
std::int32_t BehaviorDetectionCallback(void* context, std::uint32_t timeoutSeconds, std::int32_t processId,
                                       const char* filePath, const std::int32_t* parentProcessId,
                                       const char* parentProcessPath, const char* malwareName,
                                       const char* triggerInfo, const char* sha256,
                                       const char* quarantineGroupId) noexcept {
  std::int32_t verdict = PendingBehaviorDetections::kNoVerdict;
  Guard("BehaviorDetectionCallback", [&] {
    if (!context) {
      Logging::LogWarning(g_log, "Invalid context for behavior detection callback");
      return;
    }
    BehaviorDetection detection;
    detection.processId = processId;
    detection.filePath = TextOrEmpty(filePath);
    // A null pointer stores -1, the record's value for no parent.
    detection.parentProcessId = parentProcessId ? *parentProcessId : -1;
    detection.parentProcessPath = TextOrEmpty(parentProcessPath);
    detection.malwareName = TextOrEmpty(malwareName);
    detection.triggerInfo = TextOrEmpty(triggerInfo);
    detection.sha256 = LowerText(sha256);
    detection.quarantineGroupId = TextOrEmpty(quarantineGroupId);
    verdict = static_cast<PendingBehaviorDetections*>(context)->WaitForVerdict(timeoutSeconds, std::move(detection));
  });
  return verdict;
}

void RebootNeededCallback(void* context, RebootNeededInfo info) noexcept {
  Guard("RebootNeededCallback", [&] {
    // Logged before the context check, so the request still reaches the log when no service is
    // attached.
    Logging::LogWarning(g_log, "The update of realtime protection requires a reboot");
    if (!context) {
      Logging::LogError(g_log, "RealTimeProtectionService not initialized");
      return;
    }
    static_cast<RealTimeProtectionService*>(context)->OnRebootNeeded(info.reason, info.code);
  });
}

void RemediationFinishedCallback(void* context, std::int32_t status, RemediationFlags flags, const char* filePath,
                                 const char* malwareName, const char* quarantineGroupId, const char* sha256) noexcept {
  Guard("RemediationFinishedCallback", [&] {
    if (!context) {
      Logging::LogError(g_log, "RealTimeProtectionService not initialized");
      return;
    }
    RemediationResult result;
    result.filePath = TextOrEmpty(filePath);
    result.malwareName = TextOrEmpty(malwareName);
    result.quarantineGroupId = TextOrEmpty(quarantineGroupId);
    result.isGeneric = flags.generic;
    // Only status 0 counts as success; both 1 and -1 give false.
    result.success = status == 0;
    result.rescueMediumNeeded = flags.rescueMediumNeeded;
    result.rebootNeeded = flags.rebootNeeded;
    result.isRestartOfRemediationAfterRebootNeeded = flags.restartOfRemediationAfterRebootNeeded;
    result.configWasChanged = flags.configWasChanged;
    result.sha256 = LowerText(sha256);
    const auto yes = [](bool value) { return value ? "true" : "false"; };
    Logging::LogDebug(g_log,
                      "RemediationFinishedCallback was called: filePath = {} | malwareName = {} | "
                      "quarantineGroupId = {} | rebootNeeded = {} | rescueMediumNeeded = {} | configWasChanged = {} | "
                      "isRestartOfRemediationAfterRebootNeeded = {} | isGeneric = {} | sha256 = {}",
                      result.filePath, result.malwareName, result.quarantineGroupId, yes(result.rebootNeeded),
                      yes(result.rescueMediumNeeded), yes(result.configWasChanged),
                      yes(result.isRestartOfRemediationAfterRebootNeeded), yes(result.isGeneric), result.sha256);
    static_cast<RealTimeProtectionService*>(context)->OnRemediationFinished(result);
  });
}

// The context is unused, and the function returns 0 even when the body throws.
std::uint32_t BehaviorExclusionAddedCallback(void* context, const char* exclusionInfo, const char* processPath,
                                             const char* parentProcessPath, const char* malwareName) noexcept {
  Guard("BehaviorExclusionAddedCallback", [&] {
    (void)context;
    BehaviorExclusion exclusion;
    exclusion.exclusionInfo = TextOrEmpty(exclusionInfo);
    exclusion.processPath = TextOrEmpty(processPath);
    exclusion.parentProcessPath = TextOrEmpty(parentProcessPath);
    exclusion.malwareName = TextOrEmpty(malwareName);
    exclusion.timeStamp = DateTime{NowSeconds(), 0, false}.ToIsoString();
    // Under the store's mutex, so a client's removal running meanwhile is not undone.
    const bool stored = BehaviorExclusionStore::Update([&](Json::Value& list) { list.append(ToJson(exclusion)); });
    if (!stored)
      Logging::LogError(g_log, "The stored behavior exclusions are not a list; '{}' was not added",
                        exclusion.exclusionInfo);
    // The configurator is told even when nothing was stored.
    if (const auto configurator = FindConfigurator()) configurator->FireBehaviorExclusionListChanged();
  });
  return 0;
}

// With a null out-pointer it returns at once. Otherwise the outputs are reset first, so an early
// return or a throw leaves a null array, a count of 0 and a usable release function.
std::uint32_t GetBehaviorExclusionList(void*, char*** array, std::uint64_t* count,
                                       ReleaseCStringArrayFunction* release) noexcept {
  Guard("GetBehaviorExclusionList", [&] {
    if (!array || !count || !release) return;
    *array = nullptr;
    *count = 0;
    *release = &ReleaseCStringArray;
    std::vector<std::string> texts;
    // Counts skipped entries too. For stored entries A, a text holding a NUL, then B, the warning
    // names 2 and the module gets A and B with a count of 2.
    std::size_t position = 0;
    for (auto& exclusion : BehaviorExclusionStore::Read()) {
      ++position;
      // The module reads C strings: a text with a NUL would reach it cut, as another exclusion.
      if (exclusion.exclusionInfo.find('\0') != std::string::npos) {
        Logging::LogWarning(g_log, "Behavior exclusion {} skipped: its text holds a NUL character", position);
        continue;
      }
      texts.push_back(std::move(exclusion.exclusionInfo));
    }
    // An empty list hands out no block: the module's release does nothing for it.
    if (texts.empty()) return;
    const auto block = Caching::MakeCStringArray(std::move(texts));
    *array = block.strings;
    *count = block.count;
  });
  return 0;
}

// The Caching:: qualification calls the library's release rather than this same-named function.
// The caller's pointer is nulled afterwards, so a second call does nothing.
std::uint32_t ReleaseCStringArray(char*** array, std::uint64_t count) noexcept {
  if (count == 0 || !array || !*array) return 0;
  Caching::ReleaseCStringArray(*array, count);
  *array = nullptr;
  return 0;
}

}  // namespace Velqa::Tarvex

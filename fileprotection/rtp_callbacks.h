#pragma once
// The plain functions the real-time module calls back on its own threads. No
// exception leaves them: each catches at its boundary, logs and returns its
// failure value (3 for a behaviour verdict, 0 for the exclusion callbacks).

#include <cstdint>
#include <string>
#include <string_view>

#include <json/value.h>

#include "common/usage_event_tracker.h"
#include "fileprotection/abi/rtp_abi.h"

namespace Velqa::Tarvex {

class RealTimeProtectionService;

void MalwareFoundCallback(void* context, std::int32_t processId, const char* filePath, const char* commandLine,
                          const char* malwareName, const char* quarantineGroupId, const char* sha256) noexcept;
void RtpFileAccessBlockedCallback(void* context, std::uint32_t processId, const char* processName, const char* sid,
                                  const char* filePath) noexcept;
// The context is the service's PendingBehaviorDetections.
std::int32_t BehaviorDetectionCallback(void* context, std::uint32_t timeoutSeconds, std::int32_t processId,
                                       const char* filePath, const std::int32_t* parentProcessId,
                                       const char* parentProcessPath, const char* malwareName,
                                       const char* triggerInfo, const char* sha256,
                                       const char* quarantineGroupId) noexcept;
void RebootNeededCallback(void* context, RealtimeProtection::RebootNeededInfo info) noexcept;
void RemediationFinishedCallback(void* context, std::int32_t status, RealtimeProtection::RemediationFlags flags,
                                 const char* filePath, const char* malwareName, const char* quarantineGroupId,
                                 const char* sha256) noexcept;
std::uint32_t BehaviorExclusionAddedCallback(void* context, const char* exclusionInfo, const char* processPath,
                                             const char* parentProcessPath, const char* malwareName) noexcept;
// Hands out the "exclusionInfo" texts of the behaviour exclusions as one block
// that the module gives back through `release`. A text holding a NUL is skipped
// with a Warning (numbered from 1 in stored order): the module would get it cut.
std::uint32_t GetBehaviorExclusionList(void* context, char*** array, std::uint64_t* count,
                                       RealtimeProtection::ReleaseCStringArrayFunction* release) noexcept;
// Nothing for a count of 0 or a null array.
std::uint32_t ReleaseCStringArray(char*** array, std::uint64_t count) noexcept;

// The parameters of a client's verdict: a missing or malformed
// "behaviorDetectionId" reads as the empty text (never pending), a missing or
// malformed "action" as 0. Never throws.
struct VerdictRequest {
  std::string id;
  std::int32_t action = 0;
};
VerdictRequest ReadVerdictRequest(const Json::Value& parameters) noexcept;

// "BlockAndRemediate", "BlockOnly", "ReportOnly", else "".
std::string GetDetectionActionName(std::int32_t action);
// The configurator's detection action; "BlockAndRemediate" (0) without a configurator.
std::int32_t CurrentDetectionAction();
// A quick scan is recommended at most once per UTC calendar day.
bool IsQuickScanDue(std::int64_t storedSeconds, std::int64_t nowSeconds);
// Publishes "QuickScanNeeded" (null payload) and stores the time when a
// recommendation is due today, then logs `debugLine` at Debug.
void RecommendQuickScan(RealTimeProtectionService& service, std::string_view debugLine);

}  // namespace Velqa::Tarvex

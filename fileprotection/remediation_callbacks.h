#pragma once
// The host callbacks of the remediation module and the record that points to
// them, plus the two remediation callbacks the real-time, on-demand scan and
// AMSI modules receive with the RemediationWrapper as their context. Plain
// functions; the first parameter is the pair's context. None throws.

#include <cstdint>

#include "common/logging.h"
#include "fileprotection/abi/remediation_abi.h"

namespace Velqa::Tarvex {

using Remediation::CallbackPair;
using Remediation::RemediationCallbacks;

// Context: the RealtimeProtectionSDK. Switches feature 4; nothing without a context.
void SetRemediationFeatureCallback(void* context, std::uint8_t on);
// Context: the RealtimeProtectionSDK. False without a context.
bool IsRemediationFeatureOnCallback(void* context);
// Context: the RealtimeProtectionSDK. Protection from modification (kinds 2, 0
// and 1); the module's status is not reported back.
void ProtectPathCallback(void* context, const char* path);
void ProtectRegistryKeyCallback(void* context, const char* key);
void ProtectItemWithNameCallback(void* context, const char* item, const char* name);
// Context: the RealtimeProtectionSDK. 0 done, 1 done after a restart, 2 failed
// (also without a context).
std::uint32_t RemediateDriverCallback(void* context, std::uint64_t value);
// Context: the IQuarantine. The six arguments reach its copy unchanged.
std::uint32_t CopyToQuarantineCallback(void* context, const char* quarantineGroupId,
                                       FileOperations::FileOperationsContextV2* file, const char* detectionName,
                                       std::uint8_t type, const char* engineVersion, const char* vdfVersion);
// Context unused. Asks the registered StaticProtectionList: 1 protected, 0 not
// (or no list, or a failed query).
std::uint8_t IsPathProtectedCallback(void* context, const char* path);

// Context: the RemediationWrapper. The request goes to the wrapper unread; the
// result is its status and restart flag. True when the status is 0; an empty
// context or a failure gives status 24.
bool RemediationMalwareCallback(void* context, const Remediation::RemediationDetectionParameters* request,
                                Remediation::RemediationResult* result);
bool RemediationGenericCallback(void* context, const Remediation::RemediationGenericParameters* request,
                                Remediation::RemediationResult* result);

// The pairs the module factory keeps for the remediation module's lifetime.
struct RemediationHostPairs {
  CallbackPair copyToQuarantine{};
  Remediation::ExclusionListCallbackPairs exclusionLists{};
  Remediation::FeatureCallbackPairs features{};
  Remediation::ProtectionCallbackPairs protection{};
  CallbackPair isPathProtected{};
  CallbackPair remediateDriver{};
};

// The record of 11 pointers over the factory's own records, which must outlive
// the module. Usage-event and telemetry callbacks stay null until reported.
RemediationCallbacks BuildRemediationCallbacks(const RemediationHostPairs& pairs,
                                               const Logging::LogCallbacksV2& logCallbacks,
                                               const FileOperations::FileOperationsTableV2& fileOperations,
                                               const void* usageEventCallbacks = nullptr,
                                               const void* telemetryCallbacks = nullptr);

}  // namespace Velqa::Tarvex

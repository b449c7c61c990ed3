#pragma once
// The binary interface between the service and the remediation module
// "remediation.dll": the records of its creation and calls, the host callbacks
// it receives and the shapes of its exports. Native x64 layouts, 64-bit
// pointers, texts UTF-8. Shared by the binding and the stand-in module.

#include <cstddef>
#include <cstdint>

#include "fileprotection/abi/file_operations_abi.h"
#include "fileprotection/abi/rtp_abi.h"

namespace Velqa::Remediation {

using FileOperations::FileOperationsContextV2;

// Handed to the create export: the value 10, then 0.
struct RemediationVersionRecord {
  std::uint64_t version;
  std::uint64_t reserved;
};
RTP_ABI_ASSERT_LAYOUT(RemediationVersionRecord, 16);
inline constexpr std::uint64_t kRemediationInterfaceVersion = 10;

struct RemediationProxy {
  const char* server;  // null when no proxy server is set
  std::uint32_t port;
  std::uint32_t padding;
  const char* user;
  const char* password;
};
RTP_ABI_ASSERT_LAYOUT(RemediationProxy, 32);
RTP_ABI_ASSERT_OFFSET(RemediationProxy, port, 8);
RTP_ABI_ASSERT_OFFSET(RemediationProxy, user, 16);
RTP_ABI_ASSERT_OFFSET(RemediationProxy, password, 24);

struct RemediationConfiguration {
  std::uint8_t value;  // 1
  std::uint8_t padding[7];
  const RemediationProxy* proxy;
  const char* const* folders;
  std::uint64_t folderCount;
};
RTP_ABI_ASSERT_LAYOUT(RemediationConfiguration, 32);
RTP_ABI_ASSERT_OFFSET(RemediationConfiguration, proxy, 8);
RTP_ABI_ASSERT_OFFSET(RemediationConfiguration, folders, 16);
RTP_ABI_ASSERT_OFFSET(RemediationConfiguration, folderCount, 24);

struct RemediationKeyValue {
  const char* key;
  const char* value;
};
RTP_ABI_ASSERT_LAYOUT(RemediationKeyValue, 16);

struct RemediationGenericParameters {
  const char* quarantineGroupId;
  const char* engineVersion;
  const char* vdfVersion;
  const RemediationKeyValue* pairs;
  std::uint64_t pairCount;
};
RTP_ABI_ASSERT_LAYOUT(RemediationGenericParameters, 40);
RTP_ABI_ASSERT_OFFSET(RemediationGenericParameters, pairs, 24);
RTP_ABI_ASSERT_OFFSET(RemediationGenericParameters, pairCount, 32);

struct RemediationDetectionParameters {
  const char* detectionName;
  FileOperationsContextV2* file;
  const char* quarantineGroupId;
  const char* engineVersion;
  const char* vdfVersion;
  std::uint8_t quarantineInfectedFileBeforeDeletion;
  std::uint8_t deleteInfectedFile;
  std::uint8_t performSystemCleanup;
  std::uint8_t padding[5];
  const RemediationKeyValue* pairs;
  std::uint64_t pairCount;
};
RTP_ABI_ASSERT_LAYOUT(RemediationDetectionParameters, 64);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, file, 8);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, vdfVersion, 32);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, quarantineInfectedFileBeforeDeletion, 40);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, deleteInfectedFile, 41);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, performSystemCleanup, 42);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, pairs, 48);
RTP_ABI_ASSERT_OFFSET(RemediationDetectionParameters, pairCount, 56);

// What one remediation call answers; the flag asks to finish after the next restart.
struct RemediationCallResult {
  std::uint64_t status;
  std::uint8_t restartAfterReboot;
  std::uint8_t padding[7];
};
RTP_ABI_ASSERT_LAYOUT(RemediationCallResult, 16);
RTP_ABI_ASSERT_OFFSET(RemediationCallResult, restartAfterReboot, 8);

// The result record of the two remediation callbacks other modules call: the
// status (0 = success), then a word whose low byte is the restart flag.
struct RemediationResult {
  std::uint64_t status;
  std::uint32_t flags;
  std::uint32_t padding;
};
RTP_ABI_ASSERT_LAYOUT(RemediationResult, 16);
RTP_ABI_ASSERT_OFFSET(RemediationResult, flags, 8);

// Statuses of the module.
inline constexpr std::uint64_t kRemediationNoError = 0;
inline constexpr std::uint64_t kRemediationInternalError = 1;
inline constexpr std::uint64_t kRemediationIncompatibleInterfaceVersion = 20;
inline constexpr std::uint64_t kRemediationMandatoryParametersAreNotAllSet = 21;
inline constexpr std::uint64_t kRemediationNoRemediationAvailable = 24;

// A {context, function} pair of the host callbacks; the pairs live in the
// module factory, which never moves them while the module runs.
struct CallbackPair {
  void* context;
  void* function;
};
RTP_ABI_ASSERT_LAYOUT(CallbackPair, 16);

struct ExclusionListCallbackPairs {
  CallbackPair setList;
  CallbackPair getList;
};
RTP_ABI_ASSERT_LAYOUT(ExclusionListCallbackPairs, 32);

struct FeatureCallbackPairs {
  CallbackPair setFeature;
  CallbackPair isFeatureOn;
};
RTP_ABI_ASSERT_LAYOUT(FeatureCallbackPairs, 32);

struct ProtectionCallbackPairs {
  CallbackPair protectPath;
  CallbackPair protectRegistryKey;
  CallbackPair protectItemWithName;
};
RTP_ABI_ASSERT_LAYOUT(ProtectionCallbackPairs, 48);

// The host callbacks record handed to the create export: 11 pointers.
struct RemediationCallbacks {
  const ExclusionListCallbackPairs* exclusionLists;
  const FeatureCallbackPairs* features;
  const ProtectionCallbackPairs* protection;
  const void* logCallbacks;         // Logging::LogCallbacksV2
  const void* usageEventCallbacks;  // null until usage events are reported
  const void* reserved;             // always null
  const CallbackPair* copyToQuarantine;
  const CallbackPair* remediateDriver;
  const void* telemetryCallbacks;  // null until telemetry is reported
  const FileOperations::FileOperationsTableV2* fileOperations;
  const CallbackPair* isPathProtected;
};
RTP_ABI_ASSERT_LAYOUT(RemediationCallbacks, 88);
RTP_ABI_ASSERT_OFFSET(RemediationCallbacks, logCallbacks, 24);
RTP_ABI_ASSERT_OFFSET(RemediationCallbacks, copyToQuarantine, 48);
RTP_ABI_ASSERT_OFFSET(RemediationCallbacks, remediateDriver, 56);
RTP_ABI_ASSERT_OFFSET(RemediationCallbacks, fileOperations, 72);
RTP_ABI_ASSERT_OFFSET(RemediationCallbacks, isPathProtected, 80);

// The host callbacks' shapes; the pair's context comes first.
namespace Callbacks {
using SetFeature = void (*)(void* context, std::uint8_t on);
using IsFeatureOn = bool (*)(void* context);
using ProtectPath = void (*)(void* context, const char* path);
using ProtectItemWithName = void (*)(void* context, const char* item, const char* name);
// 0 done, 1 done after a restart, 2 failed.
using RemediateDriver = std::uint32_t (*)(void* context, std::uint64_t value);
// (quarantine group id, file context, detection name, type, engine version,
// definitions version), as the quarantine module's own copy takes them.
using CopyToQuarantine = std::uint32_t (*)(void* context, const char* quarantineGroupId,
                                           FileOperationsContextV2* file, const char* detectionName, std::uint8_t type,
                                           const char* engineVersion, const char* vdfVersion);
// 1 protected, 0 not.
using IsPathProtected = std::uint8_t (*)(void* context, const char* path);
// The two callbacks other modules receive with the remediation wrapper as context.
using RemediateMalware = bool (*)(void* context, const RemediationDetectionParameters* request,
                                  RemediationResult* result);
using RemediateGeneric = bool (*)(void* context, const RemediationGenericParameters* request,
                                  RemediationResult* result);
}  // namespace Callbacks

using RemediationHandle = void*;
using ReleaseNamesFunction = void (*)(char*** names, std::uint64_t count);

namespace Exports {
using Create = std::uint32_t (*)(const RemediationVersionRecord* version, const RemediationConfiguration* configuration,
                                 const RemediationCallbacks* callbacks, RemediationHandle* handle);
using Destroy = std::uint32_t (*)(RemediationHandle* handle);
using RemediateDetection = void (*)(RemediationHandle handle, const RemediationDetectionParameters* parameters,
                                    RemediationCallResult* result);
using RemediateGeneric = void (*)(RemediationHandle handle, const RemediationGenericParameters* parameters,
                                  RemediationCallResult* result);
using GetRemediableDetectionNames = char** (*)(RemediationHandle handle, std::uint64_t* count,
                                               ReleaseNamesFunction* release);
// A 16-byte version value; false when there is none.
using ReadVersion = bool (*)(RemediationHandle handle, std::uint8_t (*version)[16]);
}  // namespace Exports

}  // namespace Velqa::Remediation

/*
 * Adapts the real-time module, the quarantine and the remediation wrapper to plain callbacks that
 * receive an untyped context. Each callback casts that context back to the object it expects,
 * forwards the call, and turns exceptions into fixed return codes so that nothing is thrown back
 * to the caller. RemediateFor holds the error handling shared by the two remediation entry points.
 * BuildRemediationCallbacks gathers the addresses of the host's pairs and tables into one struct,
 * which then depends on those objects staying alive.
 */
#include "fileprotection/remediation_callbacks.h"

#include <stdexcept>
#include <string>

#include "common/di_objects.h"
#include "common/string_utils.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/remediation_wrapper.h"
#include "fileprotection/static_protection_list.h"
#include "platform/core/win_errors.h"

namespace Velqa::Tarvex {
namespace {

using RealtimeProtection::CppLoader::RealtimeProtectionSDK;

const Logging::Logger g_log("Tarvex");

constexpr std::uint32_t kRemediationFeature = 4;
constexpr std::uint32_t kRestartNeeded = 3010;

// There is no null check here; the SDK callbacks test the context before they call this.
RealtimeProtectionSDK* Sdk(void* context) { return static_cast<RealtimeProtectionSDK*>(context); }

// With a null context nothing happens. Every exception is swallowed, so a failed protection
// request is silent to the caller.
void Protect(void* context, std::int32_t kind, const char* item, const char* name) noexcept {
  if (!context) return;
  try {
    Sdk(context)->ProtectPathFromModification(kind, TextOrEmpty(item), TextOrEmpty(name), 0);
  } catch (...) {
  }
}

}  // namespace

// Only the byte 1 switches the feature on; any other value, such as 2, switches it off.
void SetRemediationFeatureCallback(void* context, std::uint8_t on) {
  if (!context) return;
  try {
    Sdk(context)->SetConfigurationFeatures({{kRemediationFeature, on == 1}});
  } catch (...) {
  }
}

// A null context or any exception reads as the feature being off.
bool IsRemediationFeatureOnCallback(void* context) {
  if (!context) return false;
  try {
    return Sdk(context)->IsConfigurationFeatureOn(kRemediationFeature);
  } catch (...) {
    return false;
  }
}

void ProtectPathCallback(void* context, const char* path) {
  Protect(context, RealtimeProtection::kProtectFileSystemPath, path, nullptr);
}

void ProtectRegistryKeyCallback(void* context, const char* key) {
  Protect(context, RealtimeProtection::kProtectRegistryKey, key, nullptr);
}

void ProtectItemWithNameCallback(void* context, const char* item, const char* name) {
  Protect(context, RealtimeProtection::kProtectWithSecondName, item, name);
}

// Maps the module's status to 0 for done, 1 for done with a restart needed (3010) and 2 for
// failure. A null context and exceptions also give 2, and only the other failing statuses are
// logged.
std::uint32_t RemediateDriverCallback(void* context, std::uint64_t value) {
  if (!context) return 2;
  try {
    const DWORD status = Sdk(context)->RemediateDetectedDriver(value);
    if (status == 0) return 0;
    if (status == kRestartNeeded) return 1;
    Logging::LogWarning(g_log, "Remediation of suspicious driver failed. Error: {}", status);
  } catch (...) {
  }
  return 2;
}

// Here the context is a quarantine, not the SDK. An exception gives ERROR_INTERNAL_ERROR;
// otherwise the quarantine's own result is passed on.
std::uint32_t CopyToQuarantineCallback(void* context, const char* quarantineGroupId,
                                       FileOperations::FileOperationsContextV2* file, const char* detectionName,
                                       std::uint8_t type, const char* engineVersion, const char* vdfVersion) {
  try {
    return static_cast<Quarantine::IQuarantine*>(context)->CopyUsingFileOperationsContext(
        quarantineGroupId, file, detectionName, type, engineVersion, vdfVersion);
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

// The context is ignored and the list is looked up in DiObjects on each call. A missing list or
// any exception reports the path as not protected (0).
std::uint8_t IsPathProtectedCallback(void*, const char* path) {
  try {
    const auto list = DiObjects::Get<StaticProtectionList>();
    if (!list) return 0;
    // The answer is read from this out flag and not from the call's return value, so it starts as
    // false.
    bool isProtected = false;
    list->IsPathProtected(TextOrEmpty(path), isProtected);
    return isProtected ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

namespace {

constexpr std::uint64_t kNoRemediationAvailable = 24;

// The module sees the wrapper's status and flag, or 24 when there is no
// wrapper or it failed; nothing is thrown back into the module.
template <typename Request, typename Remediate>
bool RemediateFor(void* context, const Request* request, Remediation::RemediationResult* result,
                  const char* callback, const char* operation, Remediate remediate) {
  // Writes status and flags, with 0 as the third field, only when a result slot was passed.
  // Success means status 0 whether or not a slot was given.
  const auto answer = [result](std::uint64_t status, std::uint32_t flags) {
    if (result) *result = {status, flags, 0};
    return status == 0;
  };
  try {
    if (!context) {
      Logging::LogWarning(g_log, "Context for {} is empty.", callback);
      return answer(kNoRemediationAvailable, 0);
    }
    // A null request is turned into an exception so that it is logged and ends as status 24.
    if (!request) throw std::invalid_argument("no request");
    const auto outcome = remediate(*static_cast<RemediationWrapper*>(context), *request);
    // The wrapper's restartAfterReboot becomes the flags field that the module sees.
    return answer(outcome.status, outcome.restartAfterReboot);
  } catch (const std::exception& e) {
    Logging::LogError(g_log, "{} threw an exception: {}", operation, e.what());
  } catch (...) {
    Logging::LogError(g_log, "{} threw an unknown exception.", operation);
  }
  return answer(kNoRemediationAvailable, 0);
}

}  // namespace

bool RemediationMalwareCallback(void* context, const Remediation::RemediationDetectionParameters* request,
                                Remediation::RemediationResult* result) {
  return RemediateFor(context, request, result, "RemediationMalwareCallback", "RemediateDetection",
                      [](RemediationWrapper& wrapper, const auto& r) { return wrapper.RemediateDetection(r); });
}

bool RemediationGenericCallback(void* context, const Remediation::RemediationGenericParameters* request,
                                Remediation::RemediationResult* result) {
  return RemediateFor(context, request, result, "RemediationGenericCallback", "RemediateGeneric",
                      [](RemediationWrapper& wrapper, const auto& r) { return wrapper.RemediateGeneric(r); });
}

RemediationCallbacks BuildRemediationCallbacks(const RemediationHostPairs& pairs,
                                               const Logging::LogCallbacksV2& logCallbacks,
                                               const FileOperations::FileOperationsTableV2& fileOperations,
                                               const void* usageEventCallbacks, const void* telemetryCallbacks) {
  // Only addresses are stored, so pairs, logCallbacks and fileOperations must outlive the returned
  // struct. The sixth slot is always null.
  return RemediationCallbacks{&pairs.exclusionLists,     &pairs.features,        &pairs.protection,
                              &logCallbacks,             usageEventCallbacks,    nullptr,
                              &pairs.copyToQuarantine,   &pairs.remediateDriver, telemetryCallbacks,
                              &fileOperations,           &pairs.isPathProtected};
}

}  // namespace Velqa::Tarvex

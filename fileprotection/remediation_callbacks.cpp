#include "fileprotection/remediation_callbacks.h"

#include <string>

#include "common/di_objects.h"
#include "fileprotection/quarantine.h"
#include "fileprotection/realtime_protection_sdk.h"
#include "fileprotection/static_protection_list.h"

namespace Velqa::Tarvex {
namespace {

using RealtimeProtection::CppLoader::RealtimeProtectionSDK;

const Logging::Logger g_log("Tarvex");

constexpr std::uint32_t kRemediationFeature = 4;
constexpr std::uint32_t kRestartNeeded = 3010;
constexpr std::uint32_t kInternalError = 1359;

RealtimeProtectionSDK* Sdk(void* context) { return static_cast<RealtimeProtectionSDK*>(context); }
std::string Text(const char* text) { return text ? text : ""; }

void Protect(void* context, std::int32_t kind, const char* item, const char* name) noexcept {
  if (!context) return;
  try {
    Sdk(context)->ProtectPathFromModification(kind, Text(item), Text(name), 0);
  } catch (...) {
  }
}

}  // namespace

void SetRemediationFeatureCallback(void* context, std::uint8_t on) {
  if (!context) return;
  try {
    Sdk(context)->SetConfigurationFeatures({{kRemediationFeature, on == 1}});
  } catch (...) {
  }
}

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

std::uint32_t CopyToQuarantineCallback(void* context, const char* quarantineGroupId,
                                       FileOperations::FileOperationsContextV2* file, const char* detectionName,
                                       std::uint8_t type, const char* engineVersion, const char* vdfVersion) {
  try {
    return static_cast<Quarantine::IQuarantine*>(context)->CopyUsingFileOperationsContext(
        quarantineGroupId, file, detectionName, type, engineVersion, vdfVersion);
  } catch (...) {
    return kInternalError;
  }
}

std::uint8_t IsPathProtectedCallback(void*, const char* path) {
  try {
    const auto list = DiObjects::Get<StaticProtectionList>();
    if (!list) return 0;
    bool isProtected = false;
    list->IsPathProtected(Text(path), isProtected);
    return isProtected ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

RemediationCallbacks BuildRemediationCallbacks(const RemediationHostPairs& pairs,
                                               const Logging::LogCallbacksV2& logCallbacks,
                                               const FileOperations::FileOperationsTableV2& fileOperations,
                                               const void* usageEventCallbacks, const void* telemetryCallbacks) {
  return RemediationCallbacks{&pairs.exclusionLists,     &pairs.features,        &pairs.protection,
                              &logCallbacks,             usageEventCallbacks,    nullptr,
                              &pairs.copyToQuarantine,   &pairs.remediateDriver, telemetryCallbacks,
                              &fileOperations,           &pairs.isPathProtected};
}

}  // namespace Velqa::Tarvex

#pragma once
// The binary interface between the service and the behaviour-protection module
// "wardel.dll": the creation record, the alert and quarantine records, the
// module callbacks and the shapes of the 27 exports. Native x64 layouts,
// little-endian, 64-bit pointers, UTF-16 texts as char16_t. Shared by the
// binding and the stand-in module; nothing here may change size or place.

#include <cstddef>
#include <cstdint>

#define WARDEL_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define WARDEL_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

namespace WardelProtection {

using Result = std::uint32_t;
using Handle = void*;

// What the service answers before the module acts: 0 undecided, 1 act, 2 allow.
using ActionOnAlert = std::uint32_t;
// 0 Allowed, 1 Suspended, 2 Skipped, 3 Blocked, 4 Quarantined.
using AlertState = std::uint32_t;
// 0 Success, 1 Failure, 2 RebootRequired.
using AlertStatus = std::uint32_t;

namespace CallbackDefinition {
// The service looks at the low 8 bits of both.
using ReportType = std::uint32_t;
using InfoType = std::uint32_t;
}  // namespace CallbackDefinition

// Module callbacks, each called with the context of the creation record last
// (slot 3: only). Texts are NUL-terminated and may be null.
using PreAlertCallback = ActionOnAlert (*)(std::uint32_t alertId, void* context);
using PostAlertCallback = void (*)(std::uint32_t alertId, AlertState state, AlertStatus status, void* context);
using TelemetryReportCallback = bool (*)(const char* activityJson, std::uint32_t alertId, const char16_t* path,
                                         const char16_t* secondPath, CallbackDefinition::ReportType type,
                                         void* context);
using ContextOnlyCallback = bool (*)(void* context);
using TrustedInstallerCallback = void (*)(std::uint32_t processId, std::uint32_t parentId, const char16_t* path,
                                          bool processEnded, void* context);
using ProcessSensorCallback = void (*)(std::uint32_t processId, std::uint32_t parentId, const char16_t* path,
                                       const char16_t* parentPath, const char* details,
                                       CallbackDefinition::InfoType type, void* context);
using SevenValueCallback = Result (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                      std::uint64_t, std::uint64_t, void* context, std::uint16_t* result);
using ThreeValueCallback = Result (*)(std::uint64_t, std::uint64_t, std::uint64_t, void* context,
                                      std::uint8_t* result14);
using ExclusionQueryCallback = bool (*)(const char16_t* path, std::uint32_t processId, void* context);

struct ModuleCallbacks {
  PreAlertCallback preAlert;                  // slot 0
  PostAlertCallback postAlert;                // slot 1
  TelemetryReportCallback telemetryReport;    // slot 2
  ContextOnlyCallback contextOnly;            // slot 3
  TrustedInstallerCallback trustedInstaller;  // slot 4
  ProcessSensorCallback processSensor;        // slot 5
  SevenValueCallback sevenValues;             // slot 6, may be null
  ThreeValueCallback threeValues;             // slot 7, may be null
  ExclusionQueryCallback exclusionQuery;      // slot 8, may be null
};
WARDEL_ABI_ASSERT_LAYOUT(ModuleCallbacks, 72);

// Bytes 128 to 271 of the creation record, copied unchanged from the service's
// parameters. Narrow texts are UTF-8.
struct OptionBlock {
  std::uint32_t option128 = 0;
  std::uint8_t bytes132[4] = {1, 0, 1, 1};
  std::uint8_t bytes136[4] = {1, 1, 0, 0};
  std::uint32_t value140 = 100;
  std::uint8_t bytes144[4] = {0, 1, 1, 1};
  std::uint8_t bytes148[4] = {1, 1, 1, 0};
  std::uint8_t zero152[12] = {};
  std::uint8_t bytes164[8] = {1, 0, 1, 1, 0, 0, 0, 0};
  std::uint32_t value172 = 1;
  const char* kpcHeader = nullptr;
  const char* fpcHeader = nullptr;
  const char* uniqueId = nullptr;
  const char* productType = nullptr;
  const char* proxyServer = nullptr;  // null without proxy
  std::uint32_t proxyPort = 0;
  std::uint32_t zero220 = 0;
  const char* proxyUser = nullptr;
  const char* proxyPassword = nullptr;
  const void* null240 = nullptr;
  const char* serviceName = nullptr;
  std::uint64_t zero256 = 0;
  std::uint32_t zero264 = 0;
  std::uint32_t value268 = 1;
};
WARDEL_ABI_ASSERT_LAYOUT(OptionBlock, 144);

// The creation record handed to WardelProtectionCreate; valid until Create and
// Initialize returned, the module copies what it keeps.
struct MandatoryParameters {
  std::uint32_t version;  // 2
  std::uint32_t padding0;
  const char16_t* logsFolder;
  const char16_t* quarantineFolder;
  const char16_t* tempFolder;
  const char16_t* commonFolder;
  std::uint32_t callbacksVersion;  // 1
  std::uint32_t padding1;
  void* context;
  ModuleCallbacks callbacks;
  OptionBlock options;
};
WARDEL_ABI_ASSERT_LAYOUT(MandatoryParameters, 272);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, logsFolder, 8);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, commonFolder, 32);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, callbacksVersion, 40);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, context, 48);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, callbacks, 56);
WARDEL_ABI_ASSERT_OFFSET(MandatoryParameters, options, 128);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, kpcHeader) == 176);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, proxyServer) == 208);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, proxyPort) == 216);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, proxyPassword) == 232);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, serviceName) == 248);
static_assert(offsetof(MandatoryParameters, options) + offsetof(OptionBlock, value268) == 268);

// Module-owned; freed with WardelProtectionFreeAlertDetails.
struct AlertDetails {
  std::uint32_t alertId;
  std::uint32_t padding0;
  std::int64_t time;  // seconds since 1970-01-01 UTC
  std::uint32_t processId;
  std::uint32_t parentProcessId;
  const char16_t* filePath;
  const char16_t* secondFilePath;
  const char16_t* detectionName;
  const void* reserved48;
  const void* reserved56;
  const char16_t* sha256;
  std::int64_t fileSize;
};
WARDEL_ABI_ASSERT_LAYOUT(AlertDetails, 80);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, time, 8);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, processId, 16);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, filePath, 24);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, detectionName, 40);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, sha256, 64);
WARDEL_ABI_ASSERT_OFFSET(AlertDetails, fileSize, 72);

// One element of the module-owned array of WardelProtectionGetQuarantineItems.
struct QuarantineItem {
  std::uint32_t alertId;
  std::uint32_t padding0;
  std::int64_t time;
  const char16_t* path;
  const char16_t* detectionName;
};
WARDEL_ABI_ASSERT_LAYOUT(QuarantineItem, 32);
WARDEL_ABI_ASSERT_OFFSET(QuarantineItem, path, 16);
WARDEL_ABI_ASSERT_OFFSET(QuarantineItem, detectionName, 24);

// Export shapes; the instance handle comes first after Create.
using CreateFunction = Result (*)(std::uint32_t version, const MandatoryParameters* parameters, Handle* handle,
                                  void* context);
using HandleFunction = Result (*)(Handle handle);
using ForwardFunction = Result (*)(Handle handle, void* first, void* second, void* third);
using GetAlertDetailsFunction = Result (*)(Handle handle, std::uint32_t alertId, AlertDetails** details);
using FreeAlertDetailsFunction = Result (*)(Handle handle, AlertDetails* details);
using DeleteAlertFunction = Result (*)(Handle handle, std::uint32_t alertId, std::uint32_t reserved);
using RollbackAlertFunction = Result (*)(Handle handle, std::uint32_t alertId);
using GetQuarantineItemsFunction = Result (*)(Handle handle, std::uint32_t reserved, QuarantineItem** items,
                                              std::uint64_t* count);
using FreeQuarantineItemsFunction = Result (*)(Handle handle, QuarantineItem* items, std::uint64_t count);
using AddSensorInfoFunction = Result (*)(Handle handle, std::uint32_t kind, const char* text);
using SetValueFunction = Result (*)(Handle handle, std::uint32_t valueId, std::uint32_t value);
using SetProxySettingsFunction = Result (*)(Handle handle, void*, void*, void*, std::uint32_t, std::uint32_t,
                                            std::uint8_t);
using GetProxySettingsFunction = Result (*)(Handle handle, void*, void*, void*, void*, void*, void*);
using GetInfoFunction = Result (*)(Handle handle, std::uint32_t infoType, const char* request, char** reply);
using FreeFunction = Result (*)(Handle handle, void* pointer);

// The exports in the order the binding resolves them.
inline constexpr const char* kExportNames[27] = {
    "WardelProtectionCreate",
    "WardelProtectionDestroy",
    "WardelProtectionInitialize",
    "WardelProtectionUninitialize",
    "WardelProtectionStart",
    "WardelProtectionStop",
    "WardelProtectionStartPublicCacheServer",
    "WardelProtectionSignalStopEvent",
    "WardelProtectionGetAlertDetails",
    "WardelProtectionFreeAlertDetails",
    "WardelProtectionDeleteAlert",
    "WardelProtectionRollbackAlert",
    "WardelProtectionGetQuarantineItems",
    "WardelProtectionFreeQuarantineItems",
    "WardelProtectionAddToWhiteList",
    "WardelProtectionRemoveFromWhiteList",
    "WardelProtectionIgnoreProcessForMLDynamic",
    "WardelProtectionAddSensorInfo",
    "WardelProtectionSetValue",
    "WardelProtectionGetValue",
    "WardelProtectionSetStringValue",
    "WardelProtectionGetStringValue",
    "WardelProtectionSetProxySettings",
    "WardelProtectionGetProxySettings",
    "WardelProtectionIsProcessTreeSafe",
    "WardelProtectionGetInfo",
    "WardelProtectionFree",
};

// Positions in kExportNames.
enum ExportIndex : int {
  kCreate = 0,
  kDestroy,
  kInitialize,
  kUninitialize,
  kStart,
  kStop,
  kStartPublicCacheServer,
  kSignalStopEvent,
  kGetAlertDetails,
  kFreeAlertDetails,
  kDeleteAlert,
  kRollbackAlert,
  kGetQuarantineItems,
  kFreeQuarantineItems,
  kAddToWhiteList,
  kRemoveFromWhiteList,
  kIgnoreProcessForMLDynamic,
  kAddSensorInfo,
  kSetValue,
  kGetValue,
  kSetStringValue,
  kGetStringValue,
  kSetProxySettings,
  kGetProxySettings,
  kIsProcessTreeSafe,
  kGetInfo,
  kFree,
  kExportCount
};
static_assert(kExportCount == 27);

}  // namespace WardelProtection

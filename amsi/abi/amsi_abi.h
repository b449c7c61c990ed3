#pragma once
// The binary interface between the service and the AMSI engine plug-in
// "vqamsitvx.dll": the start record, the callback with its method names, the
// scan record it hands over, the behaviour-protection request and the numbered
// actions. Native x64 layouts, little-endian, 64-bit pointers; shared by the
// service and the stand-in plug-in, so nothing here may change size or place.
// The service reads the scan record field by field at these offsets.

#include <cstddef>
#include <cstdint>

#include "common/logging.h"

namespace Velqa::Tarvex::Amsi {

#define AMSI_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define AMSI_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

// A text slot: a zero-terminated text and its length in characters; a null
// pointer is the empty text. Narrow texts are UTF-8, wide ones UTF-16.
template <typename Char>
struct PluginTextOf {
  const Char* text;
  std::uint64_t length;
};
using PluginText = PluginTextOf<char>;
using PluginTextW = PluginTextOf<char16_t>;
AMSI_ABI_ASSERT_LAYOUT(PluginText, 16);
AMSI_ABI_ASSERT_LAYOUT(PluginTextW, 16);

// The plug-in's callback: (not read, method name, record, context) -> result.
using PluginCallback = std::uint32_t (*)(void* unused, const char* method, const void* data, void* context);

// Generic pair first, then the malware pair; contexts are the RemediationWrapper.
struct RemediationCallbackRecord {
  void* genericContext;
  void* genericCallback;
  void* malwareContext;
  void* malwareCallback;
};
AMSI_ABI_ASSERT_LAYOUT(RemediationCallbackRecord, 32);

struct AmsiPluginStartRecord {
  std::uint32_t size;  // 80
  std::uint32_t padding;
  const Logging::LogCallbacksV2* logCallbacks;
  const void* telemetryCallbacks;
  const RemediationCallbackRecord* remediationCallbacks;
  const void* fileOperations;  // the engine's FileOperationsTableV2, long-lived
  PluginCallback callback;
  void* callbackContext;     // the AmsiEngine, long-lived
  const void* coreInitializer;  // the engine loader's CoreInitializeParameters, long-lived
  const void* reserved;
  const char* startJson;
};
AMSI_ABI_ASSERT_LAYOUT(AmsiPluginStartRecord, 80);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, logCallbacks, 8);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, telemetryCallbacks, 16);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, remediationCallbacks, 24);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, fileOperations, 32);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, callback, 40);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, callbackContext, 48);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, coreInitializer, 56);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, reserved, 64);
AMSI_ABI_ASSERT_OFFSET(AmsiPluginStartRecord, startJson, 72);

struct AmsiParentRecord {
  std::uint32_t processId;
  std::uint8_t reserved0[12];
  PluginTextW imagePath;
  PluginText imageHash;
  PluginTextW commandLine;
  std::uint8_t flag;
  std::uint8_t reserved1[7];
};
AMSI_ABI_ASSERT_LAYOUT(AmsiParentRecord, 72);
AMSI_ABI_ASSERT_OFFSET(AmsiParentRecord, imagePath, 16);
AMSI_ABI_ASSERT_OFFSET(AmsiParentRecord, imageHash, 32);
AMSI_ABI_ASSERT_OFFSET(AmsiParentRecord, commandLine, 48);
AMSI_ABI_ASSERT_OFFSET(AmsiParentRecord, flag, 64);

struct AmsiNameValue {
  PluginText name;
  PluginText value;
};
AMSI_ABI_ASSERT_LAYOUT(AmsiNameValue, 32);

// One scanned buffer. Bytes not named here are not read.
struct AmsiScanRecord {
  std::uint32_t size;  // 480
  std::uint8_t scanTime[8];  // FILETIME in UTC, not aligned
  std::uint8_t reserved0[12];
  std::uint32_t processId;
  std::uint8_t reserved1[12];
  PluginTextW processPath;
  PluginText processHash;
  PluginTextW processCommandLine;
  std::uint8_t reserved2[16];
  std::uint8_t processFlag;
  std::uint8_t reserved3[15];
  const AmsiParentRecord* parents;
  std::uint8_t reserved4[8];
  std::uint64_t parentCount;
  std::uint8_t reserved5[24];
  std::uint64_t bufferSize;
  std::uint8_t bufferHash[32];
  std::uint8_t reserved6[16];
  std::uint64_t sessionId;
  PluginTextW appName;
  PluginTextW contentName;
  PluginText contentType;
  std::uint8_t isUtf8;
  std::uint8_t isUtf16;
  std::uint8_t reserved7[6];
  PluginTextW dataFile;
  std::int32_t amsiResult;
  std::uint8_t reserved8[4];
  std::uint8_t reportToWardel[2];
  std::uint8_t userAlert[2];
  std::uint8_t reserved9[4];
  PluginText engineName;
  PluginText ruleName;
  const PluginText* detectionNames;
  std::uint8_t reserved10[8];
  std::uint64_t detectionCount;
  std::uint8_t reserved11;
  std::uint8_t remediated;
  std::uint8_t reserved12[2];
  std::uint32_t remediationStatus;
  std::uint8_t reserved13[48];
  const AmsiNameValue* entries;
  std::uint8_t reserved14[8];
  std::uint64_t entryCount;
  std::uint8_t reserved15[24];
};
AMSI_ABI_ASSERT_LAYOUT(AmsiScanRecord, 480);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, scanTime, 4);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, processId, 24);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, processPath, 40);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, processHash, 56);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, processCommandLine, 72);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, processFlag, 104);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, parents, 120);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, parentCount, 136);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, bufferSize, 168);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, bufferHash, 176);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, sessionId, 224);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, appName, 232);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, contentName, 248);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, contentType, 264);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, isUtf8, 280);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, isUtf16, 281);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, dataFile, 288);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, amsiResult, 304);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, reportToWardel, 312);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, userAlert, 314);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, engineName, 320);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, ruleName, 336);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, detectionNames, 352);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, detectionCount, 368);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, remediated, 377);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, remediationStatus, 380);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, entries, 432);
AMSI_ABI_ASSERT_OFFSET(AmsiScanRecord, entryCount, 448);

// Action (1, 460): the plug-in puts a process-heap JSON text into `json`.
struct AmsiSensorRequest {
  const AmsiScanRecord* record;
  char* json;
  std::uint64_t zero;
  std::uint16_t kind;  // 256
  std::uint8_t padding[6];
};
AMSI_ABI_ASSERT_LAYOUT(AmsiSensorRequest, 32);
AMSI_ABI_ASSERT_OFFSET(AmsiSensorRequest, json, 8);
AMSI_ABI_ASSERT_OFFSET(AmsiSensorRequest, kind, 24);

// The exports.
using Initialize2Function = void* (*)(const AmsiPluginStartRecord* record);
using UninitializeFunction = void (*)(void* context);
using ActionFunction = std::uint64_t (*)(void* context, std::uint32_t first, std::uint32_t second, std::uint64_t value);

inline constexpr char kPluginFile[] = "vqamsitvx.dll";
inline constexpr char kInitialize2[] = "vqamsitvx_initialize2";
inline constexpr char kUninitialize[] = "vqamsitvx_uninitialize";
inline constexpr char kAction[] = "vqamsitvx_action";

inline constexpr char kMethodScan[] = "method_amsi_scan5";
inline constexpr char kMethodResult[] = "method_amsi_result2";
inline constexpr char kMethodCloseSession[] = "method_amsi_closesession3";
inline constexpr char kMethodTelemetry[] = "method_telemetry";

// Action numbers: (context, 1, action, value) except the id-first scanner
// settings, sent as (context, action, 0, value).
enum Action : std::uint32_t {
  kActionSetting = 1,
  kActionFiltersEnabled = 4,
  kActionClearStatistics = 11,
  kActionDiagnosisInterface = 16,
  kActionDumpDirectory = 18,
  kActionRemediationEnabled = 22,
  kActionRemediationExtensive = 24,
  kActionTelemetryStatistics = 28,
  kActionTelemetrySamples = 31,
  kActionSensorReport = 460,
  kActionExcludedBuffers = 471,
  kActionAddExcludedBuffer = 472,
  kActionRemoveExcludedBuffer = 473,
  kActionCacheMaxSize = 505,
  kActionCacheTtl = 507,
  kActionCacheInfected = 509,
  kActionCacheAdminBlocked = 511,
  kActionThreadsMinCount = 1000,
  kActionThreadsMaxCount = 1002,
  kActionThreadsIdleTtl = 1004,
  kActionQueueMaxSize = 1006,
  kActionReloadLocalEngine = 3000,
};

}  // namespace Velqa::Tarvex::Amsi

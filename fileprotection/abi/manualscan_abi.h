#pragma once
// The binary interface between the service and the on-demand scan module
// "manualscan.dll": the creation record, the session callbacks and the shapes of
// the module's exports. Native x64 layouts, little-endian, 64-bit pointers.
// Shared by the binding and the stand-in module; nothing here may change size
// or place.

#include <cstddef>
#include <cstdint>

#include "fileprotection/abi/file_operations_abi.h"
#include "fileprotection/abi/remediation_abi.h"

#define ODS_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
#define ODS_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

namespace Velqa::OnDemandScan {

using OnDemandScanHandle = void*;
using OnDemandScanOptionsHandle = void*;
using OnDemandScanCode = std::uint32_t;

// First argument of the creation export: {5, 0}.
struct OnDemandScanCreationVersion {
  std::uint64_t major;
  std::uint64_t minor;
};
ODS_ABI_ASSERT_LAYOUT(OnDemandScanCreationVersion, 16);

struct OnDemandScanTextPair {
  const char* first;
  const char* second;
};
ODS_ABI_ASSERT_LAYOUT(OnDemandScanTextPair, 16);

// Filled by the version exports: four 32-bit parts, most significant first.
struct OnDemandScanVersionValue {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t build;
  std::uint32_t revision;
};
ODS_ABI_ASSERT_LAYOUT(OnDemandScanVersionValue, 16);

// Session callbacks; the first argument is the session context of the pair.
using TotalFilesFunction = void (*)(void* session, std::uint64_t total);
using FileScanFinishedFunction = void (*)(void* session, std::int32_t kind, const char* path);
using MalwareFoundFunction = void (*)(void* session, const char* path, const char* malwareName,
                                      const char* quarantineGroupId, const char* sha256);
using CurrentFileFunction = void (*)(void* session, const char* path);
using RemediationFinishedFunction = void (*)(void* session, std::int32_t result, std::uint8_t rebootNeeded,
                                             std::uint8_t rescueMediumNeeded, std::uint8_t configWasChanged,
                                             std::uint8_t restartAfterRebootNeeded, std::uint8_t isGeneric,
                                             const char* path, const char* malwareName,
                                             const char* quarantineGroupId, const char* sha256);
using StatusChangedFunction = void (*)(void* session, std::uint8_t status);
using LogWriteFunction = void (*)(void* context, std::int32_t severity, const char* module, const char* category,
                                  const char* message);

// File results of the file-finished callback.
inline constexpr std::int32_t kFileClean = 0;
inline constexpr std::int32_t kFileDetected = 1;
inline constexpr std::int32_t kFileExcluded = 2;
inline constexpr std::int32_t kFileScanError = 3;
inline constexpr std::int32_t kFileRepairedEngineFile = 4;

// Scan statuses of the status callback.
inline constexpr std::uint8_t kStatusRunning = 0;
inline constexpr std::uint8_t kStatusStopped = 1;
inline constexpr std::uint8_t kStatusFinished = 2;
inline constexpr std::uint8_t kStatusCancelled = 3;
inline constexpr std::uint8_t kStatusPausing = 4;
inline constexpr std::uint8_t kStatusPaused = 5;

// The options a new module instance starts with.
struct OnDemandScanOptionsRecord {
  std::uint64_t urlCacheSize;
  std::uint64_t archiveMaxSize;
  std::uint64_t archiveTotalMaxSize;
  std::uint64_t archiveMaxRecursion;
  std::uint64_t archiveMaxRatio;
  std::uint64_t archiveMaxCount;
  const std::int32_t* excludedArchiveTypes;
  std::uint64_t excludedArchiveTypeCount;
  const char* unpackDirectory;  // null: none
  const char* const* serviceFolders;
  std::uint64_t serviceFolderCount;
  std::uint8_t archiveScanEnabled;
  std::uint8_t engineRepairEnabled;
  std::uint8_t deleteDetectedFile;
  std::uint8_t quarantineBeforeDeletion;
  std::uint8_t cleanupBeforeRemediation;
  std::uint8_t fileScanType;
  std::uint8_t heuristicLevel;
  std::uint8_t archiveExclusionMode;
  std::uint8_t protectionCloudEnabled;
  std::uint8_t urlCloudEnabled;
  std::uint8_t reserved[6];
};
ODS_ABI_ASSERT_LAYOUT(OnDemandScanOptionsRecord, 104);
ODS_ABI_ASSERT_OFFSET(OnDemandScanOptionsRecord, excludedArchiveTypes, 48);
ODS_ABI_ASSERT_OFFSET(OnDemandScanOptionsRecord, unpackDirectory, 64);
ODS_ABI_ASSERT_OFFSET(OnDemandScanOptionsRecord, archiveScanEnabled, 88);
ODS_ABI_ASSERT_OFFSET(OnDemandScanOptionsRecord, protectionCloudEnabled, 96);

// Second argument of the creation export; it and what it points to live only
// for the call, the callbacks and contexts until the instance is destroyed.
struct OnDemandScanCreationRecord {
  void* totalFilesContext;
  TotalFilesFunction totalFiles;
  void* fileScanFinishedContext;
  FileScanFinishedFunction fileScanFinished;
  void* malwareFoundContext;
  MalwareFoundFunction malwareFound;
  void* currentFileContext;
  CurrentFileFunction currentFile;
  void* remediationFinishedContext;
  RemediationFinishedFunction remediationFinished;
  void* statusChangedContext;
  StatusChangedFunction statusChanged;
  void* logContext;
  LogWriteFunction logWrite;
  // The host's remediation and path-protection callbacks; null pairs when absent.
  void* remediationGenericContext;
  Remediation::Callbacks::RemediateGeneric remediationGeneric;
  void* remediationMalwareContext;
  Remediation::Callbacks::RemediateMalware remediationMalware;
  void* isPathProtectedContext;
  Remediation::Callbacks::IsPathProtected isPathProtected;
  const void* usageEvents;  // null until the service has usage events
  const void* telemetry;    // likewise
  const FileOperations::FileOperationsTableV2* fileOperations;
  const OnDemandScanOptionsRecord* options;
  const void* engineParameters;  // the engine loader's CoreInitializeParameters; null without one
};
ODS_ABI_ASSERT_LAYOUT(OnDemandScanCreationRecord, 200);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, statusChanged, 88);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, logWrite, 104);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, remediationGenericContext, 112);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, isPathProtected, 152);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, fileOperations, 176);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, options, 184);
ODS_ABI_ASSERT_OFFSET(OnDemandScanCreationRecord, engineParameters, 192);

template <typename Item>
using ReleaseListFunction = void (*)(Item** items, std::uint64_t count);
using ReleaseTextFunction = void (*)(char** text, std::uint64_t length);

namespace Exports {
using Create = OnDemandScanCode (*)(const OnDemandScanCreationVersion* version, const void* record,
                                    std::uint64_t second, std::uint64_t third, OnDemandScanHandle* instance);
using Destroy = OnDemandScanCode (*)(OnDemandScanHandle* instance);
using Start = OnDemandScanCode (*)(OnDemandScanHandle instance, const std::int32_t* profiles,
                                   std::uint64_t profileCount, const char* const* paths, std::uint64_t pathCount,
                                   const OnDemandScanTextPair* pairs, std::uint64_t pairCount);
using Control = OnDemandScanCode (*)(OnDemandScanHandle instance);
using GetVersion = std::uint8_t (*)(OnDemandScanHandle instance, OnDemandScanVersionValue* version);
using GetRuntimeOptions = OnDemandScanCode (*)(OnDemandScanHandle instance, OnDemandScanOptionsHandle* options);
using GetDefaultArchives = OnDemandScanCode (*)(std::int32_t** items, std::uint64_t* count,
                                                ReleaseListFunction<std::int32_t>* release);

// Option exports: the options handle, then the value (setters) or its address (getters).
using SetU64 = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, std::uint64_t value);
using SetU8 = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, std::uint8_t value);
using SetText = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, const char* text);
using SetList = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, const std::int32_t* items,
                                     std::uint64_t count);
using GetU64 = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, std::uint64_t* value);
using GetU8 = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, std::uint8_t* value);
using GetText = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, char** text, std::uint64_t* length,
                                     ReleaseTextFunction* release);
using GetList = OnDemandScanCode (*)(OnDemandScanOptionsHandle options, std::int32_t** items, std::uint64_t* count,
                                     ReleaseListFunction<std::int32_t>* release);
}  // namespace Exports

}  // namespace Velqa::OnDemandScan

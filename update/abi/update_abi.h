#pragma once
// The binary interface between the service and the update library "update.dll":
// its five exports, the records handed to them and the two hooks it calls back.
// Header-only, shared with the stand-in library.
//
// Conventions: 64-bit little-endian, 8-byte pointers, every record's size and
// offsets asserted; texts are zero-terminated UTF-8.
//
// Choices where the library's contract is open:
// - The record count of UpdateExtraDataList and the file counts are unsigned 64-bit.
// - Hook arguments the service does not read are `const void*`.
// - UpdateGetUpdateVersion takes nothing and answers a text.

#include <cstddef>
#include <cstdint>

#include "common/logging.h"

#define UPDATE_EXPORT extern "C" __attribute__((visibility("default")))

namespace Velqa::Tarvex {

class UpdateElamDriver;

namespace UpdateAbi {

#define UPDATE_ABI_ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define UPDATE_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

struct UpdateApiVersion {
  std::uint64_t version;
  std::uint64_t reserved;  // 0
};
UPDATE_ABI_ASSERT_SIZE(UpdateApiVersion, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateApiVersion, reserved, 8);

inline constexpr std::uint64_t kCreateApiVersion = 8;
inline constexpr std::uint64_t kExtraDataApiVersion = 1;

struct UpdateDirectories {
  const char* serverUrl;
  const char* downloadFolder;
  const char* extractionFolder;
  const char* programFolder;
  const char* programFolderAgain;
};
UPDATE_ABI_ASSERT_SIZE(UpdateDirectories, 40);
UPDATE_ABI_ASSERT_OFFSET(UpdateDirectories, extractionFolder, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateDirectories, programFolderAgain, 32);

struct UpdateProxyConfig {
  const char* server;  // null: no proxy
  std::uint32_t port;
  const char* user;
  const char* password;
};
UPDATE_ABI_ASSERT_SIZE(UpdateProxyConfig, 32);
UPDATE_ABI_ASSERT_OFFSET(UpdateProxyConfig, port, 8);
UPDATE_ABI_ASSERT_OFFSET(UpdateProxyConfig, user, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateProxyConfig, password, 24);

struct UpdateNetworkConfig {
  const UpdateProxyConfig* proxy;
  std::uint32_t first;   // always 1800000
  std::uint32_t second;  // always 30000
  std::uint32_t third;   // always 0
};
UPDATE_ABI_ASSERT_SIZE(UpdateNetworkConfig, 24);
UPDATE_ABI_ASSERT_OFFSET(UpdateNetworkConfig, first, 8);
UPDATE_ABI_ASSERT_OFFSET(UpdateNetworkConfig, third, 16);

struct UpdateHook {
  void* context;
  void* function;  // one of the hook types below
};
UPDATE_ABI_ASSERT_SIZE(UpdateHook, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateHook, function, 8);

struct UpdateFileHooks {
  const UpdateHook* filesWhichWillBeUpdated;
  const UpdateHook* preExchangeFiles;
};
UPDATE_ABI_ASSERT_SIZE(UpdateFileHooks, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateFileHooks, preExchangeFiles, 8);

struct UpdateCallbacks {
  const Logging::LogCallbacksV2* log;
  const void* telemetry;  // the telemetry callback record; null while there is none
  const UpdateFileHooks* hooks;
  const void* usageEvents;  // the usage-event record {context, event function}; null while there is none
};
UPDATE_ABI_ASSERT_SIZE(UpdateCallbacks, 32);
UPDATE_ABI_ASSERT_OFFSET(UpdateCallbacks, hooks, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateCallbacks, usageEvents, 24);
UPDATE_ABI_ASSERT_SIZE(Logging::LogCallbacksV2, 32);

// The context of both hooks, alive for one UpdateModuleUpdateV5 call.
struct UpdateHookContext {
  UpdateElamDriver* elamDriver;
  bool* reloadNeeded;
};
UPDATE_ABI_ASSERT_SIZE(UpdateHookContext, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateHookContext, reloadNeeded, 8);

enum class UpdateExtraDataType : std::uint32_t { Bool = 0, UnsignedNumber = 2, Text = 3 };

struct UpdateExtraDataRecord {
  const char* name;
  UpdateExtraDataType type;
  std::uint64_t value;  // bool 0/1, the number zero-extended, or the address of the text
};
UPDATE_ABI_ASSERT_SIZE(UpdateExtraDataRecord, 24);
UPDATE_ABI_ASSERT_OFFSET(UpdateExtraDataRecord, type, 8);
UPDATE_ABI_ASSERT_OFFSET(UpdateExtraDataRecord, value, 16);

struct UpdateExtraDataList {
  UpdateApiVersion version;  // {1, 0}
  const UpdateExtraDataRecord* records;
  std::uint64_t count;
};
UPDATE_ABI_ASSERT_SIZE(UpdateExtraDataList, 32);
UPDATE_ABI_ASSERT_OFFSET(UpdateExtraDataList, records, 16);
UPDATE_ABI_ASSERT_OFFSET(UpdateExtraDataList, count, 24);

// One entry of the list PreExchangeFiles receives; only the name is read.
struct UpdateFileRecord {
  const char* name;
  std::uint8_t reserved[24];
};
UPDATE_ABI_ASSERT_SIZE(UpdateFileRecord, 32);

// PreExchangeFiles answers.
inline constexpr std::uint8_t kHookContinue = 0;
inline constexpr std::uint8_t kHookFailed = 2;

// Hooks, called during UpdateModuleUpdateV5 with the UpdateHookContext.
using FilesWhichWillBeUpdatedFunction = void (*)(void* context, const char* moduleId, const char* installedVersion,
                                                 const void* unused4, const char* newVersion, const void* unused6,
                                                 const void* unused7, const void* unused8, std::uint64_t fileCount);
using PreExchangeFilesFunction = std::uint8_t (*)(void* context, const void* unused2, const void* unused3,
                                                  const void* unused4, const void* unused5, const void* unused6,
                                                  const char* newFilesFolder, const void* unused8,
                                                  const UpdateFileRecord* files, std::uint64_t count);

// Exports.
using UpdateReleaseFilesFunction = void (*)(const char*** files);
using UpdateCreateV8Function = std::uint32_t (*)(UpdateApiVersion version, UpdateDirectories directories,
                                                 UpdateNetworkConfig network, UpdateCallbacks callbacks,
                                                 void** instance);
using UpdateDestroyV2Function = void (*)(void** instance);
using UpdateModuleUpdateV5Function = std::uint32_t (*)(void* instance, const char* moduleId,
                                                       const char* installedVersion, const char* compatibilityMode,
                                                       const UpdateExtraDataList* extraData, bool* updated,
                                                       std::uint32_t reserved);
using UpdateGetLastUpdatedFilesFunction = void (*)(void* instance, const char*** files, std::uint64_t* count,
                                                   UpdateReleaseFilesFunction* release);
using UpdateGetUpdateVersionFunction = const char* (*)();

inline constexpr char kUpdateLibrary[] = "update.dll";
inline constexpr char kUpdateCreateV8[] = "UpdateCreateV8";
inline constexpr char kUpdateDestroyV2[] = "UpdateDestroyV2";
inline constexpr char kUpdateModuleUpdateV5[] = "UpdateModuleUpdateV5";
inline constexpr char kUpdateGetLastUpdatedFiles[] = "UpdateGetLastUpdatedFiles";
inline constexpr char kUpdateGetUpdateVersion[] = "UpdateGetUpdateVersion";

// UpdateModuleUpdateV5 results the service tells apart.
inline constexpr std::uint32_t kUpdateSuccess = 0;
inline constexpr std::uint32_t kUpdateDownloadFailed = 4;

#undef UPDATE_ABI_ASSERT_SIZE
#undef UPDATE_ABI_ASSERT_OFFSET

}  // namespace UpdateAbi
}  // namespace Velqa::Tarvex

// The exports of the stand-in real-time module. Included once by the module
// itself and by each test variant, which leaves some out with these macros:
//   ONACCESS_WITHOUT_STOP, ONACCESS_WITHOUT_AMPPL, ONACCESS_UNROTECT_ONLY,
//   ONACCESS_WITHOUT_ELAM_INSTALL; ONACCESS_RECORDING_FILES journals the file
//   exports' addresses too.
// Every export journals its call; config.json may force its status; no
// exception leaves an export (it answers 1359).

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <string>
#include <vector>

#include <json/value.h>

#include "fileprotection/abi/rtp_abi.h"
#include "modules/onaccess/client.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/core/win_errors.h"
#include "platform/elam/early_launch.h"
#include "platform/files/file.h"
#include "platform/files/no_follow.h"
#include "platform/ipc/named_pipe.h"
#include "platform/wsc/security_center.h"

#define ONACCESS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace Velqa::RealtimeProtection;
using Onaccess::Client;

constexpr RtpStatus kInternalError = 1359;
constexpr RtpStatus kInvalid = 87;
constexpr RtpStatus kNotSupported = 50;

std::string Str(const char* text) { return text ? text : ""; }

template <typename Body>
RtpStatus Guarded(const char* name, const Json::Value& args, Body body) noexcept {
  try {
    Json::Value line;
    line["call"] = name;
    line["args"] = args;
    if (const auto forced = Onaccess::ForcedStatus(name)) {
      line["status"] = *forced;
      line["forced"] = true;
      Onaccess::Journal(line);
      return *forced;
    }
    const RtpStatus status = body();
    line["status"] = status;
    Onaccess::Journal(line);
    return status;
  } catch (...) {
    return kInternalError;
  }
}

template <typename Body>
RtpStatus WithClient(const char* name, RtpClient client, const Json::Value& args, Body body) noexcept {
  return Guarded(name, args, [&]() -> RtpStatus {
    if (!client) return kInvalid;
    return body(*static_cast<Client*>(client));
  });
}

Json::Value Args() { return Json::Value(Json::arrayValue); }
template <typename First, typename... Rest>
Json::Value Args(First first, Rest... rest) {
  Json::Value args = Args(rest...);
  Json::Value all(Json::arrayValue);
  if constexpr (std::is_same_v<First, const char*> || std::is_same_v<First, char*>)
    all.append(first ? Json::Value(first) : Json::Value());
  else
    all.append(first);
  for (const auto& arg : args) all.append(arg);
  return all;
}

// A list handed out: one block of text pointers, released by ReleaseTexts.
RtpStatus HandOut(const std::vector<std::string>& values, char*** array, std::uint64_t* count) {
  if (!array || !count) return kInvalid;
  *array = nullptr;
  *count = values.size();
  if (values.empty()) return 0;
  auto** texts = new char*[values.size()];
  for (std::size_t i = 0; i < values.size(); ++i) texts[i] = ::strdup(values[i].c_str());
  *array = texts;
  return 0;
}

std::uint32_t ReleaseTexts(char*** array, std::uint64_t count) {
  if (!array || !*array) return 0;
  for (std::uint64_t i = 0; i < count; ++i) std::free((*array)[i]);
  delete[] *array;
  *array = nullptr;
  return 0;
}

std::uint32_t ReleasePaths(RtpProtectedPathEntry** array, std::uint64_t count) {
  if (!array || !*array) return 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::free(const_cast<char*>((*array)[i].path));
    std::free(const_cast<char*>((*array)[i].secondText));
  }
  delete[] *array;
  *array = nullptr;
  return 0;
}

RtpStatus GetList(const char* name, RtpClient client, const char* key, char*** array, std::uint64_t* count,
                  ReleaseStringListFunction* release) {
  return WithClient(name, client, Args(), [&](Client& c) -> RtpStatus {
    if (!release) return kInvalid;
    const RtpStatus status = HandOut(c.List(key), array, count);
    *release = &ReleaseTexts;
    return status;
  });
}

// An open file of the file exports. A file marked for deletion goes when the
// last of the module's contexts on it closes.
struct OpenFile : FileOperationsContextV2 {
  std::string name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::uint32_t openMode = 0;
  std::uint32_t shareMode = 0;
  std::uint32_t attributes = 0;  // kept, not interpreted
  std::uint32_t fileFlags = 0;   // kept, not interpreted
};

struct OpenFiles {
  std::mutex lock;
  std::map<std::string, int> opens;  // by name: contexts open on it
  std::set<std::string> doomed;      // deleted when the last one closes
};
OpenFiles& Files() {
  static OpenFiles files;
  return files;
}

OpenFile* AsFile(FileOperationsContextV2* context) { return static_cast<OpenFile*>(context); }

void SetName(OpenFile* file, std::string name) {
  file->name = std::move(name);
  file->path = file->name.c_str();
  file->pathLength = file->name.size();
}

// Opens `path` as CreateFileW would: open flags 1 open an existing file, 2 create a new one.
RtpStatus OpenPath(const std::string& path, std::uint32_t openMode, std::uint32_t openFlags, std::uint32_t shareMode,
                   std::uint32_t attributes, std::uint32_t fileFlags, FileOperationsContextV2** context) {
  if (!context) return kInvalid;
  DWORD disposition = 0;
  if (openFlags == 1) disposition = OPEN_EXISTING;
  else if (openFlags == 2) disposition = CREATE_NEW;
  else return kInvalid;
  const std::wstring name = Platform::FromUtf8(path);
  HANDLE handle = (fileFlags & FILE_FLAG_OPEN_REPARSE_POINT)
                      ? Platform::CreateFileNoFollowW(name.c_str(), openMode, shareMode, disposition)
                      : CreateFileW(name.c_str(), openMode, shareMode, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  auto* file = new OpenFile();
  SetName(file, path);
  file->handle = handle;
  file->openMode = openMode;
  file->shareMode = shareMode;
  file->attributes = attributes;
  file->fileFlags = fileFlags;
  {
    std::lock_guard guard(Files().lock);
    ++Files().opens[file->name];
  }
  *context = file;
  return 0;
}

RtpStatus CloseFile(OpenFile* file) {
  RtpStatus status = 0;
  if (file->handle != INVALID_HANDLE_VALUE && !CloseHandle(file->handle)) status = GetLastError();
  bool remove = false;
  {
    std::lock_guard guard(Files().lock);
    auto& files = Files();
    if (--files.opens[file->name] <= 0) {
      files.opens.erase(file->name);
      remove = files.doomed.erase(file->name) != 0;
    }
  }
  if (remove && !DeleteFileW(Platform::FromUtf8(file->name).c_str())) status = GetLastError();
  delete file;
  return status;
}

void MarkForDeletion(OpenFile* file, bool doomed) {
  std::lock_guard guard(Files().lock);
  if (doomed) Files().doomed.insert(file->name);
  else Files().doomed.erase(file->name);
}

// A moved or renamed file keeps its open count and its mark under the new name.
void Rename(OpenFile* file, const std::string& name) {
  std::lock_guard guard(Files().lock);
  auto& files = Files();
  const int count = files.opens[file->name];
  files.opens.erase(file->name);
  files.opens[name] += count;
  if (files.doomed.erase(file->name)) files.doomed.insert(name);
  SetName(file, name);
}

RtpStatus CopyName(const std::string& name, char* buffer, std::uint64_t size, std::uint64_t* length) {
  if (length) *length = name.size();
  if (!buffer || size <= name.size()) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

// Journal words of a file call: texts as texts, numbers as numbers, other
// pointers as whether they were given (their addresses in the recording variant).
template <typename T>
Json::Value Word(T value) {
  if constexpr (std::is_same_v<T, const char*>) {
    return value ? Json::Value(value) : Json::Value();
  } else if constexpr (std::is_pointer_v<T>) {
#ifdef ONACCESS_RECORDING_FILES
    return Json::UInt64(reinterpret_cast<std::uintptr_t>(value));
#else
    return value != nullptr;
#endif
  } else if constexpr (std::is_signed_v<T>) {
    return Json::Int64(value);
  } else {
    return Json::UInt64(value);
  }
}
template <typename... T>
Json::Value FileArgs(T... values) {
  Json::Value args(Json::arrayValue);
  (args.append(Word(values)), ...);
  return args;
}

}  // namespace

// The module opens a detected file for its remediation as the file exports would.
RtpStatus OpenForRemediation(const std::string& path, FileOperationsContextV2** context) {
  return OpenPath(path, GENERIC_READ | DELETE, 1, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, 0,
                  context);
}
RtpStatus CloseForRemediation(FileOperationsContextV2* context) { return CloseFile(AsFile(context)); }

ONACCESS_EXPORT RtpClient RtpCreateV3(const RtpClientCreationRecord* record) {
  try {
    Json::Value line;
    line["call"] = "RtpCreateV3";
    line["args"] = Args(record ? record->version : 0u);
    Onaccess::Journal(line);
    auto* client = new Client();
    client->SetFileFunctions(&OpenForRemediation, &CloseForRemediation);
    return client;
  } catch (...) {
    return nullptr;
  }
}

ONACCESS_EXPORT RtpStatus RtpDestroyV3(RtpClient client) {
  return WithClient("RtpDestroyV3", client, Args(), [&](Client& c) -> RtpStatus {
    delete &c;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpInitializeV4(RtpClient client, const char* path, const RtpInitializationRecord* record) {
  return WithClient("RtpInitializeV4", client, Args(path, record && record->engineParameters),
                    [&](Client& c) { return c.Initialize(path, record); });
}

ONACCESS_EXPORT RtpStatus RtpUnInitializeV3(RtpClient client) {
  return WithClient("RtpUnInitializeV3", client, Args(), [&](Client& c) { return c.UnInitialize(); });
}

ONACCESS_EXPORT RtpStatus RtpStartV3(RtpClient client) {
  return WithClient("RtpStartV3", client, Args(), [&](Client& c) { return c.Start(); });
}

ONACCESS_EXPORT RtpStatus RtpReinitializeV3(RtpClient client) {
  return WithClient("RtpReinitializeV3", client, Args(), [&](Client&) -> RtpStatus { return 0; });
}

#ifndef ONACCESS_WITHOUT_STOP
ONACCESS_EXPORT RtpStatus RtpStopV3(RtpClient client) {
  return WithClient("RtpStopV3", client, Args(), [&](Client& c) { return c.Stop(); });
}
#endif

namespace {
RtpStatus RegisterWsc(const char* name, RtpClient client, const WscRegistrationRecord* record, bool onlyResume) {
  return WithClient(name, client, Args(record ? Str(record->applicationName) : std::string()),
                    [&](Client& c) -> RtpStatus {
                      if (!record || !record->applicationName) return kInvalid;
                      const std::string product = record->applicationName;
                      if (onlyResume &&
                          Platform::SecurityCenter::SetProductState(product,
                                                                    Platform::SecurityCenter::ProductState::Reporting))
                        return 0;
                      if (!Platform::SecurityCenter::RegisterProduct(
                              {product, Str(record->repairToolPath), record->installTime,
                               Platform::SecurityCenter::ProductState::Reporting}))
                        return GetLastError();
                      c.SetValue("wscProduct", product);
                      return 0;
                    });
}
}  // namespace

ONACCESS_EXPORT RtpStatus RtpWindowsSecurityCenterRegisterAsyncV3(RtpClient client,
                                                                  const WscRegistrationRecord* record) {
  return RegisterWsc("RtpWindowsSecurityCenterRegisterAsyncV3", client, record, false);
}

ONACCESS_EXPORT RtpStatus RtpWindowsSecurityCenterContinueReportingAsyncV3(RtpClient client,
                                                                          const WscRegistrationRecord* record) {
  return RegisterWsc("RtpWindowsSecurityCenterContinueReportingAsyncV3", client, record, true);
}

ONACCESS_EXPORT RtpStatus RtpWindowsSecurityCenterPauseReportingAsyncV3(RtpClient client) {
  return WithClient("RtpWindowsSecurityCenterPauseReportingAsyncV3", client, Args(), [&](Client& c) -> RtpStatus {
    const std::string product = c.Value("wscProduct").asString();
    if (!Platform::SecurityCenter::SetProductState(product, Platform::SecurityCenter::ProductState::Paused))
      return GetLastError();
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpWindowsSecurityCenterUnregisterV3(RtpClient client, std::uint32_t timeout) {
  return WithClient("RtpWindowsSecurityCenterUnregisterV3", client, Args(timeout), [&](Client& c) -> RtpStatus {
    const std::string product = c.Value("wscProduct").asString();
    if (!Platform::SecurityCenter::UnregisterProduct(product)) return GetLastError();
    return 0;
  });
}

ONACCESS_EXPORT std::uint8_t RtpIsConfigurationFeatureOnV3(RtpClient client, std::uint32_t feature) {
  std::uint8_t on = 0;
  WithClient("RtpIsConfigurationFeatureOnV3", client, Args(feature), [&](Client& c) -> RtpStatus {
    on = c.IsFeatureOn(feature) ? 1 : 0;
    return on;
  });
  return on;
}

ONACCESS_EXPORT RtpStatus RtpSetConfigurationFeaturesV3(RtpClient client, const RtpFeatureSwitch* const* features,
                                                        std::uint64_t count) {
  Json::Value args(Json::arrayValue);
  for (std::uint64_t i = 0; features && i < count; ++i)
    if (features[i]) args.append(Args(features[i]->id, features[i]->enabled != 0));
  return WithClient("RtpSetConfigurationFeaturesV3", client, args, [&](Client& c) -> RtpStatus {
    if (count && !features) return kInvalid;
    std::vector<RtpFeatureSwitch> switches;
    for (std::uint64_t i = 0; i < count; ++i)
      if (features[i]) switches.push_back(*features[i]);
    c.SetFeatures(switches);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpSetDetectionModeV3(RtpClient client, std::uint32_t mode) {
  return WithClient("RtpSetDetectionModeV3", client, Args(mode), [&](Client& c) { return c.SetDetectionMode(mode); });
}

ONACCESS_EXPORT RtpStatus RtpGetDetectionModeV3(RtpClient client, std::uint32_t* mode) {
  return WithClient("RtpGetDetectionModeV3", client, Args(), [&](Client& c) -> RtpStatus {
    if (!mode) return kInvalid;
    *mode = c.DetectionMode();
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpSetArchiveScanConfigurationV3(RtpClient client, const char* folder,
                                                           const std::uint64_t* maxSize, const std::uint64_t* total,
                                                           const std::uint64_t* depth, const std::uint64_t* ratio,
                                                           const std::uint64_t* files) {
  return WithClient("RtpSetArchiveScanConfigurationV3", client, Args(folder), [&](Client& c) -> RtpStatus {
    if (!maxSize || !total || !depth || !ratio || !files) return kInvalid;
    Json::Value archive;
    archive["folder"] = Str(folder);
    archive["maxSize"] = Json::UInt64(*maxSize);
    archive["totalMaxSize"] = Json::UInt64(*total);
    archive["maxRecursionDepth"] = Json::UInt64(*depth);
    archive["maxCompressionRatio"] = Json::UInt64(*ratio);
    archive["maxFileCount"] = Json::UInt64(*files);
    c.SetValue("archive", archive);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpSetFilteredFileExtensionsV3(RtpClient client, const char* const* texts,
                                                         std::uint64_t count) {
  std::vector<std::string> values;
  for (std::uint64_t i = 0; texts && i < count; ++i) values.push_back(Str(texts[i]));
  Json::Value args(Json::arrayValue);
  for (const auto& value : values) args.append(value);
  return WithClient("RtpSetFilteredFileExtensionsV3", client, args, [&](Client& c) -> RtpStatus {
    if (count && !texts) return kInvalid;
    c.SetList("extensions", values);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpGetFilteredFileExtensionsV3(RtpClient client, char*** texts, std::uint64_t* count,
                                                         ReleaseStringListFunction* release) {
  return GetList("RtpGetFilteredFileExtensionsV3", client, "extensions", texts, count, release);
}

ONACCESS_EXPORT RtpStatus RtpGetDefaultFilteredFileExtensionsV3(RtpClient client, char*** texts, std::uint64_t* count,
                                                                ReleaseStringListFunction* release) {
  return GetList("RtpGetDefaultFilteredFileExtensionsV3", client, "defaultExtensions", texts, count, release);
}

ONACCESS_EXPORT RtpStatus RtpSetExclusionListV3(RtpClient client, const RtpExclusionListRecord*) {
  return WithClient("RtpSetExclusionListV3", client, Args(), [&](Client&) -> RtpStatus { return 0; });
}

ONACCESS_EXPORT RtpStatus RtpSyncExclusionListsV3(RtpClient client, const RtpExclusionSyncFlags* flags) {
  return WithClient("RtpSyncExclusionListsV3", client,
                    flags ? Args(flags->pathsChanged != 0, flags->hashesChanged != 0, flags->processesChanged != 0)
                          : Args(),
                    [&](Client&) -> RtpStatus { return flags ? 0 : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpGetTempFilesV3(RtpClient client, char*** texts, std::uint64_t* count,
                                            ReleaseStringListFunction* release) {
  return GetList("RtpGetTempFilesV3", client, "tempFiles", texts, count, release);
}

ONACCESS_EXPORT RtpStatus RtpSetTrustedInstallerInfoV3(RtpClient client, std::uint32_t pid, std::uint32_t parent,
                                                       const char* path, std::uint8_t stopped) {
  return WithClient("RtpSetTrustedInstallerInfoV3", client, Args(pid, parent, path, stopped != 0),
                    [&](Client&) -> RtpStatus { return 0; });
}

ONACCESS_EXPORT RtpStatus RtpRemoveFromBehaviorExclusionListV3(RtpClient client, const char* exclusion) {
  return WithClient("RtpRemoveFromBehaviorExclusionListV3", client, Args(exclusion),
                    [&](Client& c) { return c.Edit("behaviorExclusions", Str(exclusion), false); });
}

ONACCESS_EXPORT RtpStatus RtpRemediateDetectedDriverV3(RtpClient client, std::uint64_t detection) {
  return WithClient("RtpRemediateDetectedDriverV3", client, Args(Json::UInt64(detection)),
                    [&](Client&) -> RtpStatus { return 0; });
}

ONACCESS_EXPORT RtpStatus RtpGetStatisticsV3(RtpClient client, std::uint32_t reserved, RtpStatisticsList* list) {
  return WithClient("RtpGetStatisticsV3", client, Args(reserved), [&](Client& c) -> RtpStatus {
    if (!list) return kInvalid;
    // Kept per client until the next call, as the list belongs to the module.
    static thread_local std::vector<std::string> texts;
    static thread_local std::vector<RtpStatisticsEntry> entries;
    std::uint32_t local = 0, cloud = 0, detections = 0;
    c.Counters(local, cloud, detections, false);
    texts = {"LocalScans", std::to_string(local), "CloudScans", std::to_string(cloud), "Detections",
             std::to_string(detections)};
    entries.clear();
    for (std::size_t i = 0; i < texts.size(); i += 2) entries.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    list->count = static_cast<std::uint32_t>(entries.size());
    list->entries = entries.data();
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpGetNumberOfScansV3(RtpClient client, std::uint8_t reset, std::uint32_t* local,
                                                std::uint32_t* cloud, std::uint32_t* detections) {
  return WithClient("RtpGetNumberOfScansV3", client, Args(reset != 0), [&](Client& c) -> RtpStatus {
    if (!local || !cloud || !detections) return kInvalid;
    c.Counters(*local, *cloud, *detections, reset != 0);
    return 0;
  });
}

// File exports over the platform's file calls.
ONACCESS_EXPORT RtpStatus RtpOpenFileV3(RtpClient client, const char* path, std::uint32_t openMode,
                                        std::uint32_t openFlags, std::uint32_t shareMode, std::uint32_t attributes,
                                        std::uint32_t fileFlags, FileOperationsContextV2** context) {
  return WithClient("RtpOpenFileV3", client,
                    FileArgs(path, openMode, openFlags, shareMode, attributes, fileFlags, context),
                    [&](Client&) -> RtpStatus {
                      if (!path) return kInvalid;
                      return OpenPath(path, openMode, openFlags, shareMode, attributes, fileFlags, context);
                    });
}

ONACCESS_EXPORT RtpStatus RtpCloseFileV3(RtpClient client, FileOperationsContextV2** context) {
  return WithClient("RtpCloseFileV3", client, FileArgs(context ? *context : nullptr), [&](Client&) -> RtpStatus {
    if (!context || !*context) return kInvalid;
    const RtpStatus status = CloseFile(AsFile(*context));
    *context = nullptr;
    return status;
  });
}

ONACCESS_EXPORT RtpStatus RtpRenameFileV3(RtpClient client, FileOperationsContextV2* context, const char* newName,
                                          std::uint64_t reserved) {
  return WithClient("RtpRenameFileV3", client, FileArgs(context, newName, reserved), [&](Client&) -> RtpStatus {
    if (!context || !newName) return kInvalid;
    if (!MoveFileExW(Platform::FromUtf8(AsFile(context)->name).c_str(), Platform::FromUtf8(newName).c_str(), 0))
      return GetLastError();
    Rename(AsFile(context), newName);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpRemoveFileV3(RtpClient client, FileOperationsContextV2* context, std::uint32_t* error,
                                          std::uint64_t value) {
  return WithClient("RtpRemoveFileV3", client, FileArgs(context, error, value), [&](Client&) -> RtpStatus {
    if (!context) return kInvalid;
    MarkForDeletion(AsFile(context), true);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpReadFileV3(RtpClient client, FileOperationsContextV2* context, void* buffer,
                                        std::uint64_t size, std::uint64_t* done) {
  return WithClient("RtpReadFileV3", client, FileArgs(context, buffer, size, done), [&](Client&) -> RtpStatus {
    if (!context || (!buffer && size) || size > 0xFFFFFFFFu) return kInvalid;
    DWORD read = 0;
    if (!ReadFile(AsFile(context)->handle, buffer, static_cast<DWORD>(size), &read, nullptr)) return GetLastError();
    if (done) *done = read;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpWriteFileV3(RtpClient client, FileOperationsContextV2* context, void* buffer,
                                         std::uint64_t size, std::uint64_t* done) {
  return WithClient("RtpWriteFileV3", client, FileArgs(context, buffer, size, done), [&](Client&) -> RtpStatus {
    if (!context || (!buffer && size) || size > 0xFFFFFFFFu) return kInvalid;
    DWORD written = 0;
    if (!WriteFile(AsFile(context)->handle, buffer, static_cast<DWORD>(size), &written, nullptr))
      return GetLastError();
    if (done) *done = written;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpSeekFileV3(RtpClient client, FileOperationsContextV2* context, std::int64_t offset,
                                        std::uint32_t origin, std::uint64_t* position) {
  return WithClient("RtpSeekFileV3", client, FileArgs(context, offset, origin, position), [&](Client&) -> RtpStatus {
    if (!context || origin > 2) return kInvalid;
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(AsFile(context)->handle, distance, &now, origin)) return GetLastError();
    if (position) *position = static_cast<std::uint64_t>(now.QuadPart);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpGetFileSizeV3(RtpClient client, FileOperationsContextV2* context, std::uint64_t* size) {
  return WithClient("RtpGetFileSizeV3", client, FileArgs(context, size), [&](Client&) -> RtpStatus {
    if (!context || !size) return kInvalid;
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(AsFile(context)->handle, &value)) return GetLastError();
    *size = static_cast<std::uint64_t>(value.QuadPart);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpFileLockV3(RtpClient client, FileOperationsContextV2* context, std::uint64_t value,
                                        std::uint64_t range) {
  return WithClient("RtpFileLockV3", client, FileArgs(context, value, range),
                    [&](Client&) -> RtpStatus { return kNotSupported; });
}

ONACCESS_EXPORT RtpStatus RtpFileUnlockV3(RtpClient client, FileOperationsContextV2* context, std::uint64_t range,
                                          std::uint64_t value) {
  return WithClient("RtpFileUnlockV3", client, FileArgs(context, range, value),
                    [&](Client&) -> RtpStatus { return kNotSupported; });
}

ONACCESS_EXPORT RtpStatus RtpSetFileInformationV3(RtpClient client, FileOperationsContextV2* context,
                                                  std::uint32_t infoClass, const void* buffer, std::uint32_t size) {
  return WithClient("RtpSetFileInformationV3", client, FileArgs(context, infoClass, buffer, size),
                    [&](Client&) -> RtpStatus {
                      if (!context || (!buffer && size)) return kInvalid;
                      if (infoClass != kFileDispositionInformation || size < 1) return kNotSupported;
                      MarkForDeletion(AsFile(context), *static_cast<const std::uint8_t*>(buffer) != 0);
                      return 0;
                    });
}

ONACCESS_EXPORT RtpStatus RtpQueryFileInformationV3(RtpClient client, FileOperationsContextV2* context,
                                                    std::uint64_t value, void* valueAddress, std::uint32_t size,
                                                    void* pointer) {
  return WithClient("RtpQueryFileInformationV3", client, FileArgs(context, value, valueAddress, size, pointer),
                    [&](Client&) -> RtpStatus { return kNotSupported; });
}

// Duplicate and reopen open the file again.
ONACCESS_EXPORT RtpStatus RtpDuplicateFileContextV3(RtpClient client, FileOperationsContextV2* source,
                                                    FileOperationsContextV2** target, std::uint32_t access,
                                                    std::uint32_t options) {
  return WithClient("RtpDuplicateFileContextV3", client, FileArgs(source, target, access, options),
                    [&](Client&) -> RtpStatus {
                      if (!source) return kInvalid;
                      const OpenFile* file = AsFile(source);
                      return OpenPath(file->name, access ? access : file->openMode, 1, file->shareMode,
                                      file->attributes, file->fileFlags, target);
                    });
}

ONACCESS_EXPORT RtpStatus RtpReopenFileV3(RtpClient client, FileOperationsContextV2* context,
                                          FileOperationsContextV2** reopened, std::uint32_t openMode,
                                          std::uint32_t shareMode, std::uint32_t attributes, std::uint32_t fileFlags) {
  return WithClient("RtpReopenFileV3", client,
                    FileArgs(context, reopened, openMode, shareMode, attributes, fileFlags),
                    [&](Client&) -> RtpStatus {
                      if (!context) return kInvalid;
                      return OpenPath(AsFile(context)->name, openMode, 1, shareMode, attributes, fileFlags, reopened);
                    });
}

ONACCESS_EXPORT RtpStatus RtpFileMoveV3(RtpClient client, FileOperationsContextV2* context, const char* target,
                                        std::uint64_t value) {
  return WithClient("RtpFileMoveV3", client, FileArgs(context, target, value), [&](Client&) -> RtpStatus {
    if (!context || !target) return kInvalid;
    if (!MoveFileExW(Platform::FromUtf8(AsFile(context)->name).c_str(), Platform::FromUtf8(target).c_str(),
                     value ? MOVEFILE_REPLACE_EXISTING : 0))
      return GetLastError();
    Rename(AsFile(context), target);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpFileCopyV3(RtpClient client, FileOperationsContextV2* context, const char* target,
                                        std::uint64_t value) {
  return WithClient("RtpFileCopyV3", client, FileArgs(context, target, value), [&](Client&) -> RtpStatus {
    if (!context || !target) return kInvalid;
    if (!CopyFileW(Platform::FromUtf8(AsFile(context)->name).c_str(), Platform::FromUtf8(target).c_str(),
                   value ? FALSE : TRUE))
      return GetLastError();
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpGetFileAttributesV3(RtpClient client, FileOperationsContextV2* context,
                                                 std::uint32_t* attributes) {
  return WithClient("RtpGetFileAttributesV3", client, FileArgs(context, attributes), [&](Client&) -> RtpStatus {
    if (!context || !attributes) return kInvalid;
    const DWORD value = GetFileAttributesW(Platform::FromUtf8(AsFile(context)->name).c_str());
    if (value == INVALID_FILE_ATTRIBUTES) return GetLastError();
    *attributes = value;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpSetFileAttributesV3(RtpClient client, FileOperationsContextV2* context,
                                                 std::uint32_t attributes) {
  return WithClient("RtpSetFileAttributesV3", client, FileArgs(context, attributes), [&](Client&) -> RtpStatus {
    if (!context) return kInvalid;
    if (!SetFileAttributesW(Platform::FromUtf8(AsFile(context)->name).c_str(), attributes)) return GetLastError();
    return 0;
  });
}

// There are no 8.3 names here: the short path is the long path.
ONACCESS_EXPORT RtpStatus RtpGetShortPathV3(RtpClient client, FileOperationsContextV2* context, char* buffer,
                                            std::uint64_t size, std::uint64_t* length) {
  return WithClient("RtpGetShortPathV3", client, FileArgs(context, buffer, size, length), [&](Client&) -> RtpStatus {
    if (!context) return kInvalid;
    return CopyName(AsFile(context)->name, buffer, size, length);
  });
}

ONACCESS_EXPORT RtpStatus RtpGetFileNameV3(RtpClient client, FileOperationsContextV2* context, char* buffer,
                                           std::uint64_t size, std::uint64_t* length) {
  return WithClient("RtpGetFileNameV3", client, FileArgs(context, buffer, size, length), [&](Client&) -> RtpStatus {
    if (!context) return kInvalid;
    return CopyName(AsFile(context)->name, buffer, size, length);
  });
}

ONACCESS_EXPORT RtpStatus RtpGetFileSecurityInfoV3(RtpClient client, FileOperationsContextV2* context,
                                                   std::uint64_t a, std::uint32_t b, std::uint64_t c,
                                                   std::uint64_t d) {
  return WithClient("RtpGetFileSecurityInfoV3", client, FileArgs(context, a, b, c, d),
                    [&](Client&) -> RtpStatus { return kNotSupported; });
}

ONACCESS_EXPORT RtpStatus RtpSetFileSecurityInfoV3(RtpClient client, FileOperationsContextV2* context,
                                                   std::uint64_t a, std::uint32_t b, std::uint64_t c,
                                                   std::uint64_t d, std::uint64_t e, std::uint64_t f) {
  return WithClient("RtpSetFileSecurityInfoV3", client, FileArgs(context, a, b, c, d, e, f),
                    [&](Client&) -> RtpStatus { return kNotSupported; });
}

// No change journal: both records are zeros.
ONACCESS_EXPORT RtpStatus RtpGetUsnDataV3(RtpClient client, FileOperationsContextV2* context, void* first,
                                          void* second, std::uint64_t value) {
  return WithClient("RtpGetUsnDataV3", client, FileArgs(context, first, second, value), [&](Client&) -> RtpStatus {
    if (!context) return kInvalid;
    if (first) std::memset(first, 0, 16);
    if (second) std::memset(second, 0, 16);
    return 0;
  });
}

// Process, pipe and path protection.
ONACCESS_EXPORT RtpStatus RtpLaunchTrustedProcessV3(RtpClient client, const char* path, const char* commandLine,
                                                    HANDLE token, std::uint32_t* pid, HANDLE* process) {
  return WithClient("RtpLaunchTrustedProcessV3", client, Args(path, commandLine, token != nullptr),
                    [&](Client& c) { return c.LaunchTrusted(path, commandLine, token, pid, process); });
}

ONACCESS_EXPORT RtpStatus RtpProtectProcessV3(RtpClient client, std::uint32_t pid) {
  return WithClient("RtpProtectProcessV3", client, Args(pid), [&](Client& c) { return c.ProtectProcess(pid, true); });
}

ONACCESS_EXPORT RtpStatus RtpRemoveProcessFromProtectionV3(RtpClient client, std::uint32_t pid) {
  return WithClient("RtpRemoveProcessFromProtectionV3", client, Args(pid),
                    [&](Client& c) { return c.ProtectProcess(pid, false); });
}

ONACCESS_EXPORT RtpStatus RtpPersistentProtectProcessV3(RtpClient client, const char* path) {
  return WithClient("RtpPersistentProtectProcessV3", client, Args(path),
                    [&](Client& c) { return path ? c.Edit("persistentProtected", path, true) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpRemoveProcessFromPersistentProtectionV3(RtpClient client, const char* path) {
  return WithClient("RtpRemoveProcessFromPersistentProtectionV3", client, Args(path),
                    [&](Client& c) { return path ? c.Edit("persistentProtected", path, false) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpIsProtectedByPersistentProcessProtectionV3(RtpClient client, const char* path) {
  return WithClient("RtpIsProtectedByPersistentProcessProtectionV3", client, Args(path), [&](Client& c) -> RtpStatus {
    return path && c.Contains("persistentProtected", path) ? 0 : 1168;
  });
}

ONACCESS_EXPORT RtpStatus RtpListProcessesProtectedByPersistentProcessProtectionV3(
    RtpClient client, char*** texts, std::uint64_t* count, ReleaseStringListFunction* release) {
  return GetList("RtpListProcessesProtectedByPersistentProcessProtectionV3", client, "persistentProtected", texts,
                 count, release);
}

ONACCESS_EXPORT RtpStatus RtpGetProcessProtectedStatusV3(RtpClient client, std::uint32_t pid, std::uint32_t* word) {
  return WithClient("RtpGetProcessProtectedStatusV3", client, Args(pid), [&](Client& c) -> RtpStatus {
    if (!word) return kInvalid;
    *word = c.ProcessStatus(pid);
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpAddNamedPipeToProtectionV3(RtpClient client, const char* name, std::uint32_t flag) {
  return WithClient("RtpAddNamedPipeToProtectionV3", client, Args(name, flag),
                    [&](Client& c) { return name ? c.Edit("pipes", name, true) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpRemoveNamedPipeFromProtectionV3(RtpClient client, const char* name) {
  return WithClient("RtpRemoveNamedPipeFromProtectionV3", client, Args(name),
                    [&](Client& c) { return name ? c.Edit("pipes", name, false) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpListProtectedNamedPipesV3(RtpClient client, std::uint32_t kind, char*** names,
                                                       std::uint64_t* count) {
  return WithClient("RtpListProtectedNamedPipesV3", client, Args(kind),
                    [&](Client& c) { return HandOut(c.List("pipes"), names, count); });
}

ONACCESS_EXPORT RtpStatus RtpFreeProtectedNamedPipesListV3(char*** names, std::uint64_t count) {
  return Guarded("RtpFreeProtectedNamedPipesListV3", Args(Json::UInt64(count)),
                 [&]() { return ReleaseTexts(names, count); });
}

ONACCESS_EXPORT RtpStatus RtpGetNamedPipeConnectionInformationV3(RtpClient client, HANDLE pipe,
                                                                 NamedPipeConnectionInformationV3** information) {
  return WithClient("RtpGetNamedPipeConnectionInformationV3", client, Args(), [&](Client&) -> RtpStatus {
    if (!information) return kInvalid;
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) return ERROR_INVALID_HANDLE;
    struct stat st {};
    const std::string proc = "/proc/" + std::to_string(pid);
    if (::stat(proc.c_str(), &st) != 0) return ERROR_INVALID_HANDLE;
    *information = new NamedPipeConnectionInformationV3{static_cast<std::uint32_t>(pid), st.st_uid};
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpFreeNamedPipeConnectionInformationV3(NamedPipeConnectionInformationV3* information) {
  return Guarded("RtpFreeNamedPipeConnectionInformationV3", Args(), [&]() -> RtpStatus {
    delete information;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpListPersistentTrustedProcessesV3(RtpClient client, char*** texts, std::uint64_t* count,
                                                              ReleaseStringListFunction* release) {
  return GetList("RtpListPersistentTrustedProcessesV3", client, "persistentTrusted", texts, count, release);
}

ONACCESS_EXPORT RtpStatus RtpAddPersistentTrustedProcessV3(RtpClient client, const char* path) {
  return WithClient("RtpAddPersistentTrustedProcessV3", client, Args(path),
                    [&](Client& c) { return path ? c.Edit("persistentTrusted", path, true) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpRemovePersistentTrustedProcessV3(RtpClient client, const char* path) {
  return WithClient("RtpRemovePersistentTrustedProcessV3", client, Args(path),
                    [&](Client& c) { return path ? c.Edit("persistentTrusted", path, false) : kInvalid; });
}

ONACCESS_EXPORT RtpStatus RtpProtectPathFromModificationV3(RtpClient client, std::int32_t kind, const char* path,
                                                           const char* second, std::uint8_t rights) {
  return WithClient("RtpProtectPathFromModificationV3", client, Args(kind, path, second, rights),
                    [&](Client& c) { return path ? c.ProtectPath(kind, path, Str(second), rights) : kInvalid; });
}

namespace {
RtpStatus Unprotect(const char* name, RtpClient client, std::int32_t kind, const char* path, const char* second) {
  return WithClient(name, client, Args(kind, path, second),
                    [&](Client& c) { return path ? c.UnprotectPath(kind, path, Str(second)) : kInvalid; });
}
}  // namespace

#ifdef ONACCESS_UNROTECT_ONLY
ONACCESS_EXPORT RtpStatus RtpUnrotectPathFromModificationV3(RtpClient client, std::int32_t kind, const char* path,
                                                            const char* second) {
  return Unprotect("RtpUnrotectPathFromModificationV3", client, kind, path, second);
}
#else
ONACCESS_EXPORT RtpStatus RtpUnprotectPathFromModificationV3(RtpClient client, std::int32_t kind, const char* path,
                                                             const char* second) {
  return Unprotect("RtpUnprotectPathFromModificationV3", client, kind, path, second);
}
#endif

ONACCESS_EXPORT RtpStatus RtpListPathsProtectedFromModificationV3(RtpClient client, std::int32_t kind,
                                                                  RtpProtectedPathEntry** entries,
                                                                  std::uint64_t* count,
                                                                  ReleaseProtectedPathListFunction* release) {
  return WithClient("RtpListPathsProtectedFromModificationV3", client, Args(kind), [&](Client& c) -> RtpStatus {
    if (!entries || !count || !release) return kInvalid;
    const auto items = c.ProtectedPaths(kind);
    *entries = nullptr;
    *count = items.size();
    *release = &ReleasePaths;
    if (items.empty()) return 0;
    auto* array = new RtpProtectedPathEntry[items.size()]();
    for (std::size_t i = 0; i < items.size(); ++i) {
      array[i].kind = items[i]["kind"].asInt();
      array[i].path = ::strdup(items[i]["path"].asString().c_str());
      array[i].secondText = ::strdup(items[i]["secondText"].asString().c_str());
      array[i].rights = static_cast<std::uint8_t>(items[i]["rights"].asUInt());
    }
    *entries = array;
    return 0;
  });
}

ONACCESS_EXPORT RtpStatus RtpIsPathProtectedFromModificationV3(RtpClient client, std::int32_t kind, const char* path,
                                                               const char* second) {
  return WithClient("RtpIsPathProtectedFromModificationV3", client, Args(kind, path, second),
                    [&](Client& c) { return path ? c.IsPathProtected(kind, path, Str(second)) : kInvalid; });
}

#ifndef ONACCESS_WITHOUT_AMPPL
ONACCESS_EXPORT RtpStatus RtpIsAmPplSupportedV3() {
  return Guarded("RtpIsAmPplSupportedV3", Args(),
                 []() -> RtpStatus { return Platform::EarlyLaunch::AmPplSupported() ? 0 : 316; });
}

#ifndef ONACCESS_WITHOUT_ELAM_INSTALL
ONACCESS_EXPORT RtpStatus RtpInstallSpecificElamDriverV3(const char* driverPath, std::uint32_t value) {
  return Guarded("RtpInstallSpecificElamDriverV3", Args(driverPath, value), [&]() -> RtpStatus {
    if (!driverPath) return kInvalid;
    return Platform::EarlyLaunch::InstallDriver(driverPath, value) ? 0 : GetLastError();
  });
}
#endif
#endif

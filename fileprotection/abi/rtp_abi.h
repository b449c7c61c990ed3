/*
 * Fixes the byte layout of every record the service and the real-time protection module pass
 * across the module boundary, and gives the function-pointer shapes of the module's exports and of
 * the callbacks the service supplies. Each record is followed by compile-time checks from the two
 * macros below, so a change in size or field offset stops the build instead of silently misreading
 * data. The service gets a client from Create with the creation record and hands that client and
 * the initialisation record to Initialize; most other exports take the same client first. Lists
 * the module returns are freed through release functions it supplies, which take no client handle.
 */
#pragma once
// The binary interface between the service and the real-time protection module
// "onaccess.dll": the records both sides exchange and the shapes of the module's
// exports. Native x64 layouts, little-endian, 64-bit pointers. Shared by the
// binding and the stand-in module; nothing here may change size or place.

#include <cstddef>
#include <cstdint>

#include "platform/core/win_types.h"

// Compares sizeof at compile time; the message is built by string-literal concatenation with the
// stringised type, so a failing check on RtpFeatureSwitch reads "RtpFeatureSwitch size".
#define RTP_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
// offsetof is defined only for standard-layout types; every record checked with it here is a plain
// struct of integers, pointers and byte arrays, and its message reads like
// "RtpStatisticsList::entries offset".
#define RTP_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

// Who connected to a pipe the module watches; released through the module.
struct NamedPipeConnectionInformationV3 {
  std::uint32_t processId;
  std::uint32_t userId;
};
// Two 32-bit words with no padding give 8 bytes, the record GetNamedPipeConnectionInformation
// hands out by pointer and FreeNamedPipeConnectionInformation takes back.
RTP_ABI_ASSERT_LAYOUT(NamedPipeConnectionInformationV3, 8);

namespace Velqa::RealtimeProtection {

using RtpClient = void*;
using RtpStatus = std::uint32_t;

// Passed by pointer to Create; the twelve reserved bytes after the 32-bit version round the record
// to 16.
struct RtpClientCreationRecord {
  std::uint32_t version;  // 3
  std::uint8_t reserved[12];
};
RTP_ABI_ASSERT_LAYOUT(RtpClientCreationRecord, 16);

// SetConfigurationFeatures takes an array of pointers to these records plus a count, not a
// contiguous array of records.
struct RtpFeatureSwitch {
  std::uint32_t id;
  std::uint8_t enabled;
  // With the explicit padding after the one-byte flag, the record is 8 bytes with enabled at
  // offset 4, and no member depends on implicit compiler padding.
  std::uint8_t padding[3];
};
RTP_ABI_ASSERT_LAYOUT(RtpFeatureSwitch, 8);
RTP_ABI_ASSERT_OFFSET(RtpFeatureSwitch, enabled, 4);

// One name/value text pair of the list GetStatistics fills in.
struct RtpStatisticsEntry {
  const char* name;
  const char* value;
};
RTP_ABI_ASSERT_LAYOUT(RtpStatisticsEntry, 16);

struct RtpStatisticsList {
  std::uint32_t count;
  // The count is only 32 bits, so this padding word puts the entries pointer on its 8-byte
  // boundary at offset 8, as the assertion below checks.
  std::uint32_t padding;
  const RtpStatisticsEntry* entries;
};
RTP_ABI_ASSERT_LAYOUT(RtpStatisticsList, 16);
RTP_ABI_ASSERT_OFFSET(RtpStatisticsList, entries, 8);

// Kinds of path protection.
inline constexpr std::int32_t kProtectRegistryKey = 0;
// These values go in the kind argument of ProtectPath, PathQuery and ListProtectedPaths and in the
// kind field of each listed entry.
inline constexpr std::int32_t kProtectWithSecondName = 1;
inline constexpr std::int32_t kProtectFileSystemPath = 2;

// One element of the array ListProtectedPaths returns; it carries the same kind, path, second text
// and rights that ProtectPath takes, and the whole array goes back through the release function
// returned with it.
struct RtpProtectedPathEntry {
  std::int32_t kind;
  std::uint32_t padding;
  // The 32-bit kind plus its padding word put the two pointers at 8 and 16; the one-byte rights at
  // 24 then needs seven padding bytes to round the record to 32.
  const char* path;
  const char* secondText;
  std::uint8_t rights;
  std::uint8_t padding2[7];
};
RTP_ABI_ASSERT_LAYOUT(RtpProtectedPathEntry, 32);
RTP_ABI_ASSERT_OFFSET(RtpProtectedPathEntry, path, 8);
RTP_ABI_ASSERT_OFFSET(RtpProtectedPathEntry, secondText, 16);
RTP_ABI_ASSERT_OFFSET(RtpProtectedPathEntry, rights, 24);

// Nothing in the service calls SetExclusionList; the record is opaque.
struct RtpExclusionListRecord {
  // Sixteen opaque bytes keep the size SetExclusionList takes without naming any field.
  std::uint8_t bytes[16];
};
RTP_ABI_ASSERT_LAYOUT(RtpExclusionListRecord, 16);

// Passed by pointer to SyncExclusionLists, one byte flag per list; three single bytes have
// alignment 1, so the record is exactly 3 bytes with no tail padding.
struct RtpExclusionSyncFlags {
  std::uint8_t pathsChanged;
  std::uint8_t hashesChanged;
  std::uint8_t processesChanged;
};
RTP_ABI_ASSERT_LAYOUT(RtpExclusionSyncFlags, 3);

// Passed by pointer to the WscWithRecord exports.
struct WscRegistrationRecord {
  const char* applicationName;
  const char* repairToolPath;
  std::uint8_t enabled;  // 1
  std::uint8_t reserved[3];
  std::int32_t kind;  // 2
  std::uint8_t reserved2[16];
  // reserved2 runs from byte 24 to 40, which leaves the signed 64-bit time 8-aligned and ends the
  // record at 48.
  std::int64_t installTime;  // seconds since 1970
};
RTP_ABI_ASSERT_LAYOUT(WscRegistrationRecord, 48);
RTP_ABI_ASSERT_OFFSET(WscRegistrationRecord, repairToolPath, 8);
RTP_ABI_ASSERT_OFFSET(WscRegistrationRecord, enabled, 16);
RTP_ABI_ASSERT_OFFSET(WscRegistrationRecord, kind, 20);
RTP_ABI_ASSERT_OFFSET(WscRegistrationRecord, installTime, 40);

// The callbacks the service hands the module at initialisation.
using RtpLogWriteFunction = void (*)(void* context, std::uint32_t severity, const char* module, const char* category,
                                     const char* message);
using MalwareFoundFunction = void (*)(void* context, std::int32_t processId, const char* filePath,
                                      const char* commandLine, const char* malwareName, const char* quarantineGroupId,
                                      const char* sha256);
using FileAccessBlockedFunction = void (*)(void* context, std::uint32_t processId, const char* processName,
                                           const char* sid, const char* filePath);
using BehaviorDetectionFunction = std::int32_t (*)(void* context, std::uint32_t timeoutSeconds, std::int32_t processId,
                                                   const char* filePath, const std::int32_t* parentProcessId,
                                                   const char* parentProcessPath, const char* malwareName,
                                                   const char* triggerInfo, const char* sha256,
                                                   const char* quarantineGroupId);
// Handed to the reboot callback by value, not by pointer; two 32-bit fields make 8 bytes, small
// enough to travel in a single register under the x64 calling convention.
struct RebootNeededInfo {
  std::int32_t reason;
  std::int32_t code;
};
RTP_ABI_ASSERT_LAYOUT(RebootNeededInfo, 8);
using RebootNeededFunction = void (*)(void* context, RebootNeededInfo info);
// Bit-field placement within the byte is implementation-defined in C++, so both sides must share
// the compiler's layout; the assertion only checks that the five one-bit fields fit one byte. The
// byte is passed by value to the remediation-finished callback.
struct RemediationFlags {
  std::uint8_t rebootNeeded : 1;
  std::uint8_t rescueMediumNeeded : 1;
  std::uint8_t configWasChanged : 1;
  std::uint8_t restartOfRemediationAfterRebootNeeded : 1;
  std::uint8_t generic : 1;
};
RTP_ABI_ASSERT_LAYOUT(RemediationFlags, 1);
using RemediationFinishedFunction = void (*)(void* context, std::int32_t status, RemediationFlags flags,
                                             const char* filePath, const char* malwareName,
                                             const char* quarantineGroupId, const char* sha256);
using BehaviorExclusionAddedFunction = std::uint32_t (*)(void* context, const char* exclusionInfo,
                                                         const char* processPath, const char* parentProcessPath,
                                                         const char* malwareName);
using ReleaseCStringArrayFunction = std::uint32_t (*)(char*** array, std::uint64_t count);
using GetBehaviorExclusionListFunction = std::uint32_t (*)(void* context, char*** array, std::uint64_t* count,
                                                           ReleaseCStringArrayFunction* release);

// Filled by the service and passed to Initialize. Each callback slot follows its context slot, and
// each callback shape takes that context as its first argument. Every reserved block is named
// after its offset: reserved16 covers bytes 16 to 31, reserved80 bytes 80 to 95 and reserved216
// bytes 216 to 239.
struct RtpInitializationRecord {
  void* logContext;
  RtpLogWriteFunction logWrite;
  std::uint8_t reserved16[16];
  void* malwareFoundContext;
  MalwareFoundFunction malwareFound;
  void* fileAccessBlockedContext;
  FileAccessBlockedFunction fileAccessBlocked;
  void* behaviorDetectionContext;
  BehaviorDetectionFunction behaviorDetection;
  std::uint8_t reserved80[16];
  void* rebootNeededContext;
  RebootNeededFunction rebootNeeded;
  void* quarantineContext;
  // The quarantine and the two remediation slots are untyped, so whoever fills them must store
  // functions of exactly the shapes the module calls through them.
  void* quarantineCopy;
  void* remediationGenericContext;
  void* remediationGeneric;
  void* remediationMalwareContext;
  void* remediationMalware;
  void* remediationFinishedContext;
  RemediationFinishedFunction remediationFinished;
  void* behaviorExclusionAddedContext;
  BehaviorExclusionAddedFunction behaviorExclusionAdded;
  void* behaviorExclusionListContext;
  GetBehaviorExclusionListFunction getBehaviorExclusionList;
  const void* engineParameters;  // the engine loader's CoreInitializeParameters
  std::uint8_t reserved216[24];
  const char* programVersion;
  const char* productName;
  // The two telemetry slots, also untyped, sit at 256 and 264 and end the record.
  void* telemetryReportWithLogs;
  void* telemetryReport;
};
// 272 bytes is 34 eight-byte slots; every member is pointer-sized or a byte block that is a
// multiple of 8 (16, 16 and 24), so no implicit padding appears anywhere.
RTP_ABI_ASSERT_LAYOUT(RtpInitializationRecord, 272);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, logWrite, 8);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, malwareFoundContext, 32);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, malwareFound, 40);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, fileAccessBlocked, 56);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, behaviorDetection, 72);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, rebootNeededContext, 96);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, rebootNeeded, 104);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, quarantineContext, 112);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, quarantineCopy, 120);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, remediationGenericContext, 128);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, remediationMalware, 152);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, remediationFinishedContext, 160);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, remediationFinished, 168);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, behaviorExclusionAdded, 184);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, getBehaviorExclusionList, 200);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, engineParameters, 208);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, programVersion, 240);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, productName, 248);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, telemetryReportWithLogs, 256);
RTP_ABI_ASSERT_OFFSET(RtpInitializationRecord, telemetryReport, 264);

// An open file of the module's file exports; the service reads the first two members.
struct FileOperationsContextV2 {
  // Only the leading members are declared, so this record is used only through pointers the file
  // exports hand out: FileOpen, FileDuplicate and FileReopen produce them, and FileClose takes the
  // pointer's address.
  const char* path;
  std::uint64_t pathLength;
};

// Bit values of the process status word.
inline constexpr std::uint32_t kProcessStatusProtected = 1;
// Separate bits of the word GetProcessProtectedStatus writes, so each is tested with a mask rather
// than by comparing the whole word.
inline constexpr std::uint32_t kProcessStatusTrusted = 2;

// Release functions take no client handle.
using ReleaseStringListFunction = std::uint32_t (*)(char*** array, std::uint64_t count);
using ReleaseProtectedPathListFunction = std::uint32_t (*)(RtpProtectedPathEntry** array, std::uint64_t count);

namespace Exports {
using Create = RtpClient (*)(const RtpClientCreationRecord* record);
using Destroy = RtpStatus (*)(RtpClient client);
using Initialize = RtpStatus (*)(RtpClient client, const char* path, const RtpInitializationRecord* record);
using NoArguments = RtpStatus (*)(RtpClient client);
using WscWithRecord = RtpStatus (*)(RtpClient client, const WscRegistrationRecord* record);
using WscUnregister = RtpStatus (*)(RtpClient client, std::uint32_t timeoutMilliseconds);
using IsConfigurationFeatureOn = std::uint8_t (*)(RtpClient client, std::uint32_t feature);
using SetConfigurationFeatures = RtpStatus (*)(RtpClient client, const RtpFeatureSwitch* const* features,
                                               std::uint64_t count);
using SetDetectionMode = RtpStatus (*)(RtpClient client, std::uint32_t mode);
using GetDetectionMode = RtpStatus (*)(RtpClient client, std::uint32_t* mode);
using SetArchiveScanConfiguration = RtpStatus (*)(RtpClient client, const char* folder, const std::uint64_t* maxSize,
                                                  const std::uint64_t* totalMaxSize, const std::uint64_t* maxDepth,
                                                  const std::uint64_t* maxRatio, const std::uint64_t* maxCount);
using SetStringList = RtpStatus (*)(RtpClient client, const char* const* texts, std::uint64_t count);
using GetStringList = RtpStatus (*)(RtpClient client, char*** texts, std::uint64_t* count,
                                    ReleaseStringListFunction* release);
using SetExclusionList = RtpStatus (*)(RtpClient client, const RtpExclusionListRecord* record);
using SyncExclusionLists = RtpStatus (*)(RtpClient client, const RtpExclusionSyncFlags* flags);
using SetTrustedInstallerInfo = RtpStatus (*)(RtpClient client, std::uint32_t processId, std::uint32_t parentProcessId,
                                              const char* programPath, std::uint8_t stopped);
using WithText = RtpStatus (*)(RtpClient client, const char* text);
using RemediateDetectedDriver = RtpStatus (*)(RtpClient client, std::uint64_t detection);
using GetStatistics = RtpStatus (*)(RtpClient client, std::uint32_t reserved, RtpStatisticsList* list);
using GetNumberOfScans = RtpStatus (*)(RtpClient client, std::uint8_t reset, std::uint32_t* localScans,
                                       std::uint32_t* cloudScans, std::uint32_t* detections);

using LaunchTrustedProcess = RtpStatus (*)(RtpClient client, const char* path, const char* commandLine, HANDLE token,
                                           std::uint32_t* processId, HANDLE* process);
using WithProcessId = RtpStatus (*)(RtpClient client, std::uint32_t processId);
using GetProcessProtectedStatus = RtpStatus (*)(RtpClient client, std::uint32_t processId, std::uint32_t* status);
using AddNamedPipe = RtpStatus (*)(RtpClient client, const char* name, std::uint32_t flag);
using ListProtectedNamedPipes = RtpStatus (*)(RtpClient client, std::uint32_t kind, char*** names,
                                              std::uint64_t* count);
using FreeProtectedNamedPipesList = RtpStatus (*)(char*** names, std::uint64_t count);
using GetNamedPipeConnectionInformation = RtpStatus (*)(RtpClient client, HANDLE pipe,
                                                        NamedPipeConnectionInformationV3** information);
using FreeNamedPipeConnectionInformation = RtpStatus (*)(NamedPipeConnectionInformationV3* information);
using IsAmPplSupported = RtpStatus (*)();
using InstallSpecificElamDriver = RtpStatus (*)(const char* driverPath, std::uint32_t value);
using ProtectPath = RtpStatus (*)(RtpClient client, std::int32_t kind, const char* path, const char* secondText,
                                  std::uint8_t rights);
using PathQuery = RtpStatus (*)(RtpClient client, std::int32_t kind, const char* path, const char* secondText);
using ListProtectedPaths = RtpStatus (*)(RtpClient client, std::int32_t kind, RtpProtectedPathEntry** entries,
                                         std::uint64_t* count, ReleaseProtectedPathListFunction* release);

// File exports. Open mode: generic access bits (0x80000000 read, 0x40000000
// write, 0x10000000 all); open flags: 1 open an existing file, 2 create a new one
// (80 when it exists); share mode: the FILE_SHARE_* bits, a conflict with another
// open in any process answering 32; attributes and file flags are kept, not
// interpreted. Seek origins 0, 1 and 2 count from the start, the current
// position and the end.
using FileOpen = RtpStatus (*)(RtpClient client, const char* path, std::uint32_t openMode, std::uint32_t openFlags,
                               std::uint32_t shareMode, std::uint32_t attributes, std::uint32_t fileFlags,
                               FileOperationsContextV2** context);
using FileClose = RtpStatus (*)(RtpClient client, FileOperationsContextV2** context);
using FileRename = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, const char* newName,
                                 std::uint64_t reserved);
using FileRemove = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint32_t* error,
                                 std::uint64_t value);
using FileReadWrite = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, void* buffer,
                                    std::uint64_t size, std::uint64_t* done);
using FileSeek = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::int64_t offset,
                               std::uint32_t origin, std::uint64_t* position);
using FileGetSize = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t* size);
using FileLock = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t value,
                               std::uint64_t range);
using FileUnlock = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t range,
                                 std::uint64_t value);
// Class 4 with a one-byte 1: the file is deleted when its last handle closes.
using FileSetInformation = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint32_t infoClass,
                                         const void* buffer, std::uint32_t size);
using FileQueryInformation = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t value,
                                           void* valueAddress, std::uint32_t size, void* pointer);
// Duplicate and reopen open the file again.
using FileDuplicate = RtpStatus (*)(RtpClient client, FileOperationsContextV2* source,
                                    FileOperationsContextV2** target, std::uint32_t access, std::uint32_t options);
using FileReopen = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context,
                                 FileOperationsContextV2** reopened, std::uint32_t openMode, std::uint32_t shareMode,
                                 std::uint32_t attributes, std::uint32_t fileFlags);
// Move and copy: the value set allows replacing an existing target.
using FileMoveCopy = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, const char* target,
                                   std::uint64_t value);
using FileGetAttributes = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context,
                                        std::uint32_t* attributes);
using FileSetAttributes = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context,
                                        std::uint32_t attributes);
// Short path and name: the UTF-8 path with its terminator into the buffer; the
// length (without terminator) is written whether or not the buffer is big enough.
// The short path is the long path.
using FileGetName = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, char* buffer,
                                  std::uint64_t size, std::uint64_t* length);
using FileGetSecurityInfo = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t a,
                                          std::uint32_t b, std::uint64_t c, std::uint64_t d);
using FileSetSecurityInfo = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, std::uint64_t a,
                                          std::uint32_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                                          std::uint64_t f);
// Two 16-byte outputs; this module has no change journal and writes zeros.
using FileGetUsnData = RtpStatus (*)(RtpClient client, FileOperationsContextV2* context, void* first, void* second,
                                     std::uint64_t value);
}  // namespace Exports

// Class of FileSetInformation that marks the file for deletion on close.
inline constexpr std::uint32_t kFileDispositionInformation = 4;

}  // namespace Velqa::RealtimeProtection

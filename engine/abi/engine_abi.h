/*
 * Defines the binary contract between the host loader, the engine libraries and the closed
 * modules: enumerations, fixed-layout records and abstract classes whose virtual slots must line
 * up with the engines' own tables. On the engine side, the host creates the core through the
 * exported factories, loads plugins and fetches each plugin object by id, configures it, creates
 * instances and inputs, and scans or checks; results come back as report objects and through
 * callback classes the host implements. On the module side, the loader publishes
 * CoreInitializeParameters. Its tables of CallbackPair entries give plain C functions for the same
 * operations, and the host's report and query functions receive flat records copied from the
 * engine's events. The static asserts pin sizes and offsets, so a reordered or resized field fails
 * the build instead of shifting data on the other side.
 */
#pragma once
// The binary interface between the service, the engine libraries ("qirm.dll", its plugins
// "zarerirez.dll", "vivovevevo2.dll", "kfpcchecker.dll", "vedozevizo.dll", the scanner-update
// library "zarerirez_update.dll") and the closed protection modules that receive the
// loader's CoreInitializeParameters. Header-only; depends on the C++ library alone.
//
// Conventions:
// - 64-bit little-endian, 8-byte pointers; every record below has its size and offsets asserted.
// - Interfaces are called by slot: a slot is the position of an operation in declaration
//   order, counted from 0 (a destructor counts as one slot). An unnamed slot is a placeholder
//   (`UnusedN`) so the named ones keep their positions.
// - Engine objects release themselves through slot 0 and have no virtual destructor; the
//   interfaces the host implements (log, file operations, callbacks) have their destructor
//   at the slot given with them.
// - Texts are zero-terminated UTF-8; memory handed out comes with its release function.
// - Every interface has default visibility: dynamic casts (GlobalConfigV1 to GlobalConfigV2,
//   InputV1 to its kinds, ReportUrlInfoV1 to ReportUrlInfoV2, CallbackV1 to the host's
//   callback classes) cross library boundaries.
//
// Choices where the engine's contract is open:
// - CoreV1 slot 1 answers the configuration interface; slots 2 and 3 are placeholders.
// - ZARerirezUpdateV2 slot 2 is GetInfo(). Entry 4 of LocalScannerInfoFunctions takes the
//   information object from GetInfo() and its slot 5 (value) gives the result object.
// - An event's slot 0 answers an event-input interface (EventInputV1 of the plugin) with the
//   getters the host reads, not an InputV1. The local slot-6 event's slot 1 answers an engine
//   value list (slot 1 count, slot 2 element).
// - Entry 4 of LocalScannerFunctions calls slot 1 of the engine instance with its two
//   further arguments.
// - File operations: Open gets the UTF-8 path's address and 0; file slot 0 reads
//   (buffer, size, offset) and answers the bytes read; slot 1 answers the file's size.
// - The object of LocalScannerObjectFunctions is localscanner::ObjectV1; its slot 0 is its
//   release, so entry 9 releases the object and answers 0.
// - Option records handed to table entries travel by value.

#include <cstddef>
#include <cstdint>

// Default visibility keeps each interface's type information shared across library boundaries. The
// dynamic casts listed above rely on that when the object comes from one library and the cast runs
// in another.
#define QIRM_INTERFACE __attribute__((visibility("default")))
// For the exported functions of the engine libraries.
#define QIRM_EXPORT extern "C" __attribute__((visibility("default")))

// Fails the build when a record's size drifts. The message is built by stringizing, so
// ENGINE_ABI_ASSERT_LAYOUT(CustomOption, 16) reports "CustomOption size".
#define ENGINE_ABI_ASSERT_LAYOUT(type, size) static_assert(sizeof(type) == (size), #type " size")
// Checks one field's offset through offsetof, which is only well defined for standard-layout
// records. For example, a misplaced value field of CustomOption reports "CustomOption::value
// offset".
#define ENGINE_ABI_ASSERT_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "::" #field " offset")

// ---------------------------------------------------------------------------------------------
// Enumerations of the engine side.
namespace qirm {

// The core's statuses. The number 7 has no name, so a raw 7 from the core is neither diskReadError
// nor pluginError. From 3 on these numbers differ from LocalScannerStatus: notInitialized is 4
// here but 3 there, so the two enums cannot be compared by number.
enum class CoreStatus : std::uint32_t {
  ok = 0,
  invalidParam = 1,
  outOfMemory = 2,
  apiMismatch = 3,
  notInitialized = 4,
  alreadyInitialized = 5,
  diskReadError = 6,
  pluginError = 8,
};

// Numbered value for value like Velqa::CoreSdk::LocalScannerStatus, from 0 ok to 19
// processingError. Converting between the two is therefore a cast of the number, and a new value
// must be added to both in the same place.
enum class LocalScannerStatus : std::uint32_t {
  ok = 0,
  invalidParam = 1,
  outOfMemory = 2,
  notInitialized = 3,
  alreadyInitialized = 4,
  notSupported = 5,
  busy = 6,
  fileError = 7,
  invalidEngine = 8,
  invalidVdf = 9,
  selfcheck = 10,
  encrypted = 11,
  repairFailed = 12,
  fopsFailed = 13,
  hitArchiveMaxSize = 14,
  hitArchiveMaxRec = 15,
  hitArchiveMaxRatio = 16,
  hitArchiveMaxCount = 17,
  hitScanTimeout = 18,
  processingError = 19,
};

// One list shared by three enums keeps the cloud scanner's, false-positive checker's and URL
// checker's statuses identical. The loader repeats the same twelve numbers in its own three cloud
// statuses, which is why ErrorAnswer needs only one pair of cloud answers.
#define QIRM_CLOUD_STATUS_VALUES                                                                 \
  ok = 0, invalidParam = 1, outOfMemory = 2, notInitialized = 3, alreadyInitialized = 4,         \
  notSupported = 5, busy = 6, fileError = 7, timedOut = 8, connectionError = 9, sslCertificate = 10, \
  requestError = 11
enum class CloudScannerStatus : std::uint32_t { QIRM_CLOUD_STATUS_VALUES };
enum class FpCheckerStatus : std::uint32_t { QIRM_CLOUD_STATUS_VALUES };
enum class UrlCheckerStatus : std::uint32_t { QIRM_CLOUD_STATUS_VALUES };
#undef QIRM_CLOUD_STATUS_VALUES

// The update library's own numbering. From 3 on it differs from both CoreStatus and
// LocalScannerStatus, and LastErrorV1 reports the core's and the local scanner's statuses
// separately, each in its own enum.
enum class ScannerUpdateStatus : std::uint32_t {
  ok = 0,
  invalidParam = 1,
  outOfMemory = 2,
  apiMismatch = 3,
  networkError = 4,
  fileError = 5,
  updateServerError = 6,
  localScannerError = 7,
  missingModule = 8,
};

// Option ids of the protection cloud. ProtectionCloudCustomOption matches them one to one, so a
// caller's option id 5 is memoryCacheMaxCount on both sides and crosses unchanged.
enum class CloudScannerOption : std::uint32_t {
  productLanguage = 0,
  minimumUploadSpeedLimit = 1,
  minimumUploadSpeedTimeLimit = 2,
  productVersion = 3,
  productType = 4,
  memoryCacheMaxCount = 5,
};

// Option ids of the false-positive checker. FalsePositiveCloudCustomOption keeps these numbers but
// leaves out 2 (proxy) and 3 (proxyCertificatePath), so the caller's ids jump from 1 to 4.
enum class FpCheckerOption : std::uint32_t {
  server = 0,
  certificatePath = 1,
  proxy = 2,
  proxyCertificatePath = 3,
  productVersion = 4,
  connectionTimeout = 5,
  dataTimeout = 6,
  productType = 7,
  connectionRetries = 8,
};

// Option ids of the URL checker. UrlCloudCustomOption keeps these numbers, also leaves out 2 and
// 3, and names 7 MemoryCacheMaxElements.
enum class UrlCheckerOption : std::uint32_t {
  server = 0,
  certificatePath = 1,
  proxy = 2,
  proxyCertificatePath = 3,
  productName = 4,
  productVersion = 5,
  productLanguage = 6,
  memoryCacheMaxCount = 7,
  connectionTimeout = 8,
  dataTimeout = 9,
  productType = 10,
  connectionRetries = 11,
};

// The type tag of an OptionRecord. It agrees with CustomValueType for 0 to 2 only: a caller's
// String (3) is string (4) here, and 3 here is doubleFloat. A CustomOption therefore becomes an
// OptionRecord by mapping its type, not by copying its 16 bytes, or a text would be read as a
// double.
enum class OptionValueType : std::uint32_t { boolean = 0, int64 = 1, uint64 = 2, doubleFloat = 3, string = 4, custom = 5 };

// What PluginInfoV1::GetType answers. The order differs from CoreType: here urlChecker is 3 and
// fpChecker 4, while CoreType has FalsePositiveCloud 3 and UrlCloud 4, so the two enums swap those
// numbers.
enum class PluginType : std::uint32_t { custom = 0, localScanner = 1, cloudScanner = 2, urlChecker = 3, fpChecker = 4 };

// Taken by the local scanner's and the false-positive checker's CreateInput. LocalScanObjectType
// and FalsePositiveObjectType repeat these numbers, so a request's kind passes through by number.
enum class LocalInputType : std::uint32_t { file = 0, memoryFile = 1 };

// Levels and components of LogInterfaceV1.
enum class LogLevel : std::uint32_t { error = 0, warning = 1, information = 2, debug = 3 };
// Components the core passes to the host's log. The number 1 has no name, so a sink that maps
// components to labels needs a fallback for unnamed values.
enum class LogComponent : std::uint32_t {
  core = 0,
  localScanner = 2,
  protectionCloud = 3,
  urlCloud = 4,
  falsePositiveCloud = 5,
};

}  // namespace qirm

// ---------------------------------------------------------------------------------------------
// Enumerations of the loader's side, seen by the closed modules.
namespace Velqa::CoreSdk {

// What the loader's own entries answer to the closed modules: the core initializer,
// plugin-instance creation and release, and the info object entry.
enum class CoreResult : std::uint32_t {
  Success = 0,
  InvalidParameterError = 1,
  UnknownCoreTypeError = 2,
  CoreInitializationError = 3,
  WasNotInitializedError = 4,
  CoreInternalError = 5,
  InternalError = 6,
};

// The type argument of the core initializer and the plugin-instance entries. No value is 0, so a
// zeroed CoreType names no core.
enum class CoreType : std::uint32_t { LocalEngine = 1, ProtectionCloud = 2, FalsePositiveCloud = 3, UrlCloud = 4 };

// Reaches the engine as a plain 32-bit number through localscanner InputV1::SetTrigger. It comes
// back from the event input's slot 3 into LocalScanEventInfo::trigger.
enum class ScanTrigger : std::uint32_t { OnDemand = 0, OnAccess = 1, OnExecute = 2 };
// For File the path names a file on disk. For MemoryFile the path is only a name, and data and
// size carry the bytes.
enum class LocalScanObjectType : std::uint32_t { File = 0, MemoryFile = 1 };
// The same numbers as the cloud scanner's kInputFile (0) and kInputHash (1).
enum class CloudScanObjectType : std::uint32_t { File = 0, Hash = 1 };
enum class FalsePositiveObjectType : std::uint32_t { File = 0, MemoryFile = 1 };
// Signed: callers may hand any 32-bit number; names take it as unsigned.
enum class PrivateDataType : std::int32_t { IntType = 0, StrType = 1 };
// The type of a CustomValue; that record lists the width each type reads.
enum class CloudCustomValueType : std::int32_t { String = 0, Boolean = 1, UInt32 = 2, UInt64 = 3, Int32 = 4, Int64 = 5 };
// The type of a CustomOption as callers fill it. It differs from OptionValueType from 3 on.
enum class CustomValueType : std::uint32_t { Boolean = 0, Int64 = 1, Uint64 = 2, String = 3, Custom = 4, DoubleFloat = 5 };
// CoreSdkLocalScannerPlugin::LocalScannerModule.
enum class LocalScannerModule : std::uint8_t { Vdf = 0, Engine = 1 };

// Numbers equal CloudScannerOption's, so an option id crosses to the engine unchanged.
enum class ProtectionCloudCustomOption : std::uint32_t {
  ProductLanguage = 0,
  MinimumUploadSpeedLimit = 1,
  MinimumUploadSpeedTimeLimit = 2,
  ProductVersion = 3,
  ProductType = 4,
  MemoryCacheMaxCount = 5,
};

enum class FalsePositiveCloudCustomOption : std::uint32_t {
  Server = 0,
  CertificatePath = 1,
  ProductVersion = 4,
  ConnectionTimeout = 5,
  DataTimeout = 6,
  ProductType = 7,
  ConnectionRetries = 8,
};

enum class UrlCloudCustomOption : std::uint32_t {
  Server = 0,
  CertificatePath = 1,
  ProductName = 4,
  ProductVersion = 5,
  ProductLanguage = 6,
  MemoryCacheMaxElements = 7,
  ConnectionTimeout = 8,
  DataTimeout = 9,
  ProductType = 10,
  ConnectionRetries = 11,
};

// The plugins' statuses as the loader answers them (converted from the engine's).
enum class LocalScannerStatus : std::uint32_t {
  Ok = 0,
  InvalidParam = 1,
  OutOfMemory = 2,
  NotInitialized = 3,
  AlreadyInitialized = 4,
  NotSupported = 5,
  Busy = 6,
  FileError = 7,
  InvalidEngine = 8,
  InvalidVdf = 9,
  Selfcheck = 10,
  Encrypted = 11,
  RepairFailed = 12,
  FopsFailed = 13,
  HitArchiveMaxSize = 14,
  HitArchiveMaxRec = 15,
  HitArchiveMaxRatio = 16,
  HitArchiveMaxCount = 17,
  HitScanTimeout = 18,
  ProcessingError = 19,
};

// The same twelve numbers as the engine's list, so each loader cloud status equals its engine
// counterpart by number.
#define VELQA_CLOUD_STATUS_VALUES                                                                 \
  Ok = 0, InvalidParam = 1, OutOfMemory = 2, NotInitialized = 3, AlreadyInitialized = 4,          \
  NotSupported = 5, Busy = 6, FileError = 7, TimedOut = 8, ConnectionError = 9, SslCertificate = 10, \
  RequestError = 11
namespace CloudScanner {
enum class Status : std::uint32_t { VELQA_CLOUD_STATUS_VALUES };
}
namespace FalsePositiveChecker {
enum class Status : std::uint32_t { VELQA_CLOUD_STATUS_VALUES };
}
namespace UrlChecker {
enum class Status : std::uint32_t { VELQA_CLOUD_STATUS_VALUES };
}
#undef VELQA_CLOUD_STATUS_VALUES

// What the protection-cloud report callback answers the engine: 0 or 1.
enum class CloudReportStatus : std::uint32_t {};

// What an entry or a callback answers after it caught an error: no exception crosses into
// or out of a closed module.
namespace ErrorAnswer {
// A local scan: invalid argument, anything else.
inline constexpr LocalScannerStatus LocalScanInvalidArgument = LocalScannerStatus::InvalidParam;
// 19 is the last local scanner status. It is what an entry answers for any caught failure that is
// not a bad argument (which answers 1).
inline constexpr LocalScannerStatus LocalScanOther = LocalScannerStatus::ProcessingError;
// A cloud scan or check (the three cloud tables share their numbers): invalid argument, anything else.
inline constexpr std::uint32_t CloudInvalidArgument = 1;
// 11 is RequestError and 1 is InvalidParam in each of the three cloud status enums. That is why
// plain numbers serve all three cloud tables.
inline constexpr std::uint32_t CloudOther = 11;
// A callback of the host or of the engine.
inline constexpr std::uint32_t Callback = 0;
}  // namespace ErrorAnswer

}  // namespace Velqa::CoreSdk

// ---------------------------------------------------------------------------------------------
// Typed values: 16 bytes on both sides of the engine.
namespace Velqa::CoreSdk {

// Boolean in its first byte, a 64-bit number, a 64-bit float, or a pointer.
union TypedValue {
  // Only the first byte carries a boolean, so test this member rather than u64, whose other seven
  // bytes are not part of the value.
  std::uint8_t boolean;
  std::int64_t i64;
  std::uint64_t u64;
  double f64;
  const char* text;
  void* custom;
  std::uint8_t bytes[8];
};
// The union alone is 8 bytes. The 16 bytes of a typed value come from the id and type words in
// front of it in CustomOption, OptionRecord and EngineFlagValue.
ENGINE_ABI_ASSERT_LAYOUT(TypedValue, 8);

// The caller's side: type is a CustomValueType.
struct CustomOption {
  std::uint32_t id;
  CustomValueType type;
  TypedValue value;
};
ENGINE_ABI_ASSERT_LAYOUT(CustomOption, 16);
ENGINE_ABI_ASSERT_OFFSET(CustomOption, id, 0);
ENGINE_ABI_ASSERT_OFFSET(CustomOption, type, 4);
ENGINE_ABI_ASSERT_OFFSET(CustomOption, value, 8);
// A report value as the host receives it.
using EngineValue = CustomOption;

// A caller's option array and its 64-bit length. The checkers' and the cloud scanner's
// GlobalConfig records point to one through customOptions.
struct CustomOptions {
  const CustomOption* items;
  std::uint64_t count;
};
ENGINE_ABI_ASSERT_LAYOUT(CustomOptions, 16);
ENGINE_ABI_ASSERT_OFFSET(CustomOptions, items, 0);
ENGINE_ABI_ASSERT_OFFSET(CustomOptions, count, 8);

}  // namespace Velqa::CoreSdk

namespace qirm {

// The engine's side: type is an OptionValueType; a string points into the owner's pool.
struct OptionRecord {
  // Byte for byte the same layout as CustomOption, but type is read as an OptionValueType. A
  // string value points into memory its owner keeps, so copy the text if it must outlive that
  // owner.
  std::uint32_t id;
  OptionValueType type;
  Velqa::CoreSdk::TypedValue value;
};
ENGINE_ABI_ASSERT_LAYOUT(OptionRecord, 16);
ENGINE_ABI_ASSERT_OFFSET(OptionRecord, id, 0);
ENGINE_ABI_ASSERT_OFFSET(OptionRecord, type, 4);
ENGINE_ABI_ASSERT_OFFSET(OptionRecord, value, 8);

// Slot 4 of a cloud engine plugin. Command 0 saves the plugin's cache, 2 cleans up the thread.
struct PluginCommand {
  // Only id carries meaning. The twelve reserved bytes pad the record to 16, and the plugin's slot
  // 4 receives it by address.
  std::uint32_t id;
  std::uint8_t reserved[12];
};
ENGINE_ABI_ASSERT_LAYOUT(PluginCommand, 16);
ENGINE_ABI_ASSERT_OFFSET(PluginCommand, id, 0);
ENGINE_ABI_ASSERT_OFFSET(PluginCommand, reserved, 4);
// The two command ids in use. No name is given to 1.
inline constexpr std::uint32_t kPluginCommandSaveCache = 0;
inline constexpr std::uint32_t kPluginCommandCleanupThread = 2;

// Extra values of cloud and false-positive inputs.
struct InputProperty {
  // Handed by address to an input's SetProperty: the cloud scanner's at slot 2, the false-positive
  // checker's at slot 3.
  std::uint32_t id;
  std::uint32_t kind;  // 4: value is a text; 5: value points to a NamedValue
  std::uint64_t value;
};
ENGINE_ABI_ASSERT_LAYOUT(InputProperty, 16);
ENGINE_ABI_ASSERT_OFFSET(InputProperty, id, 0);
ENGINE_ABI_ASSERT_OFFSET(InputProperty, kind, 4);
ENGINE_ABI_ASSERT_OFFSET(InputProperty, value, 8);
// These kinds use the same numbers as OptionValueType string (4) and custom (5).
inline constexpr std::uint32_t kInputPropertyText = 4;
inline constexpr std::uint32_t kInputPropertyNamedValue = 5;

// An 8-byte name pointer, an 8-byte value and a one-byte tag. Alignment pads it to 24 bytes, so an
// array of these strides by 24, not 17.
struct NamedValue {
  const char* name;
  std::uint64_t value;
  std::uint8_t tag;
};
ENGINE_ABI_ASSERT_LAYOUT(NamedValue, 24);
ENGINE_ABI_ASSERT_OFFSET(NamedValue, name, 0);
ENGINE_ABI_ASSERT_OFFSET(NamedValue, value, 8);
ENGINE_ABI_ASSERT_OFFSET(NamedValue, tag, 16);

// ---------------------------------------------------------------------------------------------
// Engine interfaces: common pieces.

// Every engine object the host releases: slot 0.
class QIRM_INTERFACE EngineObjectV1 {
 public:
  // The only way to end an engine object. The destructor below is protected and not virtual, so
  // delete through this type does not compile outside the hierarchy, and the object frees itself
  // here.
  virtual void Release() = 0;  // 0

 protected:
  // Not virtual, so it adds no slot and Release stays slot 0 in every derived interface.
  ~EngineObjectV1() = default;
};

// The host's log interface. Levels 0 error .. 3 debug; components as LogComponent.
class QIRM_INTERFACE LogInterfaceV1 {
 public:
  // Asked before Log to skip building messages the host would drop. Both slots are noexcept, so an
  // implementation must catch its own exceptions; one escaping calls std::terminate.
  virtual bool IsEnabled(LogLevel level, LogComponent component) noexcept = 0;  // 0
  // `reserved` is not read by the host.
  virtual void Log(LogLevel level, LogComponent component, std::uint64_t reserved,
                   const char* message) noexcept = 0;  // 1
  // Declared after the two operations so they keep slots 0 and 1. Moving it up would shift both.
  virtual ~LogInterfaceV1() = default;                 // 2
};

// The host's file operations. Open gets (UTF-8 path address, 0).
class FopsFileV1;
// The host's file-operation factory, handed to an instance's SetFileOperations slot. The loader
// serves the same calls with FopsOpenFunction, FopsCloseFunction and a FopsFunctionTable.
class QIRM_INTERFACE FopsFactoryV1 {
 public:
  // The path arrives as an integer holding the UTF-8 text's address, so an implementation
  // reinterprets it as const char*. The second argument is 0.
  virtual FopsFileV1* Open(std::uint64_t path, std::uint64_t reserved) noexcept = 0;  // 0
  virtual void Close(FopsFileV1* file) noexcept = 0;                                  // 1
  virtual ~FopsFactoryV1() = default;                                                 // 2
};

// Slots 0 to 10 pass three 64-bit arguments through and answer a 64-bit result.
class QIRM_INTERFACE FopsFileV1 {
 public:
  // (buffer address, size, offset) -> bytes read.
  virtual std::uint64_t Read(std::uint64_t buffer, std::uint64_t size, std::uint64_t offset) noexcept = 0;  // 0
  // -> size of the file.
  virtual std::uint64_t Size(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;  // 1
  // Slots 2 to 10 keep generic names. Each forwards its three arguments unchanged, and the
  // loader's FopsFunctionTable entry with the same index serves it.
  virtual std::uint64_t Operation2(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 2
  virtual std::uint64_t Operation3(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 3
  virtual std::uint64_t Operation4(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 4
  virtual std::uint64_t Operation5(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 5
  virtual std::uint64_t Operation6(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 6
  virtual std::uint64_t Operation7(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 7
  virtual std::uint64_t Operation8(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 8
  virtual std::uint64_t Operation9(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;   // 9
  virtual std::uint64_t Operation10(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept = 0;  // 10
  // Slot 11, after the eleven operations. That is why kFopsOperationCount is 11 and not 12.
  virtual ~FopsFileV1() = default;                                                                      // 11
};
// The length of FopsFunctionTable::operations: 11 pointers of 8 bytes give its asserted 88 bytes.
inline constexpr std::size_t kFopsOperationCount = 11;

// ---------------------------------------------------------------------------------------------
// The core ("qirm.dll").

class QIRM_INTERFACE CoreInputV1 : public EngineObjectV1 {
 public:
  // Slot 1 because slot 0 is Release. It is set on the input that QIRMCreateCoreFunction then
  // takes, together with the log at slot 2.
  virtual CoreStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) = 0;  // 1 (the host passes 2, 0)
  virtual CoreStatus SetLogInterface(LogInterfaceV1* log) = 0;                      // 2

 protected:
  ~CoreInputV1() = default;
};

// The core's configuration, reached through CoreV1 slot 1. It is not an EngineObjectV1, so it has
// no Release slot. GetUniqueId treats length as in and out: a 10-byte buffer for a longer id
// answers outOfMemory and writes the needed length, so the caller retries with a buffer that
// large.
class QIRM_INTERFACE ConfigV1 {
 public:
  virtual CoreStatus SetUniqueIdFile(const char* path) = 0;         // 0
  virtual CoreStatus SetTemporaryDirectory(const char* path) = 0;   // 1
  // A buffer shorter than the id answers 2 (outOfMemory) with the needed length.
  virtual CoreStatus GetUniqueId(char* buffer, std::size_t* length) = 0;  // 2

 protected:
  ~ConfigV1() = default;
};

class QIRM_INTERFACE PluginInfoV1 : public EngineObjectV1 {
 public:
  // The plugin's id, which PluginsV1::GetPlugin takes to hand out the plugin object.
  virtual std::uint32_t GetId() = 0;                 // 1
  virtual void Unused2() {}                          // 2
  virtual const char* GetInternalName() = 0;         // 3
  virtual PluginType GetType() = 0;                  // 4
  // Fills four 32-bit numbers through the array, so the caller must supply room for four.
  virtual void GetVersion(std::uint32_t version[4]) = 0;  // 5

 protected:
  ~PluginInfoV1() = default;
};

// Base of the engine plugin objects; the plugin id tells the kind.
class QIRM_INTERFACE PluginV1 : public EngineObjectV1 {
 protected:
  ~PluginV1() = default;
};

class QIRM_INTERFACE PluginsV1 {
 public:
  // Loads the plugin library at path and answers its information object. That object derives from
  // EngineObjectV1, so the host releases it through slot 0.
  virtual CoreStatus LoadPlugin(const char* path, PluginInfoV1** info) = 0;  // 0
  virtual void Unused1() {}                                                  // 1
  virtual void Unused2() {}                                                  // 2
  virtual void Unused3() {}                                                  // 3
  virtual void Unused4() {}                                                  // 4
  // The output comes before the id here, the reverse of LoadPlugin's order. The answered PluginV1
  // is cast to the plugin class of the kind its id tells.
  virtual CoreStatus GetPlugin(PluginV1** plugin, std::uint32_t id) = 0;     // 5

 protected:
  ~PluginsV1() = default;
};

class QIRM_INTERFACE CoreV1 : public EngineObjectV1 {
 public:
  // Slot 1. The two placeholders after it put GetPlugins at slot 4.
  virtual ConfigV1* GetConfig() = 0;    // 1
  virtual void Unused2() {}             // 2
  virtual void Unused3() {}             // 3
  virtual PluginsV1* GetPlugins() = 0;  // 4

 protected:
  ~CoreV1() = default;
};

// ---------------------------------------------------------------------------------------------
// The local scanner ("zarerirez.dll").
namespace plugins::localscanner {

// Base of the local scanner's inputs. CreateInput answers this type, and the host casts it to
// FileInputV1 or MemoryFileInputV1 according to what GetType answers.
class QIRM_INTERFACE InputV1 : public EngineObjectV1 {
 public:
  virtual LocalInputType GetType() = 0;                        // 1
  // Takes a ScanTrigger as a plain number: 0 on demand, 1 on access, 2 on execute.
  virtual LocalScannerStatus SetTrigger(std::uint32_t trigger) = 0;  // 2
  virtual void Unused3() {}                                    // 3
  // An opaque 64-bit value the engine returns through the event input's slot 0, landing in
  // LocalScanEventInfo::context. It lets the host's callbacks find the scan request they belong
  // to.
  virtual LocalScannerStatus SetContext(std::uint64_t context) = 0;  // 4

 protected:
  ~InputV1() = default;
};

class QIRM_INTERFACE FileInputV1 : public InputV1 {
 public:
  // Shares slot 5 with MemoryFileInputV1::SetPath, where the text is only a name.
  virtual LocalScannerStatus SetPath(const char* path) = 0;  // 5

 protected:
  ~FileInputV1() = default;
};

class QIRM_INTERFACE MemoryFileInputV1 : public InputV1 {
 public:
  virtual LocalScannerStatus SetPath(const char* name) = 0;                     // 5
  // For a memory file, slot 5 gives its name and slot 6 the bytes and their length.
  virtual LocalScannerStatus SetData(const void* data, std::uint64_t size) = 0;  // 6

 protected:
  ~MemoryFileInputV1() = default;
};

// The result of Scan, an engine object released through slot 0 after its state is read.
class QIRM_INTERFACE ReportV1 : public EngineObjectV1 {
 public:
  virtual std::uint32_t GetState() = 0;  // 1

 protected:
  ~ReportV1() = default;
};

// What an event tells about the scanned object.
class QIRM_INTERFACE EventInputV1 {
 public:
  // LocalScanEventInfo records which of these six getters fills which of its fields.
  virtual std::uint64_t GetContext() = 0;     // 0
  virtual std::uint64_t GetObjectSize() = 0;  // 1
  virtual LocalInputType GetInputType() = 0;  // 2
  virtual std::uint32_t GetTrigger() = 0;     // 3
  // Values outside 0 to 5 are not passed on; see LocalScanEventInfo::objectClass.
  virtual std::uint32_t GetObjectClass() = 0; // 4
  virtual std::uint32_t GetFileFormat() = 0;  // 5

 protected:
  ~EventInputV1() = default;
};

// Base of the local events, owned by the engine. Slot 0 answers an event-input interface, not an
// InputV1, and no event has a Release slot.
class QIRM_INTERFACE EventV1 {
 public:
  virtual EventInputV1* GetInput() = 0;  // 0

 protected:
  ~EventV1() = default;
};

// The event of report slots 2, 3 and 4. Its single number becomes LocalScanValueRecord::value.
class QIRM_INTERFACE ValueEventV1 : public EventV1 {
 public:
  virtual std::uint32_t GetValue() = 0;  // 1

 protected:
  ~ValueEventV1() = default;
};

// The event of report slot 5 and query slot 4, copied into a LocalScanDetailRecord.
class QIRM_INTERFACE DetailEventV1 : public EventV1 {
 public:
  virtual std::uint64_t GetValue1() = 0;                         // 1
  virtual std::uint64_t GetValue2() = 0;                         // 2
  virtual std::uint32_t GetFlags() = 0;                          // 3
  virtual const OptionRecord* GetValue(std::uint32_t index) = 0;  // 4: null when absent

 protected:
  ~DetailEventV1() = default;
};

// An engine value list.
class QIRM_INTERFACE ValueListV1 {
 public:
  // A placeholder so GetCount is slot 1 and GetElement slot 2, the positions the local slot-6
  // event's list uses.
  virtual void Unused0() {}                                        // 0
  virtual std::uint64_t GetCount() = 0;                            // 1
  // Valid indexes run from 0 to GetCount() - 1. A null element must be handled rather than
  // dereferenced.
  virtual const OptionRecord* GetElement(std::uint64_t index) = 0;  // 2: may be null

 protected:
  ~ValueListV1() = default;
};

// The event of report slot 6. Its list is flattened into LocalScanValuesRecord, whose values
// pointer is null when the list is empty.
class QIRM_INTERFACE ValuesEventV1 : public EventV1 {
 public:
  virtual ValueListV1* GetValues() = 0;  // 1

 protected:
  ~ValuesEventV1() = default;
};

// Callbacks the host implements; the engine tells them apart by slot 0 and a cast.
class QIRM_INTERFACE CallbackV1 {
 public:
  // The engine calls this first and then casts to CallbackReportStateV1 for 0 or to
  // CallbackQueryEventV1 for 1. A host class must answer the kind that matches the class it
  // derives from, or the cast fails.
  virtual std::uint32_t GetKind() = 0;  // 0: 0 report, 1 query
  // Slot 1. Callbacks are host objects, so their destructor is virtual and sits after GetKind.
  virtual ~CallbackV1() = default;      // 1
};
inline constexpr std::uint32_t kCallbackKindReport = 0;
inline constexpr std::uint32_t kCallbackKindQuery = 1;

// Bridged to LocalRegisterReportCallbackFunction. Its f1, f2 and f3 serve slots 2, 3 and 4 with a
// LocalScanValueRecord, f4 serves slot 5 with a detail record and f5 serves slot 6 with a values
// record.
class QIRM_INTERFACE CallbackReportStateV1 : public CallbackV1 {
 public:
  virtual std::uint32_t ReportState(ValueEventV1* event) = 0;     // 2
  virtual std::uint32_t ReportFlags(ValueEventV1* event) = 0;     // 3
  virtual std::uint32_t ReportStatus(ValueEventV1* event) = 0;    // 4
  virtual std::uint32_t ReportDetail(DetailEventV1* event) = 0;   // 5
  virtual std::uint32_t ReportValues(ValuesEventV1* event) = 0;   // 6
};

// Bridged to LocalRegisterQueryCallbackFunction. Its f1 passes slot 2's three numbers straight
// through, f2 answers slot 3 from a LocalScanEventInfo, and f3 answers slot 4 from a detail record
// whose two engine values are null.
class QIRM_INTERFACE CallbackQueryEventV1 : public CallbackV1 {
 public:
  virtual std::uint64_t Query(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 2
  // Asked once per object before it is read; true skips the object.
  virtual bool QueryObject(EventV1* event) = 0;         // 3
  virtual bool QueryDetail(DetailEventV1* event) = 0;   // 4
};

// Reached from the information object (slot 5) and used through LocalScannerObjectFunctions.
class QIRM_INTERFACE ObjectV1 : public EngineObjectV1 {
 public:
  // Slots 1 to 8 keep generic names. LocalScannerObjectFunctions entry 9 - n reaches slot n, so
  // entry 1 calls slot 8 and entry 8 calls slot 1.
  virtual std::uint32_t Operation1(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 1
  virtual std::uint32_t Operation2(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 2
  virtual std::uint32_t Operation3(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 3
  virtual std::uint32_t Operation4(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 4
  virtual std::uint32_t Operation5(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 5
  virtual std::uint32_t Operation6(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 6
  virtual std::uint32_t Operation7(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 7
  virtual std::uint32_t Operation8(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) = 0;  // 8
  // Slot 9, reached through entry 0 with a CustomOption by value. Because the two type enums
  // differ from 3 on, the option's type must become an OptionValueType before it reaches this
  // slot.
  virtual std::uint32_t SetOption(const OptionRecord* option, std::uint64_t a2, std::uint64_t a3) = 0;  // 9

 protected:
  ~ObjectV1() = default;
};

// Texts of an engine object, copied out by entry 5 of LocalScannerInfoFunctions.
class QIRM_INTERFACE TextListV1 : public EngineObjectV1 {
 public:
  virtual std::uint64_t GetCount() = 0;                    // 1
  // A null text is copied as an empty text rather than as a null pointer.
  virtual const char* GetText(std::uint64_t index) = 0;    // 2: null counts as empty

 protected:
  ~TextListV1() = default;
};

// Four 32-bit numbers, returned by value from InfoV1 slots 0 and 1 and from InfoVersionFunction.
struct Version {
  std::uint32_t numbers[4];
};
ENGINE_ABI_ASSERT_LAYOUT(Version, 16);
ENGINE_ABI_ASSERT_OFFSET(Version, numbers, 0);

// The fields fill 7 bytes (2 for year, one each for the rest). The eighth byte is padding, giving
// the asserted size 8.
struct Date {
  std::uint16_t year;
  std::uint8_t month;  // 1..12
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
ENGINE_ABI_ASSERT_LAYOUT(Date, 8);
ENGINE_ABI_ASSERT_OFFSET(Date, year, 0);
ENGINE_ABI_ASSERT_OFFSET(Date, month, 2);
ENGINE_ABI_ASSERT_OFFSET(Date, day, 3);
ENGINE_ABI_ASSERT_OFFSET(Date, hour, 4);
ENGINE_ABI_ASSERT_OFFSET(Date, minute, 5);
ENGINE_ABI_ASSERT_OFFSET(Date, second, 6);

// Never released by the host.
class QIRM_INTERFACE InfoV1 {
 public:
  // Slot 0 is a real getter: InfoV1 has no Release, so its slots start here rather than at 1.
  virtual Version GetEngineVersion() = 0;              // 0
  virtual Version GetVdfVersion() = 0;                 // 1
  virtual std::uint64_t GetVdfSignatureCount() = 0;    // 2
  virtual Date GetEngineDate() = 0;                    // 3
  virtual Date GetVdfDate() = 0;                       // 4
  // Takes the 32-bit value of InfoObjectFunction. The answer is an ObjectV1, used through
  // LocalScannerObjectFunctions, whose entry 9 releases it.
  virtual ObjectV1* GetObject(std::uint32_t value) = 0;  // 5: null when there is none

 protected:
  ~InfoV1() = default;
};

// The local scanner instance that ZARerirezUpdateV2::CreateInstance answers.
class QIRM_INTERFACE InstanceV1 : public EngineObjectV1 {
 public:
  // Reached by LocalScannerFunctions entry 4, which passes its two further arguments here.
  virtual std::uint64_t Command(std::uint64_t a1, std::uint64_t a2) = 0;   // 1
  virtual LocalScannerStatus SetCallback(CallbackV1* callback) = 0;        // 2
  virtual LocalScannerStatus SetFileOperations(FopsFactoryV1* fops) = 0;   // 3
  // Takes a LocalInputType. The input it answers is an engine object released through slot 0.
  virtual InputV1* CreateInput(LocalInputType type) = 0;                   // 4: null on failure
  // The report written through the second argument is an engine object, released through its slot
  // 0.
  virtual LocalScannerStatus Scan(InputV1* input, ReportV1** report) = 0;  // 5

 protected:
  ~InstanceV1() = default;
};

}  // namespace plugins::localscanner

// ---------------------------------------------------------------------------------------------
// The protection-cloud scanner ("vivovevevo2.dll").
namespace plugins::cloudscanner {

// Configuration of the protection cloud plugin, from its PluginV1 slot 1.
// CloudScanner::GlobalConfig feeds these setters, with number1 to number6 at the same widths: 16,
// 32, 32, 16, 32 and 32 bits.
class QIRM_INTERFACE GlobalConfigV1 {
 public:
  virtual CloudScannerStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) = 0;  // 0 (2, 1)
  virtual CloudScannerStatus SetBaseDirectory(const char* path) = 0;       // 1
  virtual CloudScannerStatus SetTemporaryDirectory(const char* path) = 0;  // 2
  virtual CloudScannerStatus SetNumber1(std::uint16_t value) = 0;          // 3
  virtual CloudScannerStatus SetNumber2(std::uint32_t value) = 0;          // 4
  virtual CloudScannerStatus SetNumber3(std::uint32_t value) = 0;          // 5
  virtual CloudScannerStatus SetNumber4(std::uint16_t value) = 0;          // 6
  virtual CloudScannerStatus SetNumber5(std::uint32_t value) = 0;          // 7
  virtual CloudScannerStatus SetNumber6(std::uint32_t value) = 0;          // 8
  virtual CloudScannerStatus SetServer(const char* server) = 0;            // 9
  virtual CloudScannerStatus SetCertificatePath(const char* path) = 0;     // 10
  virtual CloudScannerStatus SetProxy(const char* proxy) = 0;              // 11: null clears it
  virtual void Unused12() {}                                               // 12
  // Slot 13 takes an engine-side record, so each CustomOption in GlobalConfig::customOptions has
  // its type mapped before it is passed here.
  virtual CloudScannerStatus SetOption(const OptionRecord* option) = 0;    // 13

 protected:
  ~GlobalConfigV1() = default;
};

// Reached only by a dynamic cast from GlobalConfigV1. When the engine's object is only V1, the
// cast yields null, and Reset and SetNumber7 are not available.
class QIRM_INTERFACE GlobalConfigV2 : public GlobalConfigV1 {
 public:
  virtual CloudScannerStatus Reset() = 0;                         // 14
  // Takes GlobalConfig::number7, the one field of that record that needs V2.
  virtual CloudScannerStatus SetNumber7(std::uint32_t value) = 0;  // 15

 protected:
  ~GlobalConfigV2() = default;
};

// Base of the cloud inputs. CreateInput takes kInputFile or kInputHash, and the host casts the
// answer to FileInputV1 or HashInputV1.
class QIRM_INTERFACE InputV1 : public EngineObjectV1 {
 public:
  virtual void Unused1() {}                                                    // 1
  // The property's value is a text address for kind 4 or a NamedValue address for kind 5.
  virtual CloudScannerStatus SetProperty(const InputProperty* property) = 0;  // 2
  virtual CloudScannerStatus SetContext(std::uint64_t context) = 0;           // 3

 protected:
  ~InputV1() = default;
};

// The file input: the path at slot 4, then CloudScanObject::fileValue and fileHash at slots 5 and
// 6.
class QIRM_INTERFACE FileInputV1 : public InputV1 {
 public:
  virtual CloudScannerStatus SetPath(const char* path) = 0;            // 4
  virtual CloudScannerStatus SetFileValue(std::uint64_t value) = 0;    // 5
  virtual CloudScannerStatus SetFileHash(const char* hash) = 0;        // 6

 protected:
  ~FileInputV1() = default;
};

// The hash input has only slot 4 past the base, and it takes CloudScanObject::pathOrHash when kind
// is Hash.
class QIRM_INTERFACE HashInputV1 : public InputV1 {
 public:
  virtual CloudScannerStatus SetHash(const char* hash) = 0;  // 4

 protected:
  ~HashInputV1() = default;
};

inline constexpr std::uint32_t kInputFile = 0;
inline constexpr std::uint32_t kInputHash = 1;

class QIRM_INTERFACE ReportV1 : public EngineObjectV1 {
 public:
  virtual std::uint32_t GetState() = 0;  // 1

 protected:
  ~ReportV1() = default;
};

// Whether GetPath answers null decides CloudScanEventInfo::kind. A path gives File; otherwise the
// event is a hash lookup, and pathOrHash carries the hash.
class QIRM_INTERFACE EventInputV1 {
 public:
  virtual const char* GetPath() = 0;  // 0: null for a hash lookup
  virtual const char* GetHash() = 0;  // 1

 protected:
  ~EventInputV1() = default;
};

class QIRM_INTERFACE EventV1 {
 public:
  virtual EventInputV1* GetInput() = 0;  // 0

 protected:
  ~EventV1() = default;
};

// Report slot 2. Its state, and with state 0 also its value, fill a CloudScanStateRecord.
class QIRM_INTERFACE StateEventV1 : public EventV1 {
 public:
  virtual std::uint32_t GetState() = 0;         // 1: 0 or 1
  virtual const OptionRecord* GetValue() = 0;   // 2: may be null

 protected:
  ~StateEventV1() = default;
};

// Two numbers. Report slot 4 and upload slot 3 copy both into a CloudScanValuePairRecord, while
// report slot 3 fills the single value of a CloudScanValueRecord.
class QIRM_INTERFACE ValueEventV1 : public EventV1 {
 public:
  virtual std::uint64_t GetValue1() = 0;  // 1
  virtual std::uint64_t GetValue2() = 0;  // 2

 protected:
  ~ValueEventV1() = default;
};

// Upload slot 4's status, copied into a CloudScanStatusRecord.
class QIRM_INTERFACE StatusEventV1 : public EventV1 {
 public:
  virtual std::uint32_t GetStatus() = 0;  // 1

 protected:
  ~StatusEventV1() = default;
};

// Same scheme as the local callbacks: slot 0 chooses CallbackReportStateV1 (0) or
// CallbackReportUploadV1 (1) for the engine's cast.
class QIRM_INTERFACE CallbackV1 {
 public:
  virtual std::uint32_t GetKind() = 0;  // 0: 0 report, 1 upload
  virtual ~CallbackV1() = default;      // 1
};
inline constexpr std::uint32_t kCallbackKindReport = 0;
inline constexpr std::uint32_t kCallbackKindUpload = 1;

// Slots answer a CloudReportStatus (0 or 1).
class QIRM_INTERFACE CallbackReportStateV1 : public CallbackV1 {
 public:
  // Forwarded to CloudReportStateFunction. Any host answer other than 0 or 1 is refused.
  virtual std::uint32_t ReportState(StateEventV1* event) = 0;    // 2
  virtual std::uint32_t ReportValue(ValueEventV1* event) = 0;    // 3
  virtual std::uint32_t ReportValues(ValueEventV1* event) = 0;   // 4
};

// Slots answer 0 or 1.
class QIRM_INTERFACE CallbackReportUploadV1 : public CallbackV1 {
 public:
  // Bridged to CloudRegisterUploadCallbackFunction's f1, which receives only the event's
  // CloudScanEventInfo.
  virtual std::uint32_t UploadRequested(EventV1* event) = 0;       // 2
  virtual std::uint32_t UploadProgress(ValueEventV1* event) = 0;   // 3
  virtual std::uint32_t UploadStatus(StatusEventV1* event) = 0;    // 4
};

// Options of one instance (ProtectionCloudFunctions entry 4).
class QIRM_INTERFACE InstanceOptionsV1 {
 public:
  // Two placeholders so SetOption is slot 2.
  virtual void Unused0() {}                                               // 0
  virtual void Unused1() {}                                               // 1
  // ProtectionCloudFunctions entry 4 passes its CustomOption by value, and it becomes an
  // OptionRecord for this slot. These options belong to one instance, unlike
  // GlobalConfigV1::SetOption.
  virtual CloudScannerStatus SetOption(const OptionRecord* option) = 0;   // 2

 protected:
  ~InstanceOptionsV1() = default;
};

class QIRM_INTERFACE InstanceV1 : public EngineObjectV1 {
 public:
  virtual InstanceOptionsV1* GetOptions() = 0;                             // 1
  virtual CloudScannerStatus SetCallback(CallbackV1* callback) = 0;        // 2
  virtual CloudScannerStatus SetFileOperations(FopsFactoryV1* fops) = 0;   // 3
  // Takes kInputFile or kInputHash.
  virtual InputV1* CreateInput(std::uint32_t kind) = 0;                    // 4: null on failure
  virtual CloudScannerStatus Scan(InputV1* input, ReportV1** report) = 0;  // 5

 protected:
  ~InstanceV1() = default;
};

// The protection cloud's plugin object from PluginsV1::GetPlugin. Slot 3 is a placeholder, so
// Command is slot 4 and Uninitialize slot 6.
class QIRM_INTERFACE PluginV1 : public qirm::PluginV1 {
 public:
  virtual GlobalConfigV1* GetConfig() = 0;                            // 1
  virtual CloudScannerStatus Initialize() = 0;                        // 2
  virtual void Unused3() {}                                           // 3
  // Receives a PluginCommand by address: id 0 saves the plugin's cache, id 2 cleans up the thread.
  virtual CloudScannerStatus Command(const PluginCommand* command) = 0;  // 4
  // Writes the instance through the argument. The instance is an engine object released through
  // slot 0.
  virtual CloudScannerStatus CreateInstance(InstanceV1** instance) = 0;  // 5
  virtual CloudScannerStatus Uninitialize() = 0;                      // 6

 protected:
  ~PluginV1() = default;
};

}  // namespace plugins::cloudscanner

// ---------------------------------------------------------------------------------------------
// The false-positive checker ("kfpcchecker.dll").
namespace plugins::fpchecker {

// Configuration of the false-positive checker. It has no temporary directory and no numbered
// settings, matching the two fields of FalsePositiveChecker::GlobalConfig.
class QIRM_INTERFACE ConfigV1 {
 public:
  virtual FpCheckerStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) = 0;  // 0 (2, 0)
  virtual FpCheckerStatus SetBaseDirectory(const char* path) = 0;     // 1
  virtual FpCheckerStatus SetOption(const OptionRecord* option) = 0;  // 2
  virtual FpCheckerStatus Reset() = 0;                                // 3

 protected:
  ~ConfigV1() = default;
};

// Inputs of the false-positive checker. The detection name at slot 2 has no counterpart in the
// cloud scanner's inputs, so SetProperty and SetContext sit one slot later than there.
class QIRM_INTERFACE InputV1 : public EngineObjectV1 {
 public:
  virtual void Unused1() {}                                                  // 1
  // Fed from FalsePositiveObject::detectionName.
  virtual FpCheckerStatus SetDetectionName(const char* name) = 0;           // 2
  virtual FpCheckerStatus SetProperty(const InputProperty* property) = 0;   // 3
  virtual FpCheckerStatus SetContext(std::uint64_t context) = 0;            // 4

 protected:
  ~InputV1() = default;
};

class QIRM_INTERFACE FileInputV1 : public InputV1 {
 public:
  virtual FpCheckerStatus SetPath(const char* path) = 0;  // 5

 protected:
  ~FileInputV1() = default;
};

// SetPath and SetData sit at slots 5 and 6, as in the local scanner's memory input.
class QIRM_INTERFACE MemoryFileInputV1 : public InputV1 {
 public:
  virtual FpCheckerStatus SetPath(const char* name) = 0;                      // 5
  virtual FpCheckerStatus SetData(const void* data, std::uint64_t size) = 0;  // 6

 protected:
  ~MemoryFileInputV1() = default;
};

class QIRM_INTERFACE ReportV1 : public EngineObjectV1 {
 public:
  // One byte wide, unlike the other reports, matching the uint8_t verdict of
  // FalsePositiveCheckFunction.
  virtual std::uint8_t GetState() = 0;  // 1

 protected:
  ~ReportV1() = default;
};

// There is no SetCallback slot, and FalsePositiveFunctions has no callback entry either. Slot 1 is
// a placeholder, so the working slots start at 2.
class QIRM_INTERFACE InstanceV1 : public EngineObjectV1 {
 public:
  virtual void Unused1() {}                                              // 1
  virtual FpCheckerStatus SetFileOperations(FopsFactoryV1* fops) = 0;    // 2
  // Takes a LocalInputType, whose numbers FalsePositiveObjectType repeats.
  virtual InputV1* CreateInput(LocalInputType type) = 0;                 // 3: null on failure
  virtual FpCheckerStatus Check(InputV1* input, ReportV1** report) = 0;  // 4

 protected:
  ~InstanceV1() = default;
};

// The same slot layout as the cloud scanner's PluginV1: configuration, initialization, command,
// instance and uninitialization sit at identical positions.
class QIRM_INTERFACE PluginV1 : public qirm::PluginV1 {
 public:
  virtual ConfigV1* GetConfig() = 0;                                  // 1
  virtual FpCheckerStatus Initialize() = 0;                           // 2
  virtual void Unused3() {}                                           // 3
  virtual FpCheckerStatus Command(const PluginCommand* command) = 0;  // 4
  virtual FpCheckerStatus CreateInstance(InstanceV1** instance) = 0;  // 5
  virtual FpCheckerStatus Uninitialize() = 0;                         // 6

 protected:
  ~PluginV1() = default;
};

}  // namespace plugins::fpchecker

// ---------------------------------------------------------------------------------------------
// The URL checker ("vedozevizo.dll").
namespace plugins::urlchecker {

// The URL checker's configuration. UrlChecker::GlobalConfig supplies only its base directory and
// options.
class QIRM_INTERFACE ConfigV1 {
 public:
  virtual UrlCheckerStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) = 0;  // 0 (2, 1)
  virtual UrlCheckerStatus SetBaseDirectory(const char* path) = 0;       // 1
  virtual UrlCheckerStatus SetTemporaryDirectory(const char* path) = 0;  // 2
  virtual UrlCheckerStatus SetOption(const OptionRecord* option) = 0;    // 3
  // Reset is slot 4 here, slot 3 in the false-positive configuration and slot 14 in
  // GlobalConfigV2. The name is the same but the slot is not, so these cannot be called through a
  // shared slot.
  virtual UrlCheckerStatus Reset() = 0;                                  // 4

 protected:
  ~ConfigV1() = default;
};

// Both slots past Release are placeholders. The working setters start at slot 3 of
// BatchUrlsInputV1.
class QIRM_INTERFACE InputV1 : public EngineObjectV1 {
 public:
  virtual void Unused1() {}  // 1
  virtual void Unused2() {}  // 2

 protected:
  ~InputV1() = default;
};

// What CreateInput(kInputBatchUrls) answers. Each AddUrl call adds one URL, so a UrlCheckRequest
// with count 3 takes three calls.
class QIRM_INTERFACE BatchUrlsInputV1 : public InputV1 {
 public:
  // The caller's 32-bit verdict; the host's report callback sets bits through it.
  virtual UrlCheckerStatus SetContext(std::uint32_t* verdict) = 0;  // 3
  virtual UrlCheckerStatus AddUrl(const char* url) = 0;             // 4

 protected:
  ~BatchUrlsInputV1() = default;
};

inline constexpr std::uint32_t kInputBatchUrls = 0;

class QIRM_INTERFACE ReportV1 : public EngineObjectV1 {
 public:
  virtual std::uint32_t GetState() = 0;  // 1

 protected:
  ~ReportV1() = default;
};

// The input as a URL report shows it.
class QIRM_INTERFACE ReportInputV1 {
 public:
  virtual std::uint64_t GetValue() = 0;     // 0
  // The very pointer handed to SetContext, so the host's callback writes the caller's verdict in
  // place during Check.
  virtual std::uint32_t* GetContext() = 0;  // 1: what BatchUrlsInputV1::SetContext received

 protected:
  ~ReportInputV1() = default;
};

// One element of a report's list. Its getters match UrlReportEntry's fields in width and order.
class QIRM_INTERFACE UrlInfoV1 {
 public:
  virtual std::uint32_t GetValue0() = 0;  // 0
  virtual std::uint64_t GetValue1() = 0;  // 1
  virtual std::uint64_t GetValue2() = 0;  // 2

 protected:
  ~UrlInfoV1() = default;
};

class QIRM_INTERFACE UrlInfoListV1 {
 public:
  virtual void Unused0() {}                                     // 0
  virtual std::uint64_t GetCount() = 0;                         // 1
  virtual UrlInfoV1* GetElement(std::uint64_t index) = 0;       // 2: may be null

 protected:
  ~UrlInfoListV1() = default;
};

// Report values: {id, type, value}, 32 bits each; type 2 carries the match source.
struct ReportValue {
  std::uint32_t id;
  std::uint32_t type;
  std::uint32_t value;
};
// Three 32-bit fields with no padding make 12 bytes, so an array of these strides by 12.
ENGINE_ABI_ASSERT_LAYOUT(ReportValue, 12);
ENGINE_ABI_ASSERT_OFFSET(ReportValue, id, 0);
ENGINE_ABI_ASSERT_OFFSET(ReportValue, type, 4);
ENGINE_ABI_ASSERT_OFFSET(ReportValue, value, 8);

// Results: 0 blocked (verdict bit 2), 1 unlisted, 2 suspicious (verdict bit 1).
class QIRM_INTERFACE ReportUrlInfoV1 {
 public:
  // The URL report. V1 has no list and no values; reaching them takes a dynamic cast to
  // ReportUrlInfoV2.
  virtual ReportInputV1* GetInput() = 0;  // 0
  virtual std::uint32_t GetResult() = 0;  // 1
  virtual std::uint32_t GetFlags() = 0;   // 2

 protected:
  ~ReportUrlInfoV1() = default;
};

class QIRM_INTERFACE ReportUrlInfoV2 : public ReportUrlInfoV1 {
 public:
  virtual UrlInfoListV1* GetList() = 0;                             // 3
  virtual const ReportValue* GetValue(std::uint32_t index) = 0;     // 4: null when absent

 protected:
  ~ReportUrlInfoV2() = default;
};

// Only kind 0 is defined here, for CallbackReportUrlInfoV1.
class QIRM_INTERFACE CallbackV1 {
 public:
  virtual std::uint32_t GetKind() = 0;  // 0: 0 report
  virtual ~CallbackV1() = default;      // 1
};
inline constexpr std::uint32_t kCallbackKindReport = 0;

class QIRM_INTERFACE CallbackReportUrlInfoV1 : public CallbackV1 {
 public:
  // Called inside Check, once per URL.
  virtual std::uint32_t ReportUrlInfo(ReportUrlInfoV1* report) = 0;  // 2
};

// Options of one instance (UrlCheckerFunctions entries 2 and 3).
class QIRM_INTERFACE InstanceOptionsV1 {
 public:
  // Reached by UrlCheckerFunctions entry 3, while entry 2 reaches SetOption at slot 1.
  virtual UrlCheckerStatus Operation0(std::uint32_t value) = 0;                 // 0
  // UrlSetOptionFunction receives a CustomOption by value. This slot takes its id and a 32-bit
  // value.
  virtual UrlCheckerStatus SetOption(std::uint32_t id, std::uint32_t value) = 0;  // 1

 protected:
  ~InstanceOptionsV1() = default;
};

class QIRM_INTERFACE InstanceV1 : public EngineObjectV1 {
 public:
  virtual InstanceOptionsV1* GetOptions() = 0;                              // 1
  virtual UrlCheckerStatus SetCallback(CallbackV1* callback) = 0;           // 2
  // Takes kInputBatchUrls (0).
  virtual InputV1* CreateInput(std::uint32_t kind) = 0;                     // 3
  // ReportUrlInfo runs inside this call, once per URL, so every report for the batch has arrived
  // before Check returns.
  virtual UrlCheckerStatus Check(InputV1* input, ReportV1** report) = 0;    // 4

 protected:
  ~InstanceV1() = default;
};

// The same slot layout as the other two cloud plugin objects.
class QIRM_INTERFACE PluginV1 : public qirm::PluginV1 {
 public:
  virtual ConfigV1* GetConfig() = 0;                                   // 1
  virtual UrlCheckerStatus Initialize() = 0;                           // 2
  virtual void Unused3() {}                                            // 3
  virtual UrlCheckerStatus Command(const PluginCommand* command) = 0;  // 4
  virtual UrlCheckerStatus CreateInstance(InstanceV1** instance) = 0;  // 5
  virtual UrlCheckerStatus Uninitialize() = 0;                         // 6

 protected:
  ~PluginV1() = default;
};

}  // namespace plugins::urlchecker

// ---------------------------------------------------------------------------------------------
// The scanner-update library ("zarerirez_update.dll").
namespace keupdate {

// The input of ZARerirezUpdateCreate, filled before that call. SetCore needs a CoreV1, so the core
// from QIRMCreateCore must already exist.
class QIRM_INTERFACE ZARerirezUpdateInputV1 : public EngineObjectV1 {
 public:
  virtual ScannerUpdateStatus SetApiVersion(std::uint32_t major, std::uint32_t minor) = 0;  // 1 (2, 3)
  virtual ScannerUpdateStatus SetCore(CoreV1* core) = 0;                    // 2
  virtual ScannerUpdateStatus SetLogInterface(LogInterfaceV1* log) = 0;     // 3
  virtual ScannerUpdateStatus SetMode(std::uint32_t mode) = 0;              // 4 (0)
  virtual ScannerUpdateStatus SetCoreDirectory(const char* path) = 0;       // 5
  virtual ScannerUpdateStatus SetTemporaryDirectory(const char* path) = 0;  // 6
  virtual ScannerUpdateStatus SetAssetsDirectory(const char* path) = 0;     // 7

 protected:
  ~ZARerirezUpdateInputV1() = default;
};

// Modules: 1 signatures, 2 engine, 3 both.
class QIRM_INTERFACE ZARerirezUpdateConfigV2 : public EngineObjectV1 {
 public:
  virtual void SetFlag(std::uint32_t flag) = 0;                   // 1 (0 or 1)
  // The modules are bits: 1 selects signatures and 2 the engine, so 3 is 1 | 2 and selects both.
  virtual void SetModules(std::uint32_t modules) = 0;             // 2
  virtual ScannerUpdateStatus SetProxy(const char* proxy) = 0;    // 3
  virtual ScannerUpdateStatus SetServer(const char* server) = 0;  // 4: a folder or a file:// URL
  virtual void SetData(void* data) = 0;                           // 5

 protected:
  ~ZARerirezUpdateConfigV2() = default;
};

// The same setters as the update configuration, but at other slots: proxy 1, server 2, flag 3 and
// data 4 here, against 3, 4, 1 and 5 there. Code cannot share one call path by slot between the
// two.
class QIRM_INTERFACE ZARerirezUpdateRepairConfigV3 : public EngineObjectV1 {
 public:
  virtual ScannerUpdateStatus SetProxy(const char* proxy) = 0;    // 1
  virtual ScannerUpdateStatus SetServer(const char* server) = 0;  // 2
  virtual void SetFlag(std::uint32_t flag) = 0;                   // 3 (0 or 1)
  virtual void SetData(void* data) = 0;                           // 4

 protected:
  ~ZARerirezUpdateRepairConfigV3() = default;
};

// Only Release. CreateCleanupConfig makes it, and Cleanup receives it.
class QIRM_INTERFACE ZARerirezUpdateCleanupConfigV1 : public EngineObjectV1 {
 protected:
  ~ZARerirezUpdateCleanupConfigV1() = default;
};

class QIRM_INTERFACE UpdateResultV1 : public EngineObjectV1 {
 public:
  virtual bool IsUpdated() = 0;  // 1

 protected:
  ~UpdateResultV1() = default;
};

// Result bits 1 (manifest restored), 2 (signatures restored) and 4 reach the caller.
class QIRM_INTERFACE RepairResultV1 : public EngineObjectV1 {
 public:
  // Only bits 1, 2 and 4 reach the caller. A result of 3 means both manifest and signatures were
  // restored, and a bit of 8 or higher is not passed on.
  virtual std::uint32_t GetResult() = 0;  // 1

 protected:
  ~RepairResultV1() = default;
};

// The library's last error; never released by the host.
class QIRM_INTERFACE LastErrorV1 {
 public:
  // Slot 0 is a getter, since this class has no Release slot.
  virtual std::int64_t GetSystemError() = 0;                 // 0
  virtual CoreStatus GetCoreStatus() = 0;                    // 1
  virtual LocalScannerStatus GetLocalScannerStatus() = 0;    // 2
  virtual std::int64_t GetUpdateError() = 0;                 // 3

 protected:
  ~LastErrorV1() = default;
};

// The update library's main object. It hands out the local scanner instance and information
// objects and runs update, repair and cleanup, each with the configuration object made by the slot
// before it.
class QIRM_INTERFACE ZARerirezUpdateV2 : public EngineObjectV1 {
 public:
  virtual LocalScannerStatus CreateInstance(plugins::localscanner::InstanceV1** instance) = 0;      // 1
  // A new information object on each call; may be null.
  virtual plugins::localscanner::InfoV1* GetInfo() = 0;                                            // 2
  // A new configuration on each call, released through slot 0. Update reads it at slot 4 and
  // writes a result object that is released the same way.
  virtual ZARerirezUpdateConfigV2* CreateUpdateConfig() = 0;                                       // 3
  virtual ScannerUpdateStatus Update(ZARerirezUpdateConfigV2* config, UpdateResultV1** result) = 0;  // 4
  virtual ZARerirezUpdateRepairConfigV3* CreateRepairConfig() = 0;                                 // 5
  virtual ScannerUpdateStatus Repair(ZARerirezUpdateRepairConfigV3* config, RepairResultV1** result) = 0;  // 6
  virtual ZARerirezUpdateCleanupConfigV1* CreateCleanupConfig() = 0;                               // 7
  virtual ScannerUpdateStatus Cleanup(ZARerirezUpdateCleanupConfigV1* config) = 0;                 // 8
  virtual LastErrorV1* GetLastError() = 0;                                                         // 9

 protected:
  ~ZARerirezUpdateV2() = default;
};

}  // namespace keupdate

// ---------------------------------------------------------------------------------------------
// Exports of the engine libraries.
using QIRMCreateCoreInputFunction = CoreInputV1* (*)();
using QIRMCreateCoreFunction = CoreStatus (*)(CoreInputV1* input, CoreV1** core);
using ZARerirezUpdateInputCreateFunction = keupdate::ZARerirezUpdateInputV1* (*)();
using ZARerirezUpdateCreateFunction = ScannerUpdateStatus (*)(keupdate::ZARerirezUpdateInputV1* input,
                                                              keupdate::ZARerirezUpdateV2** update);
// Library and export names the host resolves. QIRMCreateCoreInput makes the input that
// QIRMCreateCore then consumes, and the two update exports pair the same way.
inline constexpr char kQirmLibrary[] = "qirm.dll";
inline constexpr char kQirmCreateCoreInputExport[] = "QIRMCreateCoreInput";
inline constexpr char kQirmCreateCoreExport[] = "QIRMCreateCore";
inline constexpr char kScannerUpdateLibrary[] = "zarerirez_update.dll";
inline constexpr char kZARerirezUpdateInputCreateExport[] = "ZARerirezUpdateInputCreate";
inline constexpr char kZARerirezUpdateCreateExport[] = "ZARerirezUpdateCreate";

}  // namespace qirm

// ---------------------------------------------------------------------------------------------
// Records and tables the loader hands to the closed modules.
namespace Velqa::CoreSdk {

// Declared but not defined: modules only hold and pass pointers to it, which the
// createPluginInstance and releasePluginInstance entries make and end.
class PluginInstance;  // opaque to callers

// Scan requests. 32-bit fields sit in the low half of an 8-byte slot.
struct LocalScanObject {
  // ScanTrigger takes 4 bytes. reserved0 fills the rest of its 8-byte slot so kind lands at offset
  // 8.
  ScanTrigger trigger;
  std::uint32_t reserved0;
  LocalScanObjectType kind;
  std::uint32_t reserved1;
  // For File, the path on disk. For MemoryFile, only a name, with data and size giving the bytes.
  const char* path;  // a memory file's name
  const void* data;
  std::uint64_t size;
  std::uint64_t context;
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScanObject, 48);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, trigger, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, kind, 8);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, path, 16);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, data, 24);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, size, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScanObject, context, 40);

// Value: type 0 a text, 1 a byte, 2 an unsigned 32-bit number, 3 and 5 64-bit numbers,
// 4 a signed 32-bit number. An entry without name is skipped.
struct CustomValue {
  const char* name;
  CloudCustomValueType type;
  std::uint32_t reserved;
  TypedValue value;
};
ENGINE_ABI_ASSERT_LAYOUT(CustomValue, 24);
ENGINE_ABI_ASSERT_OFFSET(CustomValue, name, 0);
ENGINE_ABI_ASSERT_OFFSET(CustomValue, type, 8);
ENGINE_ABI_ASSERT_OFFSET(CustomValue, value, 16);

// A cloud request. For Hash, pathOrHash is the hash and fileValue and fileHash are not used; for
// File, pathOrHash is the path and all three fields apply.
struct CloudScanObject {
  CloudScanObjectType kind;
  std::uint32_t reserved;
  const char* pathOrHash;
  std::uint64_t fileValue;  // file only
  const char* fileHash;     // file only
  const CustomValue* customValues;
  std::uint64_t customValueCount;
  std::uint64_t context;
};
// 56 bytes: kind padded to 8, then six 8-byte fields.
ENGINE_ABI_ASSERT_LAYOUT(CloudScanObject, 56);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, kind, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, pathOrHash, 8);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, fileValue, 16);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, fileHash, 24);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, customValues, 32);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, customValueCount, 40);
ENGINE_ABI_ASSERT_OFFSET(CloudScanObject, context, 48);

// Same layout as CustomValue; type (PrivateDataType) 0 and 1 both carry a text.
struct PrivateDataEntry {
  // Laid out like CustomValue, so the same code can walk either array. Types differ, though: here
  // both 0 and 1 are text, while CustomValue's 1 is a byte.
  const char* name;
  PrivateDataType type;
  std::uint32_t reserved;
  TypedValue value;
};
ENGINE_ABI_ASSERT_LAYOUT(PrivateDataEntry, 24);
ENGINE_ABI_ASSERT_OFFSET(PrivateDataEntry, name, 0);
ENGINE_ABI_ASSERT_OFFSET(PrivateDataEntry, type, 8);
ENGINE_ABI_ASSERT_OFFSET(PrivateDataEntry, value, 16);

struct FalsePositiveExtra {
  // An array of privateDataCount entries.
  const PrivateDataEntry* privateData;
  std::uint64_t privateDataCount;
  const char* jsonExtra;  // may be null
};
ENGINE_ABI_ASSERT_LAYOUT(FalsePositiveExtra, 24);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveExtra, privateData, 0);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveExtra, privateDataCount, 8);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveExtra, jsonExtra, 16);

// The record a false-positive request points to for its hash.
struct FalsePositiveHash {
  // A single pointer in a record of its own. FalsePositiveObject points to it and leaves the
  // pointer null when there is no hash.
  const char* hash;
};
ENGINE_ABI_ASSERT_LAYOUT(FalsePositiveHash, 8);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveHash, hash, 0);

struct FalsePositiveObject {
  FalsePositiveObjectType kind;
  std::uint32_t reserved;
  const char* path;  // a memory file's name
  const void* data;
  std::uint64_t size;
  const FalsePositiveHash* hash;  // may be null
  const char* detectionName;
  std::uint64_t context;
  const FalsePositiveExtra* extra;  // may be null
};
// 64 bytes: kind padded to 8, then seven 8-byte fields.
ENGINE_ABI_ASSERT_LAYOUT(FalsePositiveObject, 64);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, kind, 0);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, path, 8);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, data, 16);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, size, 24);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, hash, 32);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, detectionName, 40);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, context, 48);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveObject, extra, 56);

struct UrlCheckRequest {
  // An array of count URL texts. Each one becomes one AddUrl call and one report callback during
  // the check.
  const char* const* urls;
  std::uint64_t count;
};
ENGINE_ABI_ASSERT_LAYOUT(UrlCheckRequest, 16);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckRequest, urls, 0);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckRequest, count, 8);

// Plugin configurations handed to the core initializer entry.
namespace CloudScanner {
// The protection cloud's configuration, handed to the core initializer entry. Each number goes to
// the GlobalConfigV1 setter of the same name, and number7 only when the V2 cast succeeds.
struct GlobalConfig {
  const char* baseDirectory;
  const char* temporaryDirectory;
  // A 16-bit field followed by a 32-bit one, so two padding bytes put number2 at 20, not 18.
  // number4 at 28 pushes number5 to 32 the same way.
  std::uint16_t number1;
  std::uint32_t number2;
  std::uint32_t number3;
  std::uint16_t number4;
  std::uint32_t number5;
  std::uint32_t number6;
  const char* server;
  const char* certificatePath;
  // Two pointers spanning 56 to 71 that keep customOptions at 72.
  void* reserved[2];  // not read by the loader
  const CustomOptions* customOptions;
  std::uint32_t number7;
};
// The fields end at 84. Four padding bytes after number7 round the size to 88, a multiple of the
// 8-byte alignment.
ENGINE_ABI_ASSERT_LAYOUT(GlobalConfig, 88);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, baseDirectory, 0);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, temporaryDirectory, 8);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number1, 16);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number2, 20);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number3, 24);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number4, 28);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number5, 32);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number6, 36);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, server, 40);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, certificatePath, 48);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, reserved, 56);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, customOptions, 72);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, number7, 80);
}  // namespace CloudScanner

// The two checkers' configurations begin with the only fields the loader reads.
namespace FalsePositiveChecker {
struct GlobalConfig {
  const char* baseDirectory;
  const CustomOptions* customOptions;
};
ENGINE_ABI_ASSERT_LAYOUT(GlobalConfig, 16);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, baseDirectory, 0);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, customOptions, 8);
}  // namespace FalsePositiveChecker

namespace UrlChecker {
struct GlobalConfig {
  const char* baseDirectory;
  const CustomOptions* customOptions;
};
ENGINE_ABI_ASSERT_LAYOUT(GlobalConfig, 16);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, baseDirectory, 0);
ENGINE_ABI_ASSERT_OFFSET(GlobalConfig, customOptions, 8);
}  // namespace UrlChecker

// A cloud's endpoint; texts are empty when the feature is disabled.
struct BackendEndpoint {
  const char* endpoint;
  // A bool padded with seven bytes so certificatePath sits at 16.
  bool useSystemCertificateStore;
  std::uint8_t reserved0[7];
  const char* certificatePath;
  bool enabled;
  std::uint8_t reserved1[7];
};
ENGINE_ABI_ASSERT_LAYOUT(BackendEndpoint, 32);
ENGINE_ABI_ASSERT_OFFSET(BackendEndpoint, endpoint, 0);
ENGINE_ABI_ASSERT_OFFSET(BackendEndpoint, useSystemCertificateStore, 8);
ENGINE_ABI_ASSERT_OFFSET(BackendEndpoint, certificatePath, 16);
ENGINE_ABI_ASSERT_OFFSET(BackendEndpoint, enabled, 24);

// The loader's proxy input; a null text counts as empty.
struct ProxyRecord {
  const char* server;
  std::uint32_t port;  // 0: none
  std::uint32_t reserved;
  const char* user;
  const char* password;
};
ENGINE_ABI_ASSERT_LAYOUT(ProxyRecord, 32);
ENGINE_ABI_ASSERT_OFFSET(ProxyRecord, server, 0);
ENGINE_ABI_ASSERT_OFFSET(ProxyRecord, port, 8);
ENGINE_ABI_ASSERT_OFFSET(ProxyRecord, user, 16);
ENGINE_ABI_ASSERT_OFFSET(ProxyRecord, password, 24);

// The engine's flat form of an engine clean-files cache item.
enum class EngineFlagValueType : std::uint32_t { SignedNumber = 1, Text = 2, UnsignedNumber = 3, Bool = 4 };
struct EngineFlagValue {
  std::uint32_t id;
  // For example, a type of 0 or 5 is read as false, whatever value holds.
  std::uint32_t type;  // EngineFlagValueType; any other value counts as the bool false
  TypedValue value;
};
ENGINE_ABI_ASSERT_LAYOUT(EngineFlagValue, 16);
ENGINE_ABI_ASSERT_OFFSET(EngineFlagValue, id, 0);
ENGINE_ABI_ASSERT_OFFSET(EngineFlagValue, type, 4);
ENGINE_ABI_ASSERT_OFFSET(EngineFlagValue, value, 8);

struct EngineCacheValue {
  const EngineFlagValue* flags;
  std::uint64_t flagCount;
  std::uint64_t u64Value;
  std::int64_t i64Value1;
  std::int64_t i64Value2;
  std::uint32_t u32Value1;
  std::uint32_t u32Value2;
  std::int64_t i64Value3;
  // For example, 2 counts as true. Three reserved bytes follow, so u32Value3 sits at 60.
  std::uint8_t boolValue;  // any non-zero byte is true
  std::uint8_t reserved[3];
  std::uint32_t u32Value3;
};
ENGINE_ABI_ASSERT_LAYOUT(EngineCacheValue, 64);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, flags, 0);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, flagCount, 8);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, u64Value, 16);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, i64Value1, 24);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, i64Value2, 32);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, u32Value1, 40);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, u32Value2, 44);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, i64Value3, 48);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, boolValue, 56);
ENGINE_ABI_ASSERT_OFFSET(EngineCacheValue, u32Value3, 60);

// The caches' function tables: a context pointer followed by plain functions that
// answer a CacheCallStatus and never throw.
enum class CacheCallStatus : std::uint32_t {
  Ok = 0,
  InvalidArgument = 1,
  NotFound = 2,
  NotAvailable = 3,
  Failure = 4,
  AlreadyRegistered = 6,
  NotSupported = 7,
  // No status has the number 5, so an answer of 5 matches none of these names.
  Busy = 8,  // loading or blocked: try again later
};

// How keys and values cross: type 3 a zero-terminated text, type 5 a record of the cache.
enum class CacheValueType : std::uint32_t { Text = 3, Record = 5 };
struct CacheValue {
  // A CacheValueType number held in a plain 32-bit word, so unnamed types cross unchanged.
  std::uint32_t type;
  std::uint32_t reserved;
  const void* data;
};
ENGINE_ABI_ASSERT_LAYOUT(CacheValue, 16);
ENGINE_ABI_ASSERT_OFFSET(CacheValue, type, 0);
ENGINE_ABI_ASSERT_OFFSET(CacheValue, data, 8);

// The Windows GUID structure and the file system's 128-bit file id.
struct VolumeGuid {
  // The Windows GUID layout: 4, 2 and 2 bytes, then 8 single bytes, totalling 16.
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
ENGINE_ABI_ASSERT_LAYOUT(VolumeGuid, 16);
struct FileId128 {
  std::uint8_t identifier[16];
};
ENGINE_ABI_ASSERT_LAYOUT(FileId128, 16);

// Key of "ENGINE:Clean" and "Cache:FileHash"; a null path is the empty text.
struct FileCacheKey {
  const char* path;
  VolumeGuid volumeGuid;
  FileId128 fileId;
  std::uint64_t number;
};
// 48 bytes with no gaps: an 8-byte path, the 16-byte GUID at 8, the 16-byte file id at 24 and the
// number at 40.
ENGINE_ABI_ASSERT_LAYOUT(FileCacheKey, 48);
ENGINE_ABI_ASSERT_OFFSET(FileCacheKey, path, 0);
ENGINE_ABI_ASSERT_OFFSET(FileCacheKey, volumeGuid, 8);
ENGINE_ABI_ASSERT_OFFSET(FileCacheKey, fileId, 24);
ENGINE_ABI_ASSERT_OFFSET(FileCacheKey, number, 40);

// Value of "Cache:FileHash"; a null hash is the empty text.
struct FileHashValue {
  const char* hash;
  std::uint64_t number;
};
ENGINE_ABI_ASSERT_LAYOUT(FileHashValue, 16);
ENGINE_ABI_ASSERT_OFFSET(FileHashValue, hash, 0);
ENGINE_ABI_ASSERT_OFFSET(FileHashValue, number, 8);

// Frees what a query allocated for its output and clears the data pointer.
using CacheValueRelease = void (*)(CacheValue* value);
using CacheQueryFunction = CacheCallStatus (*)(void* context, const CacheValue* key, CacheValue* value,
                                               CacheValueRelease* release);
using CacheSetFunction = CacheCallStatus (*)(void* context, const CacheValue* key, const CacheValue* value);
using CacheRemoveFunction = CacheCallStatus (*)(void* context, const CacheValue* key);
using CacheCleanupFunction = CacheCallStatus (*)(void* context);

struct CacheInstanceFunctions {
  // Passed back as the first argument of each of the four functions, which cannot serve a call
  // without it.
  void* context;
  // Fills value and hands out a release function. The caller calls release(&value) when done; that
  // frees what the query allocated and clears value.data.
  CacheQueryFunction query;
  CacheSetFunction set;
  CacheRemoveFunction remove;
  CacheCleanupFunction cleanup;
};
ENGINE_ABI_ASSERT_LAYOUT(CacheInstanceFunctions, 40);
ENGINE_ABI_ASSERT_OFFSET(CacheInstanceFunctions, query, 8);
ENGINE_ABI_ASSERT_OFFSET(CacheInstanceFunctions, cleanup, 32);

struct CacheManagerFunctions {
  void* context;
  CacheCallStatus (*registerCache)(void* context, const char* name, const CacheInstanceFunctions* functions);
  // After a name is unregistered, a table pointer that getCache answered for it must no longer be
  // used.
  CacheCallStatus (*unregisterCache)(void* context, const char* name);
  // The table stays valid while the cache is registered.
  CacheCallStatus (*getCache)(void* context, const char* name, const CacheInstanceFunctions** functions);
};
ENGINE_ABI_ASSERT_LAYOUT(CacheManagerFunctions, 32);
ENGINE_ABI_ASSERT_OFFSET(CacheManagerFunctions, registerCache, 8);
ENGINE_ABI_ASSERT_OFFSET(CacheManagerFunctions, unregisterCache, 16);
ENGINE_ABI_ASSERT_OFFSET(CacheManagerFunctions, getCache, 24);

// Times are seconds since 1970-01-01 UTC, 0 while not set.
struct StateRecord {
  // Four reserved bytes after it align the 64-bit times at 8.
  std::int32_t state;  // 0 none, 1 active, 2 ended
  std::uint32_t reserved;
  std::int64_t firstActiveTime;
  std::int64_t lastActiveTime;
  std::int64_t endTime;
};
ENGINE_ABI_ASSERT_LAYOUT(StateRecord, 32);
ENGINE_ABI_ASSERT_OFFSET(StateRecord, firstActiveTime, 8);
ENGINE_ABI_ASSERT_OFFSET(StateRecord, lastActiveTime, 16);
ENGINE_ABI_ASSERT_OFFSET(StateRecord, endTime, 24);

struct StateManagerFunctions {
  void* context;
  CacheCallStatus (*setState)(void* context, std::uint32_t id, std::int32_t kind);
  // Fills the caller's StateRecord for id. A time of 0 there means not set.
  CacheCallStatus (*getState)(void* context, std::uint32_t id, StateRecord* record);
};
ENGINE_ABI_ASSERT_LAYOUT(StateManagerFunctions, 24);
ENGINE_ABI_ASSERT_OFFSET(StateManagerFunctions, setState, 8);
ENGINE_ABI_ASSERT_OFFSET(StateManagerFunctions, getState, 16);

// An exclusion list handed to the engine core, allocated by the host in every part.
struct ExclusionListEntry {
  // Text allocated by the host, freed with the whole list by the FreeExclusionListFunction handed
  // out with it.
  char* text;
  std::uint64_t value;
};
ENGINE_ABI_ASSERT_LAYOUT(ExclusionListEntry, 16);
ENGINE_ABI_ASSERT_OFFSET(ExclusionListEntry, text, 0);
ENGINE_ABI_ASSERT_OFFSET(ExclusionListEntry, value, 8);

struct ExclusionList {
  // 2 for path lists and 1 for process and hash lists, as FileExclusionCallbacks shows.
  std::uint32_t kind;
  std::uint32_t reserved0;
  ExclusionListEntry* entries;
  // A 32-bit count at 16. Its 4 reserved bytes bring the record to 24.
  std::uint32_t count;
  std::uint32_t reserved1;
};
ENGINE_ABI_ASSERT_LAYOUT(ExclusionList, 24);
ENGINE_ABI_ASSERT_OFFSET(ExclusionList, kind, 0);
ENGINE_ABI_ASSERT_OFFSET(ExclusionList, entries, 8);
ENGINE_ABI_ASSERT_OFFSET(ExclusionList, count, 16);

// Texts copied out of an engine object (LocalScannerInfoFunctions entry 5).
struct TextList {
  char** texts;
  std::uint64_t count;
};
ENGINE_ABI_ASSERT_LAYOUT(TextList, 16);
ENGINE_ABI_ASSERT_OFFSET(TextList, texts, 0);
ENGINE_ABI_ASSERT_OFFSET(TextList, count, 8);

// ---------------------------------------------------------------------------------------------
// Records the report and query callbacks pass to the host's functions.

struct LocalScanEventInfo {
  std::uint64_t context;       // event input slot 0
  std::uint32_t trigger;       // slot 3
  std::uint32_t isMemoryFile;  // 1 when slot 2 answers 1
  std::uint64_t objectSize;    // slot 1
  // For example, slot 4 answering 5 gives 5, and answering 6 gives 0.
  std::uint32_t objectClass;   // slot 4 when 0..5, else 0
  std::uint32_t fileFormat;    // slot 5 when known, else 0
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScanEventInfo, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, context, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, trigger, 8);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, isMemoryFile, 12);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, objectSize, 16);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, objectClass, 24);
ENGINE_ABI_ASSERT_OFFSET(LocalScanEventInfo, fileFormat, 28);

// Local report slots 2, 3 and 4.
struct LocalScanValueRecord {
  LocalScanEventInfo info;
  // The event's single number, at 32 after the 32-byte info. Four padding bytes follow, giving 40.
  std::uint32_t value;
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScanValueRecord, 40);
ENGINE_ABI_ASSERT_OFFSET(LocalScanValueRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScanValueRecord, value, 32);

// Local report slot 5 and query slot 4 (whose two values are null).
struct LocalScanDetailRecord {
  LocalScanEventInfo info;
  std::uint64_t value1;
  std::uint64_t value2;
  std::uint32_t flags;
  // Engine records seen as EngineValue. They live for the call only, so copy what must remain.
  const EngineValue* engineValue0;
  const EngineValue* engineValue1;
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScanDetailRecord, 72);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, value1, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, value2, 40);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, flags, 48);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, engineValue0, 56);
ENGINE_ABI_ASSERT_OFFSET(LocalScanDetailRecord, engineValue1, 64);

// Local report slot 6.
struct LocalScanValuesRecord {
  LocalScanEventInfo info;
  // A flat array built from the event's value list, one EngineValue per element.
  const EngineValue* values;  // null when empty
  std::uint64_t count;
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScanValuesRecord, 48);
ENGINE_ABI_ASSERT_OFFSET(LocalScanValuesRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScanValuesRecord, values, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScanValuesRecord, count, 40);

// Laid out like the first six fields of CloudScanObject.
struct CloudScanEventInfo {
  CloudScanObjectType kind;  // File when the event input has a path
  std::uint32_t reserved0;
  const char* pathOrHash;
  // Sits where CloudScanObject has fileValue, keeping fileHash at 24 as there.
  std::uint64_t reserved1;
  const char* fileHash;  // file only
  std::uint64_t reserved2;
  std::uint64_t reserved3;
};
ENGINE_ABI_ASSERT_LAYOUT(CloudScanEventInfo, 48);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, kind, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, pathOrHash, 8);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, reserved1, 16);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, fileHash, 24);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, reserved2, 32);
ENGINE_ABI_ASSERT_OFFSET(CloudScanEventInfo, reserved3, 40);

// Cloud report slot 2.
struct CloudScanStateRecord {
  CloudScanEventInfo info;
  std::uint32_t state;
  // Null unless state is 0. With state 1 only the state reaches the host.
  const EngineValue* value;  // only with state 0
};
ENGINE_ABI_ASSERT_LAYOUT(CloudScanStateRecord, 64);
ENGINE_ABI_ASSERT_OFFSET(CloudScanStateRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanStateRecord, state, 48);
ENGINE_ABI_ASSERT_OFFSET(CloudScanStateRecord, value, 56);

// Cloud report slot 3.
struct CloudScanValueRecord {
  CloudScanEventInfo info;
  std::uint64_t value;
};
ENGINE_ABI_ASSERT_LAYOUT(CloudScanValueRecord, 56);
ENGINE_ABI_ASSERT_OFFSET(CloudScanValueRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanValueRecord, value, 48);

// Cloud report slot 4 and upload slot 3.
struct CloudScanValuePairRecord {
  CloudScanEventInfo info;
  std::uint64_t value1;
  std::uint64_t value2;
};
ENGINE_ABI_ASSERT_LAYOUT(CloudScanValuePairRecord, 64);
ENGINE_ABI_ASSERT_OFFSET(CloudScanValuePairRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanValuePairRecord, value1, 48);
ENGINE_ABI_ASSERT_OFFSET(CloudScanValuePairRecord, value2, 56);

// Upload slot 4.
struct CloudScanStatusRecord {
  CloudScanEventInfo info;
  std::uint32_t status;
};
ENGINE_ABI_ASSERT_LAYOUT(CloudScanStatusRecord, 56);
ENGINE_ABI_ASSERT_OFFSET(CloudScanStatusRecord, info, 0);
ENGINE_ABI_ASSERT_OFFSET(CloudScanStatusRecord, status, 48);

// Four padding bytes after value0 put value1 at 8, giving 24 bytes in all.
struct UrlReportEntry {
  std::uint32_t value0;
  std::uint64_t value1;
  std::uint64_t value2;
};
ENGINE_ABI_ASSERT_LAYOUT(UrlReportEntry, 24);
ENGINE_ABI_ASSERT_OFFSET(UrlReportEntry, value0, 0);
ENGINE_ABI_ASSERT_OFFSET(UrlReportEntry, value1, 8);
ENGINE_ABI_ASSERT_OFFSET(UrlReportEntry, value2, 16);

struct UrlReportRecord {
  // From the report input's slot 0.
  std::uint64_t inputValue;
  const UrlReportEntry* entries;
  std::uint64_t count;
  // From the report value of type 2.
  std::uint32_t matchSource;  // 0, 1 or 2
  std::uint32_t flags;        // bit 0 only
  std::uint32_t result;       // 1 or 2, else 0
};
ENGINE_ABI_ASSERT_LAYOUT(UrlReportRecord, 40);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, inputValue, 0);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, entries, 8);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, count, 16);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, matchSource, 24);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, flags, 28);
ENGINE_ABI_ASSERT_OFFSET(UrlReportRecord, result, 32);

// ---------------------------------------------------------------------------------------------
// Host functions (user data first; the record lives for the call).

using LocalReportValueFunction = std::uint32_t (*)(void* userData, const LocalScanValueRecord* record);
using LocalReportDetailFunction = std::uint32_t (*)(void* userData, const LocalScanDetailRecord* record);
using LocalReportValuesFunction = std::uint32_t (*)(void* userData, const LocalScanValuesRecord* record);
using LocalQueryFunction = std::uint64_t (*)(void* userData, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3);
// Non-zero means true.
using LocalQueryObjectFunction = std::uint32_t (*)(void* userData, const LocalScanEventInfo* info);
using LocalQueryDetailFunction = std::uint32_t (*)(void* userData, const LocalScanDetailRecord* record);

// Answers 0 or 1; anything else is refused.
using CloudReportStateFunction = std::uint32_t (*)(void* userData, const CloudScanStateRecord* record);
using CloudReportValueFunction = std::uint32_t (*)(void* userData, const CloudScanValueRecord* record);
using CloudReportValuePairFunction = std::uint32_t (*)(void* userData, const CloudScanValuePairRecord* record);
using CloudUploadRequestFunction = std::uint32_t (*)(void* userData, const CloudScanEventInfo* info);
using CloudUploadProgressFunction = std::uint32_t (*)(void* userData, const CloudScanValuePairRecord* record);
using CloudUploadStatusFunction = std::uint32_t (*)(void* userData, const CloudScanStatusRecord* record);

using UrlReportFunction = std::uint32_t (*)(void* userData, const UrlReportRecord* record);

// File operations: open (user data, first and second engine argument) -> file handle.
using FopsOpenFunction = std::uint64_t (*)(std::uint64_t userData, std::uint64_t a1, std::uint64_t a2);
using FopsCloseFunction = void (*)(std::uint64_t userData, std::uint64_t file);
// Entry i serves FopsFileV1 slot i.
using FopsOperationFunction = std::uint64_t (*)(std::uint64_t file, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3);
struct FopsFunctionTable {
  // operations[i] serves FopsFileV1 slot i. A Read becomes operations[0](file, buffer, size,
  // offset), where file is what the open function answered.
  FopsOperationFunction operations[qirm::kFopsOperationCount];
};
ENGINE_ABI_ASSERT_LAYOUT(FopsFunctionTable, 88);
ENGINE_ABI_ASSERT_OFFSET(FopsFunctionTable, operations, 0);

// ---------------------------------------------------------------------------------------------
// Release functions handed out with allocated results: each clears what it released.

using ReleaseEngineObjectFunction = void (*)(qirm::EngineObjectV1** object);
using ReleaseTextListFunction = void (*)(TextList* list);
// The texts of CopyPrefixCategory and CopyPrefixData.
using ReleaseTextFunction = void (*)(char** text);
using FreeExclusionListFunction = void (*)(ExclusionList** list);

// ---------------------------------------------------------------------------------------------
// Function tables.

using AnyFunction = void (*)();

// A function of any type stored as AnyFunction together with the loader's context. FunctionOf
// restores the entry's real type before a call.
struct CallbackPair {
  void* context;  // the loader
  AnyFunction function;
};
ENGINE_ABI_ASSERT_LAYOUT(CallbackPair, 16);
ENGINE_ABI_ASSERT_OFFSET(CallbackPair, context, 0);
ENGINE_ABI_ASSERT_OFFSET(CallbackPair, function, 8);

// The function of a pair as its entry's type.
template <typename Function>
Function FunctionOf(const CallbackPair& pair) {
  // A function pointer cast to another function type and back yields the original, so the result
  // is exact only when Function is the type that was stored. Calling through any other type is
  // undefined.
  return reinterpret_cast<Function>(pair.function);
}

template <typename Function>
CallbackPair MakeCallbackPair(void* context, Function function) {
  // Stores any function pointer type, but the pair does not remember which. The comment beside the
  // table entry is the only record of it.
  return CallbackPair{context, reinterpret_cast<AnyFunction>(function)};
}

// The record's own pairs.
using CoreInitializerFunction = CoreResult (*)(void* context, CoreType type, const void* pluginConfig, void** output);
using CreatePluginInstanceFunction = CoreResult (*)(void* context, CoreType type, PluginInstance** instance);
using ReleasePluginInstanceFunction = CoreResult (*)(void* context, CoreType type, PluginInstance* instance);

// LocalScannerFunctions.
using LocalSetFileOperationsFunction = LocalScannerStatus (*)(void* context, PluginInstance* instance, std::uint64_t userData,
                                                              FopsOpenFunction open, FopsCloseFunction close,
                                                              const FopsFunctionTable* operations);
using LocalRegisterQueryCallbackFunction = LocalScannerStatus (*)(void* context, PluginInstance* instance, void* userData,
                                                                  LocalQueryFunction f1, LocalQueryObjectFunction f2,
                                                                  LocalQueryDetailFunction f3);
using LocalRegisterReportCallbackFunction = LocalScannerStatus (*)(void* context, PluginInstance* instance, void* userData,
                                                                   LocalReportValueFunction f1, LocalReportValueFunction f2,
                                                                   LocalReportValueFunction f3, LocalReportDetailFunction f4,
                                                                   LocalReportValuesFunction f5);
using LocalScanFunction = LocalScannerStatus (*)(void* context, PluginInstance* instance, const LocalScanObject* object,
                                                 std::uint32_t* verdict);
using LocalCommandFunction = std::uint64_t (*)(void* context, PluginInstance* instance, std::uint64_t a1, std::uint64_t a2);

// LocalScannerObjectFunctions: the engine object comes first, no loader.
using LocalObjectSetOptionFunction = LocalScannerStatus (*)(qirm::plugins::localscanner::ObjectV1* object, CustomOption option,
                                                            std::uint64_t a2, std::uint64_t a3);
using LocalObjectOperationFunction = LocalScannerStatus (*)(qirm::plugins::localscanner::ObjectV1* object, std::uint64_t a1,
                                                            std::uint64_t a2, std::uint64_t a3);

// LocalScannerInfoFunctions: the handle is the information object of the core initializer.
using InfoSignatureCountFunction = std::uint64_t (*)(void* context, qirm::plugins::localscanner::InfoV1* handle,
                                                     std::uint64_t unused1, std::uint64_t unused2);
using InfoDateFunction = qirm::plugins::localscanner::Date (*)(void* context, qirm::plugins::localscanner::InfoV1* handle);
using InfoVersionFunction = qirm::plugins::localscanner::Version (*)(void* context,
                                                                     qirm::plugins::localscanner::InfoV1* handle);
using InfoObjectFunction = CoreResult (*)(void* context, qirm::plugins::localscanner::InfoV1* handle, std::uint32_t value,
                                          qirm::EngineObjectV1** object, ReleaseEngineObjectFunction* release);
using InfoTextListFunction = void (*)(void* context, qirm::plugins::localscanner::TextListV1* object, TextList* list,
                                      ReleaseTextListFunction* release);

// PrefixFunctions.
using CopyPrefixDataFunction = bool (*)(void* context, const char* detectionName, std::uint32_t form, std::uint64_t display,
                                        char** prefix, char** displayName, char** description, char** suffix,
                                        std::uint64_t* flags, ReleaseTextFunction* release);
using CopyPrefixCategoryFunction = char* (*)(void* context, const char* prefix, ReleaseTextFunction* release);
using IsPrefixActiveFunction = bool (*)(void* context, const char* prefix);
using SetPrefixActiveFunction = void (*)(void* context, const char* prefix, bool active);

// ProtectionCloudFunctions.
using CloudSetFileOperationsFunction = CloudScanner::Status (*)(void* context, PluginInstance* instance, std::uint64_t userData,
                                                                FopsOpenFunction open, FopsCloseFunction close,
                                                                const FopsFunctionTable* operations);
using CloudRegisterReportCallbackFunction = CloudScanner::Status (*)(void* context, PluginInstance* instance, void* userData,
                                                                     CloudReportStateFunction f1, CloudReportValueFunction f2,
                                                                     CloudReportValuePairFunction f3);
using CloudRegisterUploadCallbackFunction = CloudScanner::Status (*)(void* context, PluginInstance* instance, void* userData,
                                                                     CloudUploadRequestFunction f1,
                                                                     CloudUploadProgressFunction f2,
                                                                     CloudUploadStatusFunction f3);
using CloudScanFunction = CloudScanner::Status (*)(void* context, PluginInstance* instance, const CloudScanObject* object,
                                                   std::uint32_t* verdict);
using CloudSetOptionFunction = CloudScanner::Status (*)(void* context, PluginInstance* instance, CustomOption option);
using CloudCleanupThreadFunction = CloudScanner::Status (*)(void* context);

// FalsePositiveFunctions.
using FalsePositiveSetFileOperationsFunction = FalsePositiveChecker::Status (*)(
    void* context, PluginInstance* instance, std::uint64_t userData, FopsOpenFunction open, FopsCloseFunction close,
    const FopsFunctionTable* operations);
using FalsePositiveCheckFunction = FalsePositiveChecker::Status (*)(void* context, PluginInstance* instance,
                                                                    const FalsePositiveObject* object, std::uint8_t* verdict);
using FalsePositiveCleanupThreadFunction = FalsePositiveChecker::Status (*)(void* context);

// UrlCheckerFunctions.
using UrlRegisterReportCallbackFunction = UrlChecker::Status (*)(void* context, PluginInstance* instance, void* userData,
                                                                 UrlReportFunction f1);
using UrlCheckFunction = UrlChecker::Status (*)(void* context, PluginInstance* instance, const UrlCheckRequest* request,
                                                std::uint32_t* verdict);
using UrlSetOptionFunction = UrlChecker::Status (*)(void* context, PluginInstance* instance, CustomOption option);
using UrlOperationFunction = UrlChecker::Status (*)(void* context, PluginInstance* instance, std::uint32_t* value,
                                                    std::uint64_t argument);
using UrlCleanupThreadFunction = UrlChecker::Status (*)(void* context);

// Every table entry below is a pointer to a CallbackPair whose function has the type named beside it.
struct PrefixFunctions {
  // A call looks like this: const CallbackPair* p = table.copyPrefixData;
  // FunctionOf<CopyPrefixDataFunction>(*p)(p->context, name, form, display, ...).
  const CallbackPair* copyPrefixData;      // CopyPrefixDataFunction
  const CallbackPair* copyPrefixCategory;  // CopyPrefixCategoryFunction
  const CallbackPair* isPrefixActive;      // IsPrefixActiveFunction
  const CallbackPair* setPrefixActive;     // SetPrefixActiveFunction
};
ENGINE_ABI_ASSERT_LAYOUT(PrefixFunctions, 32);
ENGINE_ABI_ASSERT_OFFSET(PrefixFunctions, copyPrefixData, 0);
ENGINE_ABI_ASSERT_OFFSET(PrefixFunctions, copyPrefixCategory, 8);
ENGINE_ABI_ASSERT_OFFSET(PrefixFunctions, isPrefixActive, 16);
ENGINE_ABI_ASSERT_OFFSET(PrefixFunctions, setPrefixActive, 24);

// Entry 0 is LocalObjectSetOptionFunction (slot 9); entries 1..9 are
// LocalObjectOperationFunction calling slots 8 down to 0.
struct LocalScannerObjectFunctions {
  // Entry i, for i from 1 to 9, calls ObjectV1 slot 9 - i: entry 1 calls slot 8, entry 5 slot 4,
  // and entry 9 slot 0, the release.
  const CallbackPair* entries[10];
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScannerObjectFunctions, 80);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerObjectFunctions, entries, 0);

// The entries are not in InfoV1's slot order; for example, entry 4 reaches slot 5. Each entry is
// bound by name, not by position.
struct LocalScannerInfoFunctions {
  const CallbackPair* vdfSignatureCount;  // InfoSignatureCountFunction
  const CallbackPair* vdfDate;            // InfoDateFunction
  const CallbackPair* vdfVersion;         // InfoVersionFunction
  const CallbackPair* engineVersion;      // InfoVersionFunction
  // Takes the InfoV1 handle and a 32-bit value, calls the handle's slot 5, and answers the object
  // together with its release function.
  const CallbackPair* object;             // InfoObjectFunction
  // Takes a TextListV1 rather than the info handle, and fills a TextList that the caller frees
  // with the release function it gets back.
  const CallbackPair* copyTextList;       // InfoTextListFunction
  const CallbackPair* engineDate;         // InfoDateFunction
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScannerInfoFunctions, 56);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, vdfSignatureCount, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, vdfDate, 8);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, vdfVersion, 16);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, engineVersion, 24);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, object, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, copyTextList, 40);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerInfoFunctions, engineDate, 48);

struct LocalScannerFunctions {
  const CallbackPair* setFileOperations;       // LocalSetFileOperationsFunction
  const CallbackPair* registerQueryCallback;   // LocalRegisterQueryCallbackFunction
  const CallbackPair* registerReportCallback;  // LocalRegisterReportCallbackFunction
  const CallbackPair* scan;                    // LocalScanFunction
  const CallbackPair* command;                 // LocalCommandFunction
  // The three nested tables are pointed to rather than placed inline.
  const LocalScannerObjectFunctions* objectFunctions;
  const LocalScannerInfoFunctions* infoFunctions;
  const PrefixFunctions* prefixFunctions;
};
ENGINE_ABI_ASSERT_LAYOUT(LocalScannerFunctions, 64);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, setFileOperations, 0);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, registerQueryCallback, 8);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, registerReportCallback, 16);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, scan, 24);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, command, 32);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, objectFunctions, 40);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, infoFunctions, 48);
ENGINE_ABI_ASSERT_OFFSET(LocalScannerFunctions, prefixFunctions, 56);

struct ProtectionCloudFunctions {
  const CallbackPair* setFileOperations;       // CloudSetFileOperationsFunction
  const CallbackPair* registerReportCallback;  // CloudRegisterReportCallbackFunction
  const CallbackPair* registerUploadCallback;  // CloudRegisterUploadCallbackFunction
  const CallbackPair* scan;                    // CloudScanFunction
  // Takes the CustomOption by value and applies it to one instance.
  const CallbackPair* setOption;               // CloudSetOptionFunction
  // Takes only the loader's context, with no instance.
  const CallbackPair* cleanupThread;           // CloudCleanupThreadFunction
  const PrefixFunctions* prefixFunctions;
};
ENGINE_ABI_ASSERT_LAYOUT(ProtectionCloudFunctions, 56);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, setFileOperations, 0);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, registerReportCallback, 8);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, registerUploadCallback, 16);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, scan, 24);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, setOption, 32);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, cleanupThread, 40);
ENGINE_ABI_ASSERT_OFFSET(ProtectionCloudFunctions, prefixFunctions, 48);

struct FalsePositiveFunctions {
  const CallbackPair* setFileOperations;  // FalsePositiveSetFileOperationsFunction
  // Writes a one-byte verdict, the width of the checker's report state.
  const CallbackPair* check;              // FalsePositiveCheckFunction
  const CallbackPair* cleanupThread;      // FalsePositiveCleanupThreadFunction
};
ENGINE_ABI_ASSERT_LAYOUT(FalsePositiveFunctions, 24);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveFunctions, setFileOperations, 0);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveFunctions, check, 8);
ENGINE_ABI_ASSERT_OFFSET(FalsePositiveFunctions, cleanupThread, 16);

struct UrlCheckerFunctions {
  const CallbackPair* registerReportCallback;  // UrlRegisterReportCallbackFunction
  const CallbackPair* check;                   // UrlCheckFunction
  const CallbackPair* setOption;               // UrlSetOptionFunction
  const CallbackPair* operation;               // UrlOperationFunction
  // Like the other cleanup entries, it takes only the context.
  const CallbackPair* cleanupThread;           // UrlCleanupThreadFunction
};
ENGINE_ABI_ASSERT_LAYOUT(UrlCheckerFunctions, 40);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckerFunctions, registerReportCallback, 0);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckerFunctions, check, 8);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckerFunctions, setOption, 16);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckerFunctions, operation, 24);
ENGINE_ABI_ASSERT_OFFSET(UrlCheckerFunctions, cleanupThread, 32);

// Laid out by the caches.
struct CacheManagerFunctions;
// Forward declarations of records already defined above; they name the same types.
struct StateManagerFunctions;

// The exclusion store's table: each test answers 1 when the text is excluded and
// writes the deciding entry's id; each list entry hands out a list and its release.
using ExclusionTestFunction = std::uint8_t (*)(void* context, const char* text, std::uint64_t* id);
using ExclusionListFunction = std::uint8_t (*)(void* context, ExclusionList** list, FreeExclusionListFunction* release);
// The context comes first, then three tests and three list getters. The tests answer 1 and write
// the deciding entry's id; each list getter answers a list and its release.
struct FileExclusionCallbacks {
  void* context;
  ExclusionTestFunction isPathExcluded;
  ExclusionTestFunction isProcessExcluded;
  ExclusionTestFunction isHashExcluded;
  ExclusionListFunction getPathList;      // list kind 2
  ExclusionListFunction getProcessList;   // list kind 1
  ExclusionListFunction getHashList;      // list kind 1
};
ENGINE_ABI_ASSERT_LAYOUT(FileExclusionCallbacks, 56);
ENGINE_ABI_ASSERT_OFFSET(FileExclusionCallbacks, isPathExcluded, 8);
ENGINE_ABI_ASSERT_OFFSET(FileExclusionCallbacks, getPathList, 32);
ENGINE_ABI_ASSERT_OFFSET(FileExclusionCallbacks, getHashList, 48);

// Published by the loader; fields never change after its initialisation.
struct CoreInitializeParameters {
  // The first of four version words, which read 1, 7, 0, 0 as the loader publishes them.
  std::uint32_t majorVersion;  // 1
  std::uint32_t minorVersion;  // 7
  std::uint32_t thirdVersion;  // 0
  std::uint32_t fourthVersion;  // 0
  const char* coreDirectory;
  const CallbackPair* coreInitializer;        // CoreInitializerFunction
  const CallbackPair* createPluginInstance;   // CreatePluginInstanceFunction
  const CallbackPair* releasePluginInstance;  // ReleasePluginInstanceFunction
  const LocalScannerFunctions* localScannerFunctions;
  const ProtectionCloudFunctions* protectionCloudFunctions;
  const FalsePositiveFunctions* falsePositiveFunctions;
  const UrlCheckerFunctions* urlCheckerFunctions;
  const char* temporaryDirectory;
  const char* productType;
  // Null when there is no cache manager, so a module must test it before use;
  // stateManagerFunctions works the same way.
  const CacheManagerFunctions* cacheManagerFunctions;  // null without cache manager
  const char* uniqueId;
  const BackendEndpoint* urlCloudEndpoint;
  const BackendEndpoint* protectionCloudEndpoint;
  const BackendEndpoint* falsePositiveCloudEndpoint;
  const StateManagerFunctions* stateManagerFunctions;  // null without state manager
  const char* mixpanelId;
  const FileExclusionCallbacks* fileExclusionCallbacks;
};
// 16 bytes of version words plus 18 pointers of 8 bytes give 160.
ENGINE_ABI_ASSERT_LAYOUT(CoreInitializeParameters, 160);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, majorVersion, 0);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, minorVersion, 4);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, thirdVersion, 8);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, fourthVersion, 12);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, coreDirectory, 16);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, coreInitializer, 24);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, createPluginInstance, 32);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, releasePluginInstance, 40);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, localScannerFunctions, 48);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, protectionCloudFunctions, 56);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, falsePositiveFunctions, 64);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, urlCheckerFunctions, 72);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, temporaryDirectory, 80);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, productType, 88);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, cacheManagerFunctions, 96);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, uniqueId, 104);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, urlCloudEndpoint, 112);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, protectionCloudEndpoint, 120);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, falsePositiveCloudEndpoint, 128);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, stateManagerFunctions, 136);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, mixpanelId, 144);
ENGINE_ABI_ASSERT_OFFSET(CoreInitializeParameters, fileExclusionCallbacks, 152);

}  // namespace Velqa::CoreSdk

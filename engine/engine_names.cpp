/*
 * Turns enumeration values from both the loader's side and the engine's side into display names.
 * Each public function owns a static table and passes it to one of two lookups, together with the
 * value widened to 32 bits by Unsigned. Dense serves tables indexed from a base value, and
 * Searched serves tables of explicit value/name pairs that have gaps. Both lookups fall back to
 * the decimal number when the value has no entry or its entry is empty, so any value yields text,
 * even one outside its enumeration. The three cloud-side status enumerations share one table.
 */
#include "engine/engine_names.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Velqa::CoreSdk {

namespace {

// An empty text marks a value without name inside a dense table.
std::string Dense(std::span<const std::string_view> names, std::uint32_t first, std::uint32_t value) {
  // Testing value >= first before subtracting keeps the unsigned value - first from wrapping. In
  // CoreTypeName (first 1), value 0 fails the first test and prints "0", while value 3 gives index
  // 2, "FalsePositiveCloud".
  if (value >= first && value - first < names.size() && !names[value - first].empty())
    return std::string(names[value - first]);
  return std::to_string(value);
}

// A linear scan for enumerations whose numbers skip values. A matching key whose name is empty is
// passed over and the scan goes on, so the first non-empty match wins.
std::string Searched(std::span<const std::pair<std::uint32_t, std::string_view>> names, std::uint32_t value) {
  for (const auto& [key, name] : names)
    if (key == value && !name.empty()) return std::string(name);
  return std::to_string(value);
}

// Signed enumerations are looked up as their unsigned 32-bit form.
template <typename Enum>
std::uint32_t Unsigned(Enum value) {
  // The cast goes through the underlying type, then to 32 bits modulo 2^32. A signed enumeration
  // holding -1 therefore becomes 4294967295 and, having no entry, prints as that number.
  return static_cast<std::uint32_t>(static_cast<std::underlying_type_t<Enum>>(value));
}

// Shared by CloudScannerStatusName, FpCheckerStatusName and UrlCheckerStatusName, so editing an
// entry renames the value for all three enumerations.
constexpr std::string_view kCloudStatuses[] = {
    "ok",   "invalidParam", "outOfMemory", "notInitialized",  "alreadyInitialized", "notSupported",
    "busy", "fileError",    "timedOut",    "connectionError", "sslCertificate",     "requestError"};

}  // namespace

std::string CoreResultName(CoreResult value) {
  static constexpr std::string_view names[] = {"Success",           "InvalidParameterError",   "UnknownCoreTypeError",
                                               "CoreInitializationError", "WasNotInitializedError", "CoreInternalError",
                                               "InternalError"};
  return Dense(names, 0, Unsigned(value));
}

std::string CoreTypeName(CoreType value) {
  static constexpr std::string_view names[] = {"LocalEngine", "ProtectionCloud", "FalsePositiveCloud", "UrlCloud"};
  // The loader's CoreType numbering starts at 1: LocalEngine is 1 and UrlCloud is 4. Both 0 and
  // anything from 5 up print as numbers.
  return Dense(names, 1, Unsigned(value));
}

std::string ScanTriggerName(ScanTrigger value) {
  static constexpr std::string_view names[] = {"OnDemand", "OnAccess", "OnExecute"};
  return Dense(names, 0, Unsigned(value));
}

std::string LocalScanObjectTypeName(LocalScanObjectType value) {
  static constexpr std::string_view names[] = {"File", "MemoryFile"};
  return Dense(names, 0, Unsigned(value));
}

std::string CloudScanObjectTypeName(CloudScanObjectType value) {
  static constexpr std::string_view names[] = {"File", "Hash"};
  return Dense(names, 0, Unsigned(value));
}

std::string FalsePositiveObjectTypeName(FalsePositiveObjectType value) {
  static constexpr std::string_view names[] = {"File", "MemoryFile"};
  return Dense(names, 0, Unsigned(value));
}

std::string PrivateDataTypeName(PrivateDataType value) {
  static constexpr std::string_view names[] = {"IntType", "StrType"};
  return Dense(names, 0, Unsigned(value));
}

std::string CloudCustomValueTypeName(CloudCustomValueType value) {
  static constexpr std::string_view names[] = {"String", "Boolean", "UInt32", "UInt64", "Int32", "Int64"};
  return Dense(names, 0, Unsigned(value));
}

std::string CustomValueTypeName(CustomValueType value) {
  static constexpr std::string_view names[] = {"Boolean", "Int64", "Uint64", "String", "Custom", "DoubleFloat"};
  return Dense(names, 0, Unsigned(value));
}

std::string LocalScannerModuleName(LocalScannerModule value) {
  static constexpr std::string_view names[] = {"Vdf", "Engine"};
  return Dense(names, 0, Unsigned(value));
}

std::string ProtectionCloudCustomOptionName(ProtectionCloudCustomOption value) {
  static constexpr std::string_view names[] = {"ProductLanguage", "MinimumUploadSpeedLimit", "MinimumUploadSpeedTimeLimit",
                                               "ProductVersion",  "ProductType",             "MemoryCacheMaxCount"};
  return Dense(names, 0, Unsigned(value));
}

std::string FalsePositiveCloudCustomOptionName(FalsePositiveCloudCustomOption value) {
  // Searched is used because 2 and 3 have no entry. Those, like anything above 8, print as
  // decimals, so 3 gives "3".
  static constexpr std::pair<std::uint32_t, std::string_view> names[] = {
      {0, "Server"},      {1, "CertificatePath"}, {4, "ProductVersion"},   {5, "ConnectionTimeout"},
      {6, "DataTimeout"}, {7, "ProductType"},     {8, "ConnectionRetries"}};
  return Searched(names, Unsigned(value));
}

std::string UrlCloudCustomOptionName(UrlCloudCustomOption value) {
  // The same gap at 2 and 3 as the false-positive options, with entries running up to 11.
  static constexpr std::pair<std::uint32_t, std::string_view> names[] = {
      {0, "Server"},          {1, "CertificatePath"},        {4, "ProductName"},        {5, "ProductVersion"},
      {6, "ProductLanguage"}, {7, "MemoryCacheMaxElements"}, {8, "ConnectionTimeout"},  {9, "DataTimeout"},
      {10, "ProductType"},    {11, "ConnectionRetries"}};
  return Searched(names, Unsigned(value));
}

std::string CloudScannerOptionName(qirm::CloudScannerOption value) {
  static constexpr std::string_view names[] = {"productLanguage", "minimumUploadSpeedLimit", "minimumUploadSpeedTimeLimit",
                                               "productVersion",  "productType",             "memoryCacheMaxCount"};
  return Dense(names, 0, Unsigned(value));
}

std::string FpCheckerOptionName(qirm::FpCheckerOption value) {
  static constexpr std::string_view names[] = {"server",         "certificatePath",   "proxy",
                                               "proxyCertificatePath", "productVersion", "connectionTimeout",
                                               "dataTimeout",    "productType",       "connectionRetries"};
  return Dense(names, 0, Unsigned(value));
}

std::string UrlCheckerOptionName(qirm::UrlCheckerOption value) {
  static constexpr std::string_view names[] = {"server",          "certificatePath", "proxy",
                                               "proxyCertificatePath", "productName", "productVersion",
                                               "productLanguage", "memoryCacheMaxCount", "connectionTimeout",
                                               "dataTimeout",     "productType",     "connectionRetries"};
  return Dense(names, 0, Unsigned(value));
}

std::string OptionValueTypeName(qirm::OptionValueType value) {
  // The engine's order differs from CustomValueTypeName's: here 3 is doubleFloat and 4 is string,
  // whereas on the loader's side 3 is String and 5 is DoubleFloat. The same number therefore names
  // different types on the two sides.
  static constexpr std::string_view names[] = {"boolean", "int64", "uint64", "doubleFloat", "string", "custom"};
  return Dense(names, 0, Unsigned(value));
}

std::string PluginTypeName(qirm::PluginType value) {
  static constexpr std::string_view names[] = {"custom", "localScanner", "cloudScanner", "urlChecker", "fpChecker"};
  return Dense(names, 0, Unsigned(value));
}

std::string LocalInputTypeName(qirm::LocalInputType value) {
  static constexpr std::string_view names[] = {"file", "memoryFile"};
  return Dense(names, 0, Unsigned(value));
}

std::string CoreStatusName(qirm::CoreStatus value) {
  // Index 7 is empty, so CoreStatus 7 prints as "7" rather than as an empty name.
  static constexpr std::string_view names[] = {"ok",           "invalidParam",       "outOfMemory",
                                               "apiMismatch",  "notInitialized",     "alreadyInitialized",
                                               "diskReadError", "",                  "pluginError"};
  return Dense(names, 0, Unsigned(value));
}

std::string LocalScannerStatusName(qirm::LocalScannerStatus value) {
  static constexpr std::string_view names[] = {
      "ok",          "invalidParam",      "outOfMemory",       "notInitialized",     "alreadyInitialized",
      "notSupported", "busy",             "fileError",         "invalidEngine",      "invalidVdf",
      "selfcheck",   "encrypted",         "repairFailed",      "fopsFailed",         "hitArchiveMaxSize",
      "hitArchiveMaxRec", "hitArchiveMaxRatio", "hitArchiveMaxCount", "hitScanTimeout", "processingError"};
  return Dense(names, 0, Unsigned(value));
}

// All three use the shared kCloudStatuses table; a value of 12 or more prints as its number.
std::string CloudScannerStatusName(qirm::CloudScannerStatus value) { return Dense(kCloudStatuses, 0, Unsigned(value)); }
std::string FpCheckerStatusName(qirm::FpCheckerStatus value) { return Dense(kCloudStatuses, 0, Unsigned(value)); }
std::string UrlCheckerStatusName(qirm::UrlCheckerStatus value) { return Dense(kCloudStatuses, 0, Unsigned(value)); }

std::string ScannerUpdateStatusName(qirm::ScannerUpdateStatus value) {
  static constexpr std::string_view names[] = {"ok",        "invalidParam",      "outOfMemory",
                                               "apiMismatch", "networkError",    "fileError",
                                               "updateServerError", "localScannerError", "missingModule"};
  return Dense(names, 0, Unsigned(value));
}

}  // namespace Velqa::CoreSdk

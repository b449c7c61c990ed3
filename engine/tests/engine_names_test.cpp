/*
 * Checks the name functions for engine enumerations: each returns the enumerator name for a known
 * value and the value in decimal otherwise. Values are made by casting raw integers, so gaps
 * inside a range (such as CoreStatus 7) and values past the end also fall back to digits.
 */
#include "engine/engine_names.h"

#include <gtest/gtest.h>

namespace {

using namespace Velqa::CoreSdk;

// Casts any integer to the enumeration, including values that no enumerator names, to reach the
// fallback.
template <typename Enum>
Enum As(long long value) {
  return static_cast<Enum>(value);
}

TEST(EngineNames, NamedValuesAndTheDecimalFallback) {
  // The negative inputs show that the fallback prints the value as an unsigned 32-bit number: -1
  // reads 4294967295 and -2 reads 4294967294.
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {CoreTypeName(As<CoreType>(0)), "0"},
      {CoreTypeName(As<CoreType>(2)), "ProtectionCloud"},
      {CoreTypeName(As<CoreType>(4)), "UrlCloud"},
      {CoreTypeName(As<CoreType>(5)), "5"},
      {FalsePositiveCloudCustomOptionName(As<FalsePositiveCloudCustomOption>(2)), "2"},
      {FalsePositiveCloudCustomOptionName(As<FalsePositiveCloudCustomOption>(4)), "ProductVersion"},
      {FalsePositiveCloudCustomOptionName(As<FalsePositiveCloudCustomOption>(8)), "ConnectionRetries"},
      {FalsePositiveCloudCustomOptionName(As<FalsePositiveCloudCustomOption>(9)), "9"},
      {UrlCloudCustomOptionName(As<UrlCloudCustomOption>(3)), "3"},
      {UrlCloudCustomOptionName(As<UrlCloudCustomOption>(7)), "MemoryCacheMaxElements"},
      {UrlCloudCustomOptionName(As<UrlCloudCustomOption>(11)), "ConnectionRetries"},
      {CoreStatusName(As<qirm::CoreStatus>(8)), "pluginError"},
      {CoreStatusName(As<qirm::CoreStatus>(7)), "7"},
      {CoreStatusName(As<qirm::CoreStatus>(9)), "9"},
      {CoreResultName(As<CoreResult>(6)), "InternalError"},
      {CoreResultName(As<CoreResult>(7)), "7"},
      {LocalScannerStatusName(As<qirm::LocalScannerStatus>(19)), "processingError"},
      {LocalScannerStatusName(As<qirm::LocalScannerStatus>(20)), "20"},
      {CloudCustomValueTypeName(As<CloudCustomValueType>(-1)), "4294967295"},
      {PrivateDataTypeName(As<PrivateDataType>(-2)), "4294967294"},
      {PrivateDataTypeName(As<PrivateDataType>(1)), "StrType"},
      {LocalScannerModuleName(As<LocalScannerModule>(2)), "2"},
      {LocalScannerModuleName(As<LocalScannerModule>(1)), "Engine"},
      {UrlCheckerOptionName(As<qirm::UrlCheckerOption>(4)), "productName"},
      {UrlCheckerStatusName(As<qirm::UrlCheckerStatus>(1)), "invalidParam"},
      {FpCheckerStatusName(As<qirm::FpCheckerStatus>(9)), "connectionError"},
      {CloudScannerStatusName(As<qirm::CloudScannerStatus>(12)), "12"},
      {ScannerUpdateStatusName(As<qirm::ScannerUpdateStatus>(8)), "missingModule"},
      {ScannerUpdateStatusName(As<qirm::ScannerUpdateStatus>(9)), "9"},
      {CustomValueTypeName(As<CustomValueType>(5)), "DoubleFloat"},
      {OptionValueTypeName(As<qirm::OptionValueType>(3)), "doubleFloat"},
      {PluginTypeName(As<qirm::PluginType>(4)), "fpChecker"},
      {LocalInputTypeName(As<qirm::LocalInputType>(1)), "memoryFile"},
      {ScanTriggerName(As<ScanTrigger>(3)), "3"},
      {CloudScanObjectTypeName(As<CloudScanObjectType>(1)), "Hash"},
  };
  // Each produced name is compared as a std::string against the expected text.
  for (const auto& test : cases) EXPECT_EQ(test.actual, test.expected);
}

}  // namespace

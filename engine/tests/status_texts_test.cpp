/*
 * Checks the text tables for cloud scanner, URL checker, core status and core result codes, and
 * the log category built from an engine component number.
 */
#include "engine/status_texts.h"

#include <gtest/gtest.h>

namespace {

using namespace Velqa::CoreSdk;

// Each table answers "unknown status" past its end, and a gap such as core status 7, between 5 and
// 8, gives the same text.
TEST(StatusTexts, EachTableEndsInUnknownStatus) {
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {CloudScannerStatusToString(0), "successful"},
      {CloudScannerStatusToString(6), "core is busy"},
      {CloudScannerStatusToString(11), "request error"},
      {CloudScannerStatusToString(12), "unknown status"},
      {UrlCheckerStatusToString(9), "connection error"},
      {UrlCheckerStatusToString(12), "unknown status"},
      {CoreStatusToString(5), "already initialized"},
      {CoreStatusToString(7), "unknown status"},
      {CoreStatusToString(8), "plugin error"},
      {CoreStatusToString(9), "unknown status"},
      {CoreResultToString(6), "core wrapper internal error"},
      {CoreResultToString(7), "unknown status"},
      {CoreResultToString(0xFFFFFFFFu), "unknown status"},
  };
  for (const auto& test : cases) EXPECT_EQ(test.actual, test.expected);
}

// Components 0 and 1 share CoreSdk; any number without a name becomes "CoreSdk" plus its decimal
// value, up to the largest 32-bit value.
TEST(StatusTexts, EngineComponentsNameTheirCategory) {
  struct Case {
    std::uint32_t component;
    const char* category;
  } cases[] = {{0, "CoreSdk"},         {1, "CoreSdk"},  {2, "LocalScanner"},     {3, "ProtectionCloud"},
               {4, "UrlCloud"},        {5, "FalsePositiveCloud"}, {6, "CoreSdk6"}, {42, "CoreSdk42"},
               {4294967295u, "CoreSdk4294967295"}};
  for (const auto& test : cases) EXPECT_EQ(EngineLogSourceName(test.component), test.category) << test.component;
}

}  // namespace

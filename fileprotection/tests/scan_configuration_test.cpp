// The scan configuration a client sends and receives, and the options made of it.

#include <gtest/gtest.h>

#include "common/testing/json_value.h"
#include "fileprotection/scan_configuration.h"

namespace {

using namespace Velqa::Tarvex;
using Velqa::Testing::ParseJson;

// An empty object must yield options that are all off and all zero, with no unpack folder. Each
// listed input must throw Json::LogicError: a string where a flag belongs, a negative size, a
// quoted level, a number or strings where the archive list belongs, an array where the categories
// belong, and a top-level array.
TEST(ScanConfiguration, MissingMembersReadAsOffAndZeroAndAWrongTypeFails) {
  const ScanConfiguration empty = ScanConfigurationFromJson(ParseJson("{}"));
  const OnDemandScanOptions options = OptionsFromConfiguration(empty);
  EXPECT_FALSE(options.archiveScanEnabled || options.engineRepairEnabled || options.deleteDetectedFile ||
               options.quarantineBeforeDeletion || options.cleanupBeforeRemediation ||
               options.protectionCloudEnabled || options.urlCloudEnabled);
  // Six unsigned sizes are summed so that one comparison checks them all. Any member read as
  // nonzero makes the sum nonzero.
  EXPECT_EQ(options.archiveMaxSize + options.archiveTotalMaxSize + options.archiveMaxRecursion +
                options.archiveMaxRatio + options.archiveMaxCount + options.urlCacheSize,
            0u);
  EXPECT_EQ(options.archiveExclusionMode, 0);
  EXPECT_EQ(options.heuristicLevel, 0);
  EXPECT_FALSE(options.unpackDirectory.has_value());

  for (const char* wrong : {R"({"archiveScan": "yes"})", R"({"archiveMaxSize": -1})", R"({"heuristicsLevel": "2"})",
                            R"({"excludedArchiveTypes": 3})", R"({"excludedArchiveTypes": ["zip"]})",
                            R"({"threatCategories": []})", "[]"})
    EXPECT_THROW(ScanConfigurationFromJson(ParseJson(wrong)), Json::LogicError) << wrong;
}

TEST(ScanConfiguration, ModesAndLevelsBecomeTheModulesValues) {
  struct Case {
    const char* json;
    std::uint8_t heuristicLevel;
    std::uint8_t exclusionMode;
    std::uint8_t fileScanType;
  };
  // The expected bytes match keeping only the low byte of a number. For example 258 = 256 + 2
  // gives heuristic level 2, and 513 = 2·256 + 1 gives file scan type 1. Archive scan mode 2 and 0
  // pass through as 2 and 0, while 7 and -1 both become exclusion mode 1.
  const Case cases[] = {
      {R"({"heuristicsLevel": 258, "archiveScanMode": 7})", 2, 1, 0},
      {R"({"archiveScanMode": 2, "fileScanType": 513})", 0, 2, 1},
      {R"({"archiveScanMode": 0, "heuristicsLevel": 3})", 3, 0, 0},
      {R"({"archiveScanMode": -1})", 0, 1, 0},
  };
  for (const Case& c : cases) {
    const OnDemandScanOptions options = OptionsFromConfiguration(ScanConfigurationFromJson(ParseJson(c.json)));
    EXPECT_EQ(options.heuristicLevel, c.heuristicLevel) << c.json;
    EXPECT_EQ(options.archiveExclusionMode, c.exclusionMode) << c.json;
    EXPECT_EQ(options.fileScanType, c.fileScanType) << c.json;
  }
}

TEST(ScanConfiguration, WritesEveryMemberAndTheArchiveListOnlyWhenItHoldsTypes) {
  // Default options are turned back into a configuration and written out. The result has 16
  // members, no archive list while the list is empty, and an empty string for the categories.
  const ScanConfiguration defaults = ConfigurationFromOptions(OnDemandScanOptions{});
  const Json::Value written = ScanConfigurationToJson(defaults);
  EXPECT_EQ(written.size(), 16u);
  EXPECT_FALSE(written.isMember("excludedArchiveTypes"));
  EXPECT_EQ(written["threatCategories"], "");

  ScanConfiguration withTypes = defaults;
  // Negative archive types are kept as they are. The written list must equal [3, -7] in the same
  // order.
  withTypes.excludedArchiveTypes = {3, -7};
  withTypes.threatCategories = "+Adware,-Riskware";
  const Json::Value full = ScanConfigurationToJson(withTypes);
  EXPECT_EQ(full["excludedArchiveTypes"], ParseJson("[3, -7]"));
  // What is written reads back as itself.
  EXPECT_EQ(ScanConfigurationToJson(ScanConfigurationFromJson(full)), full);
}

}  // namespace

#pragma once
// The options of an on-demand scan, the JSON configuration a client sends and
// receives for them, and the summary of a finished scan session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace Velqa::Tarvex {

struct OnDemandScanOptions {
  std::uint64_t urlCacheSize = 0;
  bool archiveScanEnabled = true;
  std::uint64_t archiveMaxSize = 1073741824;
  std::uint64_t archiveTotalMaxSize = 0;
  std::uint64_t archiveMaxRecursion = 20;
  std::uint64_t archiveMaxRatio = 250;
  std::uint64_t archiveMaxCount = 0;
  bool engineRepairEnabled = true;
  std::optional<std::string> unpackDirectory;  // none: the service's temporary folder
  bool deleteDetectedFile = true;
  bool quarantineBeforeDeletion = true;
  bool cleanupBeforeRemediation = true;
  std::uint8_t fileScanType = 0;
  std::uint8_t heuristicLevel = 2;
  std::uint8_t archiveExclusionMode = 1;
  std::vector<std::int32_t> excludedArchiveTypes;
  bool protectionCloudEnabled = true;
  std::vector<std::string> serviceFolders;
  bool urlCloudEnabled = true;
};

struct ScanConfiguration {
  bool archiveScan = false;
  std::uint64_t archiveMaxSize = 0;
  std::uint64_t archiveTotalMaxSize = 0;
  std::uint64_t archiveMaxRecursion = 0;
  std::uint64_t archiveMaxRatio = 0;
  std::uint64_t archiveMaxCount = 0;
  std::int32_t fileScanType = 0;
  std::int32_t heuristicsLevel = 0;
  std::int32_t archiveScanMode = 0;
  std::vector<std::int32_t> excludedArchiveTypes;
  bool protectionCloud = false;
  bool engineRepair = false;
  bool deleteInfectedFile = false;
  bool quarantineInfectedFileBeforeDeletion = false;
  bool performSystemCleanupBeforeRemediation = false;
  bool isUrlCloudScanEnabled = false;
  std::string threatCategories;
};

// Missing members read as false, 0 or empty; a member of another JSON type
// throws the JSON reader's Json::LogicError.
ScanConfiguration ScanConfigurationFromJson(const Json::Value& json);
Json::Value ScanConfigurationToJson(const ScanConfiguration& configuration);

// An archive scan mode of 0 or 2 stays; any other is 1.
std::uint8_t ArchiveExclusionMode(std::int32_t archiveScanMode);
OnDemandScanOptions OptionsFromConfiguration(const ScanConfiguration& configuration);
// The default options written as a configuration (categories and archive types left empty).
ScanConfiguration ConfigurationFromOptions(const OnDemandScanOptions& options);

struct ScanSummary {
  std::uint64_t totalFiles = 0;
  std::uint64_t scannedFiles = 0;
  std::uint64_t cleanFiles = 0;
  std::uint64_t detectedFiles = 0;
  std::uint64_t excludedFiles = 0;
  std::uint64_t scanErrorFiles = 0;
  std::uint64_t repairedEngineFiles = 0;
  std::uint64_t successfulRemediations = 0;
  std::uint64_t failedRemediations = 0;
  bool rebootNeeded = false;
  bool restartOfRemediationAfterRebootNeeded = false;
  bool rescueMediumNeeded = false;
  std::int32_t endStatus = 0;
};

// The nine counters as members of `json`.
void WriteScanCounters(const ScanSummary& summary, Json::Value& json);
Json::Value ScanSummaryToJson(const ScanSummary& summary);

}  // namespace Velqa::Tarvex

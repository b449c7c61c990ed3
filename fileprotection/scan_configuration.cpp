/*
 * Converts between a client's JSON scan configuration, ScanConfiguration, and the
 * OnDemandScanOptions the scanner takes, and writes scan summaries as JSON. Reading relies on
 * jsoncpp's as-conversions: a missing member reads false, 0 or empty, and an incompatible one
 * throws Json::LogicError. threatCategories never reaches the options. The archive mode is
 * normalised in both directions.
 */
#include "fileprotection/scan_configuration.h"

namespace Velqa::Tarvex {
namespace {

// A list member: absent reads empty; anything but an array fails like the reader's conversions.
std::vector<std::int32_t> ReadIdList(const Json::Value& json, const char* key) {
  // Reading through a null `json` also gives null, so the key reads as absent. asInt throws for an
  // element that is not an integer within range.
  const Json::Value& list = json[key];
  std::vector<std::int32_t> ids;
  if (list.isNull()) return ids;
  // Throws the same exception type as the as-conversions, so callers catch one kind.
  if (!list.isArray()) Json::throwLogicError(std::string("Value is not an array: ") + key);
  for (const auto& id : list) ids.push_back(id.asInt());
  return ids;
}

}  // namespace

ScanConfiguration ScanConfigurationFromJson(const Json::Value& json) {
  // A null `json` is accepted, and every member then reads its default.
  if (!json.isNull() && !json.isObject()) Json::throwLogicError("scanConfiguration is not an object");
  ScanConfiguration c;
  c.archiveScan = json["archiveScan"].asBool();
  // asUInt64 throws for a negative number.
  c.archiveMaxSize = json["archiveMaxSize"].asUInt64();
  c.archiveTotalMaxSize = json["archiveTotalMaxSize"].asUInt64();
  c.archiveMaxRecursion = json["archiveMaxRecursion"].asUInt64();
  c.archiveMaxRatio = json["archiveMaxRatio"].asUInt64();
  c.archiveMaxCount = json["archiveMaxCount"].asUInt64();
  c.fileScanType = json["fileScanType"].asInt();
  c.heuristicsLevel = json["heuristicsLevel"].asInt();
  c.archiveScanMode = json["archiveScanMode"].asInt();
  c.excludedArchiveTypes = ReadIdList(json, "excludedArchiveTypes");
  c.protectionCloud = json["protectionCloud"].asBool();
  c.engineRepair = json["engineRepair"].asBool();
  c.deleteInfectedFile = json["deleteInfectedFile"].asBool();
  c.quarantineInfectedFileBeforeDeletion = json["quarantineInfectedFileBeforeDeletion"].asBool();
  c.performSystemCleanupBeforeRemediation = json["performSystemCleanupBeforeRemediation"].asBool();
  c.isUrlCloudScanEnabled = json["isUrlCloudScanEnabled"].asBool();
  c.threatCategories = json["threatCategories"].asString();
  return c;
}

Json::Value ScanConfigurationToJson(const ScanConfiguration& c) {
  Json::Value json(Json::objectValue);
  json["archiveScan"] = c.archiveScan;
  // Json::UInt64 selects the unsigned 64-bit constructor of Json::Value for these counts.
  json["archiveMaxSize"] = Json::UInt64(c.archiveMaxSize);
  json["archiveTotalMaxSize"] = Json::UInt64(c.archiveTotalMaxSize);
  json["archiveMaxRecursion"] = Json::UInt64(c.archiveMaxRecursion);
  json["archiveMaxRatio"] = Json::UInt64(c.archiveMaxRatio);
  json["archiveMaxCount"] = Json::UInt64(c.archiveMaxCount);
  json["fileScanType"] = c.fileScanType;
  json["heuristicsLevel"] = c.heuristicsLevel;
  json["archiveScanMode"] = c.archiveScanMode;
  // An empty list is left out, and ReadIdList reads an absent list as empty, so a round trip keeps
  // it empty.
  if (!c.excludedArchiveTypes.empty()) {
    Json::Value& list = json["excludedArchiveTypes"] = Json::Value(Json::arrayValue);
    for (auto id : c.excludedArchiveTypes) list.append(id);
  }
  json["protectionCloud"] = c.protectionCloud;
  json["engineRepair"] = c.engineRepair;
  json["deleteInfectedFile"] = c.deleteInfectedFile;
  json["quarantineInfectedFileBeforeDeletion"] = c.quarantineInfectedFileBeforeDeletion;
  json["performSystemCleanupBeforeRemediation"] = c.performSystemCleanupBeforeRemediation;
  json["isUrlCloudScanEnabled"] = c.isUrlCloudScanEnabled;
  json["threatCategories"] = c.threatCategories;
  return json;
}

// For example, 2 stays 2, while 5 and -1 both become 1.
std::uint8_t ArchiveExclusionMode(std::int32_t archiveScanMode) {
  return (archiveScanMode == 0 || archiveScanMode == 2) ? static_cast<std::uint8_t>(archiveScanMode) : 1;
}

// urlCacheSize is 0, unpackDirectory is unset and serviceFolders is left at its default.
OnDemandScanOptions OptionsFromConfiguration(const ScanConfiguration& c) {
  OnDemandScanOptions o;
  o.urlCacheSize = 0;
  o.archiveScanEnabled = c.archiveScan;
  o.archiveMaxSize = c.archiveMaxSize;
  o.archiveTotalMaxSize = c.archiveTotalMaxSize;
  o.archiveMaxRecursion = c.archiveMaxRecursion;
  o.archiveMaxRatio = c.archiveMaxRatio;
  o.archiveMaxCount = c.archiveMaxCount;
  o.engineRepairEnabled = c.engineRepair;
  o.unpackDirectory.reset();
  o.deleteDetectedFile = c.deleteInfectedFile;
  o.quarantineBeforeDeletion = c.quarantineInfectedFileBeforeDeletion;
  o.cleanupBeforeRemediation = c.performSystemCleanupBeforeRemediation;
  // Keeps only the low byte: 258 becomes 2 and -1 becomes 255.
  o.fileScanType = static_cast<std::uint8_t>(c.fileScanType & 0xFF);
  o.heuristicLevel = static_cast<std::uint8_t>(c.heuristicsLevel & 0xFF);
  o.archiveExclusionMode = ArchiveExclusionMode(c.archiveScanMode);
  o.excludedArchiveTypes = c.excludedArchiveTypes;
  o.protectionCloudEnabled = c.protectionCloud;
  o.urlCloudEnabled = c.isUrlCloudScanEnabled;
  return o;
}

// excludedArchiveTypes and threatCategories stay empty, and a stored mode of 7 becomes 1.
ScanConfiguration ConfigurationFromOptions(const OnDemandScanOptions& o) {
  ScanConfiguration c;
  c.archiveScan = o.archiveScanEnabled;
  c.archiveMaxSize = o.archiveMaxSize;
  c.archiveTotalMaxSize = o.archiveTotalMaxSize;
  c.archiveMaxRecursion = o.archiveMaxRecursion;
  c.archiveMaxRatio = o.archiveMaxRatio;
  c.archiveMaxCount = o.archiveMaxCount;
  c.fileScanType = o.fileScanType;
  c.heuristicsLevel = o.heuristicLevel;
  c.archiveScanMode = ArchiveExclusionMode(o.archiveExclusionMode);
  c.protectionCloud = o.protectionCloudEnabled;
  c.engineRepair = o.engineRepairEnabled;
  c.deleteInfectedFile = o.deleteDetectedFile;
  c.quarantineInfectedFileBeforeDeletion = o.quarantineBeforeDeletion;
  c.performSystemCleanupBeforeRemediation = o.cleanupBeforeRemediation;
  c.isUrlCloudScanEnabled = o.urlCloudEnabled;
  return c;
}

void WriteScanCounters(const ScanSummary& s, Json::Value& json) {
  json["totalAmountOfFilesToBeScanned"] = Json::UInt64(s.totalFiles);
  json["scannedFilesCount"] = Json::UInt64(s.scannedFiles);
  json["cleanFilesCount"] = Json::UInt64(s.cleanFiles);
  json["detectedFilesCount"] = Json::UInt64(s.detectedFiles);
  json["excludedFilesCount"] = Json::UInt64(s.excludedFiles);
  json["scanErrorFilesCount"] = Json::UInt64(s.scanErrorFiles);
  json["repairedEngineFilesCount"] = Json::UInt64(s.repairedEngineFiles);
  json["remediationSuccessCount"] = Json::UInt64(s.successfulRemediations);
  json["remediationFailedCount"] = Json::UInt64(s.failedRemediations);
}

// The infected, repaired and repairError counts repeat the detected, successful and failed
// counters under a second set of names.
Json::Value ScanSummaryToJson(const ScanSummary& s) {
  Json::Value json(Json::objectValue);
  WriteScanCounters(s, json);
  json["isRebootNeeded"] = s.rebootNeeded;
  json["isRestartOfRemediationAfterRebootNeeded"] = s.restartOfRemediationAfterRebootNeeded;
  json["isRescueMediumNeeded"] = s.rescueMediumNeeded;
  json["endScanStatus"] = s.endStatus;
  json["infectedFilesCount"] = Json::UInt64(s.detectedFiles);
  json["repairedFilesCount"] = Json::UInt64(s.successfulRemediations);
  json["repairErrorCount"] = Json::UInt64(s.failedRemediations);
  return json;
}

}  // namespace Velqa::Tarvex

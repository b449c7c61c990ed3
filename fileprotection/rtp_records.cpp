/*
 * Writes each record as a JSON object with the member names the pipe events carry. Every field is
 * written, empty texts included; processId goes under "pid".
 */
#include "fileprotection/rtp_records.h"

namespace Velqa::Tarvex {

Json::Value BehaviorDetection::ToJson() const {
  Json::Value value(Json::objectValue);
  // Written even while still empty, so the member is always present.
  value["id"] = id;
  value["pid"] = processId;
  value["filePath"] = filePath;
  value["parentProcessId"] = parentProcessId;
  value["parentProcessPath"] = parentProcessPath;
  value["malwareName"] = malwareName;
  value["triggerInfo"] = triggerInfo;
  value["sha256"] = sha256;
  value["quarantineGroupId"] = quarantineGroupId;
  return value;
}

Json::Value FileDetection::ToJson() const {
  Json::Value value(Json::objectValue);
  value["pid"] = processId;
  value["filePath"] = filePath;
  value["malwareName"] = malwareName;
  // Stays 1 and errorNumber 0 unless the builder sets them.
  value["scanResult"] = scanResult;
  value["errorNumber"] = errorNumber;
  value["sha256"] = sha256;
  value["quarantineGroupId"] = quarantineGroupId;
  return value;
}

Json::Value RemediationResult::ToJson() const {
  Json::Value value(Json::objectValue);
  value["filePath"] = filePath;
  value["malwareName"] = malwareName;
  value["quarantineGroupId"] = quarantineGroupId;
  value["isGeneric"] = isGeneric;
  value["success"] = success;
  value["rescueMediumNeeded"] = rescueMediumNeeded;
  value["rebootNeeded"] = rebootNeeded;
  value["isRestartOfRemediationAfterRebootNeeded"] = isRestartOfRemediationAfterRebootNeeded;
  value["configWasChanged"] = configWasChanged;
  value["sha256"] = sha256;
  return value;
}

}  // namespace Velqa::Tarvex

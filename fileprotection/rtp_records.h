#pragma once
// The records the real-time module's callbacks build and the pipe events carry.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Velqa::Tarvex {

// One behaviour detection waiting for a client's verdict.
struct BehaviorDetection {
  std::string id;
  std::int32_t processId = 0;
  std::string filePath;
  std::int32_t parentProcessId = -1;  // -1: the module gave none
  std::string parentProcessPath;
  std::string malwareName;
  std::string triggerInfo;
  std::string sha256;  // lower case
  std::string quarantineGroupId;

  Json::Value ToJson() const;
};

struct FileDetection {
  std::int32_t processId = 0;
  std::string filePath;
  std::string malwareName;
  std::int32_t scanResult = 1;
  std::int32_t errorNumber = 0;
  std::string sha256;  // lower case
  std::string quarantineGroupId;

  Json::Value ToJson() const;
};

// A finished remediation, as the real-time module and the on-demand scanner report it.
struct RemediationResult {
  std::string filePath;
  std::string malwareName;
  std::string quarantineGroupId;
  bool isGeneric = false;
  bool success = false;
  bool rescueMediumNeeded = false;
  bool rebootNeeded = false;
  bool isRestartOfRemediationAfterRebootNeeded = false;
  bool configWasChanged = false;
  std::string sha256;  // lower case

  Json::Value ToJson() const;
};

}  // namespace Velqa::Tarvex

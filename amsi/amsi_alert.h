#pragma once
// One buffer the AMSI plug-in reported as a detection, its JSON form, the
// trigger-information text that identifies the buffer, and the buffer exclusions
// made from it.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace Velqa::Tarvex {

struct AmsiAlert {
  std::string timestamp;
  std::uint64_t amsiResult = 0;
  std::int32_t remediateResult = 0;
  std::string detectEngine;
  std::string detectRule;
  std::vector<std::string> malwareNames;
  std::string dataHash;
  std::uint64_t dataSize = 0;
  std::string dataFile;
  std::string dataUnconfirmedType;
  bool dataIsUtf8 = false;
  bool dataIsUtf16 = false;
  std::uint64_t amsiSessionId = 0;
  std::string amsiAppName;
  std::string amsiContentName;
  std::uint32_t processPid = 0;
  std::string processPath;
  std::string processHash;
  std::string processCommandLine;
  bool processCI = false;
  std::uint32_t parentPid = 0;
  std::string parentPath;
  std::string parentHash;
  std::string parentCommandLine;
  bool parentCI = false;
  std::string triggerInfo;
  std::string sha256;
  std::string quarantineGroupId;

  bool operator==(const AmsiAlert&) const = default;
};

struct AmsiBufferExclusion {
  std::string timeStamp;
  std::string dataFile;
  std::string processPath;
  std::string triggerInfo;

  bool operator==(const AmsiBufferExclusion&) const = default;
};

// "malwareNames" is left out when the list is empty.
Json::Value AmsiAlertToJson(const AmsiAlert& alert);
// Missing keys keep their defaults; a value of the wrong kind, or a parameter
// that is neither an object nor null, throws the JSON library's exception.
AmsiAlert AmsiAlertFromJson(const Json::Value& json);

Json::Value AmsiBufferExclusionToJson(const AmsiBufferExclusion& exclusion);
AmsiBufferExclusion AmsiBufferExclusionFromJson(const Json::Value& json);
// timeStamp is now in UTC; the other three come from the alert.
AmsiBufferExclusion AmsiBufferExclusionFromAlert(const AmsiAlert& alert);

// Ten lines "hash=", "detection=", ...; std::runtime_error "invalid sha256 hash"
// unless dataHash is 64 hexadecimal digits.
std::string BuildTriggerInfo(const AmsiAlert& alert);
// The 64 digits after a leading "hash=", case kept; std::runtime_error
// "invalid memory buffer info" for anything else.
std::string ParseMemoryBufferInfo(const std::string& text);
// Removes every object whose "triggerInfo" equals `text`, keeping the order.
void RemoveByTriggerInfo(std::vector<Json::Value>& list, const std::string& text);

}  // namespace Velqa::Tarvex

#pragma once
// The behaviour-detection exclusions kept in "AppSettings.json" under
// "BehaviorDetectionExclusionsV2". The module adds entries from its callback
// threads while clients remove them, so every read-modify-write of the list
// runs under one mutex of the process; the settings store alone serialises
// only single accesses.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

namespace Velqa::Tarvex {

struct BehaviorExclusion {
  std::string exclusionInfo;  // names the exclusion to the module; the key for removal
  std::string processPath;
  std::string parentProcessPath;
  std::string malwareName;
  std::string timeStamp;
  bool operator==(const BehaviorExclusion&) const = default;
};

Json::Value ToJson(const BehaviorExclusion& exclusion);
// Members that are missing or not texts read as empty texts; never throws.
BehaviorExclusion BehaviorExclusionFromJson(const Json::Value& value);

class BehaviorExclusionStore {
 public:
  static constexpr const char* kKey = "BehaviorDetectionExclusionsV2";

  // The stored list in stored order; empty when missing or not a list.
  static std::vector<BehaviorExclusion> Read();
  // Drops every entry whose "exclusionInfo" equals the text byte for byte and
  // writes the list back, also when nothing matched. Returns how many went.
  static std::size_t Remove(const std::string& exclusionInfo);

  // One read-modify-write of the stored array under the store's mutex. The
  // change sees the stored elements as they are (unknown members kept); a
  // missing key reads as an empty array. A stored value that is not an array
  // is left alone and the change is not run: it returns false then.
  static bool Update(const std::function<void(Json::Value& list)>& change);
};

}  // namespace Velqa::Tarvex

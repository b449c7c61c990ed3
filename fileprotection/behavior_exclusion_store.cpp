/*
 * Keeps the behaviour exclusion list as a JSON array under one key of the app settings storage,
 * with each record stored as an object of five text members. Read takes an unlocked snapshot and
 * turns every element into a record. Remove goes through Update, which holds one mutex across
 * reading, changing and writing the array, so two concurrent updates cannot lose each other's
 * edits.
 */
#include "fileprotection/behavior_exclusion_store.h"

#include <mutex>

#include "common/json_storage.h"

namespace Velqa::Tarvex {
namespace {

std::mutex g_storeLock;

// A non-object input or a missing or non-string member gives an empty text, so a malformed element
// becomes a record of empty fields instead of failing.
std::string TextMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return {};
  const Json::Value& member = value[name];
  return member.isString() ? member.asString() : std::string();
}

}  // namespace

Json::Value ToJson(const BehaviorExclusion& exclusion) {
  Json::Value value(Json::objectValue);
  value["exclusionInfo"] = exclusion.exclusionInfo;
  value["processPath"] = exclusion.processPath;
  value["parentProcessPath"] = exclusion.parentProcessPath;
  value["malwareName"] = exclusion.malwareName;
  value["timeStamp"] = exclusion.timeStamp;
  return value;
}

BehaviorExclusion BehaviorExclusionFromJson(const Json::Value& value) {
  return {TextMember(value, "exclusionInfo"), TextMember(value, "processPath"),
          TextMember(value, "parentProcessPath"), TextMember(value, "malwareName"), TextMember(value, "timeStamp")};
}

std::vector<BehaviorExclusion> BehaviorExclusionStore::Read() {
  // An absent key gives a null value, which fails the array check and yields an empty list.
  const Json::Value stored = GetAppSettingsStorage().Get(kKey, Json::Value());
  std::vector<BehaviorExclusion> list;
  if (!stored.isArray()) return list;
  for (const auto& element : stored) list.push_back(BehaviorExclusionFromJson(element));
  return list;
}

std::size_t BehaviorExclusionStore::Remove(const std::string& exclusionInfo) {
  std::size_t removed = 0;
  // The counter is filled inside the lambda; it stays 0 when Update refuses a non-array value.
  Update([&](Json::Value& list) {
    Json::Value kept(Json::arrayValue);
    for (const auto& element : list) {
      // Non-object elements and those without a string exclusionInfo never match and are kept;
      // every matching duplicate is removed and counted.
      const bool match = element.isObject() && element["exclusionInfo"].isString() &&
                         element["exclusionInfo"].asString() == exclusionInfo;
      if (match)
        ++removed;
      else
        kept.append(element);
    }
    list = std::move(kept);
  });
  return removed;
}

bool BehaviorExclusionStore::Update(const std::function<void(Json::Value& list)>& change) {
  std::lock_guard lock(g_storeLock);
  auto& storage = GetAppSettingsStorage();
  Json::Value list = storage.Get(kKey, Json::Value());
  // A missing key starts an empty array, so the first update creates the list.
  if (list.isNull()) list = Json::Value(Json::arrayValue);
  // Something else under the key is kept as it is rather than overwritten.
  if (!list.isArray()) return false;
  change(list);
  storage.Set(kKey, list);
  return true;
}

}  // namespace Velqa::Tarvex

/*
 * Converts AMSI detection alerts and buffer exclusions to and from JSON, and builds and parses the
 * trigger-information text that identifies an exclusion. A single field list, Fields, drives both
 * directions, so AmsiAlertToJson and AmsiAlertFromJson use the same keys. The overloaded Read and
 * Written helpers pick the JsonCpp conversion from each member's type. BuildTriggerInfo puts the
 * buffer hash on the first line, and ParseMemoryBufferInfo reads it back from an exclusion's
 * triggerInfo. RemoveByTriggerInfo drops stored exclusions that match that text.
 */
#include "amsi/amsi_alert.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "common/date_time.h"

namespace Velqa::Tarvex {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must keep from + count within the text. ParseMemoryBufferInfo does this by checking
// for at least 69 characters first, and BuildTriggerInfo by checking for exactly 64.
bool AllHex(const std::string& text, std::size_t from, std::size_t count) {
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count), IsHexDigit);
}

// Reads every field from `json`, or writes every field into it.
template <typename Visit>
void Fields(Visit&& visit, auto& alert) {
  // Each visit pairs one JSON key with one member. A new AmsiAlert member needs a line here and
  // Read/Written overloads for its type, or it is neither written nor read. malwareNames is
  // handled separately as an array.
  visit("timestamp", alert.timestamp);
  visit("amsiResult", alert.amsiResult);
  visit("remediateResult", alert.remediateResult);
  visit("detectEngine", alert.detectEngine);
  visit("detectRule", alert.detectRule);
  visit("dataHash", alert.dataHash);
  visit("dataSize", alert.dataSize);
  visit("dataFile", alert.dataFile);
  visit("dataUnconfirmedType", alert.dataUnconfirmedType);
  visit("dataIsUtf8", alert.dataIsUtf8);
  visit("dataIsUtf16", alert.dataIsUtf16);
  visit("amsiSessionId", alert.amsiSessionId);
  visit("amsiAppName", alert.amsiAppName);
  visit("amsiContentName", alert.amsiContentName);
  visit("processPid", alert.processPid);
  visit("processPath", alert.processPath);
  visit("processHash", alert.processHash);
  visit("processCommandLine", alert.processCommandLine);
  visit("processCI", alert.processCI);
  visit("parentPid", alert.parentPid);
  visit("parentPath", alert.parentPath);
  visit("parentHash", alert.parentHash);
  visit("parentCommandLine", alert.parentCommandLine);
  visit("parentCI", alert.parentCI);
  visit("triggerInfo", alert.triggerInfo);
  visit("sha256", alert.sha256);
  visit("quarantineGroupId", alert.quarantineGroupId);
}

// The overload is chosen by the member's type. JsonCpp's as* calls throw when the value's kind
// cannot be converted, for example asUInt64 on a negative number.
void Read(const Json::Value& value, std::string& out) { out = value.asString(); }
void Read(const Json::Value& value, std::uint64_t& out) { out = value.asUInt64(); }
void Read(const Json::Value& value, std::uint32_t& out) { out = value.asUInt(); }
void Read(const Json::Value& value, std::int32_t& out) { out = value.asInt(); }
void Read(const Json::Value& value, bool& out) { out = value.asBool(); }

// Wrapping in Json::UInt64, UInt or Int selects the matching Json::Value constructor, so 64-bit
// members keep their full width.
Json::Value Written(const std::string& value) { return value; }
Json::Value Written(std::uint64_t value) { return Json::UInt64(value); }
Json::Value Written(std::uint32_t value) { return Json::UInt(value); }
Json::Value Written(std::int32_t value) { return Json::Int(value); }
Json::Value Written(bool value) { return value; }

}  // namespace

Json::Value AmsiAlertToJson(const AmsiAlert& alert) {
  Json::Value json(Json::objectValue);
  Fields([&](const char* key, const auto& field) { json[key] = Written(field); }, alert);
  if (!alert.malwareNames.empty()) {
    // operator[] creates a null member, and the first append turns it into an array.
    // AmsiAlertFromJson iterates a missing key as zero items, so an empty list survives a round
    // trip.
    Json::Value& names = json["malwareNames"];
    for (const auto& name : alert.malwareNames) names.append(name);
  }
  return json;
}

AmsiAlert AmsiAlertFromJson(const Json::Value& json) {
  AmsiAlert alert;
  // A value that is neither object nor null fails here, as the library does.
  Fields(
      [&](const char* key, auto& field) {
        // On a const value, operator[] returns a null for an absent key, so a missing key leaves
        // the member's default.
        const Json::Value& value = json[key];
        if (!value.isNull()) Read(value, field);
      },
      alert);
  const Json::Value& names = json["malwareNames"];
  // Iterating a null value visits nothing. Each element goes through asString, which throws for
  // arrays and objects.
  for (const auto& name : names) alert.malwareNames.push_back(name.asString());
  return alert;
}

Json::Value AmsiBufferExclusionToJson(const AmsiBufferExclusion& exclusion) {
  Json::Value json(Json::objectValue);
  json["timeStamp"] = exclusion.timeStamp;
  json["dataFile"] = exclusion.dataFile;
  json["processPath"] = exclusion.processPath;
  json["triggerInfo"] = exclusion.triggerInfo;
  return json;
}

AmsiBufferExclusion AmsiBufferExclusionFromJson(const Json::Value& json) {
  AmsiBufferExclusion exclusion;
  // An absent key gives empty text. Other values go through asString, so a number becomes its
  // decimal text and an object throws.
  auto text = [&](const char* key) {
    const Json::Value& value = json[key];
    return value.isNull() ? std::string() : value.asString();
  };
  exclusion.timeStamp = text("timeStamp");
  exclusion.dataFile = text("dataFile");
  exclusion.processPath = text("processPath");
  exclusion.triggerInfo = text("triggerInfo");
  return exclusion;
}

AmsiBufferExclusion AmsiBufferExclusionFromAlert(const AmsiAlert& alert) {
  // The exclusion's timeStamp is the moment the exclusion is made, taken with gmtime_r in UTC, not
  // the alert's own timestamp.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return {FormatIsoDateTime(utc, false), alert.dataFile, alert.processPath, alert.triggerInfo};
}

std::string BuildTriggerInfo(const AmsiAlert& alert) {
  // The length test comes first, so AllHex never reads past the end. Without a 64-digit dataHash,
  // no trigger text is built at all.
  if (alert.dataHash.size() != 64 || !AllHex(alert.dataHash, 0, 64)) throw std::runtime_error("invalid sha256 hash");
  std::string detections;
  for (const auto& name : alert.malwareNames) {
    if (!detections.empty()) detections += ',';
    detections += name;
  }
  std::string type = alert.dataUnconfirmedType;
  // The fallback order is utf8, then utf16, then empty. With no content type and both flags set,
  // the type is "utf8". Malware names {"A","B"} above give "detection=A,B".
  if (type.empty()) type = alert.dataIsUtf8 ? "utf8" : alert.dataIsUtf16 ? "utf16" : "";
  // The lines are joined with "\n", and no newline ends the text.
  return "hash=" + alert.dataHash + "\ndetection=" + detections + "\ntype=" + type +
         "\nsize=" + std::to_string(alert.dataSize) + "\nappName=" + alert.amsiAppName +
         "\ncontentName=" + alert.amsiContentName + "\nprocessPath=" + alert.processPath +
         "\nprocessCommand=" + alert.processCommandLine + "\nparentPath=" + alert.parentPath +
         "\nparentCommand=" + alert.parentCommandLine;
}

std::string ParseMemoryBufferInfo(const std::string& text) {
  // 69 is the 5 characters of "hash=" plus 64 digits. Anything after them, such as the other lines
  // from BuildTriggerInfo, is ignored.
  if (text.size() < 69 || text.compare(0, 5, "hash=") != 0 || !AllHex(text, 5, 64))
    throw std::runtime_error("invalid memory buffer info");
  return text.substr(5, 64);
}

void RemoveByTriggerInfo(std::vector<Json::Value>& list, const std::string& text) {
  // Items that are not objects, or whose triggerInfo is not a string, are kept. std::erase_if
  // keeps the rest in order.
  std::erase_if(list, [&](const Json::Value& item) {
    return item.isObject() && item["triggerInfo"].isString() && item["triggerInfo"].asString() == text;
  });
}

}  // namespace Velqa::Tarvex

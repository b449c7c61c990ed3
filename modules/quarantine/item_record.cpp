/*
 * Turns an item record into indented JSON text and back. Formatting writes the six text fields,
 * time, type and sha256 as one object with two-space indentation and a closing newline; parsing
 * rejects the whole record unless each text field is a UTF-8 string, time is a non-negative 64-bit
 * integer, type fits a byte, sha256 is 64 lower-case hex digits and originalPath is not empty.
 */
#include "modules/quarantine/item_record.h"

#include <json/writer.h>

#include <climits>

#include "modules/support/json.h"
#include "platform/core/code_page.h"

namespace QuarantineStandin {
namespace {

// The writer escapes text as UTF-8: other bytes would be written back changed.
bool IsUtf8(const std::string& text) {
  // Empty text is accepted up front because MultiByteToWideChar answers zero, its failure value,
  // for it; longer text must fit the API's int length.
  return text.empty() || (text.size() <= INT_MAX && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                                         static_cast<int>(text.size()), nullptr, 0) > 0);
}

bool IsLowerHex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr const char* kTextFields[] = {"originalPath", "malware", "groupId", "os", "engineVersion", "vdfVersion"};

// Any key other than the first five maps to vdfVersion; it is only called with keys from
// kTextFields.
std::string* TextField(ItemRecord& record, std::string_view key) {
  if (key == "originalPath") return &record.originalPath;
  if (key == "malware") return &record.malware;
  if (key == "groupId") return &record.groupId;
  if (key == "os") return &record.os;
  if (key == "engineVersion") return &record.engineVersion;
  return &record.vdfVersion;
}

}  // namespace

bool IsItemName(std::string_view name) { return IsLowerHex(name, 32); }
bool IsSha256Text(std::string_view text) { return IsLowerHex(text, 64); }

std::string FormatItemRecord(const ItemRecord& record) {
  Json::Value root(Json::objectValue);
  // A copy because TextField hands out a non-const pointer.
  ItemRecord copy = record;
  for (const char* key : kTextFields) root[key] = *TextField(copy, key);
  root["time"] = Json::Int64(record.time);
  root["type"] = Json::UInt(record.type);
  root["sha256"] = record.sha256;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, root) + "\n";
}

std::optional<ItemRecord> ParseItemRecord(std::string_view text) {
  const auto parsed = Standin::ParseObject(text);
  if (!parsed) return std::nullopt;
  const Json::Value& root = *parsed;
  ItemRecord record;
  for (const char* key : kTextFields) {
    const Json::Value& value = root[key];
    if (!value.isString() || !IsUtf8(value.asString())) return std::nullopt;
    *TextField(record, key) = value.asString();
  }
  const Json::Value& time = root["time"];
  const Json::Value& type = root["type"];
  const Json::Value& sha256 = root["sha256"];
  // The byte check keeps the cast below exact: a type of 256 would otherwise become 0.
  if (!time.isInt64() || time.asInt64() < 0 || !type.isUInt() || type.asUInt() > 0xFF || !sha256.isString())
    return std::nullopt;
  record.time = time.asInt64();
  record.type = static_cast<std::uint8_t>(type.asUInt());
  record.sha256 = sha256.asString();
  if (!IsSha256Text(record.sha256) || record.originalPath.empty()) return std::nullopt;
  return record;
}

}  // namespace QuarantineStandin

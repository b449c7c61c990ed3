#pragma once
// JSON texts as values for tests and fuzz targets, read with the library's default
// reader as the product reads its files and messages.

#include <json/json.h>

#include <memory>
#include <optional>
#include <string_view>

namespace Velqa::Testing {

// Empty when the text is no JSON.
inline std::optional<Json::Value> TryParseJson(std::string_view text) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value value;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return std::nullopt;
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  return value;
}

// Null when the text does not parse, so a bad text fails a comparison rather than
// throwing out of the test.
inline Json::Value ParseJson(std::string_view text) { return TryParseJson(text).value_or(Json::Value()); }

}  // namespace Velqa::Testing

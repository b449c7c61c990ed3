#pragma once
// A fuzz input read as JSON with the library's default reader, as the product reads
// its files and messages; empty when it is no JSON.

#include <json/json.h>

#include <memory>
#include <optional>
#include <string_view>

namespace Fuzz {

inline std::optional<Json::Value> ParseJson(std::string_view text) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value document;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &document, nullptr)) return std::nullopt;
  } catch (const Json::Exception&) {
    return std::nullopt;
  }
  return document;
}

}  // namespace Fuzz

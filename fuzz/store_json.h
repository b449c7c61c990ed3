#pragma once
// What the settings store makes of a file's text: it parses with the JSON
// library's default reader.

#include <json/json.h>

#include <memory>
#include <string_view>

namespace Fuzz {

// False when the store's reader refuses the text.
inline bool ParseAsTheStore(std::string_view text, Json::Value& document) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &document, nullptr);
  } catch (const Json::Exception&) {
    return false;
  }
}

}  // namespace Fuzz

#pragma once
// JSON values to compact UTF-8 text and back.

#include <string>

#include <json/json.h>

namespace Velqa {

enum class JsonKind { Object, ObjectOrArray };

// One line, no blanks between tokens, non-ASCII as UTF-8.
std::string JsonToString(const Json::Value& value);
// Throws std::runtime_error with the reader's report, or "unexpected json type".
Json::Value ParseJson(const std::string& text, JsonKind expected);

}  // namespace Velqa

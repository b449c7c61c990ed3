#pragma once
// A JSON text as a value for tests: null when it does not parse, so a bad text fails a
// comparison rather than throwing out of the test.

#include <json/json.h>

#include <memory>
#include <string_view>

namespace Velqa::Testing {

inline Json::Value ParseJson(std::string_view text) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return Json::Value();
  return value;
}

}  // namespace Velqa::Testing

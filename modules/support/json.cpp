/*
 * Parses text as JSON with comments dropped and nesting capped at 64 levels, and returns the value
 * only when its top level is an object.
 */
#include "modules/support/json.h"

#include <memory>
#include <string>

#include <json/reader.h>

namespace Standin {

std::optional<Json::Value> ParseObject(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // A syntax error and a non-object root, such as an array or a bare number, both give nothing;
    // the error text is not passed on.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return std::nullopt;
  } catch (const Json::Exception&) {  // the reader throws past its stack limit
    return std::nullopt;
  }
  return root;
}

}  // namespace Standin

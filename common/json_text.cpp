/*
 * Turns a JSON value into one compact UTF-8 line through the library's stream writer, and parses
 * text back, accepting only an object or, on request, an object or an array.
 */
#include "common/json_text.h"

#include <memory>
#include <sstream>
#include <stdexcept>

namespace Velqa {

std::string JsonToString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::ostringstream out;
  std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())->write(value, &out);
  return out.str();
}

Json::Value ParseJson(const std::string& text, JsonKind expected) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const Json::Exception& error) {  // nesting past the reader's stack limit
    throw std::runtime_error(error.what());
  }
  if (!parsed) throw std::runtime_error(errors);
  // Example: "[1]" passes ObjectOrArray but fails Object, and a bare number or string fails both.
  const bool fits = expected == JsonKind::Object ? value.isObject() : value.isObject() || value.isArray();
  if (!fits) throw std::runtime_error("unexpected json type");
  return value;
}

}  // namespace Velqa

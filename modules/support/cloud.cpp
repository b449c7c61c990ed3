#include "modules/support/cloud.h"

namespace Standin {

std::string ArgOption(const qirm::OptionRecord* option, std::uint32_t proxyId) {
  if (!option) return "null";
  std::string text = Arg(option->id) + " ";
  switch (option->type) {
    case qirm::OptionValueType::boolean: return text + (option->value.boolean ? "true" : "false");
    case qirm::OptionValueType::int64: return text + std::to_string(option->value.i64);
    case qirm::OptionValueType::uint64: return text + Arg(option->value.u64);
    case qirm::OptionValueType::doubleFloat: return text + std::to_string(option->value.f64);
    case qirm::OptionValueType::string:
      // Only the option whose id equals proxyId is masked; every other string is quoted as it is.
      return text + (option->id == proxyId ? ArgProxy(option->value.text) : ArgText(option->value.text));
    case qirm::OptionValueType::custom: return text + "custom";
  }
  // A type value outside the switch still gives a line, e.g. "3 type 9".
  return text + "type " + Arg(static_cast<std::uint32_t>(option->type));
}

std::string ArgProperty(const qirm::InputProperty* property, bool namedTexts) {
  if (!property) return "null";
  std::string text = Arg(property->id) + " ";
  // For a text property, value is read as a pointer to a C string.
  if (property->kind == qirm::kInputPropertyText) return text + ArgText(reinterpret_cast<const char*>(property->value));
  if (property->kind == qirm::kInputPropertyNamedValue) {
    const auto* named = reinterpret_cast<const qirm::NamedValue*>(property->value);
    if (!named) return text + "null";
    const std::string value =
        namedTexts || named->tag == 0 ? ArgText(reinterpret_cast<const char*>(named->value)) : Arg(named->value);
    return text + ArgText(named->name) + " " + value + " tag " + Arg(named->tag);
  }
  return text + "kind " + Arg(property->kind);
}

}  // namespace Standin

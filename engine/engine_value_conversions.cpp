/*
 * Converts typed option values between the caller's type numbering and the engine's, turns an
 * engine value list into caller options, and makes heap copies of strings that are handed out.
 * Type mapping goes through one pair table searched in both directions, because the two
 * enumerations order their types differently. ValueOf carries the value bits across.
 */
#include "engine/engine_value_conversions.h"

#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <stdexcept>

#include "engine/engine_names.h"

namespace Velqa::CoreSdk {

namespace {

using qirm::OptionValueType;

struct TypePair {
  CustomValueType caller;
  OptionValueType engine;
};

// Each type appears once on each side. A type missing here makes both conversions throw, even if
// both enumerations define it.
constexpr TypePair kTypes[] = {
    {CustomValueType::Boolean, OptionValueType::boolean},    {CustomValueType::Int64, OptionValueType::int64},
    {CustomValueType::Uint64, OptionValueType::uint64},      {CustomValueType::String, OptionValueType::string},
    {CustomValueType::Custom, OptionValueType::custom},      {CustomValueType::DoubleFloat, OptionValueType::doubleFloat},
};

std::optional<OptionValueType> EngineTypeOf(CustomValueType type) {
  for (const auto& pair : kTypes)
    if (pair.caller == type) return pair.engine;
  return std::nullopt;
}

std::optional<CustomValueType> CallerTypeOf(OptionValueType type) {
  for (const auto& pair : kTypes)
    if (pair.engine == type) return pair.caller;
  return std::nullopt;
}

// A boolean carries only its first byte; the rest of a converted value stays zero.
TypedValue ValueOf(const TypedValue& value, bool boolean) {
  TypedValue result{};
  // Clearing first means a boolean result keeps only the input's first byte and no leftover bits
  // of the input's other bytes.
  result.u64 = 0;
  if (boolean)
    result.bytes[0] = value.bytes[0];
  else
    std::memcpy(result.bytes, value.bytes, sizeof result.bytes);
  return result;
}

}  // namespace

qirm::OptionRecord ToOptionValueType(const CustomOption& option) {
  const auto type = EngineTypeOf(option.type);
  if (!type) throw std::runtime_error(fmt::format("Unknown plugin type: {}", CustomValueTypeName(option.type)));
  // The copy width is chosen from the mapped engine type: one byte for boolean, the whole value
  // otherwise.
  return qirm::OptionRecord{option.id, *type, ValueOf(option.value, *type == OptionValueType::boolean)};
}

CustomOption ToCustomValueType(const qirm::OptionRecord& record) {
  const auto type = CallerTypeOf(record.type);
  if (!type) throw std::runtime_error(fmt::format("Unknown plugin type: {}", OptionValueTypeName(record.type)));
  return CustomOption{record.id, *type, ValueOf(record.value, *type == CustomValueType::Boolean)};
}

std::vector<CustomOption> ToCustomValueList(qirm::plugins::localscanner::ValueListV1& list) {
  std::vector<CustomOption> values;
  // The reservation uses the count read once here; the loop does not depend on it.
  values.reserve(list.GetCount());
  for (std::uint64_t index = 0; index < list.GetCount(); ++index) {
    if (const qirm::OptionRecord* record = list.GetElement(index)) values.push_back(ToCustomValueType(*record));
  }
  return values;
}

char* CopyString(std::string_view text) {
  // The extra byte holds the terminator. Embedded zero bytes are copied as well, so a reader
  // treating the copy as a C string stops at the first one.
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void ReleaseCopiedString(char** text) {
  if (!text) return;
  // delete[] matches the new[] in CopyString; memory from any other allocator must not come here.
  delete[] *text;
  *text = nullptr;
}

}  // namespace Velqa::CoreSdk

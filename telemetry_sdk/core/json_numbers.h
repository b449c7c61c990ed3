#pragma once
// Numbers of a service's answer as fixed-width integers. Integers keep their
// low bits as a cast would; fractional and out-of-range values are clamped, so
// no answer reaches an undefined conversion.

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace Velqa::Telemetry {

template <typename Integer>
Integer ClampToInteger(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<Integer>::min())) return std::numeric_limits<Integer>::min();
  // The maximum as a double may round up past the maximum itself.
  if (value >= static_cast<double>(std::numeric_limits<Integer>::max())) return std::numeric_limits<Integer>::max();
  return static_cast<Integer>(value);
}

// A JSON number that is known to be a number.
inline std::int32_t JsonInt32(const Json::Value& value) {
  if (value.isInt64()) return static_cast<std::int32_t>(value.asInt64());
  if (value.isUInt64()) return static_cast<std::int32_t>(value.asUInt64());
  return ClampToInteger<std::int32_t>(value.asDouble());
}

inline std::uint64_t JsonUint64(const Json::Value& value) {
  if (value.isUInt64()) return value.asUInt64();
  if (value.isInt64()) return static_cast<std::uint64_t>(value.asInt64());
  return ClampToInteger<std::uint64_t>(value.asDouble());
}

// The text of a string member, empty when absent or not a string.
inline std::string JsonStringMember(const Json::Value& object, const char* name, bool* present = nullptr) {
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  const bool isString = member && member->isString();
  if (present) *present = isString;
  return isString ? member->asString() : std::string();
}

// The parsed answer; false for text that is not JSON.
bool ParseAnswerJson(const std::string& text, Json::Value& root);

}  // namespace Velqa::Telemetry

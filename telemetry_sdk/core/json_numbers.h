#pragma once
// Numbers of a service's answer as fixed-width integers. Integers keep their
// low bits as a cast would; fractional and out-of-range values are clamped, so
// no answer reaches an undefined conversion.

#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <limits>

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
inline std::int32_t JsonInt32(const rapidjson::Value& value) {
  if (value.IsInt64()) return static_cast<std::int32_t>(value.GetInt64());
  if (value.IsUint64()) return static_cast<std::int32_t>(value.GetUint64());
  return ClampToInteger<std::int32_t>(value.GetDouble());
}

inline std::uint64_t JsonUint64(const rapidjson::Value& value) {
  if (value.IsUint64()) return value.GetUint64();
  if (value.IsInt64()) return static_cast<std::uint64_t>(value.GetInt64());
  return ClampToInteger<std::uint64_t>(value.GetDouble());
}

}  // namespace Velqa::Telemetry

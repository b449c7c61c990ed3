#pragma once
// Stream units of the data path. The standard traits of char16_t take 0xFFFF as
// the end of a stream, so a U+FFFF unit would end every UTF-16 stream early;
// wide streams here carry their units in a 32-bit integer with -1 as the end.

#include <cstdint>
#include <streambuf>
#include <string>

namespace Velqa::Telemetry {

struct Utf16UnitTraits : std::char_traits<char16_t> {
  using int_type = std::int32_t;
  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type to_int_type(char16_t unit) noexcept { return unit; }
  static constexpr char16_t to_char_type(int_type value) noexcept { return static_cast<char16_t>(value); }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static constexpr int_type not_eof(int_type value) noexcept { return value == eof() ? 0 : value; }
};

template <typename Char>
struct UnitTraitsOf {
  using type = std::char_traits<Char>;
};
template <>
struct UnitTraitsOf<char16_t> {
  using type = Utf16UnitTraits;
};

template <typename Char>
using UnitTraits = typename UnitTraitsOf<Char>::type;
template <typename Char>
using UnitBuffer = std::basic_streambuf<Char, UnitTraits<Char>>;

}  // namespace Velqa::Telemetry

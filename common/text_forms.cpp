/*
 * Turns byte counts and millisecond durations into short texts in the largest unit reached,
 * truncating instead of rounding.
 */
#include "common/text_forms.h"

#include <fmt/format.h>

namespace Velqa {

std::string FormatByteSize(std::uint64_t bytes) {
  // The shifts drop the remainder: 1536 >> 10 is 1, giving "1kb".
  if (bytes >= (1ull << 30)) return fmt::format("{}gb", bytes >> 30);
  if (bytes >= (1ull << 20)) return fmt::format("{}mb", bytes >> 20);
  if (bytes >= (1ull << 10)) return fmt::format("{}kb", bytes >> 10);
  return fmt::format("{}", bytes);
}

std::string FormatDuration(std::uint64_t milliseconds) {
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}};
  // Units are tried from largest to smallest, so 1048575 ms is below a day and an hour and gives
  // 1048575 / 60000 = 17, that is "17m".
  for (const auto& unit : kUnits)
    if (milliseconds >= unit.size) return fmt::format("{}{}", milliseconds / unit.size, unit.name);
  return fmt::format("{}ms", milliseconds);
}

}  // namespace Velqa

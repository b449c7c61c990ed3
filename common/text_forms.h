#pragma once
// Short texts of byte counts and durations for reports and logs.

#include <cstdint>
#include <string>

namespace Velqa {

// In the largest unit reached, truncated: "1023", "1kb", "5mb", "2gb".
std::string FormatByteSize(std::uint64_t bytes);
// "999ms", "59s", "3m", "1h", "2d".
std::string FormatDuration(std::uint64_t milliseconds);

}  // namespace Velqa

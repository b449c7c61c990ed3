/*
 * Converts between seconds since 1970 and broken-down calendar time, read as local time or UTC,
 * and prints such times as ISO-8601 text.
 */
#include "common/date_time.h"

#include <fmt/format.h>

#include "common/checked_math.h"

namespace Velqa {

std::string DateTime::ToIsoString() const {
  std::tm broken{};
  const auto time = static_cast<std::time_t>(seconds);
  if (local)
    localtime_r(&time, &broken);
  else
    gmtime_r(&time, &broken);
  return FormatIsoDateTime(broken, local);
}

std::string FormatIsoDateTime(const std::tm& time, bool local) {
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 4 print as 2024-05.
  const std::int32_t year = CheckedAdd<std::int32_t>(time.tm_year, 1900);
  const std::int32_t month = CheckedAdd<std::int32_t>(time.tm_mon, 1);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", year, month, time.tm_mday, time.tm_hour, time.tm_min,
                     time.tm_sec, local ? "" : "Z");
}

std::int64_t TimeFromTm(const std::tm& time, bool local) {
  // mktime and timegm normalise their argument, so they work on a copy, and the error message
  // prints the input as given.
  std::tm copy = time;
  const std::time_t result = local ? std::mktime(&copy) : timegm(&copy);
  if (result < 0)
    throw DateTimeMalformedError(
        fmt::format("TimeFromTm failed, invalid input datetime: {}", FormatIsoDateTime(time, local)));
  return static_cast<std::int64_t>(result);
}

}  // namespace Velqa

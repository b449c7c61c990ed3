#pragma once
// Points in time and their ISO text.

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

namespace Velqa {

// A time that cannot be represented (before 1970, or not a valid date).
class DateTimeMalformedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DateTime {
  std::int64_t seconds = 0;    // since 1970-01-01 00:00 UTC
  std::int64_t utcOffset = 0;  // seconds; 0 for UTC values
  bool local = false;

  // "2024-05-01T10:20:30Z" for UTC; local values carry no suffix.
  std::string ToIsoString() const;
};

std::string FormatIsoDateTime(const std::tm& time, bool local);

// Seconds since 1970 of a calendar time read as local time or UTC; the caller's
// record is not normalised. Throws DateTimeMalformedError for a negative result.
std::int64_t TimeFromTm(const std::tm& time, bool local);

}  // namespace Velqa

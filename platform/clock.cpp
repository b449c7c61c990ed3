/*
 * Converts between Unix timespec values and FILETIME ticks. It scales seconds and nanoseconds to
 * 100-ns units and shifts them by kUnixEpochTicks.
 */
#include "platform/clock.h"

namespace Platform {

namespace {
constexpr LONGLONG kTicksPerSecond = 10000000;
}

ULONGLONG TicksFromTimespec(const timespec& time) {
  const LONGLONG ticks = (static_cast<LONGLONG>(time.tv_sec) * kTicksPerSecond) + time.tv_nsec / 100;
  const LONGLONG epoch = static_cast<LONGLONG>(kUnixEpochTicks);
  // Times before 1601 give 0. Example: tv_sec 0 with tv_nsec 0 gives exactly kUnixEpochTicks.
  return ticks < -epoch ? 0 : static_cast<ULONGLONG>(ticks + epoch);
}

timespec TimespecFromTicks(ULONGLONG ticks) {
  // Signed from here on: times before 1970 give negative seconds.
  const LONGLONG unixTicks = static_cast<LONGLONG>(ticks - kUnixEpochTicks);
  LONGLONG seconds = unixTicks / kTicksPerSecond;
  LONGLONG rest = unixTicks % kTicksPerSecond;
  if (rest < 0) rest += kTicksPerSecond, --seconds;
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace Platform

/*
 * Windows clock and calendar calls built on POSIX clocks. Readings from clock_gettime become
 * 100-ns ticks since 1601 through TicksFromTimespec or Hundreds. ToSystemTime splits ticks into
 * days and a second of the day, and DateFromDays turns the days into calendar fields.
 * SystemTimeToFileTime runs the other way through DaysFromDate. Local-time calls move UTC ticks by
 * the tm_gmtoff that localtime_r reports before they split them.
 */
#include "platform/core/clock.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/core/last_error.h"

namespace Platform {
namespace {

constexpr LONGLONG kTicksPerSecond = 10000000;
// Largest tick count accepted as a FILETIME: one with the top bit set would read as negative once
// signed.
constexpr ULONGLONG kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

timespec Now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return now;
}

// Ticks from the clock's own zero, with no 1601 offset; suits the monotonic counters only.
ULONGLONG Hundreds(const timespec& time) {
  return static_cast<ULONGLONG>(time.tv_sec) * kTicksPerSecond + static_cast<ULONGLONG>(time.tv_nsec) / 100;
}

// Days since 1601-01-01 of a date of the proleptic Gregorian calendar, and back.
LONGLONG DaysFromDate(LONGLONG year, unsigned month, unsigned day) {
  // Counts years from March so that 29 February ends a year. Example 1601-01-01: year 1600, era 4,
  // yearOfEra 0, dayOfYear (153*10+2)/5 = 306, and 4*146097 + 306 - 584694 = 0.
  year -= month <= 2;
  const LONGLONG era = year / 400;  // years are >= 1600 here
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // Worked: 1970-01-01 gives yearOfEra 369 and dayOfEra 135080, so day 134774, and 134774 * 86400
  // * 10^7 equals kUnixEpochTicks.
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 1601-01-01 is day 584694 of the count that starts at 0000-03-01.
  return era * 146097 + dayOfEra - 584694;
}

void DateFromDays(LONGLONG days, LONGLONG& year, unsigned& month, unsigned& day) {
  days += 584694;
  const LONGLONG era = days / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  // Drops the extra day of each 4, 100 and 400 years before dividing by 365. Example days 0:
  // dayOfEra 306, yearOfEra 0, monthIndex 10, so day 1, month 1, year 1600 + 1 = 1601.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<LONGLONG>(yearOfEra) + era * 400 + (month <= 2);
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12 because it indexes the table; SystemTimeToFileTime checks this first.
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

void ToSystemTime(ULONGLONG ticks, SYSTEMTIME& out) {
  const ULONGLONG totalSeconds = ticks / kTicksPerSecond;
  const LONGLONG days = static_cast<LONGLONG>(totalSeconds / 86400);
  const ULONGLONG secondOfDay = totalSeconds % 86400;
  LONGLONG year = 0;
  unsigned month = 0, day = 0;
  DateFromDays(days, year, month, day);
  out.wYear = static_cast<WORD>(year);
  out.wMonth = static_cast<WORD>(month);
  out.wDay = static_cast<WORD>(day);
  // Example: kUnixEpochTicks is day 134774, and 134775 % 7 = 4 gives Thursday for 1970-01-01.
  out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.wHour = static_cast<WORD>(secondOfDay / 3600);
  out.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  out.wSecond = static_cast<WORD>(secondOfDay % 60);
  out.wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
}

}  // namespace

ULONGLONG TicksFromTimespec(const timespec& time) {
  const LONGLONG ticks = (static_cast<LONGLONG>(time.tv_sec) * kTicksPerSecond) + time.tv_nsec / 100;
  const LONGLONG epoch = static_cast<LONGLONG>(kUnixEpochTicks);
  // Times before 1601 clamp to 0 ticks instead of wrapping around as unsigned.
  return ticks < -epoch ? 0 : static_cast<ULONGLONG>(ticks + epoch);
}

timespec TimespecFromTicks(ULONGLONG ticks) {
  // Signed from here on: times before 1970 give negative seconds.
  const LONGLONG unixTicks = static_cast<LONGLONG>(ticks - kUnixEpochTicks);
  LONGLONG seconds = unixTicks / kTicksPerSecond;
  LONGLONG rest = unixTicks % kTicksPerSecond;
  // Makes the nanoseconds non-negative. Example: one tick before 1970 gives unixTicks -1, so
  // seconds -1 and 999999900 ns.
  if (rest < 0) rest += kTicksPerSecond, --seconds;
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

DWORD ScaledMilliseconds(DWORD milliseconds) {
  // 0 and INFINITE keep their meaning whatever the scale.
  if (milliseconds == INFINITE || milliseconds == 0) return milliseconds;
  const char* text = std::getenv("TARVEX_TIME_SCALE");
  if (!text || !*text) return milliseconds;
  char* end = nullptr;
  errno = 0;
  const double scale = std::strtod(text, &end);
  // Any trailing text, overflow, NaN, infinity, zero or a negative scale leaves the wait unscaled.
  if (errno != 0 || *end != '\0' || !std::isfinite(scale) || scale <= 0) return milliseconds;
  const double scaled = std::round(milliseconds * scale);
  // Example: scale 0.001 turns 50 ms into 0.05, which rounds to 0 and is raised to 1 so the wait
  // is not 0. A result at or above INFINITE becomes INFINITE - 1, so a finite wait stays finite.
  if (scaled < 1) return 1;
  if (scaled >= static_cast<double>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(scaled);
}

}  // namespace Platform

using namespace Platform;

ULONGLONG GetTickCount64() {
  const timespec now = Now(CLOCK_BOOTTIME);
  // The boot-time clock keeps counting during suspend. Fractions of a millisecond are dropped.
  return static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
}

// Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimePreciseAsFileTime(LPFILETIME time) {
  if (time) *time = FileTimeFromTicks(TicksFromTimespec(Now(CLOCK_REALTIME)));
}

void GetSystemTimeAsFileTime(LPFILETIME time) { GetSystemTimePreciseAsFileTime(time); }

void GetSystemTime(LPSYSTEMTIME time) {
  if (time) ToSystemTime(TicksFromTimespec(Now(CLOCK_REALTIME)), *time);
}

void GetLocalTime(LPSYSTEMTIME time) {
  if (!time) return;
  const timespec now = Now(CLOCK_REALTIME);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  // The local wall clock read as if it were UTC gives the local calendar fields.
  timespec shifted = now;
  // tm_gmtoff is seconds east of UTC. At +3600, 23:30 UTC reads as 00:30 on the next local day.
  shifted.tv_sec += local.tm_gmtoff;
  ToSystemTime(TicksFromTimespec(shifted), *time);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG ticks = TicksFromFileTime(*fileTime);
  // Rejects a FILETIME with its top bit set.
  if (ticks > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  ToSystemTime(ticks, *systemTime);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  if (!systemTime || !fileTime) return Fail(ERROR_INVALID_PARAMETER);
  const SYSTEMTIME& t = *systemTime;
  // The leap day needs the year: 29 February 1900 fails, 29 February 2000 passes.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  const LONGLONG days = DaysFromDate(t.wYear, t.wMonth, t.wDay);
  // Example: 1970-01-01 00:00:00.000 gives days 134774, and the result equals kUnixEpochTicks.
  const ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400 + t.wHour * 3600ULL + t.wMinute * 60ULL + t.wSecond;
  *fileTime = FileTimeFromTicks(seconds * kTicksPerSecond + t.wMilliseconds * 10000ULL);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     LPSYSTEMTIME localTime) {
  if (timeZone || !localTime) return Fail(ERROR_INVALID_PARAMETER);
  FILETIME utc{};
  if (!SystemTimeToFileTime(universalTime, &utc)) return FALSE;
  const LONGLONG ticks = static_cast<LONGLONG>(TicksFromFileTime(utc));
  // localtime_r needs Unix seconds, so the 1601 offset is taken off to find that moment's offset.
  const time_t seconds = static_cast<time_t>((ticks - static_cast<LONGLONG>(kUnixEpochTicks)) / kTicksPerSecond);
  tm local{};
  if (!::localtime_r(&seconds, &local)) return Fail(ERROR_INVALID_PARAMETER);
  const LONGLONG shifted = ticks + static_cast<LONGLONG>(local.tm_gmtoff) * static_cast<LONGLONG>(kTicksPerSecond);
  // A shift that lands before 1601 or beyond kMaxFileTime fails instead of wrapping.
  if (shifted < 0 || static_cast<ULONGLONG>(shifted) > kMaxFileTime) return Fail(ERROR_INVALID_PARAMETER);
  ToSystemTime(static_cast<ULONGLONG>(shifted), *localTime);
  return TRUE;
}

BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime) {
  if (!unbiasedTime) return Fail(ERROR_INVALID_PARAMETER);
  *unbiasedTime = Hundreds(Now(CLOCK_MONOTONIC));
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return Fail(ERROR_NOACCESS);
  count->QuadPart = static_cast<LONGLONG>(Hundreds(Now(CLOCK_MONOTONIC)));
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return Fail(ERROR_NOACCESS);
  // Counter and frequency share the 100-ns unit, so count / frequency gives seconds.
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    // pause returns only after a signal handler runs, so the loop never ends.
    for (;;) ::pause();
  }
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
  // nanosleep writes the time still left into `left`, so after an interrupting signal the wait
  // resumes for the rest only. Any other error ends it early.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

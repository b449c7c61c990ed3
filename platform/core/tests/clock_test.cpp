/*
 * Tests the emulated clock against the host. It converts calendar times to 100-nanosecond
 * file-time ticks and back, checking the day of week, and refuses out-of-range fields with
 * ERROR_INVALID_PARAMETER. It compares system and local time with the real-time clock and TZ,
 * checks that the monotonic counters advance across a sleep, and checks how TARVEX_TIME_SCALE
 * shortens waits. The tests change the process environment: TZ stays set to UTC-3 after
 * SystemTimeFollowsTheRealTimeClock, while the scale test unsets its variable when done.
 */
#include "platform/core/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "platform/core/last_error.h"

namespace {

// Fields go in SYSTEMTIME order, so the third one, the day of week, is left 0; each case carries
// its expected day of week separately and checks it only on the way back.
SYSTEMTIME Date(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

// Ticks count 100 ns from 1601-01-01, a Monday (day 1). For example, 2000-02-29 12:00 and
// 2000-03-01 00:00 differ by 125963424000000000 - 125962992000000000 = 432000000000 ticks, which
// is 43200 s or 12 hours. 1900-03-01 follows a February with no 29th, and year 30827 is the last
// year the cases accept.
TEST(Clock, CalendarAndFileTimesConvertBothWays) {
  struct Case {
    SYSTEMTIME time;
    ULONGLONG ticks;
    WORD dayOfWeek;
  } cases[] = {
      {Date(1601, 1, 1), 0, 1},
      {Date(1970, 1, 1), Platform::kUnixEpochTicks, 4},
      {Date(2000, 2, 29, 12, 0, 0), 125962992000000000ULL, 2},
      {Date(2000, 3, 1), 125963424000000000ULL, 3},
      {Date(1900, 3, 1), 94405824000000000ULL, 4},
      {Date(2024, 12, 31, 23, 59, 59, 999), 133801631999990000ULL, 2},
      {Date(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ULL, 5},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.ticks);
    FILETIME file{};
    ASSERT_TRUE(SystemTimeToFileTime(&test.time, &file));
    EXPECT_EQ(Platform::TicksFromFileTime(file), test.ticks);
    SYSTEMTIME back{};
    // A tick below the next millisecond must not round up.
    const FILETIME withRest = Platform::FileTimeFromTicks(test.ticks + 9999);
    ASSERT_TRUE(FileTimeToSystemTime(&withRest, &back));
    EXPECT_EQ(back.wYear, test.time.wYear);
    EXPECT_EQ(back.wMonth, test.time.wMonth);
    EXPECT_EQ(back.wDay, test.time.wDay);
    EXPECT_EQ(back.wHour, test.time.wHour);
    EXPECT_EQ(back.wMinute, test.time.wMinute);
    EXPECT_EQ(back.wSecond, test.time.wSecond);
    EXPECT_EQ(back.wMilliseconds, test.time.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, test.dayOfWeek);
  }
}

// Each date breaks exactly one field: year below 1601 or above 30827, month 0 or 13, a 29 February
// in 2023 or in 1900 (a century that is not a leap year), 31 April, day 0, hour 24, minute 60,
// second 60 or millisecond 1000.
TEST(Clock, OutOfRangeTimesAreRefused) {
  const SYSTEMTIME bad[] = {
      Date(1600, 12, 31), Date(30828, 1, 1),      Date(2023, 0, 1),       Date(2023, 13, 1),
      Date(2023, 2, 29),  Date(1900, 2, 29),      Date(2023, 4, 31),      Date(2023, 1, 0),
      Date(2023, 1, 1, 24), Date(2023, 1, 1, 0, 60), Date(2023, 1, 1, 0, 0, 60), Date(2023, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& time : bad) {
    FILETIME file{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&time, &file)) << time.wYear << "-" << time.wMonth << "-" << time.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The high half 0x80000000 makes this 2^63 ticks, above the last accepted case of
  // 9223149887999990000.
  const FILETIME tooLate{0, 0x80000000};
  SYSTEMTIME out{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clock, SystemTimeFollowsTheRealTimeClock) {
  FILETIME file{};
  GetSystemTimePreciseAsFileTime(&file);
  // Dividing by 10000000 turns ticks since the Unix epoch into seconds; the 2-second tolerance
  // covers a second boundary passing between the two reads.
  const auto seconds = static_cast<LONGLONG>((Platform::TicksFromFileTime(file) - Platform::kUnixEpochTicks) / 10000000);
  EXPECT_LE(std::llabs(seconds - static_cast<LONGLONG>(std::time(nullptr))), 2);

  SYSTEMTIME now{};
  GetSystemTime(&now);
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  EXPECT_EQ(now.wYear, utc.tm_year + 1900);
  EXPECT_EQ(now.wDayOfWeek, utc.tm_wday);

  ::setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  ::tzset();
  SYSTEMTIME local{};
  GetLocalTime(&local);
  GetSystemTime(&now);
  FILETIME a{}, b{};
  ASSERT_TRUE(SystemTimeToFileTime(&local, &a));
  ASSERT_TRUE(SystemTimeToFileTime(&now, &b));
  // Adding 300000000 ticks (30 s) before dividing by 600000000 (one minute) rounds to the nearest
  // minute. This absorbs the moment between GetLocalTime and GetSystemTime, so local minus UTC
  // comes out as exactly 180 minutes.
  const LONGLONG offsetMinutes =
      (static_cast<LONGLONG>(Platform::TicksFromFileTime(a)) - static_cast<LONGLONG>(Platform::TicksFromFileTime(b)) +
       300000000) / 600000000;
  EXPECT_EQ(offsetMinutes, 180);
}

TEST(Clock, MonotonicCountersAdvanceAcrossASleep) {
  const ULONGLONG ticks = GetTickCount64();
  ULONGLONG unbiased = 0;
  ASSERT_TRUE(QueryUnbiasedInterruptTime(&unbiased));
  LARGE_INTEGER counter{}, frequency{};
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  // A frequency of 10000000 means one counter step is 100 ns, the same unit as file-time ticks.
  EXPECT_EQ(frequency.QuadPart, 10000000);

  Sleep(30);
  EXPECT_GE(GetTickCount64() - ticks, 30u);
  ULONGLONG unbiasedAfter = 0;
  QueryUnbiasedInterruptTime(&unbiasedAfter);
  // 30 ms is 30 × 10000 = 300000 of these 100-ns units.
  EXPECT_GE(unbiasedAfter - unbiased, 30u * 10000);
  LARGE_INTEGER counterAfter{};
  QueryPerformanceCounter(&counterAfter);
  EXPECT_GE(counterAfter.QuadPart - counter.QuadPart, 30 * frequency.QuadPart / 1000);
  // The 32-bit count is the low half of the 64-bit one; a tick may pass between the calls.
  const ULONGLONG before = GetTickCount64();
  const DWORD low = GetTickCount();
  const ULONGLONG after = GetTickCount64();
  // Subtracting in DWORD arithmetic keeps the check valid when the low 32 bits wrap between the
  // calls.
  EXPECT_LE(static_cast<DWORD>(low - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));

  SetLastError(0);
  EXPECT_FALSE(QueryUnbiasedInterruptTime(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A wait is multiplied by the scale: 60000 × 0.01 = 600, and 100 × 0.001 still gives 1. INFINITE
// passes through unchanged, and 0x90000000 × 2 overflows 32 bits, so it is capped at INFINITE - 1.
// A scale that is zero, negative, empty or not a plain number leaves the wait as it is.
TEST(Clock, TimeScaleShortensWaitsForTests) {
  struct Case {
    const char* scale;  // null: unset
    DWORD wait;
    DWORD scaled;
  } cases[] = {
      {nullptr, 60000, 60000},    {"1", 60000, 60000},    {"0.01", 60000, 600},   {"0.001", 3600000, 3600},
      {"0.001", 100, 1},          {"0.5", 0, 0},          {"0.5", INFINITE, INFINITE},
      {"2", 0x90000000, INFINITE - 1}, {"0", 500, 500},   {"-1", 500, 500},       {"fast", 500, 500},
      {"0.5x", 500, 500},         {"", 500, 500},
  };
  for (const auto& test : cases) {
    if (test.scale)
      ::setenv("TARVEX_TIME_SCALE", test.scale, 1);
    else
      ::unsetenv("TARVEX_TIME_SCALE");
    EXPECT_EQ(Platform::ScaledMilliseconds(test.wait), test.scaled)
        << (test.scale ? test.scale : "unset") << " " << test.wait;
  }
  ::unsetenv("TARVEX_TIME_SCALE");
}

}  // namespace

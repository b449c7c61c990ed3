#pragma once
// Clocks and time conversions. FILETIME counts 100-nanosecond ticks since
// 1601-01-01 UTC. Tick counts follow the boot-time clock (sleep included), the
// unbiased interrupt time and the performance counter the monotonic clock
// (sleep excluded), the system time the real-time clock.

#include <ctime>

#include "platform/core/win_types.h"

ULONGLONG GetTickCount64();
DWORD GetTickCount();
void GetSystemTimePreciseAsFileTime(LPFILETIME time);
void GetSystemTimeAsFileTime(LPFILETIME time);
void GetSystemTime(LPSYSTEMTIME time);
void GetLocalTime(LPSYSTEMTIME time);
// Both fail with ERROR_INVALID_PARAMETER outside the years 1601 to 30827 and
// for fields out of range.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// Only the current time-zone rules (a null `timeZone`) are supported.
struct TIME_ZONE_INFORMATION;
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     LPSYSTEMTIME localTime);
BOOL QueryUnbiasedInterruptTime(PULONGLONG unbiasedTime);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
// 10 MHz: one count is 100 ns.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD milliseconds);

namespace Platform {

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;

ULONGLONG TicksFromTimespec(const timespec& time);
timespec TimespecFromTicks(ULONGLONG ticks);

inline ULONGLONG TicksFromFileTime(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME FileTimeFromTicks(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The test seam for long waits: `milliseconds` times TARVEX_TIME_SCALE (a
// positive number in the environment, 1 when unset or unusable), at least 1 for
// a wait that was not 0; INFINITE stays INFINITE. Product code passes the waits
// it specifies through this and keeps its constants as they are.
DWORD ScaledMilliseconds(DWORD milliseconds);

}  // namespace Platform

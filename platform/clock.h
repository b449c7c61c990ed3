#pragma once
// Clocks and time conversions. FILETIME counts 100-nanosecond ticks since
// 1601-01-01 UTC.

#include <ctime>

#include "platform/win_types.h"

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

}  // namespace Platform

/*
 * Only the creation time is rewritten; access and write times are left as they were.
 */
#pragma once
// Backdates an entry of the machine: its creation time set to `hours` ago.

#include <gtest/gtest.h>

#include <string>

#include "platform/core/handles.h"
#include "platform/files/file.h"

namespace Velqa::Telemetry::Testing {

inline void SetCreatedHoursAgo(const std::wstring& windowsPath, double hours) {
  HANDLE entry = CreateFileW(windowsPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
  ASSERT_NE(entry, INVALID_HANDLE_VALUE);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts 100 ns ticks, so one hour is 36,000,000,000 ticks; 1.5 hours subtracts
  // 54,000,000,000.
  const auto ticks = Platform::TicksFromFileTime(now) - static_cast<ULONGLONG>(hours * 36000000000.0);
  const FILETIME created = Platform::FileTimeFromTicks(ticks);
  EXPECT_TRUE(SetFileTime(entry, &created, nullptr, nullptr));
  CloseHandle(entry);
}

}  // namespace Velqa::Telemetry::Testing

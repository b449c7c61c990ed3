/*
 * Tests GetShortPathNameW against a temporary system root where a path that exists comes back
 * unchanged as its own short form. Sizes follow the usual contract: the size with the terminator
 * is returned when the buffer is too small, and the length without it on success.
 */
#include "platform/files/short_path.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>

#include "platform/core/last_error.h"
#include "platform/testing/temp_root.h"

TEST(GetShortPathName, ExistingPathIsItsOwnShortForm) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.DriveC() / "Program Files" / "Long Folder Name");
  const wchar_t* path = L"C:\\Program Files\\Long Folder Name";
  const DWORD length = static_cast<DWORD>(std::wcslen(path));
  // With no buffer and size 0, the result is the size needed. For this 33-character path that is
  // 34.
  EXPECT_EQ(GetShortPathNameW(path, nullptr, 0), length + 1) << "the size with the terminator";
  wchar_t buffer[64];
  // A buffer of exactly the length leaves no room for the terminator, so the needed size comes
  // back again instead of a copy.
  EXPECT_EQ(GetShortPathNameW(path, buffer, length), length + 1) << "one short of the terminator";
  EXPECT_EQ(GetShortPathNameW(path, buffer, length + 1), length);
  EXPECT_STREQ(buffer, path);

  struct Case {
    const wchar_t* path;
    DWORD error;
  } failures[] = {
      {L"C:\\Program Files\\Missing", ERROR_FILE_NOT_FOUND},
      {L"C:\\Missing\\Deeper", ERROR_PATH_NOT_FOUND},
      {nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : failures) {
    // Cleared first so each expected error is known to come from this call and not from an earlier
    // one.
    SetLastError(0);
    EXPECT_EQ(GetShortPathNameW(c.path, buffer, 64), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

/*
 * Tests the per-thread last error, the mapping from errno to Win32 codes, and the error category
 * that turns Win32 codes into Windows message text.
 */
#include "platform/core/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, IsPerThread) {
  SetLastError(5);
  // A new thread starts with last error 0, and its SetLastError(87) does not reach the caller,
  // which still reads 5.
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(87);
  }).join();
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(LastError, ErrnoMapsToWin32Numbers) {
  struct Case {
    int err;
    // With path set, ENOENT maps to ERROR_PATH_NOT_FOUND instead of ERROR_FILE_NOT_FOUND.
    bool path;
    DWORD win32;
  } cases[] = {
      {ENOENT, false, ERROR_FILE_NOT_FOUND}, {ENOENT, true, ERROR_PATH_NOT_FOUND},
      {ENOTDIR, false, ERROR_PATH_NOT_FOUND}, {EACCES, false, ERROR_ACCESS_DENIED},
      {EPERM, false, ERROR_ACCESS_DENIED},   {EEXIST, false, ERROR_ALREADY_EXISTS},
      {EINVAL, false, ERROR_INVALID_PARAMETER}, {EPIPE, false, ERROR_NO_DATA},
      {ECONNRESET, false, ERROR_BROKEN_PIPE}, {ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
      {ENOTEMPTY, false, ERROR_DIR_NOT_EMPTY}, {ENOSPC, false, ERROR_DISK_FULL},
  };
  for (const auto& c : cases) EXPECT_EQ(Platform::Win32ErrorFromErrno(c.err, c.path), c.win32) << c.err;
}

TEST(LastError, CategorySpeaksWindows) {
  const auto& category = Platform::Win32Category();
  EXPECT_EQ(category.message(5), "Access is denied.");
  EXPECT_EQ(category.message(2), "The system cannot find the file specified.");
  EXPECT_EQ(category.message(1460), "This operation returned because the timeout period expired.");
  // std::system_error puts the given text, a colon and the category's message into what().
  std::system_error error(std::error_code(109, category), "ReadFile");
  EXPECT_STREQ(error.what(), "ReadFile: The pipe has been ended.");
  EXPECT_EQ(error.code().value(), 109);
}

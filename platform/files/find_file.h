#pragma once
// Folder searches: FindFirstFileW / FindNextFileW / FindClose. Patterns use the
// Windows rules, matched ignoring case: "*" any run, "?" one character (or none
// before a dot or at the end), "*.*" everything, "name.*" also "name", "*." names
// without a dot. Results come in name order, "." and ".." first outside a drive root.

#include "platform/files/file.h"

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Fails with ERROR_PATH_NOT_FOUND for a missing folder and ERROR_FILE_NOT_FOUND
// when nothing matches; FindNextFileW ends with ERROR_NO_MORE_FILES.
HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

#pragma once
// 8.3 short names. The emulated volumes keep none, so, as Windows does on a
// volume without short names, the short and the long form of an existing path
// are the path.

#include "platform/core/win_types.h"

// Length without the terminator; when the buffer is too small, the size needed
// with it. 0 with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing path.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength);
// As GetShortPathNameW.
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength);

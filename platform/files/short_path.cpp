#include "platform/files/short_path.h"

#include <cwchar>

#include "platform/files/file.h"
#include "platform/core/last_error.h"

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  if (!longPath) return Platform::Fail(ERROR_INVALID_PARAMETER);
  if (GetFileAttributesW(longPath) == INVALID_FILE_ATTRIBUTES) return 0;
  const std::size_t length = std::wcslen(longPath);
  if (length >= bufferLength || !shortPath) return static_cast<DWORD>(length + 1);
  std::wmemmove(shortPath, longPath, length + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(length);
}

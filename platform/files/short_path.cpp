/*
 * Both calls go through SamePath, which copies the given path unchanged once it is found to exist.
 */
#include "platform/files/short_path.h"

#include <cwchar>

#include "platform/files/file.h"
#include "platform/core/last_error.h"

namespace {

// Both forms of a path are the path itself.
DWORD SamePath(LPCWSTR path, LPWSTR buffer, DWORD bufferLength) {
  if (!path) return Platform::Fail(ERROR_INVALID_PARAMETER);
  // Returns 0, leaving the error GetFileAttributesW set.
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 0;
  const std::size_t length = std::wcslen(path);
  // "C:\a" is 4 characters: with bufferLength 4 or a null buffer the result is 5.
  if (length >= bufferLength || !buffer) return static_cast<DWORD>(length + 1);
  // wmemmove, so the buffer may overlap the input.
  std::wmemmove(buffer, path, length + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(length);
}

}  // namespace

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferLength) {
  return SamePath(longPath, shortPath, bufferLength);
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferLength) {
  return SamePath(shortPath, longPath, bufferLength);
}

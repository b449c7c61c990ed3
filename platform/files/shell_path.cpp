/*
 * Creates a folder path prefix by prefix through CreateDirectoryW, after refusing relative paths
 * and paths that already exist; PathFileExistsW is an attribute look-up.
 */
#include "platform/files/shell_path.h"

#include <string>

#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

namespace {

using Platform::IsSeparator;

// "C:\" or "C:/" form (the letter itself is not checked) or two leading separators; "C:foo" and
// "\foo" count as relative.
bool IsAbsolute(const std::wstring& path) {
  const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  return drive || unc;
}

}  // namespace

int SHCreateDirectoryExW(HWND /*window*/, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
  const std::wstring full = path ? path : L"";
  if (!IsAbsolute(full)) return Platform::Fail(ERROR_BAD_PATHNAME), ERROR_BAD_PATHNAME;
  auto* attributes = const_cast<SECURITY_ATTRIBUTES*>(security);
  const DWORD existing = GetFileAttributesW(full.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    // An existing target is reported before anything is created.
    const DWORD error = (existing & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    return Platform::Fail(error), static_cast<int>(error);
  }
  // Each component below the root in turn; those that exist are passed.
  for (std::size_t at = 3; at <= full.size(); ++at) {
    // Each separator after "C:\" and the end of the string mark a prefix: "C:\a\b" tries "C:\a",
    // then "C:\a\b".
    if (at < full.size() && !IsSeparator(full[at])) continue;
    // Skips doubled and trailing separators, so no prefix is tried twice.
    if (IsSeparator(full[at - 1])) continue;
    const std::wstring part = full.substr(0, at);
    if (CreateDirectoryW(part.c_str(), attributes)) continue;
    const DWORD error = GetLastError();
    // Existing parents are passed, but ERROR_ALREADY_EXISTS on the full path is returned, with the
    // last error CreateDirectoryW set.
    if (error == ERROR_ALREADY_EXISTS && at < full.size()) continue;
    return static_cast<int>(error);
  }
  SetLastError(ERROR_SUCCESS);
  return ERROR_SUCCESS;
}

BOOL PathFileExistsW(LPCWSTR path) {
  // A null or empty path fails with ERROR_INVALID_PARAMETER rather than FALSE alone.
  if (!path || !*path) return Platform::Fail(ERROR_INVALID_PARAMETER);
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

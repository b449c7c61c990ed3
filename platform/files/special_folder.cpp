/*
 * Answers only CSIDL_COMMON_APPDATA by asking SHGetKnownFolderPathW for FOLDERID_ProgramData,
 * creating it when `create` is set. The result is copied only when it fits a MAX_PATH buffer with
 * its terminator and maps to an existing host folder.
 */
#include "platform/files/special_folder.h"

#include <filesystem>
#include <string_view>

#include "platform/files/known_folder.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/system_root.h"

BOOL SHGetSpecialFolderPathW(HWND /*owner*/, LPWSTR path, int folder, BOOL create) {
  if (!path || folder != CSIDL_COMMON_APPDATA) return Platform::Fail(ERROR_INVALID_PARAMETER);
  PWSTR found = nullptr;
  const HRESULT result = SHGetKnownFolderPathW(FOLDERID_ProgramData, create ? KF_FLAG_CREATE : KF_FLAG_DEFAULT,
                                               nullptr, &found);
  const std::wstring_view text = found ? std::wstring_view(found) : std::wstring_view();
  std::filesystem::path host;
  std::error_code ec;
  // size < MAX_PATH leaves room for the terminator; the error_code form of is_directory does not
  // throw.
  const bool ok = SUCCEEDED(result) && text.size() < MAX_PATH && Platform::ToHostPath(text, host) &&
                  std::filesystem::is_directory(host, ec);
  if (ok) {
    text.copy(path, text.size());
    path[text.size()] = L'\0';
  }
  // Freed on success and failure alike.
  CoTaskMemFree(found);
  // Every failure after the look-up reports ERROR_FILE_NOT_FOUND, whatever the known-folder call
  // returned.
  return ok ? TRUE : Platform::Fail(ERROR_FILE_NOT_FOUND);
}

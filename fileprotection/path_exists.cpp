/*
 * Tests a wide path with GetFileAttributesW: a listed set of lookup errors means false, and every
 * other failure throws.
 */
#include "fileprotection/path_exists.h"

#include <filesystem>

#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"

namespace Velqa::Tarvex {

bool PathExists(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  switch (error) {
    case 2: case 3: case 53: case 64: case 123: case 267:
      return false;
    default:
      // The exception carries the path as UTF-8 and the Win32 code.
      throw std::filesystem::filesystem_error("exists", std::filesystem::path(WideToUtf8(path)),
                                              std::error_code(static_cast<int>(error), Platform::Win32Category()));
  }
}

}  // namespace Velqa::Tarvex

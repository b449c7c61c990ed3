#pragma once
// Thread-local last error, errno mapping and the Win32 error category.

#include <string>
#include <system_error>

#include "platform/core/win_errors.h"

DWORD GetLastError();
void SetLastError(DWORD error);

namespace Platform {

// The Win32 number for an errno value. `missingIsPath` picks ERROR_PATH_NOT_FOUND
// over ERROR_FILE_NOT_FOUND for ENOENT/ENOTDIR (a missing folder on the way).
DWORD Win32ErrorFromErrno(int err, bool missingIsPath = false);

// Sets the last error from errno and returns FALSE, the usual failure tail.
BOOL FailWithErrno(int err, bool missingIsPath = false);
// Sets the last error and returns FALSE.
BOOL Fail(DWORD error);

// The category whose messages are the English Windows texts; "system category"
// in product code means this one (std::system_category speaks errno here).
const std::error_category& Win32Category();

// English text of a Win32 error number, as FormatMessage gives it (no trailing line break).
std::string Win32ErrorText(DWORD error);

}  // namespace Platform

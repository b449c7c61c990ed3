#pragma once
// The older shell folder call, over the known folders. Only the common
// application-data folder (CSIDL_COMMON_APPDATA) is there.

#include "platform/core/win_types.h"

struct HWND__;
using HWND = HWND__*;

inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;

// `path` holds MAX_PATH characters. FALSE for any other folder or when the
// folder is missing and `create` is FALSE.
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);

#pragma once
// Change notifications on one folder, over inotify: the handle is signalled when
// an entry of the folder matching the filter is created, deleted or renamed, and
// stays so until FindNextChangeNotification. Changes that come before the re-arm
// signal the next wait. The name filters and writes to files are offered;
// sub-folders are not watched (watchSubtree must be FALSE).

#include "platform/core/handles.h"

inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x00000010;

// INVALID_HANDLE_VALUE with the last error set on failure (ERROR_NOT_SUPPORTED
// for other filters or a subtree watch).
HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter);
BOOL FindNextChangeNotification(HANDLE changeHandle);
BOOL FindCloseChangeNotification(HANDLE changeHandle);

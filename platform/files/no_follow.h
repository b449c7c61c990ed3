#pragma once
// Opens and folders on the word of someone the caller does not trust: below
// the drive's root no symbolic link is followed, so a name cannot be pointed
// at a place its author could not write to itself.

#include "platform/core/win_types.h"

namespace Platform {

// As CreateFileW with CREATE_NEW or OPEN_EXISTING (other dispositions fail with
// ERROR_INVALID_PARAMETER), but each folder below the drive's root is opened
// relative to the one before it without following a link, and the last
// component is never a link: a link anywhere fails with ERROR_ACCESS_DENIED.
// Only regular files open; a folder, FIFO, socket or device fails with
// ERROR_INVALID_PARAMETER, without waiting for a peer.
HANDLE CreateFileNoFollowW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition);

// Creates the folders of `pathName` that are missing, as far down as its last
// component, walking as CreateFileNoFollowW does (a link: ERROR_ACCESS_DENIED).
BOOL CreateFoldersNoFollowW(LPCWSTR pathName);

// Whether the name leads to a regular file (links followed): FALSE with
// ERROR_INVALID_PARAMETER for a folder, FIFO, socket or device, else with the
// error of the look-up. Nothing is opened, so nothing waits for a peer.
BOOL IsRegularFileW(LPCWSTR fileName);

}  // namespace Platform

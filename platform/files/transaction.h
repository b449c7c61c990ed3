#pragma once
// Kernel Transaction Manager transactions over the machine's files: a
// transaction collects deletions, folder removals and attribute changes. Each
// call is checked when it is made, against the files as the transaction sees
// them (a folder counts as empty when everything in it was deleted in the same
// transaction); the changes take effect in order at the commit. Closing the
// handle without a commit drops them all.

#include "platform/core/handles.h"

using LPGUID = GUID*;

// Only the default options are offered; the time-out is not enforced.
HANDLE CreateTransaction(LPSECURITY_ATTRIBUTES attributes, LPGUID unitOfWork, DWORD createOptions,
                         DWORD isolationLevel, DWORD isolationFlags, DWORD timeout, LPWSTR description);
// ERROR_TRANSACTION_NOT_ACTIVE for a transaction already committed.
BOOL CommitTransaction(HANDLE transaction);
// ERROR_FILE_NOT_FOUND for a missing file (or one deleted in the transaction),
// ERROR_ACCESS_DENIED for a folder or a read-only file.
BOOL DeleteFileTransactedW(LPCWSTR fileName, HANDLE transaction);
// ERROR_DIRECTORY for a file, ERROR_DIR_NOT_EMPTY (145) when something in the
// folder stays. A link to a folder is removed as a link.
BOOL RemoveDirectoryTransactedW(LPCWSTR pathName, HANDLE transaction);
BOOL SetFileAttributesTransactedW(LPCWSTR fileName, DWORD attributes, HANDLE transaction);

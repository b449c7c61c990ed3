#pragma once
// Named mutexes: process-shared, owned by one thread, re-entrant for their
// owner. A named mutex is a small file under run/mutexes holding a robust
// process-shared pthread mutex, so a wait sees WAIT_ABANDONED when the owner
// died holding it. The object lives while any process has a handle open.
// Waits go through WaitForSingleObject (handles.h).

#include "platform/core/handles.h"

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// A null or empty name makes a mutex of this process alone. When the named
// mutex already exists the handle opens it and the last error is
// ERROR_ALREADY_EXISTS (initialOwner is then ignored); otherwise it is 0.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
// ERROR_FILE_NOT_FOUND when no handle of that name is open anywhere.
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL ReleaseMutex(HANDLE mutex);

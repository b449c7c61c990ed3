#pragma once
// DuplicateHandle. A handle value names a descriptor of its process, so a
// handle out of another process is taken with pidfd_getfd through a process
// handle that holds PROCESS_DUP_HANDLE. Duplicates always land in this process
// and are never inherited.

#include "platform/core/handles.h"

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

#pragma once
// Process snapshots, taken from /proc: one entry per process with its id, its
// parent's id, its thread count and the file name of its program.

#include "platform/core/handles.h"

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32W = PROCESSENTRY32W*;

// Only TH32CS_SNAPPROCESS is supported (ERROR_INVALID_PARAMETER otherwise);
// failure gives INVALID_HANDLE_VALUE.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be the Windows size (568) or this build's own (ERROR_BAD_LENGTH);
// ERROR_NO_MORE_FILES after the last entry.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);

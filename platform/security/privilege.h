#pragma once
// Privileges of access tokens. Root (the local system account) holds every
// privilege, all disabled at first; another user holds those of a standard
// Windows user, of which only SeChangeNotifyPrivilege is enabled.

#include "platform/core/handles.h"

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

inline constexpr const wchar_t* SE_ASSIGNPRIMARYTOKEN_NAME = L"SeAssignPrimaryTokenPrivilege";
inline constexpr const wchar_t* SE_BACKUP_NAME = L"SeBackupPrivilege";
inline constexpr const wchar_t* SE_CHANGE_NOTIFY_NAME = L"SeChangeNotifyPrivilege";
inline constexpr const wchar_t* SE_DEBUG_NAME = L"SeDebugPrivilege";
inline constexpr const wchar_t* SE_IMPERSONATE_NAME = L"SeImpersonatePrivilege";
inline constexpr const wchar_t* SE_INCREASE_QUOTA_NAME = L"SeIncreaseQuotaPrivilege";
inline constexpr const wchar_t* SE_LOAD_DRIVER_NAME = L"SeLoadDriverPrivilege";
inline constexpr const wchar_t* SE_RESTORE_NAME = L"SeRestorePrivilege";
inline constexpr const wchar_t* SE_SECURITY_NAME = L"SeSecurityPrivilege";
inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";
inline constexpr const wchar_t* SE_TAKE_OWNERSHIP_NAME = L"SeTakeOwnershipPrivilege";
inline constexpr const wchar_t* SE_TCB_NAME = L"SeTcbPrivilege";

// Only the local system (null or empty name); ERROR_NO_SUCH_PRIVILEGE for an unknown name.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Needs TOKEN_ADJUST_PRIVILEGES (and TOKEN_QUERY for the previous state). Succeeds
// with the last error ERROR_NOT_ALL_ASSIGNED when the token lacks a privilege
// asked for; the previous state lists only the privileges that changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength);

#pragma once
// The environment of the emulated machine. Names compare ignoring case. A
// variable set in this process wins; then come the Windows variables of the
// machine (SystemRoot, ProgramData, USERPROFILE, TEMP, ...; root is the local
// system account, whose USERNAME is SYSTEM and USERDOMAIN WORKGROUP, the domain a
// machine outside a domain gives it); then the host's own variables, by their names.
// Changes stay in this process: the host environment is never written.

#include <string>
#include <string_view>

#include "platform/core/win_types.h"

// 0 with ERROR_ENVVAR_NOT_FOUND for an unknown name; the size needed, terminator
// included, when the buffer is too small; else the length copied.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Replaces each %NAME% of a known variable; unknown ones stay as written. Returns
// the characters the result needs, terminator included; the result is copied only
// when that fits in `size`.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// C:\Windows; sizes as GetEnvironmentVariableW.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

namespace Platform {
// False when the variable is not defined.
bool ReadEnvironmentVariable(std::wstring_view name, std::wstring& value);
}  // namespace Platform

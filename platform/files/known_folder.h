#pragma once
// Known folders of the emulated machine. Per-user folders lie in the user's
// profile, C:\Users\<name>; the local system account's profile is
// C:\Windows\system32\config\systemprofile, as on Windows.

#include "platform/core/win_types.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

inline constexpr KNOWNFOLDERID FOLDERID_Desktop = {
    0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr KNOWNFOLDERID FOLDERID_System = {
    0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
inline constexpr KNOWNFOLDERID FOLDERID_UserProfiles = {
    0x0762D272, 0xC50A, 0x4BB0, {0xA3, 0x82, 0x69, 0x7D, 0xCD, 0x72, 0x9B, 0x80}};

inline constexpr DWORD KF_FLAG_DEFAULT = 0x00000000;
inline constexpr DWORD KF_FLAG_CREATE = 0x00008000;

// token: null for the calling thread's identity (its impersonation token, else
// the process's). The path is allocated with CoTaskMemAlloc; the caller frees
// it with CoTaskMemFree, also after a failure (then it is null).
HRESULT SHGetKnownFolderPathW(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

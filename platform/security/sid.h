#pragma once
// Security identifiers and the accounts behind them.
// The machine's accounts: root is the local system account (S-1-5-18,
// "NT AUTHORITY\SYSTEM"); every other host account, and every account that the
// session file names, is a local account of this computer,
// S-1-5-21-<machine>-<uid>, "<COMPUTER>\<name>".

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};

inline constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

enum WELL_KNOWN_SID_TYPE {
  WinWorldSid = 1,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
};

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
};
using PSID_NAME_USE = SID_NAME_USE*;

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount, DWORD s0, DWORD s1,
                              DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
// Null on success.
PVOID FreeSid(PSID sid);
// cbSid in: the buffer's size; out: the size needed or written.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* cbSid);
// The text is allocated with LocalAlloc; free it with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// Lengths in characters. Too small a buffer fails with ERROR_INSUFFICIENT_BUFFER
// and both lengths set to the sizes needed, the terminating null included; on
// success they hold the lengths written, without it.
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR domain,
                       LPDWORD domainLength, PSID_NAME_USE use);

namespace Platform {

using SidBytes = std::vector<BYTE>;

SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subAuthorities);
SidBytes SidFromPointer(PSID sid);
// The SID of a host user id: the local system account for root.
SidBytes SidForUid(std::uint32_t uid);
// The host user id behind a local account's SID.
std::optional<std::uint32_t> UidFromSid(const SidBytes& sid);
// The account name of a local account ("alice"): the session file's name for
// the id, else the host's; empty when unknown.
std::wstring AccountNameForUid(std::uint32_t uid);
// The computer's name as Windows shows it (upper case, at most 15 characters).
std::wstring ComputerName();

}  // namespace Platform

/*
 * Builds, reads and names security identifiers held as byte vectors in the binary layout: a
 * revision byte, a sub-authority count, a six-byte big-endian authority, then 32-bit little-endian
 * sub-authorities. Host user ids turn into SIDs through SidForUid and back through UidFromSid.
 * LookupAccountSidW names a SID from a fixed table of well-known accounts first, then through the
 * uid mapping, the session table and the host's password database. The exported functions check
 * only the revision and count bytes, allocate their results with LocalAlloc and report errors
 * through Fail and the last error.
 */
#include "platform/security/sid.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/security/terminal_session.h"
#include "platform/core/text.h"

namespace Platform {
namespace {

constexpr BYTE kRevision = 1;
// Caps the count that Valid accepts; 15 sub-authorities give 8 + 4 * 15 = 68 bytes,
// SECURITY_MAX_SID_SIZE.
constexpr BYTE kMaxSubAuthorities = 15;
// The local accounts' domain: S-1-5-21-<these three>-<uid>.
constexpr DWORD kMachineDomain[3] = {3177112834u, 2104693251u, 1740521903u};

// Little-endian: the bytes {0x29, 0x00, 0x00, 0x00} read as 41.
DWORD ReadDword(const BYTE* p) {
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

// Guards an empty or one-byte vector so that it reads as zero sub-authorities.
BYTE SubAuthorityCount(const SidBytes& sid) { return sid.size() > 1 ? sid[1] : 0; }

// Sub-authority 0 starts at byte 8 after the header; index 4 starts at byte 24.
DWORD SubAuthority(const SidBytes& sid, size_t index) { return ReadDword(sid.data() + 8 + 4 * index); }

// Looks only at the revision and count bytes, so the rest of the buffer must already be as long as
// the count says.
bool Valid(PSID sid) {
  if (!sid) return false;
  const auto* p = static_cast<const BYTE*>(sid);
  return p[0] == kRevision && p[1] <= kMaxSubAuthorities;
}

struct KnownAccount {
  SidBytes sid;
  const wchar_t* domain;
  const wchar_t* name;
  SID_NAME_USE use;
};

// Built once on first use; LookupAccountSidW compares whole byte vectors against these entries.
const std::vector<KnownAccount>& KnownAccounts() {
  static const std::vector<KnownAccount> accounts = {
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}), L"NT AUTHORITY", L"SYSTEM",
       SidTypeWellKnownGroup},
      {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), L"BUILTIN",
       L"Administrators", SidTypeAlias},
      {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), L"", L"Everyone", SidTypeWellKnownGroup},
  };
  return accounts;
}

}  // namespace

// MakeSid(SECURITY_NT_AUTHORITY, {18}) gives 12 bytes: 1, 1, 0, 0, 0, 0, 0, 5, then 18, 0, 0, 0.
SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subAuthorities) {
  SidBytes sid(8 + 4 * subAuthorities.size());
  sid[0] = kRevision;
  sid[1] = static_cast<BYTE>(subAuthorities.size());
  std::memcpy(sid.data() + 2, authority.Value, 6);
  size_t at = 8;
  for (DWORD value : subAuthorities) {
    for (int i = 0; i < 4; ++i) sid[at++] = static_cast<BYTE>(value >> (8 * i));
  }
  return sid;
}

SidBytes SidFromPointer(PSID sid) {
  const auto* p = static_cast<const BYTE*>(sid);
  // The length comes from the count byte, so callers run Valid first.
  return SidBytes(p, p + 8 + 4 * p[1]);
}

SidBytes SidForUid(std::uint32_t uid) {
  if (uid == 0) return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  return MakeSid(SECURITY_NT_AUTHORITY, {21, kMachineDomain[0], kMachineDomain[1], kMachineDomain[2], uid});
}

std::optional<std::uint32_t> UidFromSid(const SidBytes& sid) {
  // Root is matched first because its SID has one sub-authority and would fail the domain checks
  // below.
  if (sid == SidForUid(0)) return 0u;
  if (SubAuthorityCount(sid) != 5 || std::memcmp(sid.data() + 2, SECURITY_NT_AUTHORITY.Value, 6) != 0 ||
      SubAuthority(sid, 0) != 21)
    return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (SubAuthority(sid, i + 1) != kMachineDomain[i]) return std::nullopt;
  const DWORD uid = SubAuthority(sid, 4);
  // A RID of 0 is rejected because uid 0 maps only to the local system SID, so no domain SID
  // stands for it.
  if (uid == 0) return std::nullopt;
  return uid;
}

std::wstring AccountNameForUid(std::uint32_t uid) {
  // The session table is asked first, so accounts that exist only on the emulated machine still
  // get a name.
  if (std::wstring name = SessionAccountName(uid); !name.empty()) return name;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return FromUtf8(found->pw_name);
}

std::wstring ComputerName() {
  char host[256] = {};
  // The buffer is zeroed and the size passed is one less, so the name always ends in a null, even
  // when truncated.
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) return L"LOCALHOST";
  std::wstring name = FromUtf8(host);
  // Keeps the part before the first dot, at most 15 characters: "web-7.lan" becomes "WEB-7".
  name = name.substr(0, name.find(L'.')).substr(0, 15);
  for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

}  // namespace Platform

using namespace Platform;

BOOL IsValidSid(PSID sid) { return Valid(sid) ? TRUE : FALSE; }

// 8 header bytes plus 4 per sub-authority: two sub-authorities give 16; 0 for an invalid SID.
DWORD GetLengthSid(PSID sid) { return Valid(sid) ? 8 + 4 * static_cast<const BYTE*>(sid)[1] : 0; }

BOOL EqualSid(PSID a, PSID b) {
  if (!Valid(a) || !Valid(b)) return Fail(ERROR_INVALID_SID);
  SetLastError(ERROR_SUCCESS);
  // Comparing lengths first keeps memcmp within the shorter SID.
  return GetLengthSid(a) == GetLengthSid(b) && std::memcmp(a, b, GetLengthSid(a)) == 0;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD values[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  SidBytes bytes = MakeSid(*authority, {});
  // The count is written over MakeSid's zero, and only the first count values are appended: count
  // 2 gives 16 bytes.
  bytes[1] = count;
  for (BYTE i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<BYTE>(values[i] >> (8 * b)));
  void* memory = LocalAlloc(LMEM_FIXED, bytes.size());
  if (!memory) return FALSE;
  std::memcpy(memory, bytes.data(), bytes.size());
  *sid = memory;
  return TRUE;
}

PVOID FreeSid(PSID sid) { return LocalFree(sid); }

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID sid, DWORD* cbSid) {
  if (!cbSid) return Fail(ERROR_INVALID_PARAMETER);
  SidBytes bytes;
  switch (type) {
    case WinWorldSid: bytes = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}); break;
    case WinLocalSystemSid: bytes = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}); break;
    case WinBuiltinAdministratorsSid:
      bytes = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
      break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD size = static_cast<DWORD>(bytes.size());
  // A null buffer or one too small reports the size needed, which lets callers ask for the size
  // first.
  if (!sid || *cbSid < size) {
    *cbSid = size;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(sid, bytes.data(), size);
  *cbSid = size;
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
  if (!text) return Fail(ERROR_INVALID_PARAMETER);
  if (!Valid(sid)) return Fail(ERROR_INVALID_SID);
  const SidBytes bytes = SidFromPointer(sid);
  // The authority is decimal when it fits in 32 bits, else hexadecimal.
  ULONGLONG authority = 0;
  // The six authority bytes read big-endian: {0, 0, 0, 0, 0, 5} gives 5, so the text starts
  // "S-1-5".
  for (int i = 2; i < 8; ++i) authority = authority << 8 | bytes[i];
  wchar_t number[32];
  std::wstring out = L"S-1-";
  if (authority >> 32) {
    std::swprintf(number, 32, L"0x%llX", authority);
  } else {
    std::swprintf(number, 32, L"%llu", authority);
  }
  out += number;
  for (BYTE i = 0; i < bytes[1]; ++i) out += L"-" + std::to_wstring(SubAuthority(bytes, i));
  auto* memory = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (out.size() + 1) * sizeof(wchar_t)));
  if (!memory) return FALSE;
  std::wmemcpy(memory, out.c_str(), out.size() + 1);
  *text = memory;
  return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD nameLength, LPWSTR domain,
                       LPDWORD domainLength, PSID_NAME_USE use) {
  if (systemName && *systemName) return Fail(ERROR_NOT_SUPPORTED);  // only this computer is known
  if (!nameLength || !domainLength) return Fail(ERROR_INVALID_PARAMETER);
  if (!Valid(sid)) return Fail(ERROR_INVALID_SID);
  const SidBytes bytes = SidFromPointer(sid);
  std::wstring accountName, accountDomain;
  SID_NAME_USE accountUse = SidTypeUser;
  bool found = false;
  // Well-known accounts are checked before the uid mapping, so the local system SID is named "NT
  // AUTHORITY\SYSTEM" and never looked up as uid 0.
  for (const auto& account : KnownAccounts()) {
    if (account.sid == bytes) {
      accountName = account.name;
      accountDomain = account.domain;
      accountUse = account.use;
      found = true;
      break;
    }
  }
  if (!found) {
    if (auto uid = UidFromSid(bytes)) {
      accountName = AccountNameForUid(*uid);
      accountDomain = ComputerName();
      // A mapped uid without a name in the session table or in the password database still ends in
      // ERROR_NONE_MAPPED.
      found = !accountName.empty();
    }
  }
  if (!found) return Fail(ERROR_NONE_MAPPED);
  // "<=" leaves room for the null: "alice" needs a length of at least 6, and a length of 5 fails
  // and sets 6.
  if (!name || !domain || *nameLength <= accountName.size() || *domainLength <= accountDomain.size()) {
    *nameLength = static_cast<DWORD>(accountName.size() + 1);
    *domainLength = static_cast<DWORD>(accountDomain.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::wmemcpy(name, accountName.c_str(), accountName.size() + 1);
  std::wmemcpy(domain, accountDomain.c_str(), accountDomain.size() + 1);
  *nameLength = static_cast<DWORD>(accountName.size());
  *domainLength = static_cast<DWORD>(accountDomain.size());
  if (use) *use = accountUse;
  return TRUE;
}

/*
 * Wraps Win32 token, account, known-folder and terminal-session calls, turning each failure into
 * std::system_error with its Win32 code. UserFromInteractiveSession and UserFromCurrentProcess
 * obtain a token, hand it to SetToken and then call GetUserTokenFromHandle. That call reads the
 * SID, account name and the local-system, session and administrator flags, and the getters return
 * only what it stored. Known-folder lookups map special-folder numbers to KNOWNFOLDERIDs and pass
 * the user's token, or null, to the shell.
 */
#include "common/auth_user.h"

#include <fmt/format.h>

#include <stdexcept>

#include "common/string_utils.h"
#include "platform/windows.h"

namespace Velqa {
namespace {

[[noreturn]] void ThrowSystemError(DWORD code, const char* text) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), text);
}

[[noreturn]] void ThrowLastError(const char* text) { ThrowSystemError(GetLastError(), text); }

HANDLE UsableHandle(const std::shared_ptr<WinHandle>& token) {
  if (!token) return nullptr;
  HANDLE handle = token->Get();
  // Both a missing wrapper and INVALID_HANDLE_VALUE become null, which the shell's folder lookup
  // takes as the calling identity.
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

std::string GetAccountName(PSID sid) {
  DWORD nameLength = 0, domainLength = 0;
  SID_NAME_USE use{};
  // The first call only asks for the buffer sizes, so ERROR_INSUFFICIENT_BUFFER is the expected
  // failure, and any other error throws.
  if (!LookupAccountSidW(nullptr, sid, nullptr, &nameLength, nullptr, &domainLength, &use)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) ThrowSystemError(error, "AuthUser: LookupAccountSid failed.");
  }
  std::wstring name(nameLength, L'\0'), domain(domainLength, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use))
    ThrowLastError("AuthUser: LookupAccountSid failed.");
  // After success the lengths exclude the terminating null, so the resize drops it; the result is
  // "DOMAIN\name", or the bare name when no domain comes back.
  name.resize(nameLength);
  domain.resize(domainLength);
  std::string result = domain.empty() ? std::string() : WideToUtf8(domain) + "\\";
  return result + WideToUtf8(name);
}

// Membership needs an impersonation token: duplicate the user's token for the
// test; a token that may not be duplicated is tested through the caller's own identity.
bool IsAdministrator(HANDLE token) {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  // This is the builtin Administrators alias, S-1-5-32-544.
  if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &admins))
    ThrowLastError("CheckTokenInAdminGroup: failed to create SID");
  MemoryReleaseGuard<PSID, FreeSid> releaseAdmins(admins);
  HANDLE check = nullptr;
  if (token && !DuplicateTokenEx(token, TOKEN_QUERY, nullptr, SecurityIdentification, TokenImpersonation, &check))
    check = nullptr;
  BOOL member = FALSE;
  // A failed membership check counts as not being an administrator rather than throwing.
  const bool ok = CheckTokenMembership(check, admins, &member);
  if (check) CloseHandle(check);
  return ok && member;
}

}  // namespace

KNOWNFOLDERID CsidlToKnownFolderId(ConstantSpecialItemIDList csidl) {
  switch (csidl) {
    case CsidlDesktop: return FOLDERID_Desktop;
    case CsidlAppData: return FOLDERID_RoamingAppData;
    case CsidlLocalAppData: return FOLDERID_LocalAppData;
    case CsidlCommonAppData: return FOLDERID_ProgramData;
    case CsidlSystem: return FOLDERID_System;
    case CsidlUserProfiles: return FOLDERID_UserProfiles;
    case ConstantSpecialItemIdListMax:
      throw std::logic_error("ConstantSpecialItemIdListMax should not be used to get known folder");
  }
  // This is reached only for a value outside the enumerators, whose number goes into the message.
  throw std::logic_error(fmt::format("Unknown ConstantSpecialItemIDList: {}", static_cast<unsigned>(csidl)));
}

std::string GetKnownFolderPath(ConstantSpecialItemIDList csidl, const std::shared_ptr<WinHandle>& token,
                               DWORD flags) {
  const KNOWNFOLDERID id = CsidlToKnownFolderId(csidl);
  PWSTR path = nullptr;
  MemoryReleaseGuard<PWSTR, CoTaskMemFree> releasePath(path);
  const HRESULT result = SHGetKnownFolderPathW(id, flags, UsableHandle(token), &path);
  if (FAILED(result)) {
    // Bits 16 to 28 hold the facility, and 7 is the Win32 facility, whose low 16 bits are the
    // Win32 code; for example, 0x80070005 gives code 5. Any other failure reports
    // ERROR_FUNCTION_FAILED.
    const bool win32 = ((static_cast<std::uint32_t>(result) >> 16) & 0x1FFF) == 7;
    ThrowSystemError(win32 ? (static_cast<std::uint32_t>(result) & 0xFFFF) : ERROR_FUNCTION_FAILED,
                     "SHGetKnownFolderPath failed.");
  }
  return WideToUtf8(path);
}

std::string AuthUser::GetKnownFolderPath(UserFolder folder) const {
  ConstantSpecialItemIDList csidl;
  switch (folder) {
    case UserFolder::Desktop: csidl = CsidlDesktop; break;
    case UserFolder::RoamingAppData: csidl = CsidlAppData; break;
    case UserFolder::LocalAppData: csidl = CsidlLocalAppData; break;
    case UserFolder::ProgramData: csidl = CsidlCommonAppData; break;
    // Only the four UserFolder values map; any other value throws ERROR_INVALID_PARAMETER.
    default: ThrowSystemError(ERROR_INVALID_PARAMETER, "AuthUser: Invalid parameter.");
  }
  // This uses this user's token, so the folder is that user's rather than the calling thread's,
  // unless the token is unset.
  return Velqa::GetKnownFolderPath(csidl, m_token, 0);
}

HANDLE AuthUser::TokenHandle() const { return UsableHandle(m_token); }

bool AuthUser::Impersonate() const { return ImpersonateLoggedOnUser(TokenHandle()) != FALSE; }

bool AuthUser::RevertToSelf() const { return ::RevertToSelf() != FALSE; }

void AuthUser::GetUserTokenFromHandle() {
  HANDLE token = TokenHandle();
  DWORD length = 0;
  // This size query is for the TokenUser data; the SID it points to lives inside buffer, so buffer
  // must outlive every use of user below.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &length)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) ThrowSystemError(error, "GetUserTokenFromHandle: GetTokenInformation failed");
  }
  std::vector<BYTE> buffer(length);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), length, &length))
    ThrowLastError("GetUserTokenFromHandle: GetTokenInformation failed");
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;

  LPWSTR sidText = nullptr;
  MemoryReleaseGuard<LPWSTR, LocalFree> releaseSidText(sidText);
  if (!ConvertSidToStringSidW(user, &sidText)) ThrowLastError("AuthUser: ConvertSidToStringSid.");
  m_sid = WideToUtf8(sidText);

  m_name = GetAccountName(user);

  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize))
    ThrowLastError("AuthUser: CreateWellKnownSid failed.");
  // Local system is detected by equality with the well-known local-system SID, not by account
  // name.
  m_localSystem = EqualSid(user, system) != FALSE;

  DWORD sessionId = 0;
  if (!GetTokenInformation(token, TokenSessionId, &sessionId, sizeof sessionId, &length))
    ThrowLastError("IIH: failed to create SID");
  // Session 0 counts as no session; any other session id sets m_session.
  m_session = sessionId != 0;

  m_admin = IsAdministrator(token);
}

AuthUserNoActiveSessionException::AuthUserNoActiveSessionException(const std::string& message,
                                                                   std::vector<TerminalSessionRecord> sessions)
    : std::system_error(static_cast<int>(ERROR_NO_SUCH_LOGON_SESSION), Platform::Win32Category(), message),
      m_sessions(std::move(sessions)) {}

std::uint32_t FindActiveConsoleSession() {
  PWTS_SESSION_INFOW list = nullptr;
  DWORD count = 0;
  MemoryReleaseGuard<PWTS_SESSION_INFOW, WTSFreeMemory> releaseList(list);
  std::vector<TerminalSessionRecord> seen;
  // The first WTSActive session of the local server is returned at once, and the sessions before
  // it are recorded for the exception.
  if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    for (DWORD i = 0; i < count; ++i) {
      if (list[i].State == WTSActive) return list[i].SessionId;
      seen.push_back({list[i].SessionId, WideToUtf8(list[i].pWinStationName ? list[i].pWinStationName : L""),
                      static_cast<std::uint32_t>(list[i].State)});
    }
  }
  // A failed or empty enumeration yields the "No session found" text; sessions that exist with
  // none active yield the other text.
  const char* text = seen.empty() ? "Enumerate session with active console session failed. No session found. "
                                  : "Enumerate session with active console session failed. No active session found. ";
  throw AuthUserNoActiveSessionException(text, std::move(seen));
}

std::shared_ptr<AuthUser> UserFromInteractiveSession(bool impersonationToken) {
  auto user = std::make_shared<AuthUser>();
  HANDLE token = nullptr;
  // ERROR_NO_TOKEN is the only console failure that falls back to FindActiveConsoleSession, whose
  // exception propagates when no session is active.
  if (!WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token)) {
    const DWORD error = GetLastError();
    if (error != ERROR_NO_TOKEN) ThrowSystemError(error, "Query user token with active console session failed.");
    // Nobody at the console: a user of a remote session will do.
    if (!WTSQueryUserToken(FindActiveConsoleSession(), &token))
      ThrowLastError("Query user token with active terminal session failed.");
  }
  auto handle = MakeWinHandle(token);
  // With impersonationToken, an impersonation-level duplicate with query, impersonate and
  // duplicate rights replaces the primary token in handle.
  if (impersonationToken) {
    HANDLE duplicate = nullptr;
    if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                          TokenImpersonation, &duplicate))
      ThrowLastError("DuplicateTokenEx failed.");
    handle = MakeWinHandle(duplicate);
  }
  user->SetToken(std::move(handle));
  // SetToken must come first, because GetUserTokenFromHandle reads the stored token.
  user->GetUserTokenFromHandle();
  return user;
}

std::shared_ptr<AuthUser> UserFromCurrentProcess() {
  auto user = std::make_shared<AuthUser>();
  HANDLE token = nullptr;
  // This is the process's primary token, opened with TOKEN_READ.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) ThrowLastError("AuthUser: failed to open token");
  user->SetToken(MakeWinHandle(token));
  user->GetUserTokenFromHandle();
  return user;
}

}  // namespace Velqa

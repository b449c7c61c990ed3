#pragma once
// Access tokens. A token handle is a HandleObject (backed by an eventfd) that
// shares one TokenState with every other handle to the same token, as a
// Windows token object is shared by its handles. The process token is one
// state for the whole process; DuplicateTokenEx makes a new state.
// Impersonation is bound to the calling thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/handles.h"
#include "platform/security/sid.h"

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_READ = READ_CONTROL | TOKEN_QUERY;
inline constexpr DWORD TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation };

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous,
  SecurityIdentification,
  SecurityImpersonation,
  SecurityDelegation,
};

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
  TokenRestrictedSids,
  TokenSessionId,
  TokenElevation = 20,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
using PTOKEN_USER = TOKEN_USER*;

struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// Fails with ERROR_NO_TOKEN when the thread does not impersonate.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
// Variable-size classes (TokenUser) fail with ERROR_INSUFFICIENT_BUFFER and
// fixed-size ones with ERROR_BAD_LENGTH when the buffer is too small; either
// way returnLength receives the size needed.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, PDWORD returnLength);
BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);
// token null: the calling thread's impersonation token, else the process token.
// A token given must be an impersonation token (ERROR_NO_IMPERSONATION_TOKEN).
BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

namespace Platform {

struct TokenState {
  SidBytes user;
  std::uint32_t uid = 0;  // host user id of the account (0 for the local system)
  DWORD sessionId = 0;
  bool elevated = false;  // member of the Administrators group, elevated
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;

  // Privileges of the token: LUID (LowPart | HighPart << 32) -> SE_PRIVILEGE_*
  // attributes. Guarded by `mutex`; copied by DuplicateTokenEx.
  std::mutex mutex;
  std::map<std::uint64_t, DWORD> privileges;

  std::shared_ptr<TokenState> Copy();
};

class TokenObject : public HandleObject {
 public:
  TokenObject(int fd, std::shared_ptr<TokenState> state, DWORD access)
      : HandleObject(fd), m_state(std::move(state)), m_access(access) {}
  const std::shared_ptr<TokenState>& State() const { return m_state; }
  // A duplicated handle names the same token, as on Windows.
  std::shared_ptr<HandleObject> Duplicate(int fd) const override {
    return std::make_shared<TokenObject>(fd, m_state, m_access);
  }
  // Fails with ERROR_ACCESS_DENIED unless the handle was opened with every right asked.
  bool CheckAccess(DWORD rights) const;

 private:
  std::shared_ptr<TokenState> m_state;
  DWORD m_access;
};

// A new token for a host user (the local system account for root).
std::shared_ptr<TokenState> MakeUserToken(std::uint32_t uid, DWORD sessionId);
// The token a process of that host user has: root's in session 0, others' in the interactive one.
std::shared_ptr<TokenState> ProcessTokenOfUser(std::uint32_t uid);
// A new handle to a token, or null with the last error set.
HANDLE OpenTokenHandle(std::shared_ptr<TokenState> state, DWORD access);
// The process's own token.
std::shared_ptr<TokenState> ProcessToken();
// The identity the calling thread acts as: its impersonation token, else the process token.
std::shared_ptr<TokenState> EffectiveToken();
// The user of another process (its effective user id); null with the last error set.
std::shared_ptr<TokenState> UserTokenOfProcess(HANDLE process);
// The token behind a handle, checked for the rights; null with the last error set.
std::shared_ptr<TokenState> TokenFromHandle(HANDLE token, DWORD rights);

}  // namespace Platform

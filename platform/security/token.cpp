/*
 * Maps host users to Windows-style access tokens and implements the token API on them. A
 * TokenState holds one token's identity. TokenObject handles reach their state through a
 * shared_ptr, so handles on the same state see each other's changes, while Copy and
 * DuplicateTokenEx make an independent state. The process token is built once from the effective
 * uid, and other processes' tokens are built from their /proc status files. Impersonation lives in
 * a per-thread pointer that ImpersonateLoggedOnUser and RevertToSelf set and that EffectiveToken,
 * OpenThreadToken and CheckTokenMembership read.
 */
#include "platform/security/token.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/processes/process.h"

namespace Platform {
namespace {

// Null while the thread does not impersonate; each thread has its own, so impersonating on one
// thread leaves every other thread's effective token unchanged.
thread_local std::shared_ptr<TokenState> t_impersonation;

// Processes of ordinary users run in the interactive session, root's in session 0.
DWORD SessionOfUid(std::uint32_t uid) { return uid == 0 ? 0 : 1; }

// The user of another process, from its effective user id.
std::shared_ptr<TokenState> TokenOfProcess(HANDLE process) {
  auto object = LookupProcess(process);
  if (!object) return nullptr;
  // Either query right is enough to read the user.
  if (!object->HasAccess(PROCESS_QUERY_INFORMATION) && !object->HasAccess(PROCESS_QUERY_LIMITED_INFORMATION)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // "Uid:" lists the real, effective, saved and file-system ids.
  std::ifstream in("/proc/" + std::to_string(object->Pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long real = 0, effective = 0;
    // For a line such as "Uid:\t1000\t1001\t1001\t1001" the second number, 1001, is used, giving a
    // token in session 1 that is not elevated.
    if (line.rfind("Uid:", 0) == 0 && std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) == 2) {
      return ProcessTokenOfUser(static_cast<std::uint32_t>(effective));
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);  // the process has ended
  return nullptr;
}

}  // namespace

// Builds a fresh state, so changes to the copy leave handles on the original untouched; the source
// is locked so all fields, privileges included, are read as one snapshot, and the copy gets its
// own mutex.
std::shared_ptr<TokenState> TokenState::Copy() {
  auto copy = std::make_shared<TokenState>();
  std::lock_guard lock(mutex);
  copy->user = user;
  copy->uid = uid;
  copy->sessionId = sessionId;
  copy->elevated = elevated;
  copy->type = type;
  copy->level = level;
  copy->privileges = privileges;
  return copy;
}

// Every requested bit must be held: a handle opened with 0x000A (DUPLICATE|QUERY) passes a check
// for 0x0008 but fails one for 0x000C (QUERY|IMPERSONATE).
bool TokenObject::CheckAccess(DWORD rights) const {
  if ((m_access & rights) == rights) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Only uid 0 is elevated; the token starts as primary, at SecurityAnonymous, with no privileges.
std::shared_ptr<TokenState> MakeUserToken(std::uint32_t uid, DWORD sessionId) {
  auto state = std::make_shared<TokenState>();
  state->user = SidForUid(uid);
  state->uid = uid;
  state->sessionId = sessionId;
  state->elevated = uid == 0;
  return state;
}

std::shared_ptr<TokenState> ProcessTokenOfUser(std::uint32_t uid) { return MakeUserToken(uid, SessionOfUid(uid)); }

HANDLE OpenTokenHandle(std::shared_ptr<TokenState> state, DWORD access) {
  // The eventfd only gives the handle a real descriptor; nothing is signalled on it.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  // MAXIMUM_ALLOWED replaces the whole mask, so other bits asked alongside it make no difference.
  if (access & MAXIMUM_ALLOWED) access = TOKEN_ALL_ACCESS;
  return RegisterHandle(std::make_shared<TokenObject>(fd, std::move(state), access));
}

std::shared_ptr<TokenState> ProcessToken() {
  // Built once on first use; every caller and every OpenProcessToken handle on the current process
  // share this one state.
  static const std::shared_ptr<TokenState> token = [] {
    return ProcessTokenOfUser(static_cast<std::uint32_t>(::geteuid()));
  }();
  return token;
}

std::shared_ptr<TokenState> UserTokenOfProcess(HANDLE process) { return TokenOfProcess(process); }

std::shared_ptr<TokenState> EffectiveToken() { return t_impersonation ? t_impersonation : ProcessToken(); }

std::shared_ptr<TokenState> TokenFromHandle(HANDLE token, DWORD rights) {
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object || !object->CheckAccess(rights)) return nullptr;
  return object->State();
}

}  // namespace Platform

using namespace Platform;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  // The current-process pseudo handle gets the shared state; another process gets a new state on
  // each call.
  auto state = process == GetCurrentProcess() ? ProcessToken() : TokenOfProcess(process);
  if (!state) return FALSE;
  HANDLE handle = OpenTokenHandle(std::move(state), desiredAccess);
  if (!handle) return FALSE;
  *token = handle;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL, PHANDLE token) {
  if (!token) return Fail(ERROR_INVALID_PARAMETER);
  if (thread != GetCurrentThread()) return Fail(ERROR_INVALID_HANDLE);  // other threads' tokens are out of reach
  if (!t_impersonation) return Fail(ERROR_NO_TOKEN);
  HANDLE handle = OpenTokenHandle(t_impersonation, desiredAccess);
  if (!handle) return FALSE;
  *token = handle;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, PDWORD returnLength) {
  if (!returnLength) return Fail(ERROR_INVALID_PARAMETER);
  auto state = TokenFromHandle(token, TOKEN_QUERY);
  if (!state) return FALSE;

  // Fixed-size classes report four bytes before the buffer is checked, so the caller learns the
  // size even when the call fails.
  auto fixed = [&](DWORD value) -> BOOL {
    *returnLength = sizeof(DWORD);
    if (!information || length < sizeof(DWORD)) return Fail(ERROR_BAD_LENGTH);
    std::memcpy(information, &value, sizeof value);
    return TRUE;
  };
  std::lock_guard lock(state->mutex);
  switch (informationClass) {
    case TokenUser: {
      // The SID bytes follow the TOKEN_USER header, and its Sid points into the caller's buffer:
      // where TOKEN_USER takes 16 bytes and the SID 12, 28 are needed and the SID starts at offset
      // 16.
      const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + state->user.size());
      *returnLength = needed;
      if (!information || length < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
      auto* bytes = static_cast<BYTE*>(information);
      std::memcpy(bytes + sizeof(TOKEN_USER), state->user.data(), state->user.size());
      TOKEN_USER user{{bytes + sizeof(TOKEN_USER), 0}};
      std::memcpy(bytes, &user, sizeof user);
      return TRUE;
    }
    case TokenType: return fixed(state->type);
    case TokenImpersonationLevel:
      if (state->type != TokenImpersonation) return Fail(ERROR_INVALID_PARAMETER);
      return fixed(state->level);
    case TokenSessionId: return fixed(state->sessionId);
    case TokenElevation: return fixed(state->elevated ? 1 : 0);
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
  if (!newToken || (type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
      level > SecurityDelegation)
    return Fail(ERROR_INVALID_PARAMETER);
  auto state = TokenFromHandle(existing, TOKEN_DUPLICATE);
  if (!state) return FALSE;
  auto copy = state->Copy();
  // An impersonation token cannot be raised above its own level.
  if (copy->type == TokenImpersonation && level > copy->level) return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  // A primary token made from an impersonation token needs at least SecurityImpersonation; one at
  // SecurityIdentification (1) fails here.
  if (copy->type == TokenImpersonation && type == TokenPrimary && copy->level < SecurityImpersonation)
    return Fail(ERROR_BAD_IMPERSONATION_LEVEL);
  copy->type = type;
  // Primary results always carry SecurityAnonymous, whatever level was asked.
  copy->level = type == TokenImpersonation ? level : SecurityAnonymous;
  HANDLE handle = OpenTokenHandle(std::move(copy), desiredAccess);
  if (!handle) return FALSE;
  *newToken = handle;
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
  if (!isMember || !IsValidSid(sid)) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<TokenState> state;
  if (token) {
    state = TokenFromHandle(token, TOKEN_QUERY);
    if (!state) return FALSE;
    if (state->type != TokenImpersonation) return Fail(ERROR_NO_IMPERSONATION_TOKEN);
  } else {
    state = EffectiveToken();
  }
  const SidBytes wanted = SidFromPointer(sid);
  std::lock_guard lock(state->mutex);
  // Membership covers only the token's own user, the world SID for every token, and the built-in
  // Administrators alias for elevated tokens.
  const bool member = wanted == state->user || wanted == MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}) ||
                      (state->elevated &&
                       wanted == MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
  *isMember = member ? TRUE : FALSE;
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object) return FALSE;
  auto state = object->State();
  // A primary token is copied so the thread gets a separate state; an impersonation token is used
  // as is, so later changes through its handles reach this thread.
  if (state->type == TokenPrimary) {
    // A primary token is impersonated through a duplicate of it.
    if (!object->CheckAccess(TOKEN_QUERY | TOKEN_DUPLICATE)) return FALSE;
    state = state->Copy();
    state->type = TokenImpersonation;
    state->level = SecurityImpersonation;
  } else {
    if (!object->CheckAccess(TOKEN_QUERY | TOKEN_IMPERSONATE)) return FALSE;
  }
  t_impersonation = std::move(state);
  return TRUE;
}

BOOL RevertToSelf() {
  t_impersonation.reset();
  return TRUE;
}

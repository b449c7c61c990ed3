/*
 * Resolves privilege names to LUIDs through a fixed table and keeps each token's privileges in a
 * map keyed by LUID, filled on first use by EnsurePrivileges. AdjustTokenPrivileges runs under the
 * token's mutex in three steps: it works out the changes, writes the previous state if asked, and
 * only then applies them, so a too-small buffer leaves the token unchanged.
 */
#include "platform/security/privilege.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/core/text.h"
#include "platform/security/token.h"

namespace Platform {
namespace {

// One row of the name table: the name and the low part of its LUID; the high part is always 0.
struct Privilege {
  const wchar_t* name;
  DWORD luid;
};

// The identifiers Windows gives its privileges.
constexpr Privilege kPrivileges[] = {
    {L"SeCreateTokenPrivilege", 2},
    {L"SeAssignPrimaryTokenPrivilege", 3},
    {L"SeLockMemoryPrivilege", 4},
    {L"SeIncreaseQuotaPrivilege", 5},
    {L"SeMachineAccountPrivilege", 6},
    {L"SeTcbPrivilege", 7},
    {L"SeSecurityPrivilege", 8},
    {L"SeTakeOwnershipPrivilege", 9},
    {L"SeLoadDriverPrivilege", 10},
    {L"SeSystemProfilePrivilege", 11},
    {L"SeSystemtimePrivilege", 12},
    {L"SeProfileSingleProcessPrivilege", 13},
    {L"SeIncreaseBasePriorityPrivilege", 14},
    {L"SeCreatePagefilePrivilege", 15},
    {L"SeCreatePermanentPrivilege", 16},
    {L"SeBackupPrivilege", 17},
    {L"SeRestorePrivilege", 18},
    {L"SeShutdownPrivilege", 19},
    {L"SeDebugPrivilege", 20},
    {L"SeAuditPrivilege", 21},
    {L"SeSystemEnvironmentPrivilege", 22},
    {L"SeChangeNotifyPrivilege", 23},
    {L"SeRemoteShutdownPrivilege", 24},
    {L"SeUndockPrivilege", 25},
    {L"SeSyncAgentPrivilege", 26},
    {L"SeEnableDelegationPrivilege", 27},
    {L"SeManageVolumePrivilege", 28},
    {L"SeImpersonatePrivilege", 29},
    {L"SeCreateGlobalPrivilege", 30},
    {L"SeTrustedCredManAccessPrivilege", 31},
    {L"SeRelabelPrivilege", 32},
    {L"SeIncreaseWorkingSetPrivilege", 33},
    {L"SeTimeZonePrivilege", 34},
    {L"SeCreateSymbolicLinkPrivilege", 35},
    {L"SeDelegateSessionUserImpersonatePrivilege", 36},
};
// Must equal SeChangeNotifyPrivilege's value in the table.
constexpr DWORD kChangeNotify = 23;
// What a standard Windows user holds.
constexpr DWORD kUserPrivileges[] = {19, 23, 25, 33, 34};

// A token's privileges, filled on first use: a token always holds at least one,
// so an empty table has not been filled yet. Call with the state's mutex held.
void EnsurePrivileges(TokenState& state) {
  if (!state.privileges.empty()) return;
  // Root gets each of the 35 table privileges with attributes 0, that is disabled.
  if (state.uid == 0) {
    for (const auto& privilege : kPrivileges) state.privileges[privilege.luid] = 0;
    return;
  }
  // Only change notify starts enabled, and enabled by default.
  for (DWORD luid : kUserPrivileges)
    state.privileges[luid] = luid == kChangeNotify ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0;
}

std::uint64_t KeyOf(const LUID& luid) {
  // The high part goes through DWORD first so a negative value does not sign-extend over the low
  // 32 bits; LUID{20, 0} gives key 20.
  return static_cast<std::uint64_t>(luid.LowPart) | static_cast<std::uint64_t>(static_cast<DWORD>(luid.HighPart)) << 32;
}

}  // namespace
}  // namespace Platform

using namespace Platform;

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  // A non-empty system name fails: only the local system is known.
  if (systemName && *systemName) return Fail(ERROR_INVALID_PARAMETER);
  if (!name || !luid) return Fail(ERROR_INVALID_PARAMETER);
  for (const auto& privilege : kPrivileges) {
    if (EqualsNoCase(privilege.name, name)) {
      *luid = LUID{privilege.luid, 0};
      return TRUE;
    }
  }
  return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
  // With disableAll set, newState is not read and may be null.
  if (!disableAll && !newState) return Fail(ERROR_INVALID_PARAMETER);
  if (previousState && !returnLength) return Fail(ERROR_INVALID_PARAMETER);
  auto state = TokenFromHandle(token, TOKEN_ADJUST_PRIVILEGES | (previousState ? TOKEN_QUERY : 0));
  if (!state) return FALSE;
  std::lock_guard lock(state->mutex);
  EnsurePrivileges(*state);

  // The changes, worked out before anything is applied.
  std::vector<std::pair<std::uint64_t, DWORD>> changes;  // privilege, new attributes
  bool allAssigned = true;
  // Clears the enabled bit of every enabled privilege, keeping other bits such as
  // enabled-by-default.
  if (disableAll) {
    for (const auto& [luid, attributes] : state->privileges)
      if (attributes & SE_PRIVILEGE_ENABLED) changes.emplace_back(luid, attributes & ~SE_PRIVILEGE_ENABLED);
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const auto& wanted = newState->Privileges[i];
      auto it = state->privileges.find(KeyOf(wanted.Luid));
      // A privilege the token lacks is skipped; the call still succeeds but reports
      // ERROR_NOT_ALL_ASSIGNED.
      if (it == state->privileges.end()) {
        allAssigned = false;
        continue;
      }
      // Only the enabled bit comes from the request: a held privilege at 0x1 asked for 0x2 becomes
      // 0x3.
      DWORD attributes = (it->second & ~SE_PRIVILEGE_ENABLED) | (wanted.Attributes & SE_PRIVILEGE_ENABLED);
      // Removal overrides any other bit and is applied below by erasing the entry.
      if (wanted.Attributes & SE_PRIVILEGE_REMOVED) attributes = SE_PRIVILEGE_REMOVED;
      // Requests that change nothing are not listed, so they never appear in the previous state.
      if (attributes != it->second) changes.emplace_back(it->first, attributes);
    }
  }

  if (previousState) {
    // Room for at least one entry even with no changes, since the struct declares one; two changes
    // need 4 + 2 * 12 = 28 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                            std::max<size_t>(changes.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
    *returnLength = needed;
    // The size is reported before this check so the caller can retry; nothing has been applied
    // yet.
    if (bufferLength < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    previousState->PrivilegeCount = static_cast<DWORD>(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::uint64_t luid = changes[i].first;
      previousState->Privileges[i].Luid = LUID{static_cast<DWORD>(luid), static_cast<LONG>(luid >> 32)};
      // Read before the changes are applied, so these are the old attributes; every key exists
      // since changes came from the map.
      previousState->Privileges[i].Attributes = state->privileges[luid];
    }
  }
  for (const auto& [luid, attributes] : changes) {
    if (attributes == SE_PRIVILEGE_REMOVED)
      state->privileges.erase(luid);
    else
      state->privileges[luid] = attributes;
  }
  // Set on success too, so callers can test for ERROR_NOT_ALL_ASSIGNED.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

#pragma once
// What another account may do with a file: the service runs as root, so a
// path a client names is judged with the client's own user and groups.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/win_types.h"

namespace Platform {

struct AccountIds {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary
};

// The effective user, group and supplementary groups of a running process;
// nothing once it has ended.
std::optional<AccountIds> AccountOfProcess(DWORD processId);

// Whether the account may read the file, or read and search the folder, that
// `path` names: ERROR_SUCCESS, ERROR_ACCESS_DENIED, or the error of the look-up
// as that account sees it (a name below a folder it cannot search is denied,
// never reported missing).
DWORD AccountAccessToPath(const AccountIds& account, LPCWSTR path);

}  // namespace Platform

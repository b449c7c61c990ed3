#include "platform/security/account_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/processes/proc_file.h"

namespace Platform {

std::optional<AccountIds> AccountOfProcess(DWORD processId) {
  if (processId == 0) return std::nullopt;
  std::istringstream status(ReadProcFile("/proc/" + std::to_string(processId) + "/status"));
  AccountIds account;
  bool uid = false, gid = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // "Uid:" and "Gid:" list the real, effective, saved and file-system ids.
    std::uint32_t real = 0;
    if (key == "Uid:") uid = static_cast<bool>(fields >> real >> account.uid);
    if (key == "Gid:") gid = static_cast<bool>(fields >> real >> account.gid);
    if (key == "Groups:")
      for (std::uint32_t group = 0; fields >> group;) account.groups.push_back(group);
  }
  if (!uid || !gid) return std::nullopt;
  return account;
}

DWORD AccountAccessToPath(const AccountIds& account, LPCWSTR path) {
  std::filesystem::path host;
  if (!path || !ToHostPath(path, host)) return path ? GetLastError() : ERROR_INVALID_PARAMETER;
  // The kernel judges with the ids of one thread of its own, whose file-system
  // ids and groups are the account's (raw calls: the C library would change
  // every thread of the process); root's file capabilities go with the ids.
  int result = 0;
  std::thread judge([&] {
    if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) {
      result = errno;
      return;
    }
    ::syscall(SYS_setfsgid, account.gid);
    ::syscall(SYS_setfsuid, account.uid);
    if (static_cast<std::uint32_t>(::syscall(SYS_setfsuid, -1)) != account.uid ||
        static_cast<std::uint32_t>(::syscall(SYS_setfsgid, -1)) != account.gid) {
      result = EPERM;
      return;
    }
    struct stat st {};
    // stat itself is judged: it needs search rights on every folder above.
    if (::stat(host.c_str(), &st) != 0) {
      result = errno;
      return;
    }
    const int wanted = S_ISDIR(st.st_mode) ? R_OK | X_OK : R_OK;
    if (::syscall(SYS_faccessat2, AT_FDCWD, host.c_str(), wanted, AT_EACCESS) != 0) result = errno;
  });
  judge.join();
  if (result == 0) return ERROR_SUCCESS;
  if (result == EACCES || result == EPERM || result == ENOSYS) return ERROR_ACCESS_DENIED;
  return Win32ErrorFromErrno(result);
}

}  // namespace Platform

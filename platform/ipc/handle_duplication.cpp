#include "platform/ipc/handle_duplication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/ipc/named_pipe.h"
#include "platform/processes/process.h"
#include "platform/security/token.h"

namespace Platform {
namespace {

// A descriptor from another process that is no pipe: it answers its file type.
class ForeignObject : public HandleObject {
 public:
  ForeignObject(int fd, DWORD type) : HandleObject(fd), m_type(type) {}
  DWORD FileType() const override { return m_type; }

 private:
  DWORD m_type;
};

std::shared_ptr<HandleObject> AdoptForeign(int fd) {
  if (auto pipe = AdoptPipeSocket(fd)) return pipe;
  struct stat st {};
  DWORD type = FILE_TYPE_UNKNOWN;
  if (::fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
      type = FILE_TYPE_DISK;
    else if (S_ISCHR(st.st_mode))
      type = FILE_TYPE_CHAR;
  }
  return std::make_shared<ForeignObject>(fd, type);
}

bool IsEventDescriptor(int fd) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target == "anon_inode:[eventfd]";
}

bool IsThisProcess(const ProcessObject& process) { return process.Pid() == GetCurrentProcessId(); }

}  // namespace
}  // namespace Platform

using namespace Platform;

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, LPHANDLE targetHandle,
                     DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD options) {
  auto source = LookupProcess(sourceProcess);
  auto target = LookupProcess(targetProcess);
  if (!source || !target) return FALSE;
  if (!source->HasAccess(PROCESS_DUP_HANDLE) || !target->HasAccess(PROCESS_DUP_HANDLE))
    return Fail(ERROR_ACCESS_DENIED);
  // There is no way to place a descriptor into another process.
  if (!IsThisProcess(*target)) return Fail(ERROR_NOT_SUPPORTED);
  if (!targetHandle) return Fail(ERROR_INVALID_PARAMETER);

  std::shared_ptr<HandleObject> duplicate;
  if (IsThisProcess(*source)) {
    auto original = LookupHandle(sourceHandle);
    if (!original) return FALSE;
    const int fd = ::fcntl(original->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return FailWithErrno(errno);
    // A kind that cannot share its state is copied as a plain descriptor, as a
    // handle out of another process is.
    duplicate = original->Duplicate(fd);
    if (!duplicate) duplicate = AdoptForeign(fd);
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(sourceHandle);
  } else {
    if (options & DUPLICATE_CLOSE_SOURCE) return Fail(ERROR_NOT_SUPPORTED);
    const int remote = FdFromHandle(sourceHandle);
    if (remote < 0) return Fail(ERROR_INVALID_HANDLE);
    // The kernel marks the new descriptor close-on-exec.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, source->PidFd(), remote, 0));
    if (fd < 0) {
      if (errno == EBADF) return Fail(ERROR_INVALID_HANDLE);
      if (errno == ESRCH) return Fail(ERROR_INVALID_PARAMETER);
      return FailWithErrno(errno);
    }
    // Tokens are process-local state over an event descriptor: a token taken
    // out of another process stands for that process's user.
    std::shared_ptr<TokenState> token;
    if (IsEventDescriptor(fd) && (token = UserTokenOfProcess(sourceProcess)))
      duplicate = std::make_shared<TokenObject>(fd, std::move(token), TOKEN_ALL_ACCESS);
    else
      duplicate = AdoptForeign(fd);
  }
  *targetHandle = RegisterHandle(std::move(duplicate));
  return TRUE;
}

/*
 * Implements process handles over pidfds. OpenProcess opens a pidfd for the id, checks the rights
 * asked for and registers a ProcessObject. LookupProcess turns a handle back into that object, or
 * makes a fresh one for the current-process pseudo handle. Waiting polls the pidfd until it
 * becomes readable.
 */
#include "platform/process.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace Platform {
namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Rights anyone may hold on any process, as a limited caller may on Windows.
constexpr DWORD kUnprivilegedRights = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;

// Root may control any process; other callers only processes whose /proc entry they own. A process
// that is gone gives false.
bool MayControl(pid_t pid) {
  const uid_t self = ::geteuid();
  if (self == 0) return true;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return false;
  return st.st_uid == self;
}

}  // namespace

bool ProcessObject::HasExited() const {
  pollfd p{PidFd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// INFINITE polls with no timeout. Otherwise each pass polls for what is left before the deadline,
// so a 1500 ms wait interrupted after 400 ms polls again for about 1100 ms. An interrupted poll
// loops.
DWORD ProcessObject::Wait(DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    pollfd p{PidFd(), POLLIN, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n == 1) return WAIT_OBJECT_0;
    if (n < 0 && errno != EINTR) {
      FailWithErrno(errno);
      return WAIT_FAILED;
    }
    if (n == 0 && milliseconds != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

std::shared_ptr<ProcessObject> LookupProcess(HANDLE process) {
  if (process == GetCurrentProcess()) {
    // A new pidfd on each call, owned only by the returned object and never registered as a
    // handle.
    const int fd = PidfdOpen(::getpid());
    if (fd < 0) {
      FailWithErrno(errno);
      return nullptr;
    }
    return std::make_shared<ProcessObject>(fd, GetCurrentProcessId(), PROCESS_ALL_ACCESS);
  }
  return LookupHandleAs<ProcessObject>(process);
}

}  // namespace Platform

using namespace Platform;

HANDLE OpenProcess(DWORD desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  // No program we start inherits handles, so the inherit flag changes nothing.
  const auto pid = static_cast<pid_t>(processId);
  // Ids above the pid_t range turn negative here and are refused, like id 0.
  if (processId == 0 || pid < 0) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    Fail(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // SYNCHRONIZE alone needs no check, while adding PROCESS_VM_READ requires MayControl. The pidfd
  // is closed on refusal.
  if ((desiredAccess & ~kUnprivilegedRights) != 0 && !MayControl(pid)) {
    ::close(fd);
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return RegisterHandle(std::make_shared<ProcessObject>(fd, processId, desiredAccess));
}

DWORD GetProcessId(HANDLE process) {
  auto object = LookupProcess(process);
  return object ? object->Pid() : 0;
}

/*
 * Maps HANDLE values to reference-counted HandleObject instances in one process-wide table keyed
 * by descriptor, and carries out the generic handle calls by looking up the object and forwarding
 * to its virtual methods. The table's shared mutex is held only to look up, insert or remove an
 * entry. Callers then work on their own shared_ptr, so an object can outlive its entry while a
 * call on it runs. A wait over several handles tests each with Wait(0) and sleeps in poll on their
 * wait descriptors between rounds.
 */
#include "platform/core/handles.h"

#include <pthread.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace Platform {
namespace {

struct HandleTable {
  std::shared_mutex mutex;
  std::unordered_map<int, std::shared_ptr<HandleObject>> objects;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

}  // namespace

HandleObject::~HandleObject() {
  // A negative descriptor means the object owns none, and nothing is closed.
  if (m_fd >= 0) ::close(m_fd);
}

BOOL HandleObject::Read(void*, DWORD, DWORD*) { return Fail(ERROR_INVALID_FUNCTION); }
BOOL HandleObject::Write(const void*, DWORD, DWORD*) { return Fail(ERROR_INVALID_FUNCTION); }
BOOL HandleObject::Flush() { return Fail(ERROR_INVALID_FUNCTION); }
BOOL HandleObject::SetDeleteDisposition(bool) { return Fail(ERROR_INVALID_PARAMETER); }
DWORD HandleObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

// The table key is the object's own descriptor, so the handle value follows from it: descriptor 3
// gives handle 16.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> object) {
  const int fd = object->Fd();
  auto& table = Table();
  std::unique_lock lock(table.mutex);
  table.objects[fd] = std::move(object);
  return HandleFromFd(fd);
}

int FdFromHandle(HANDLE handle) {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  // Rejects 0, values that are not multiples of 4, and values above 2^33, which keeps value / 4 -
  // 1 within int (2^33 gives 2^31 - 1). The pseudo-handles -1 and -2 fail here as well. For
  // example, 16 gives descriptor 3.
  if (value == 0 || value % 4 != 0 || value > (static_cast<ULONG_PTR>(1) << 33)) return -1;
  return static_cast<int>(value / 4) - 1;
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  const int fd = FdFromHandle(handle);
  if (fd >= 0) {
    auto& table = Table();
    std::shared_lock lock(table.mutex);
    if (auto it = table.objects.find(fd); it != table.objects.end()) return it->second;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

unsigned long RaiseHandleLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t previous = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    // If raising the limit fails, the soft limit already in force is the one reported.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = previous;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace Platform

using namespace Platform;

BOOL CloseHandle(HANDLE handle) {
  const int fd = FdFromHandle(handle);
  std::shared_ptr<HandleObject> object;
  if (fd >= 0) {
    auto& table = Table();
    std::unique_lock lock(table.mutex);
    if (auto it = table.objects.find(fd); it != table.objects.end()) {
      // The entry is taken out under the exclusive lock, so when two threads close the same
      // handle, only one succeeds.
      object = std::move(it->second);
      table.objects.erase(it);
    }
  }
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  // OnClose runs after the table lock is released.
  object->OnClose();
  // The descriptor closes when the last user of the object lets go, so a call
  // still running on another thread never sees its descriptor reused.
  return TRUE;
}

DWORD GetFileType(HANDLE handle) {
  auto object = LookupHandle(handle);
  if (!object) return FILE_TYPE_UNKNOWN;
  // Clearing the last error lets an object's own FILE_TYPE_UNKNOWN be told apart from a bad
  // handle.
  SetLastError(ERROR_SUCCESS);
  return object->FileType();
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
  if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
  // The count is zeroed before the lookup, so every failure reports 0 bytes.
  if (bytesRead) *bytesRead = 0;
  auto object = LookupHandle(file);
  if (!object) return FALSE;
  DWORD done = 0;
  const BOOL ok = object->Read(buffer, bytesToRead, &done);
  if (bytesRead) *bytesRead = done;
  return ok;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
  if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
  if (bytesWritten) *bytesWritten = 0;
  auto object = LookupHandle(file);
  if (!object) return FALSE;
  DWORD done = 0;
  const BOOL ok = object->Write(buffer, bytesToWrite, &done);
  if (bytesWritten) *bytesWritten = done;
  return ok;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = LookupHandle(file);
  return object ? object->Flush() : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = LookupHandle(handle);
  return object ? object->Wait(milliseconds) : WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  // Every handle is resolved before any wait; one bad handle fails the whole call with the error
  // LookupHandle set.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return Fail(ERROR_INVALID_PARAMETER), WAIT_FAILED;
  std::vector<std::shared_ptr<HandleObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    objects.push_back(LookupHandle(handles[i]));
    if (!objects.back()) return WAIT_FAILED;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Time left until the one shared deadline, clamped at 0; INFINITE passes through unchanged.
  auto remaining = [&]() -> DWORD {
    if (milliseconds == INFINITE) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::max<long long>(0, left));
  };
  // Each object is waited on in turn with the time left. A timeout or failure returns at once; an
  // abandoned object is remembered and reported after all of them pass.
  if (waitAll) {
    bool abandoned = false;
    for (const auto& object : objects) {
      const DWORD result = object->Wait(remaining());
      if (result == WAIT_ABANDONED) abandoned = true;
      else if (result != WAIT_OBJECT_0) return result;
    }
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  }
  std::vector<pollfd> fds;
  bool allPollable = true;
  for (const auto& object : objects) {
    const int fd = object->WaitFd();
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    else allPollable = false;
  }
  for (;;) {
    // Objects are tested in index order, so the lowest signalled index wins: if handles 0 and 2
    // are both signalled, the result is WAIT_OBJECT_0.
    for (DWORD i = 0; i < count; ++i) {
      const DWORD result = objects[i]->Wait(0);
      if (result == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
      if (result == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
      if (result != WAIT_TIMEOUT) return result;
    }
    const DWORD left = remaining();
    if (left == 0) return WAIT_TIMEOUT;
    // poll takes an int, so the finite time is clamped to 0x7FFFFFFF.
    int timeout = left == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(left, 0x7FFFFFFF));
    // When some object has no wait descriptor, poll sleeps at most 10 ms so that object is tested
    // again soon.
    if (!allPollable && (timeout < 0 || timeout > 10)) timeout = 10;
    // Readiness from poll is only a hint; the next round's Wait(0) decides. EINTR simply starts
    // another round.
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return FailWithErrno(errno), WAIT_FAILED;
  }
}

// The pseudo-handles are never in the table, and FdFromHandle rejects them.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
namespace {
// The thread id costs a system call; hot paths (every mutex wait and release) ask for it.
thread_local pid_t t_threadId = 0;
}  // namespace

DWORD GetCurrentThreadId() {
  // A zero value means this thread has no cached id yet; the first call pays for the system call.
  if (t_threadId == 0) {
    // The child of a fork starts with the forking thread's copy, which is not its own id.
    [[maybe_unused]] static const int forgetInChild = ::pthread_atfork(nullptr, nullptr, [] { t_threadId = 0; });
    t_threadId = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  return static_cast<DWORD>(t_threadId);
}

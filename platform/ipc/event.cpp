/*
 * Unnamed events, each backed by a nonblocking eventfd whose count is the signal: a count of zero
 * means unsignalled, and any other count means signalled. SetEvent writes a count of one unless
 * the descriptor already polls readable. ResetEvent reads the count back to zero. Every wait polls
 * for readability. A manual-reset wait only polls, so all waiters pass until a reset. An
 * auto-reset wait also reads the count, so the first reader clears it and the rest go back to
 * waiting.
 */
#include "platform/ipc/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/core/last_error.h"

namespace Platform {
namespace {

class EventObject : public HandleObject {
 public:
  EventObject(int fd, bool manualReset) : HandleObject(fd), m_manualReset(manualReset) {}

  int WaitFd() const override { return Fd(); }

  // The deadline is fixed once, so retries after EINTR or a lost race wait only for what is left:
  // with 500 ms asked and 200 ms spent, the next poll gets 300.
  DWORD Wait(DWORD milliseconds) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0 so an overdue deadline polls once without blocking; a negative timeout
        // would wait forever.
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd ready{Fd(), POLLIN, 0};
      const int rc = ::poll(&ready, 1, timeout);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return FailWithErrno(errno), WAIT_FAILED;
      if (rc == 0) return WAIT_TIMEOUT;
      if (m_manualReset) return WAIT_OBJECT_0;
      // Auto-reset: only the waiter that takes the signal passes.
      std::uint64_t value = 0;
      if (::read(Fd(), &value, sizeof value) == sizeof value) return WAIT_OBJECT_0;
      // EAGAIN means another waiter read the count first, so this one loops and waits again.
      if (errno != EAGAIN && errno != EINTR) return FailWithErrno(errno), WAIT_FAILED;
    }
  }

  BOOL Set() {
    // A signalled event stays at one count, however often it is set.
    pollfd ready{Fd(), POLLIN, 0};
    if (::poll(&ready, 1, 0) == 1) return TRUE;
    const std::uint64_t one = 1;
    return ::write(Fd(), &one, sizeof one) == sizeof one ? TRUE : FailWithErrno(errno);
  }

  BOOL Reset() {
    std::uint64_t value = 0;
    // EAGAIN means the count was already zero, which still counts as a successful reset.
    if (::read(Fd(), &value, sizeof value) < 0 && errno != EAGAIN) return FailWithErrno(errno);
    return TRUE;
  }

 private:
  bool m_manualReset;
};

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (name && *name) return Fail(ERROR_NOT_SUPPORTED), nullptr;
  // Nonblocking, so the reads in Wait and Reset return EAGAIN instead of blocking on a zero count.
  const int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return FailWithErrno(errno), nullptr;
  HANDLE handle = RegisterHandle(std::make_shared<EventObject>(fd, manualReset != FALSE));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  auto object = LookupHandleAs<EventObject>(event);
  return object ? object->Set() : FALSE;
}

BOOL ResetEvent(HANDLE event) {
  auto object = LookupHandleAs<EventObject>(event);
  return object ? object->Reset() : FALSE;
}

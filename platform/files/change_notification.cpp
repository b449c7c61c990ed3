/*
 * Provides folder change notifications with one non-blocking inotify descriptor per handle, which
 * also serves as the wait descriptor. Wait first drains the queued events under a mutex, and any
 * event that matches the filter sets a flag that stays set. If nothing matched, it polls the
 * descriptor until the deadline and then drains again. FindNextChangeNotification only clears the
 * flag, so events already queued set it again on the next wait.
 */
#include "platform/files/change_notification.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"

namespace Platform {
namespace {

class ChangeNotificationObject : public HandleObject {
 public:
  ChangeNotificationObject(int fd, DWORD filter) : HandleObject(fd), m_filter(filter) {}

  int WaitFd() const override { return Fd(); }

  DWORD Wait(DWORD milliseconds) override {
    // The deadline is fixed once, so wake-ups without a match and EINTR do not stretch the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      // Draining comes first, so a handle that is already signalled, or has matching events
      // queued, returns at once even with a zero timeout.
      if (Drain()) return WAIT_OBJECT_0;
      int timeout = -1;
      if (milliseconds != INFINITE) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // With a zero timeout and nothing matching, this returns WAIT_TIMEOUT after a single
        // drain, without polling.
        if (left.count() <= 0) return WAIT_TIMEOUT;
        timeout = static_cast<int>(left.count());
      }
      pollfd ready{Fd(), POLLIN, 0};
      const int rc = ::poll(&ready, 1, timeout);
      // A readable descriptor, a poll timeout and EINTR all loop back to drain; after a timeout,
      // the deadline check above ends the wait.
      if (rc < 0 && errno != EINTR) return FailWithErrno(errno), WAIT_FAILED;
    }
  }

  void Rearm() {
    std::lock_guard lock(m_mutex);
    // Only the flag is cleared; events still queued are read on the next wait and may signal it at
    // once.
    m_signalled = false;
  }

 private:
  // Reads the queued events; true when the handle is signalled.
  bool Drain() {
    std::lock_guard lock(m_mutex);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = ::read(Fd(), buffer, sizeof buffer);
      // Because the descriptor is non-blocking, an empty queue ends the loop instead of sleeping.
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const bool folder = (event->mask & IN_ISDIR) != 0;
        // A write signals only for a file, and only under the last-write filter; every other event
        // (create, delete, move) signals by the name filter of its kind.
        if (event->mask & IN_MODIFY) {
          if (!folder && (m_filter & FILE_NOTIFY_CHANGE_LAST_WRITE)) m_signalled = true;
        } else if ((folder && (m_filter & FILE_NOTIFY_CHANGE_DIR_NAME)) ||
                   (!folder && (m_filter & FILE_NOTIFY_CHANGE_FILE_NAME))) {
          m_signalled = true;
        }
        // Each record is the header plus len name bytes, which keep the next header aligned.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_signalled;
  }

  const DWORD m_filter;
  std::mutex m_mutex;
  bool m_signalled = false;
};

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE FindFirstChangeNotificationW(LPCWSTR pathName, BOOL watchSubtree, DWORD notifyFilter) {
  constexpr DWORD kOffered = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;
  if (!pathName) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  // A subtree watch, an empty filter or any bit outside the three offered ones fails, rather than
  // watching less than was asked.
  if (watchSubtree || notifyFilter == 0 || (notifyFilter & ~kOffered)) return Fail(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;
  std::filesystem::path host;
  if (!ToHostPath(pathName, host)) return INVALID_HANDLE_VALUE;
  std::error_code error;
  if (!std::filesystem::is_directory(host, error)) return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  // IN_MODIFY is asked for only when writes matter, so writes do not wake waits that would ignore
  // them.
  const std::uint32_t writes = (notifyFilter & FILE_NOTIFY_CHANGE_LAST_WRITE) ? IN_MODIFY : 0;
  if (::inotify_add_watch(fd, host.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | writes) < 0) {
    const int err = errno;
    ::close(fd);
    return FailWithErrno(err, true), INVALID_HANDLE_VALUE;
  }
  HANDLE handle = RegisterHandle(std::make_shared<ChangeNotificationObject>(fd, notifyFilter));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL FindNextChangeNotification(HANDLE changeHandle) {
  auto object = LookupHandleAs<ChangeNotificationObject>(changeHandle);
  if (!object) return FALSE;
  object->Rearm();
  return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE changeHandle) {
  // The kind check keeps this from closing a handle of another kind.
  if (!LookupHandleAs<ChangeNotificationObject>(changeHandle)) return FALSE;
  return CloseHandle(changeHandle);
}

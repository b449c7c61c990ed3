#include "platform/ipc/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/files/file.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/token.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

constexpr DWORD kHeaderSize = 4;
// The most a peek gathers into the process from a peer whose data is not read.
constexpr size_t kPeekLimit = (size_t{64} << 20) + 64 * 1024;
constexpr size_t kPeekChunk = 64 * 1024;
// What a read takes in beyond the header it needs: a frame that arrived whole
// then costs one receive.
constexpr size_t kReadAhead = 16 * 1024;
// The most pipe messages one gathered write sends.
constexpr DWORD kMaxGather = 8;

// ---- names and where they live

struct PipePath {
  std::string leaf;  // the name, lower-cased, as a file name
  fs::path socket;
};

bool ResolvePipeName(LPCWSTR fullName, PipePath& out) {
  std::wstring name;
  if (!fullName || !ParsePipeName(fullName, name) || name.find_first_of(L"/") != std::wstring::npos ||
      name == L"." || name == L"..") {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  out.leaf = ToUtf8(ToLowerNoCase(name));
  if (out.leaf.size() > 255) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  out.socket = MachineFolder("run/pipes") / out.leaf;
  return true;
}

// A socket address for a path of any length: a long one is reached through
// the folder's descriptor under /proc/self/fd.
class UnixAddress {
 public:
  ~UnixAddress() {
    if (m_folder >= 0) ::close(m_folder);
  }
  bool Set(const fs::path& path) {
    std::string text = path.native();
    if (text.size() >= sizeof(m_address.sun_path)) {
      m_folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (m_folder < 0) return false;
      text = "/proc/self/fd/" + std::to_string(m_folder) + "/" + path.filename().native();
      if (text.size() >= sizeof(m_address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
      }
    }
    m_address.sun_family = AF_UNIX;
    std::memcpy(m_address.sun_path, text.c_str(), text.size() + 1);
    m_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
  }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
  socklen_t Size() const { return m_size; }

 private:
  sockaddr_un m_address{};
  socklen_t m_size = 0;
  int m_folder = -1;
};

// The process that serves a name holds an exclusive flock on its lock file;
// the kernel drops it when that process dies, which is how a socket left
// behind is told from a live one. -1 with errno EWOULDBLOCK while it is held.
int LockName(const std::string& leaf) {
  const fs::path path = MachineFolder("run/pipe-locks") / leaf;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Removes the socket of a name that no live process serves.
BOOL RemoveStaleSocket(const PipePath& path) {
  struct stat st {};
  if (::lstat(path.socket.c_str(), &st) != 0) return FailWithErrno(errno);
  if (!S_ISSOCK(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  const int lock = LockName(path.leaf);
  if (lock < 0) return Fail(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
  const bool removed = ::unlink(path.socket.c_str()) == 0;
  const int err = errno;
  ::close(lock);
  return removed ? TRUE : FailWithErrno(err);
}

// Who may open a pipe: its owner (and root) always, everyone else when the
// descriptor lets Everyone or Authenticated Users write to it.
mode_t SocketMode(const SECURITY_ATTRIBUTES* security) {
  if (!security || !security->lpSecurityDescriptor) return 0600;
  for (const SidBytes& group : {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), MakeSid(SECURITY_NT_AUTHORITY, {11})}) {
    const auto granted = AccessGrantedTo(security->lpSecurityDescriptor, group);
    if (granted && (*granted & (GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA))) return 0666;
  }
  return 0600;
}

// ---- the listening socket of a name, shared by this process's instances

class Listener {
 public:
  static std::shared_ptr<Listener> Create(const PipePath& path, mode_t mode);
  ~Listener() {
    // The name goes with its last instance, unless someone replaced the file.
    struct stat st {};
    if (::lstat(m_path.socket.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
      ::unlink(m_path.socket.c_str());
    ::close(m_fd);
    ::close(m_lock);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return m_fd; }
  const PipePath& Path() const { return m_path; }

 private:
  Listener(PipePath path, int fd, int lock) : m_path(std::move(path)), m_fd(fd), m_lock(lock) {}

  PipePath m_path;
  int m_fd;
  int m_lock;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

std::shared_ptr<Listener> Listener::Create(const PipePath& path, mode_t mode) {
  const int lock = LockName(path.leaf);
  if (lock < 0) {
    Fail(errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailWithErrno(errno);
    ::close(lock);
    return nullptr;
  }
  std::shared_ptr<Listener> listener(new Listener(path, fd, lock));
  struct stat st {};
  if (::lstat(path.socket.c_str(), &st) == 0) {
    // We hold the lock, so whatever socket is there was left by a process that died.
    if (!S_ISSOCK(st.st_mode) || ::unlink(path.socket.c_str()) != 0) {
      Fail(ERROR_ACCESS_DENIED);
      return nullptr;
    }
  }
  // The file takes the socket's mode less the umask at bind; start narrow and
  // widen after, so it never allows more than asked.
  UnixAddress address;
  if (::fchmod(fd, mode & 0600) != 0 || !address.Set(path.socket) ||
      ::bind(fd, address.Get(), address.Size()) != 0) {
    FailWithErrno(errno);
    return nullptr;
  }
  if (::chmod(path.socket.c_str(), mode) != 0 || ::lstat(path.socket.c_str(), &st) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.socket.c_str());
    FailWithErrno(err);
    return nullptr;
  }
  listener->m_device = st.st_dev;
  listener->m_inode = st.st_ino;
  return listener;
}

struct ListenerTable {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<Listener>> listeners;  // by socket path
};

ListenerTable& Listeners() {
  static ListenerTable* table = new ListenerTable;  // outlives every static destructor
  return *table;
}

// ---- bytes that arrived but are not read yet

class ReceiveBuffer {
 public:
  size_t Size() const { return m_end - m_begin; }
  const char* Data() const { return m_data.get() + m_begin; }
  void Consume(size_t n) {
    m_begin += n;
    if (m_begin == m_end) m_begin = m_end = 0;
  }
  // Room for `n` more bytes at the end; Commit says how many arrived.
  char* Reserve(size_t n) {
    if (m_capacity - m_end < n) Relocate(0, n);
    return m_data.get() + m_end;
  }
  void Commit(size_t n) { m_end += n; }
  // Puts bytes back in front, as if they had not been taken.
  void Unread(const char* data, size_t n) {
    if (n == 0) return;
    if (m_begin < n) Relocate(n, 0);
    m_begin -= n;
    std::memcpy(m_data.get() + m_begin, data, n);
  }
  void Clear() { m_begin = m_end = 0; }

 private:
  void Relocate(size_t front, size_t back) {
    const size_t size = Size();
    const size_t needed = front + size + back;
    if (needed <= m_capacity && front == 0) {
      std::memmove(m_data.get(), Data(), size);
    } else {
      const size_t capacity = std::max(needed, m_capacity * 2);
      std::unique_ptr<char[]> data(new char[capacity]);
      if (size) std::memcpy(data.get() + front, Data(), size);
      m_data = std::move(data);
      m_capacity = capacity;
    }
    m_begin = front;
    m_end = front + size;
  }

  std::unique_ptr<char[]> m_data;
  size_t m_capacity = 0;
  size_t m_begin = 0;
  size_t m_end = 0;
};

DWORD ReadLength(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
         static_cast<DWORD>(b[3]) << 24;
}

enum class PipeState { Listening, Connected, Disconnected };

// One end of a pipe: the state every handle of it (duplicates included) shares.
class PipeEnd {
 public:
  PipeEnd(bool server, DWORD type, DWORD readMode) : server(server), type(type), readMode(readMode) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~PipeEnd() {
    if (deleteOnClose && name) RemoveStaleSocket(*name);
    if (wakeFd >= 0) ::close(wakeFd);
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  const bool server;
  const DWORD type;
  const DWORD readMode;
  DWORD outBufferSize = 0;
  DWORD inBufferSize = 0;
  DWORD maxInstances = 0;
  std::shared_ptr<Listener> listener;  // server ends made here
  std::optional<PipePath> name;        // ends opened by name
  std::atomic<bool> deleteOnClose{false};
  std::atomic<PipeState> state{PipeState::Connected};
  std::mutex stateMutex;  // connect and disconnect

  std::mutex readMutex;   // one reader at a time
  std::mutex writeMutex;  // one frame at a time on the wire; guards the backlog
  // Framed bytes of posted messages that the pipe had no room for, sent
  // before anything written after them; `backlogSent` of them left already.
  std::string backlog;
  size_t backlogSent = 0;
  std::mutex rxMutex;     // rx and the frame being read
  ReceiveBuffer rx;
  bool inFrame = false;  // the current frame's header was taken
  size_t frameLeft = 0;  // its payload bytes not yet taken

  // Cancellation: CancelIoEx bumps the sequence and signals wakeFd; calls that
  // began before it see the change and give up.
  std::mutex ioMutex;
  int pending = 0;
  int toWake = 0;
  std::uint64_t cancelSeq = 0;
  int wakeFd = -1;
  bool wakeSignalled = false;  // wakeFd holds a count not yet drained

  // Whether a read can start without a receive: a header or a frame is at hand.
  bool HeaderAtHand() {
    std::lock_guard lock(rxMutex);
    return inFrame || rx.Size() >= kHeaderSize;
  }

  // A new connection starts with nothing of the old one.
  void ForgetUnread() {
    {
      std::lock_guard lock(rxMutex);
      rx.Clear();
      inFrame = false;
      frameLeft = 0;
    }
    std::lock_guard lock(writeMutex);
    std::string().swap(backlog);
    backlogSent = 0;
  }

  // Under ioMutex. Skipped while nothing was signalled: this runs on every call.
  void DrainWake() {
    if (!wakeSignalled) return;
    std::uint64_t value;
    while (::read(wakeFd, &value, sizeof value) > 0) {
    }
    wakeSignalled = false;
  }

  BOOL Cancel() {
    std::lock_guard lock(ioMutex);
    if (pending == 0) return Fail(ERROR_NOT_FOUND);
    ++cancelSeq;
    toWake = pending;
    const std::uint64_t one = 1;
    if (::write(wakeFd, &one, sizeof one) < 0) return FailWithErrno(errno);
    wakeSignalled = true;
    return TRUE;
  }

  DWORD NotConnectedError() const {
    return state == PipeState::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
  }
};

// One blocking call on a pipe end, which CancelIoEx can end.
class PendingIo {
 public:
  explicit PendingIo(PipeEnd& end) : m_end(end) {
    std::lock_guard lock(end.ioMutex);
    if (end.pending++ == 0) end.DrainWake();
    m_seq = end.cancelSeq;
  }
  ~PendingIo() {
    std::lock_guard lock(m_end.ioMutex);
    --m_end.pending;
    if (m_seq != m_end.cancelSeq && --m_end.toWake == 0) m_end.DrainWake();
  }
  PendingIo(const PendingIo&) = delete;
  PendingIo& operator=(const PendingIo&) = delete;

  // Waits until `fd` is ready for `events` (or hung up); FALSE with the last
  // error set when cancelled, or ERROR_TIMEOUT once `milliseconds` have passed.
  BOOL Wait(int fd, short events, DWORD milliseconds = INFINITE) {
    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    for (;;) {
      int timeout = -1;
      if (!forever) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Fail(ERROR_TIMEOUT);
        timeout = static_cast<int>(std::min<long long>(left, INT32_MAX));
      }
      pollfd polls[2] = {{fd, events, 0}, {m_end.wakeFd, POLLIN, 0}};
      const int ready = ::poll(polls, 2, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return FailWithErrno(errno);
      }
      if (ready == 0) continue;
      if (polls[1].revents & POLLIN) {
        {
          std::lock_guard lock(m_end.ioMutex);
          if (m_seq != m_end.cancelSeq) return Fail(ERROR_OPERATION_ABORTED);
        }
        // A cancel meant for calls older than this one; they are leaving.
        if (polls[0].revents == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
      }
      return TRUE;
    }
  }

 private:
  PipeEnd& m_end;
  std::uint64_t m_seq;
};

DWORD ReadErrorFromErrno(int err) {
  return err == 0 || err == ECONNRESET ? ERROR_BROKEN_PIPE : Win32ErrorFromErrno(err);
}

class PipeObject : public HandleObject {
 public:
  PipeObject(int fd, std::shared_ptr<PipeEnd> end) : HandleObject(fd), m_end(std::move(end)) {}

  DWORD FileType() const override { return FILE_TYPE_PIPE; }
  BOOL Read(void* buffer, DWORD size, DWORD* read) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* written) override;
  // Sends each buffer as one message, all in one go; `whole` counts the
  // messages that left completely.
  BOOL WriteMessages(const PipeBuffer* messages, DWORD count, DWORD* whole);
  BOOL PostMessages(const PipeBuffer* messages, DWORD count, size_t backlogLimit, BOOL* backlogged);
  BOOL Flush();
  BOOL WaitForInput(DWORD milliseconds);
  std::shared_ptr<HandleObject> Duplicate(int fd) const override {
    return std::make_shared<PipeObject>(fd, m_end);
  }
  BOOL SetDeleteDisposition(bool deleteFile) override {
    if (!m_end->name) return Fail(ERROR_INVALID_PARAMETER);
    m_end->deleteOnClose = deleteFile;
    return TRUE;
  }

  PipeEnd& End() const { return *m_end; }
  BOOL Peek(char* buffer, DWORD size, DWORD* copied, DWORD* available, DWORD* leftThisMessage);
  BOOL Connect();
  BOOL Disconnect();

 private:
  // Moves up to `want` bytes that have arrived into rx without waiting:
  // the count, 0 when none is waiting, -1 at the end of the stream or on an
  // error (errno; 0 for the end). Under rxMutex.
  ssize_t Pull(size_t want);
  // Takes the next frame's header when it has arrived: 1 taken, 0 not yet,
  // -1 failed (last error set). Byte-mode readers skip empty frames.
  int TakeHeader(bool skipEmpty);
  // Reads up to `want` bytes of the current frame, waiting for them; the
  // count taken. `ok` is false (last error set) when it stopped short.
  DWORD ReadPayload(PendingIo& io, char* buffer, DWORD want, bool& ok);
  BOOL ReadMessage(char* buffer, DWORD size, DWORD* read);
  BOOL ReadBytes(char* buffer, DWORD size, DWORD* read);
  // Sends what the backlog holds without waiting, under writeMutex: 1 when it
  // is empty, 0 when the pipe is full, -1 failed (last error set).
  int SendBacklog();

  std::shared_ptr<PipeEnd> m_end;
};

ssize_t PipeObject::Pull(size_t want) {
  for (;;) {
    const ssize_t n = ::recv(Fd(), m_end->rx.Reserve(want), want, MSG_DONTWAIT);
    if (n > 0) {
      m_end->rx.Commit(static_cast<size_t>(n));
      return n;
    }
    if (n == 0) {
      errno = 0;
      return -1;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

int PipeObject::TakeHeader(bool skipEmpty) {
  PipeEnd& end = *m_end;
  std::lock_guard lock(end.rxMutex);
  while (!end.inFrame) {
    if (end.rx.Size() < kHeaderSize) {
      if (Pull(kReadAhead) < 0) {
        Fail(ReadErrorFromErrno(errno));
        return -1;
      }
      if (end.rx.Size() < kHeaderSize) return 0;
    }
    end.frameLeft = ReadLength(end.rx.Data());
    end.rx.Consume(kHeaderSize);
    end.inFrame = end.frameLeft != 0 || !skipEmpty;
  }
  return 1;
}

DWORD PipeObject::ReadPayload(PendingIo& io, char* buffer, DWORD want, bool& ok) {
  PipeEnd& end = *m_end;
  DWORD got = 0;
  ok = true;
  while (got < want) {
    {
      std::lock_guard lock(end.rxMutex);
      size_t n = std::min<size_t>(end.rx.Size(), want - got);
      if (n > 0) {
        std::memcpy(buffer + got, end.rx.Data(), n);
        end.rx.Consume(n);
      } else {
        const ssize_t r = ::recv(Fd(), buffer + got, want - got, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ok = false;
          Fail(ReadErrorFromErrno(r == 0 ? 0 : errno));
          return got;
        }
        n = r > 0 ? static_cast<size_t>(r) : 0;
      }
      if (n > 0) {
        got += static_cast<DWORD>(n);
        end.frameLeft -= n;
        if (end.frameLeft == 0) end.inFrame = false;
        continue;
      }
    }
    if (!io.Wait(Fd(), POLLIN)) {
      ok = false;
      return got;
    }
  }
  return got;
}

BOOL PipeObject::ReadMessage(char* buffer, DWORD size, DWORD* read) {
  PipeEnd& end = *m_end;
  PendingIo io(end);
  // A reader mostly comes before its message: waiting first saves a receive that finds nothing.
  if (!end.HeaderAtHand() && !io.Wait(Fd(), POLLIN)) return FALSE;
  for (;;) {
    const int header = TakeHeader(false);
    if (header < 0) return FALSE;
    if (header > 0) break;
    if (!io.Wait(Fd(), POLLIN)) return FALSE;
  }
  DWORD want;
  {
    std::lock_guard lock(end.rxMutex);
    want = static_cast<DWORD>(std::min<size_t>(size, end.frameLeft));
    if (end.frameLeft == 0) end.inFrame = false;  // an empty message
  }
  bool ok;
  const DWORD got = ReadPayload(io, buffer, want, ok);
  if (!ok) {
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
      // Nothing of the message is lost to a cancelled read.
      std::lock_guard lock(end.rxMutex);
      end.rx.Unread(buffer, got);
      end.frameLeft += got;
      end.inFrame = true;
    }
    return Fail(error);
  }
  *read = got;
  std::lock_guard lock(end.rxMutex);
  return end.inFrame ? Fail(ERROR_MORE_DATA) : TRUE;
}

BOOL PipeObject::ReadBytes(char* buffer, DWORD size, DWORD* read) {
  PendingIo io(*m_end);
  if (!m_end->HeaderAtHand() && !io.Wait(Fd(), POLLIN)) return FALSE;
  DWORD total = 0;
  // Goes on into further messages only while they have arrived, but never
  // returns in the middle of one unless the buffer is full.
  while (total < size) {
    const int header = TakeHeader(true);
    if (header < 0) {
      if (total > 0) break;
      return FALSE;
    }
    if (header == 0) {
      if (total > 0) break;
      if (!io.Wait(Fd(), POLLIN)) return FALSE;
      continue;
    }
    DWORD want;
    {
      std::lock_guard lock(m_end->rxMutex);
      want = static_cast<DWORD>(std::min<size_t>(size - total, m_end->frameLeft));
    }
    bool ok;
    total += ReadPayload(io, buffer + total, want, ok);
    if (!ok) {
      if (total > 0) break;
      return FALSE;
    }
  }
  *read = total;
  return TRUE;
}

BOOL PipeObject::Read(void* buffer, DWORD size, DWORD* read) {
  PipeEnd& end = *m_end;
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  if (size == 0) return TRUE;
  std::lock_guard reader(end.readMutex);
  auto* out = static_cast<char*>(buffer);
  return end.readMode == PIPE_READMODE_MESSAGE ? ReadMessage(out, size, read) : ReadBytes(out, size, read);
}

BOOL PipeObject::Write(const void* buffer, DWORD size, DWORD* written) {
  const PipeBuffer message{buffer, size};
  DWORD whole = 0;
  if (!WriteMessages(&message, 1, &whole)) return FALSE;
  *written = size;
  return TRUE;
}

namespace {

// The frames of `messages` one after another, as they go on the wire.
void AppendFramed(std::string& out, const PipeBuffer* messages, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    const DWORD size = messages[i].size;
    for (DWORD b = 0; b < kHeaderSize; ++b) out += static_cast<char>(size >> (8 * b));
    out.append(static_cast<const char*>(messages[i].data), size);
  }
}

DWORD WriteErrorFromErrno(int err) {
  return err == EPIPE || err == ECONNRESET ? ERROR_NO_DATA : Win32ErrorFromErrno(err);
}

}  // namespace

int PipeObject::SendBacklog() {
  PipeEnd& end = *m_end;
  while (end.backlogSent < end.backlog.size()) {
    const ssize_t n = ::send(Fd(), end.backlog.data() + end.backlogSent, end.backlog.size() - end.backlogSent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      end.backlogSent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail(WriteErrorFromErrno(errno));
    return -1;
  }
  std::string().swap(end.backlog);  // a burst's memory goes with it
  end.backlogSent = 0;
  return 1;
}

BOOL PipeObject::PostMessages(const PipeBuffer* messages, DWORD count, size_t backlogLimit, BOOL* backlogged) {
  PipeEnd& end = *m_end;
  *backlogged = FALSE;
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  if (count > kMaxGather) return Fail(ERROR_INVALID_PARAMETER);
  size_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += kHeaderSize + messages[i].size;
  std::lock_guard writer(end.writeMutex);
  if (end.backlog.size() == end.backlogSent) {
    // Nothing waits: straight to the wire, and only the rest is kept.
    size_t sent = 0;
    unsigned char headers[kMaxGather][kHeaderSize];
    iovec parts[2 * kMaxGather];
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD b = 0; b < kHeaderSize; ++b) headers[i][b] = static_cast<unsigned char>(messages[i].size >> (8 * b));
      parts[2 * i] = {headers[i], kHeaderSize};
      parts[2 * i + 1] = {const_cast<void*>(messages[i].data), messages[i].size};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2 * count;
    for (;;) {
      const ssize_t n = ::sendmsg(Fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent = static_cast<size_t>(n);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Fail(WriteErrorFromErrno(errno));
    }
    if (sent == total) return TRUE;
    std::string framed;
    framed.reserve(total);
    AppendFramed(framed, messages, count);
    end.backlog.assign(framed, sent);
    end.backlogSent = 0;
    *backlogged = TRUE;
    return TRUE;
  }
  if (end.backlog.size() - end.backlogSent + total > backlogLimit) {
    *backlogged = TRUE;
    return Fail(ERROR_NOT_ENOUGH_QUOTA);
  }
  if (end.backlogSent > 0 && end.backlogSent >= end.backlog.size() / 2) {
    end.backlog.erase(0, end.backlogSent);
    end.backlogSent = 0;
  }
  AppendFramed(end.backlog, messages, count);
  *backlogged = TRUE;
  return TRUE;
}

BOOL PipeObject::Flush() {
  PipeEnd& end = *m_end;
  PendingIo io(end);
  for (;;) {
    {
      std::lock_guard writer(end.writeMutex);
      if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
      const int sent = SendBacklog();
      if (sent > 0) return TRUE;
      if (sent < 0) return FALSE;
    }
    // The lock is free while the reader takes its time, so posting never waits.
    if (!io.Wait(Fd(), POLLOUT)) return FALSE;
  }
}

BOOL PipeObject::WriteMessages(const PipeBuffer* messages, DWORD count, DWORD* whole) {
  PipeEnd& end = *m_end;
  *whole = 0;
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  if (count > kMaxGather) return Fail(ERROR_INVALID_PARAMETER);
  {
    std::unique_lock writer(end.writeMutex);
    if (end.backlog.size() != end.backlogSent) {
      // Behind what was posted before: join the backlog and wait until it is out.
      AppendFramed(end.backlog, messages, count);
      writer.unlock();
      if (!Flush()) return FALSE;
      *whole = count;
      return TRUE;
    }
  }
  unsigned char headers[kMaxGather][kHeaderSize];
  iovec parts[2 * kMaxGather];
  size_t ends[kMaxGather];  // where each message ends in the stream of this write
  size_t total = 0;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD size = messages[i].size;
    for (DWORD b = 0; b < kHeaderSize; ++b) headers[i][b] = static_cast<unsigned char>(size >> (8 * b));
    parts[2 * i] = {headers[i], kHeaderSize};
    parts[2 * i + 1] = {const_cast<void*>(messages[i].data), size};
    total += kHeaderSize + size;
    ends[i] = total;
  }
  std::lock_guard writer(end.writeMutex);
  PendingIo io(end);
  iovec* next = parts;
  size_t left = 2 * count;
  size_t sent = 0;
  auto countWhole = [&] {
    while (*whole < count && ends[*whole] <= sent) ++*whole;
  };
  while (sent < total) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = left;
    const ssize_t n = ::sendmsg(Fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      auto rest = static_cast<size_t>(n);
      for (; left > 0 && rest >= next->iov_len; --left, ++next) rest -= next->iov_len;
      if (left > 0) {  // the part the kernel took only in part
        next->iov_base = static_cast<char*>(next->iov_base) + rest;
        next->iov_len -= rest;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (io.Wait(Fd(), POLLOUT)) continue;
      // Half a message would leave the reader out of step: end the pipe instead.
      countWhole();
      if (sent != (*whole ? ends[*whole - 1] : 0)) ::shutdown(Fd(), SHUT_RDWR);
      return FALSE;
    }
    countWhole();
    return Fail(WriteErrorFromErrno(errno));
  }
  *whole = count;
  return TRUE;
}

BOOL PipeObject::WaitForInput(DWORD milliseconds) {
  PipeEnd& end = *m_end;
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  {
    PendingIo io(end);
    if (!io.Wait(Fd(), POLLIN | POLLRDHUP, milliseconds)) return FALSE;
  }
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  // A peer that has gone and left nothing more to take in would wake every
  // wait at once: say so instead.
  pollfd poll{Fd(), POLLIN | POLLRDHUP, 0};
  int unread = 0;
  if (::poll(&poll, 1, 0) == 1 && (poll.revents & (POLLRDHUP | POLLHUP | POLLERR)) &&
      ::ioctl(Fd(), FIONREAD, &unread) == 0 && unread == 0)
    return Fail(ERROR_BROKEN_PIPE);
  return TRUE;
}

BOOL PipeObject::Peek(char* buffer, DWORD size, DWORD* copied, DWORD* available, DWORD* leftThisMessage) {
  PipeEnd& end = *m_end;
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  std::lock_guard lock(end.rxMutex);
  bool ended = false;
  int error = 0;
  while (end.rx.Size() < kPeekLimit) {
    const ssize_t n = Pull(std::min(kPeekChunk, kPeekLimit - end.rx.Size()));
    if (n == 0) break;
    if (n < 0) {
      ended = true;
      error = errno;
      break;
    }
  }

  const bool messages = end.type == PIPE_TYPE_MESSAGE;
  const char* data = end.rx.Data();
  const size_t buffered = end.rx.Size();
  size_t pos = 0;
  size_t total = 0;
  size_t copiedBytes = 0;
  size_t firstMessage = 0;
  bool inFrame = end.inFrame;
  size_t frameLeft = end.frameLeft;
  for (bool first = true;; first = false) {
    if (!inFrame) {
      if (buffered - pos < kHeaderSize) break;
      frameLeft = ReadLength(data + pos);
      pos += kHeaderSize;
    }
    inFrame = false;
    const size_t present = std::min(frameLeft, buffered - pos);
    if (messages && present < frameLeft) break;  // a message counts once it is whole
    if (first) firstMessage = frameLeft;
    if (buffer && (first || !messages)) {
      const size_t n = std::min<size_t>(present, size - copiedBytes);
      std::memcpy(buffer + copiedBytes, data + pos, n);
      copiedBytes += n;
    }
    total += present;
    pos += present;
    if (present < frameLeft) break;
  }
  if (total == 0 && ended) return Fail(ReadErrorFromErrno(error));
  if (copied) *copied = static_cast<DWORD>(copiedBytes);
  if (available) *available = static_cast<DWORD>(std::min<size_t>(total, 0xFFFFFFFF));
  if (leftThisMessage) *leftThisMessage = messages ? static_cast<DWORD>(firstMessage - std::min(firstMessage, copiedBytes)) : 0;
  return TRUE;
}

namespace {

// A descriptor held back for the moment none is left: it makes room to
// accept a client only to close it, so that the client learns at once.
int g_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
std::mutex g_spareMutex;

// accept4 on the listening socket; with no descriptor left the waiting
// client is taken off the queue and closed, and the call fails with EMFILE.
int AcceptClient(int listening) {
  const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  std::lock_guard lock(g_spareMutex);
  if (g_spareFd >= 0) ::close(g_spareFd);
  const int refused = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (refused >= 0) ::close(refused);
  g_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  errno = refused >= 0 ? EMFILE : EAGAIN;
  return -1;
}

}  // namespace

BOOL PipeObject::Connect() {
  PipeEnd& end = *m_end;
  std::lock_guard lock(end.stateMutex);
  if (end.state == PipeState::Connected) return Fail(ERROR_PIPE_CONNECTED);
  const int listening = end.listener->Fd();
  // The accepted socket takes the instance's descriptor, so the handle value stays.
  auto attach = [&](int fd) -> BOOL {
    const bool moved = ::dup3(fd, Fd(), O_CLOEXEC) >= 0;
    const int err = errno;
    ::close(fd);
    if (!moved) return FailWithErrno(err);
    end.ForgetUnread();
    end.state = PipeState::Connected;
    return TRUE;
  };
  int fd = AcceptClient(listening);
  if (fd >= 0) return attach(fd) ? Fail(ERROR_PIPE_CONNECTED) : FALSE;  // the client came first
  if (errno == EMFILE) return Fail(ERROR_TOO_MANY_OPEN_FILES);
  PendingIo io(end);
  for (;;) {
    if (!io.Wait(listening, POLLIN)) return FALSE;
    fd = AcceptClient(listening);
    if (fd >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return errno == EMFILE ? Fail(ERROR_TOO_MANY_OPEN_FILES) : FailWithErrno(errno);
  }
  return attach(fd);
}

BOOL PipeObject::Disconnect() {
  PipeEnd& end = *m_end;
  std::lock_guard lock(end.stateMutex);
  if (end.state == PipeState::Listening) return Fail(ERROR_PIPE_LISTENING);
  if (end.state == PipeState::Connected) {
    ::shutdown(Fd(), SHUT_RDWR);
    if (::dup3(end.listener->Fd(), Fd(), O_CLOEXEC) < 0) return FailWithErrno(errno);
    end.ForgetUnread();
    end.state = PipeState::Disconnected;
  }
  return TRUE;
}

std::shared_ptr<PipeObject> LookupPipe(HANDLE handle) { return LookupHandleAs<PipeObject>(handle); }

// A socket is a server end when its local address is a bound name.
bool HasBoundName(int fd, bool peer) {
  sockaddr_un address{};
  socklen_t size = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return rc == 0 && size > offsetof(sockaddr_un, sun_path) + 1 && address.sun_path[0] != '\0';
}

}  // namespace

std::shared_ptr<HandleObject> AdoptPipeSocket(int fd) {
  int domain = 0, type = 0, listening = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) return nullptr;
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return nullptr;
  size = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
  const bool server = HasBoundName(fd, false);
  // Named pipes are message pipes; an unnamed pair is what CreatePipe gives: bytes.
  const bool named = server || HasBoundName(fd, true);
  auto end = std::make_shared<PipeEnd>(server, named ? PIPE_TYPE_MESSAGE : PIPE_TYPE_BYTE,
                                       named && server ? PIPE_READMODE_MESSAGE : PIPE_READMODE_BYTE);
  if (listening) end->state = PipeState::Listening;
  return std::make_shared<PipeObject>(fd, std::move(end));
}

BOOL WritePipeMessages(HANDLE pipe, const PipeBuffer* messages, DWORD count, DWORD* whole) {
  DWORD ignored = 0;
  if (!whole) whole = &ignored;
  *whole = 0;
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  if (!messages && count) return Fail(ERROR_INVALID_PARAMETER);
  return object->WriteMessages(messages, count, whole);
}

BOOL PostPipeMessages(HANDLE pipe, const PipeBuffer* messages, DWORD count, size_t backlogLimit, BOOL* backlogged) {
  BOOL ignored = FALSE;
  if (!backlogged) backlogged = &ignored;
  *backlogged = FALSE;
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  if (!messages && count) return Fail(ERROR_INVALID_PARAMETER);
  return object->PostMessages(messages, count, backlogLimit, backlogged);
}

BOOL FlushPipe(HANDLE pipe) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  return object->Flush();
}

BOOL WaitForPipeInput(HANDLE pipe, DWORD milliseconds) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  return object->WaitForInput(milliseconds);
}

HANDLE OpenPipeClient(const std::wstring& name, DWORD /*access*/) {
  PipePath path;
  if (!ResolvePipeName(name.c_str(), path)) return INVALID_HANDLE_VALUE;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailWithErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  UnixAddress address;
  if (!address.Set(path.socket) || ::connect(fd, address.Get(), address.Size()) != 0) {
    const int err = errno;
    ::close(fd);
    // No socket, or one whose server is gone: no such pipe.
    if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK)
      Fail(ERROR_FILE_NOT_FOUND);
    else if (err == EAGAIN)
      Fail(ERROR_PIPE_BUSY);
    else
      FailWithErrno(err);
    return INVALID_HANDLE_VALUE;
  }
  auto end = std::make_shared<PipeEnd>(false, PIPE_TYPE_MESSAGE, PIPE_READMODE_BYTE);
  end->name = path;
  return RegisterHandle(std::make_shared<PipeObject>(fd, std::move(end)));
}

BOOL DeletePipeName(const std::wstring& name) {
  PipePath path;
  if (!ResolvePipeName(name.c_str(), path)) return FALSE;
  return RemoveStaleSocket(path);
}

}  // namespace Platform

using namespace Platform;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD /*defaultTimeOut*/, LPSECURITY_ATTRIBUTES securityAttributes) {
  PipePath path;
  if (!ResolvePipeName(name, path)) return INVALID_HANDLE_VALUE;
  const DWORD type = pipeMode & PIPE_TYPE_MESSAGE;
  const DWORD readMode = pipeMode & PIPE_READMODE_MESSAGE;
  if ((openMode & PIPE_ACCESS_DUPLEX) == 0 || (readMode && !type) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((openMode & FILE_FLAG_OVERLAPPED) || (pipeMode & PIPE_NOWAIT)) {
    Fail(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  const mode_t mode = SocketMode(securityAttributes);

  std::shared_ptr<Listener> listener;
  {
    auto& table = Listeners();
    std::lock_guard lock(table.mutex);
    auto& slot = table.listeners[path.socket.native()];
    listener = slot.lock();
    if (listener && (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE)) {
      Fail(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (!listener) {
      listener = Listener::Create(path, mode);
      if (!listener) return INVALID_HANDLE_VALUE;
      slot = listener;
    }
  }
  const int fd = ::fcntl(listener->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    FailWithErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  auto end = std::make_shared<PipeEnd>(true, type, readMode);
  end->outBufferSize = outBufferSize;
  end->inBufferSize = inBufferSize;
  end->maxInstances = maxInstances;
  end->name = listener->Path();
  end->listener = std::move(listener);
  end->state = PipeState::Listening;
  return RegisterHandle(std::make_shared<PipeObject>(fd, std::move(end)));
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES /*pipeAttributes*/, DWORD /*size*/) {
  if (!readPipe || !writePipe) return Fail(ERROR_INVALID_PARAMETER);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return FailWithErrno(errno);
  for (int i = 0; i < 2; ++i) {
    auto end = std::make_shared<PipeEnd>(false, PIPE_TYPE_BYTE, PIPE_READMODE_BYTE);
    *(i == 0 ? readPipe : writePipe) = RegisterHandle(std::make_shared<PipeObject>(ends[i], std::move(end)));
  }
  return TRUE;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  if (overlapped) return Fail(ERROR_NOT_SUPPORTED);
  if (!object->End().listener) return Fail(ERROR_INVALID_FUNCTION);
  return object->Connect();
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  if (!object->End().listener) return Fail(ERROR_INVALID_FUNCTION);
  return object->Disconnect();
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  return object->Peek(static_cast<char*>(buffer), buffer ? bufferSize : 0, bytesRead, totalBytesAvail,
                      bytesLeftThisMessage);
}

BOOL GetNamedPipeInfo(HANDLE pipe, LPDWORD flags, LPDWORD outBufferSize, LPDWORD inBufferSize,
                      LPDWORD maxInstances) {
  auto object = LookupPipe(pipe);
  if (!object) return FALSE;
  const PipeEnd& end = object->End();
  if (flags) *flags = end.type | (end.server ? PIPE_SERVER_END : PIPE_CLIENT_END);
  if (outBufferSize) *outBufferSize = end.outBufferSize;
  if (inBufferSize) *inBufferSize = end.inBufferSize;
  if (maxInstances) *maxInstances = end.maxInstances;
  return TRUE;
}

namespace {

// The credentials the client of a connected server end connected with.
bool ClientCredentials(HANDLE pipe, ucred& credentials) {
  auto object = LookupPipe(pipe);
  if (!object) return false;
  PipeEnd& end = object->End();
  if (!end.server) return Fail(ERROR_NOT_SUPPORTED);
  if (end.state != PipeState::Connected) return Fail(end.NotConnectedError());
  socklen_t size = sizeof credentials;
  if (::getsockopt(object->Fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return FailWithErrno(errno);
  return true;
}

}  // namespace

BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId) {
  if (!clientProcessId) return LookupPipe(pipe) ? Fail(ERROR_INVALID_PARAMETER) : FALSE;
  ucred credentials{};
  if (!ClientCredentials(pipe, credentials)) return FALSE;
  *clientProcessId = static_cast<ULONG>(credentials.pid);
  return TRUE;
}

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
  ucred credentials{};
  if (!ClientCredentials(pipe, credentials)) return FALSE;
  HANDLE token = OpenTokenHandle(ProcessTokenOfUser(credentials.uid), TOKEN_QUERY | TOKEN_DUPLICATE);
  if (!token) return FALSE;
  const BOOL impersonating = ImpersonateLoggedOnUser(token);
  const DWORD error = GetLastError();
  CloseHandle(token);
  return impersonating ? TRUE : Fail(error);
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  auto object = LookupHandle(file);
  if (!object) return FALSE;
  auto pipe = std::dynamic_pointer_cast<PipeObject>(object);
  // Only pipes have calls that block; nothing else is ever pending.
  if (!pipe || overlapped) return Fail(ERROR_NOT_FOUND);
  return pipe->End().Cancel();
}

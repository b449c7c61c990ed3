#include "platform/ipc/mutex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace Platform {
namespace {

constexpr std::uint32_t kMagic = 0x3158'4D54;  // "TMX1"
// Byte-range locks on the mutex file (open-file-description locks, released
// when the last descriptor of an open goes, also when a process dies):
constexpr off_t kGateByte = 0;  // held exclusively while a handle opens or creates
constexpr off_t kLiveByte = 1;  // held shared by every open; free means the object is gone

struct SharedMutex {
  std::uint32_t magic;
  pthread_mutex_t mutex;
};

// One mapping per mutex object and process. The robust list of a thread that
// owns the mutex points into this memory, so it stays mapped until the owner
// lets go, even when every handle was closed before.
struct Mapping {
  Mapping(int descriptor, SharedMutex* memory) : fd(descriptor), shared(memory) {}
  ~Mapping() {
    ::munmap(shared, sizeof(SharedMutex));
    ::close(fd);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  int fd;  // shares the open's live lock, so the object lives as long as the mapping
  SharedMutex* shared;
  std::mutex stateLock;  // over the three fields below, among threads of this process
  pid_t ownerTid = 0;    // the thread of this process that owns the mutex, or 0
  unsigned depth = 0;
  std::shared_ptr<Mapping> whileOwned;  // set while a thread of this process owns it
};

struct MappingTable {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<Mapping>> mappings;
};

MappingTable& Mappings() {
  static MappingTable* table = new MappingTable;  // outlives every static destructor
  return *table;
}

class MutexObject : public HandleObject {
 public:
  MutexObject(int fd, std::shared_ptr<Mapping> mapping) : HandleObject(fd), m_mapping(std::move(mapping)) {}

  DWORD Wait(DWORD milliseconds) override {
    pthread_mutex_t* mutex = &m_mapping->shared->mutex;
    int rc;
    if (milliseconds == INFINITE) {
      rc = ::pthread_mutex_lock(mutex);
    } else if (milliseconds == 0) {
      rc = ::pthread_mutex_trylock(mutex);
    } else {
      timespec deadline{};
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += milliseconds / 1000;
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
      if (deadline.tv_nsec >= 1'000'000'000) deadline.tv_sec += 1, deadline.tv_nsec -= 1'000'000'000;
      rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (rc == EBUSY || rc == ETIMEDOUT) return WAIT_TIMEOUT;
    const bool abandoned = rc == EOWNERDEAD;
    if (abandoned) {
      ::pthread_mutex_consistent(mutex);
    } else if (rc != 0) {
      SetLastError(rc == EAGAIN ? ERROR_TOO_MANY_POSTS : Win32ErrorFromErrno(rc));
      return WAIT_FAILED;
    }
    Mapping& mapping = *m_mapping;
    std::lock_guard lock(mapping.stateLock);
    if (abandoned) mapping.depth = 0;  // the dead owner may have been a thread of ours
    if (mapping.depth++ == 0) {
      mapping.ownerTid = static_cast<pid_t>(GetCurrentThreadId());
      mapping.whileOwned = m_mapping;
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  BOOL Release() {
    Mapping& mapping = *m_mapping;
    std::shared_ptr<Mapping> keep;  // dropped only after the unlock below
    {
      std::lock_guard lock(mapping.stateLock);
      if (mapping.ownerTid != static_cast<pid_t>(GetCurrentThreadId())) return Fail(ERROR_NOT_OWNER);
      if (--mapping.depth == 0) {
        mapping.ownerTid = 0;
        keep = std::move(mapping.whileOwned);
      }
    }
    // Fails only when our thread id was reused after the real owner died.
    if (::pthread_mutex_unlock(&mapping.shared->mutex) != 0) return Fail(ERROR_NOT_OWNER);
    return TRUE;
  }

  // A thread that ended owning the mutex left it abandoned; the kernel has
  // dropped it from that thread's robust list, so the mapping may go now.
  void OnClose() override {
    Mapping& mapping = *m_mapping;
    std::shared_ptr<Mapping> keep;
    std::lock_guard lock(mapping.stateLock);
    if (mapping.ownerTid != 0 && ::tgkill(::getpid(), mapping.ownerTid, 0) != 0 && errno == ESRCH) {
      mapping.ownerTid = 0;
      mapping.depth = 0;
      keep = std::move(mapping.whileOwned);
    }
  }

 private:
  std::shared_ptr<Mapping> m_mapping;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  int Release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

bool SetByteLock(int fd, short type, off_t byte, bool wait) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  while (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Lays a fresh mutex into the (empty or stale) file.
bool InitialiseFile(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, sizeof(SharedMutex)) != 0) return FailWithErrno(errno);
  void* memory = ::mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return FailWithErrno(errno);
  auto* shared = static_cast<SharedMutex*>(memory);
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  const int rc = ::pthread_mutex_init(&shared->mutex, &attributes);
  ::pthread_mutexattr_destroy(&attributes);
  if (rc == 0) shared->magic = kMagic;
  ::munmap(memory, sizeof(SharedMutex));
  return rc == 0 ? TRUE : FailWithErrno(rc);
}

// The process's mapping of the mutex file behind `fd`, made on first use.
std::shared_ptr<Mapping> AttachMapping(int fd) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return FailWithErrno(errno), nullptr;
  auto& table = Mappings();
  std::lock_guard lock(table.lock);
  auto& slot = table.mappings[{info.st_dev, info.st_ino}];
  if (auto existing = slot.lock()) return existing;
  if (info.st_size < static_cast<off_t>(sizeof(SharedMutex))) return Fail(ERROR_INVALID_HANDLE), nullptr;
  void* memory = ::mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return FailWithErrno(errno), nullptr;
  auto* shared = static_cast<SharedMutex*>(memory);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (shared->magic != kMagic || own < 0) {
    ::munmap(memory, sizeof(SharedMutex));
    if (own >= 0) ::close(own);
    return Fail(ERROR_INVALID_HANDLE), nullptr;
  }
  auto mapping = std::make_shared<Mapping>(own, shared);
  slot = mapping;
  return mapping;
}

HANDLE RegisterMutex(Descriptor& fd, std::shared_ptr<Mapping> mapping, bool takeOwnership) {
  auto object = std::make_shared<MutexObject>(fd.Release(), std::move(mapping));
  if (takeOwnership) object->Wait(INFINITE);  // a fresh mutex: immediate
  return RegisterHandle(std::move(object));
}

// Mutex names are case-sensitive and may hold any character; the file name
// keeps letters, digits and a few marks, and escapes the rest as %XX of UTF-8.
std::string FileNameFor(std::wstring_view name) {
  std::string out;
  for (unsigned char c : ToUtf8(name)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '_' || c == '{' || c == '}' || (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  if (out.size() <= 200) return out;
  // Too long for one file name: a prefix and the SHA-256 of the whole.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(out.data(), out.size(), digest, &length, EVP_sha256(), nullptr);
  std::string shortName = out.substr(0, 100) + "~";
  for (unsigned int i = 0; i < length; ++i) {
    static const char digits[] = "0123456789abcdef";
    shortName += digits[digest[i] >> 4];
    shortName += digits[digest[i] & 15];
  }
  return shortName;
}

HANDLE OpenNamed(std::wstring_view name, bool create, bool initialOwner) {
  if (name.size() > MAX_PATH) return Fail(ERROR_FILENAME_EXCED_RANGE), nullptr;
  const auto path = MachineFolder("run/mutexes") / FileNameFor(name);
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  Descriptor fd(::open(path.c_str(), flags, 0600));
  if (fd.Get() < 0) return FailWithErrno(errno), nullptr;
  if (!SetByteLock(fd.Get(), F_WRLCK, kGateByte, true)) return FailWithErrno(errno), nullptr;
  // Nobody holds the live byte: no handle is open anywhere, the object is gone.
  const bool fresh = SetByteLock(fd.Get(), F_WRLCK, kLiveByte, false);
  if (fresh && !create) return Fail(ERROR_FILE_NOT_FOUND), nullptr;
  if (fresh && !InitialiseFile(fd.Get())) return nullptr;
  if (!SetByteLock(fd.Get(), F_RDLCK, kLiveByte, false)) return FailWithErrno(errno), nullptr;
  auto mapping = AttachMapping(fd.Get());
  if (!mapping) return nullptr;
  // Taken before the gate opens, so no other opener can get it first.
  HANDLE handle = RegisterMutex(fd, std::move(mapping), fresh && initialOwner);
  SetByteLock(Platform::FdFromHandle(handle), F_UNLCK, kGateByte, false);
  SetLastError(create && !fresh ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE CreateUnnamed(bool initialOwner) {
  Descriptor fd(::memfd_create("tarvex-mutex", MFD_CLOEXEC));
  if (fd.Get() < 0) return FailWithErrno(errno), nullptr;
  if (!InitialiseFile(fd.Get())) return nullptr;
  auto mapping = AttachMapping(fd.Get());
  if (!mapping) return nullptr;
  HANDLE handle = RegisterMutex(fd, std::move(mapping), initialOwner);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

}  // namespace
}  // namespace Platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  if (!name || !*name) return Platform::CreateUnnamed(initialOwner);
  return Platform::OpenNamed(name, true, initialOwner);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (!name || !*name) return Platform::Fail(ERROR_INVALID_PARAMETER), nullptr;
  return Platform::OpenNamed(name, false, false);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = Platform::LookupHandleAs<Platform::MutexObject>(mutex);
  return object ? object->Release() : FALSE;
}

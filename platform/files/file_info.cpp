/*
 * Keeps a per-file record of Windows attribute bits and a creation time, and merges it with statx
 * results into a FileInfo. Each public call builds a Target that names the file by descriptor,
 * path or folder entry. Query stats the target, takes the record from the KeptRecords cache or
 * from ReadRecord, and derives the Windows view from both. ReadRecord and WriteRecord use the
 * extended attribute and fall back to a side record file only when the file system rejects
 * extended attributes. Each store reads the whole record, changes one part and writes it back, so
 * the other part survives.
 */
#include "platform/files/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/core/clock.h"
#include "platform/core/file_stamp.h"
#include "platform/core/system_root.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

constexpr const char* kAttributeName = "user.tarvex.win";
// Bits of Record::flags that say which of the other fields hold a stored value; a zeroed record
// has neither.
constexpr std::uint32_t kHasAttributes = 1;
constexpr std::uint32_t kHasCreationTime = 2;

struct Record {
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint64_t creationTime = 0;
};
// The record is written and read as raw bytes, so this 16-byte layout is the stored format of both
// the attribute and the side record.
static_assert(sizeof(Record) == 16);

// A file named by an open descriptor, by its path, or by its name in an open
// folder (whose path is `folder`).
struct Target {
  // Stat and GetAttribute pick the form by testing fd first, then folderFd, then path.
  int fd = -1;
  const char* path = nullptr;
  int folderFd = -1;
  const char* name = nullptr;
  const fs::path* folder = nullptr;
};

bool Stat(const Target& target, struct statx& st, unsigned mask) {
  if (target.fd >= 0) return ::statx(target.fd, "", AT_EMPTY_PATH, mask, &st) == 0;
  if (target.folderFd >= 0) return ::statx(target.folderFd, target.name, 0, mask, &st) == 0;
  return ::statx(AT_FDCWD, target.path, 0, mask, &st) == 0;
}

ssize_t GetAttribute(const Target& target, void* value, size_t size) {
  if (target.fd >= 0) return ::fgetxattr(target.fd, kAttributeName, value, size);
  // getxattr takes only a path, so the entry's path is joined from folder and name.
  if (target.folderFd >= 0) return ::getxattr((target.folder->native() + '/' + target.name).c_str(), kAttributeName, value, size);
  return ::getxattr(target.path, kAttributeName, value, size);
}

bool NoExtendedAttributes(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

fs::path SideRecord(dev_t device, ino_t inode) {
  return MachineFolder("filemeta") / (std::to_string(device) + "-" + std::to_string(inode));
}

fs::path SideRecord(const Target& target) {
  struct statx st {};
  // An empty path tells callers the file could not be stat'ed; errno is left as statx set it.
  if (!Stat(target, st, STATX_INO)) return {};
  return SideRecord(makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino);
}

// False with errno set when the file cannot be read; a file without a record
// gives an empty one.
bool ReadRecord(const Target& target, Record& record, bool* fromAttribute = nullptr) {
  record = {};
  if (fromAttribute) *fromAttribute = true;
  const ssize_t n = GetAttribute(target, &record, sizeof record);
  // Only a value of exactly 16 bytes counts as a record.
  if (n == static_cast<ssize_t>(sizeof record)) return true;
  record = {};
  // A shorter value is ignored, and ERANGE means a value longer than 16 bytes; both give an empty
  // record and success.
  if (n >= 0 || errno == ENODATA || errno == ERANGE) return true;  // absent or not ours
  if (fromAttribute) *fromAttribute = false;
  // Only a file system without extended attributes falls back to the side record; any other error
  // fails the read.
  if (!NoExtendedAttributes(errno)) return false;
  const fs::path side = SideRecord(target);
  if (side.empty()) return false;
  std::ifstream in(side, std::ios::binary);
  // A missing side record leaves the record empty; a short read zeroes a partly filled one.
  if (in && !in.read(reinterpret_cast<char*>(&record), sizeof record)) record = {};
  return true;
}

bool WriteRecord(const Target& target, const Record& record) {
  const int rc = target.fd >= 0 ? ::fsetxattr(target.fd, kAttributeName, &record, sizeof record, 0)
                                : ::setxattr(target.path, kAttributeName, &record, sizeof record, 0);
  if (rc == 0) return true;
  if (!NoExtendedAttributes(errno)) return false;
  const fs::path side = SideRecord(target);
  if (side.empty()) return false;
  // The record goes to a temporary file named with the process id and is then renamed over the
  // side record, so a reader sees either the old or the new 16 bytes.
  const fs::path temp = side.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(reinterpret_cast<const char*>(&record), sizeof record)) {
      errno = EIO;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, side, ec);
  // The rename error is copied to errno to keep the false-with-errno convention.
  if (ec) errno = ec.value();
  return !ec;
}

ULONGLONG Ticks(const statx_timestamp& time) {
  return TicksFromTimespec(timespec{static_cast<time_t>(time.tv_sec), static_cast<long>(time.tv_nsec)});
}

// Records read from extended attributes, kept per file while its change time stays
// the same (writing the attribute changes it): a listing or a query of a file
// already seen costs one status query. Only change times older than the coarse
// clock before the query are trusted, so no later change can keep the same time.
class KeptRecords {
 public:
  // A hit needs the same device and inode and an identical change time; any change to the file
  // since Keep makes it a miss.
  bool Find(const struct statx& st, Record& record) {
    std::lock_guard lock(m_mutex);
    const auto found = m_records.find(KeyOf(st));
    if (found == m_records.end() || !Same(found->second.changed, st.stx_ctime)) return false;
    record = found->second.record;
    return true;
  }
  void Keep(const struct statx& st, const timespec& clockBefore, const Record& record) {
    const timespec changed{static_cast<time_t>(st.stx_ctime.tv_sec), static_cast<long>(st.stx_ctime.tv_nsec)};
    FileStamp stamp;
    stamp.present = true;
    stamp.changed = changed;
    // Nothing is kept unless Settled accepts the change time against the clock read before the
    // status query.
    if (!Settled(stamp, clockBefore)) return;
    std::lock_guard lock(m_mutex);
    // At the limit the whole map is dropped rather than single entries.
    if (m_records.size() >= kMaxRecords) m_records.clear();
    m_records[KeyOf(st)] = {st.stx_ctime, record};
  }

 private:
  static constexpr size_t kMaxRecords = 65536;
  struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return key.inode * 0x9E3779B97F4A7C15ull ^ key.device; }
  };
  struct Kept {
    statx_timestamp changed;
    Record record;
  };
  static Key KeyOf(const struct statx& st) {
    return {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
  }
  static bool Same(const statx_timestamp& a, const statx_timestamp& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }

  std::mutex m_mutex;
  std::unordered_map<Key, Kept, KeyHash> m_records;
};

KeptRecords& Records() {
  static auto* kept = new KeptRecords;  // queried until the very end of the process
  return *kept;
}

bool Query(const Target& target, FileInfo& info) {
  // Read before statx so Keep can judge whether the change time is settled.
  const timespec clockBefore = FileTimeClock();
  struct statx st {};
  if (!Stat(target, st, STATX_BASIC_STATS | STATX_BTIME)) return false;
  // A link opened as itself carries no attributes of its own.
  const bool link = S_ISLNK(st.stx_mode);
  Record record;
  // Links never look up a record, so theirs stays empty.
  if (!link && !Records().Find(st, record)) {
    bool fromAttribute = false;
    if (!ReadRecord(target, record, &fromAttribute)) return false;
    // Only attribute-backed records are cached: writing a side record leaves the file's change
    // time alone, so a cached copy would never be noticed as stale.
    if (fromAttribute) Records().Keep(st, clockBefore, record);
  }
  const bool folder = S_ISDIR(st.stx_mode);
  const DWORD stored = record.attributes & kSettableFileAttributes;
  // Example: after storing FILE_ATTRIBUTE_NORMAL alone, the flag is set but stored is 0, so the
  // file reads as FILE_ATTRIBUTE_NORMAL; with no flag it reads as FILE_ATTRIBUTE_ARCHIVE.
  if (link)
    info.attributes = FILE_ATTRIBUTE_REPARSE_POINT;
  else if (folder)
    info.attributes = FILE_ATTRIBUTE_DIRECTORY | stored;
  else if (record.flags & kHasAttributes)
    info.attributes = stored ? stored : FILE_ATTRIBUTE_NORMAL;
  else
    info.attributes = FILE_ATTRIBUTE_ARCHIVE;
  info.lastAccessTime = Ticks(st.stx_atime);
  info.lastWriteTime = Ticks(st.stx_mtime);
  // Creation time comes from the record, else the birth time if statx returned one, else the last
  // write time.
  if (record.flags & kHasCreationTime)
    info.creationTime = record.creationTime;
  else
    info.creationTime = (st.stx_mask & STATX_BTIME) ? Ticks(st.stx_btime) : info.lastWriteTime;
  info.size = folder ? 0 : st.stx_size;
  // The device number is cut to 32 bits for the serial.
  info.volumeSerial = static_cast<DWORD>(makedev(st.stx_dev_major, st.stx_dev_minor));
  info.fileIndex = st.stx_ino;
  info.links = st.stx_nlink;
  return true;
}

bool StoreAttributes(const Target& target, DWORD attributes) {
  Record record;
  // A failed read aborts the store, so a stored creation time is never overwritten by an empty
  // record.
  if (!ReadRecord(target, record)) return false;
  record.flags |= kHasAttributes;
  // FILE_ATTRIBUTE_NORMAL is outside kSettableFileAttributes, so passing it alone stores 0 with
  // the flag set.
  record.attributes = attributes & kSettableFileAttributes;
  return WriteRecord(target, record);
}

}  // namespace

bool QueryFileInfo(const fs::path& host, FileInfo& info) { return Query(Target{-1, host.c_str()}, info); }
bool QueryFileInfo(int fd, FileInfo& info) { return Query(Target{fd, nullptr}, info); }
bool QueryFileInfo(int folderFd, const fs::path& folder, const char* name, FileInfo& info) {
  return Query(Target{-1, nullptr, folderFd, name, &folder}, info);
}

bool StoreFileAttributes(const fs::path& host, DWORD attributes) {
  return StoreAttributes(Target{-1, host.c_str()}, attributes);
}
bool StoreFileAttributes(int fd, DWORD attributes) { return StoreAttributes(Target{fd, nullptr}, attributes); }

bool StoreCreationTime(int fd, ULONGLONG ticks) {
  Record record;
  // Read first so the stored attribute bits are kept.
  if (!ReadRecord(Target{fd, nullptr}, record)) return false;
  record.flags |= kHasCreationTime;
  record.creationTime = ticks;
  return WriteRecord(Target{fd, nullptr}, record);
}

bool CopyFileAttributes(int fromFd, int toFd) {
  Record from, to;
  if (!ReadRecord(Target{fromFd, nullptr}, from) || !ReadRecord(Target{toFd, nullptr}, to)) return false;
  // Only the attribute flag and bits move; the target keeps its own creation time. A source
  // without attributes clears the target's flag, so it reads as archive again.
  to.flags = (to.flags & ~kHasAttributes) | (from.flags & kHasAttributes);
  to.attributes = from.attributes;
  return WriteRecord(Target{toFd, nullptr}, to);
}

void ForgetFileMetadata(dev_t device, ino_t inode) {
  std::error_code ec;
  const fs::path side = SystemRoot() / "filemeta";
  // Without the filemeta folder no side record can exist, so nothing is removed; errors are
  // ignored.
  if (fs::is_directory(side, ec)) fs::remove(SideRecord(device, inode), ec);
}

}  // namespace Platform

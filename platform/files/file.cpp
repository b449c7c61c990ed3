/*
 * Carries out the Windows file calls on host files. CreateFileW sends pipe, volume device and
 * stream names to their own code and tries a quick open of an existing file for reading. Otherwise
 * it maps the name, asks FileProtection, and opens through OpenHost, which applies the Windows
 * rules for dispositions, attributes and folders. Sharing modes are modelled with
 * open-file-description read locks on single bytes far past the data: each open locks bytes for
 * what it holds and what it refuses, then probes the opposite bytes held by others. DeleteAccess
 * takes the same locks for deletes and renames, and FileObject keeps the access mask, folder flag
 * and path for the handle calls and for delete-on-close.
 */
#include "platform/files/file.h"
#include "platform/files/file_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/environment.h"
#include "platform/core/spelled_path.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"
#include "platform/security/security_descriptor.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

constexpr wchar_t kPendingOperations[] = L"PendingFileRenameOperations";

// Sharing locks sit one byte each this far into the file, past any real data.
constexpr off_t kShareLockBase = 0x7FFFFFFFFFFF0000;
// The order puts what a reading open locks, and what it looks at, next to each other
// for each usual sharing (read; read and write; all): one lock call and one look.
enum ShareByte { kHoldsWrite, kHoldsDelete, kRefusesRead, kHoldsRead, kRefusesDelete, kRefusesWrite, kHoldsImage };
// The two tables pair up by index (0 read, 1 write, 2 delete), matching wants and refuses in
// TakeShareLocks.
constexpr int kHolds[3] = {kHoldsRead, kHoldsWrite, kHoldsDelete};
constexpr int kRefuses[3] = {kRefusesRead, kRefusesWrite, kRefusesDelete};

// GENERIC_ALL appears in every group, so a full-access open holds read, write and delete together.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteRights = DELETE | GENERIC_ALL;
constexpr DWORD kWriteAttributeRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES;

// A one-byte lock at kShareLockBase plus byte; callers widen l_len to cover a run.
struct flock ShareLock(int byte, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareLockBase + byte;
  lock.l_len = 1;
  return lock;
}

// Calls `each(first, count)` for every run of adjacent bytes in `mask` (bit i: byte i).
template <typename Each>
bool ForEachRun(unsigned mask, Each each) {
  // The loop stops once no set bit is left at or above byte. Example: mask 0b1101 calls each(0, 1)
  // and then each(2, 2).
  for (int byte = 0; mask >> byte; ++byte) {
    if (!(mask >> byte & 1)) continue;
    int count = 1;
    while (mask >> (byte + count) & 1) ++count;
    // A false from each ends the walk and is returned, so the first failed lock or the first
    // conflict found stops it.
    if (!each(byte, count)) return false;
    byte += count;
  }
  return true;
}

// One lock call per run of adjacent bytes: the same locks as byte by byte.
bool LockBytes(int fd, unsigned mask) {
  // Read locks never conflict with one another, so any number of opens can hold the same byte;
  // only a descriptor that cannot read fails to take them.
  return ForEachRun(mask, [fd](int first, int count) {
    struct flock lock = ShareLock(first, F_RDLCK);
    lock.l_len = count;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  });
}

// Probes with a write lock whether any other open file description holds a read lock on the bytes;
// F_OFD_GETLK does not report the caller's own locks, so this open's locks never count against it.
bool OthersHoldAny(int fd, unsigned mask) {
  return !ForEachRun(mask, [fd](int first, int count) {
    struct flock lock = ShareLock(first, F_WRLCK);
    lock.l_len = count;
    // A failed probe counts as held, so an error shows up as a conflict.
    return !(::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK);
  });
}

// Records this open's access and sharing on the file and answers whether it
// conflicts with another open. Both sides lock before they look, so two racing
// opens may both fail but never both succeed.
bool TakeShareLocks(int fd, DWORD access, DWORD share, bool deleting) {
  // Execute rights count as reading, and a delete-on-close open counts as deleting.
  const bool wants[3] = {(access & (kReadRights | GENERIC_EXECUTE | FILE_EXECUTE)) != 0,
                         (access & kWriteRights) != 0, deleting || (access & kDeleteRights) != 0};
  if (!wants[0] && !wants[1] && !wants[2]) return true;  // attribute-only opens never conflict
  const bool refuses[3] = {!(share & FILE_SHARE_READ), !(share & FILE_SHARE_WRITE), !(share & FILE_SHARE_DELETE)};
  unsigned locked = 0, looked = 0;
  for (int i = 0; i < 3; ++i) {
    // Example: reading with FILE_SHARE_READ only locks bytes 3 to 5 (kHoldsRead, kRefusesDelete,
    // kRefusesWrite) and probes bytes 0 to 2 (kHoldsWrite, kHoldsDelete, kRefusesRead), which is
    // one lock call and one probe.
    if (wants[i]) locked |= 1u << kHolds[i], looked |= 1u << kRefuses[i];
    if (refuses[i]) locked |= 1u << kRefuses[i], looked |= 1u << kHolds[i];
  }
  // A descriptor that cannot lock (write-only, or no lock support) opts out.
  if (!LockBytes(fd, locked)) return true;
  // The locks stay in place when a conflict is found; the caller closes the descriptor, which
  // drops them.
  return !OthersHoldAny(fd, looked);
}

bool EndsWithSeparator(std::wstring_view name) { return !name.empty() && IsSeparator(name.back()); }

// ERROR_FILE_NOT_FOUND when the folder exists, else ERROR_PATH_NOT_FOUND.
DWORD MissingError(const fs::path& host) {
  struct stat st {};
  const bool parent = ::stat(host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return parent ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorForErrno(int err, const fs::path& host) {
  if (err == ENOENT) return MissingError(host);
  return Win32ErrorFromErrno(err, true);
}

// A Windows path of three characters, such as C:\, is a drive root.
bool IsDriveRoot(const fs::path& host) { return ToWindowsPath(host).size() == 3; }

bool ReadOnly(const fs::path& host) {
  FileInfo info;
  return QueryFileInfo(host, info) && (info.attributes & FILE_ATTRIBUTE_READONLY);
}

// Only an open of an existing file that neither writes, nor names a reparse point, nor ends in a
// separator may use the quick way.
bool ReadsExisting(DWORD access, DWORD disposition, DWORD flagsAndAttributes, bool trailingSeparator) {
  return !(flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) && !(access & kWriteRights) &&
         disposition == OPEN_EXISTING && !trailingSeparator;
}

// Reading an existing file: the open itself finds the file, and its descriptor tells
// what it is. `settled` is false when anything else came of it (missing, a folder, a
// failure of the open): the caller takes the full way then.
int OpenExistingForReading(const fs::path& host, DWORD access, DWORD share, DWORD flagsAndAttributes,
                           bool& settled) {
  settled = false;
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
  const int fd = ::open(host.c_str(), flags);
  // Any failed open leaves settled false, so the full way then reports the error after its own
  // checks.
  if (fd < 0) return -1;
  struct stat st {};
  // A folder is left to the full way, which decides by FILE_FLAG_BACKUP_SEMANTICS.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  settled = true;
  const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // Only a deleting open can be refused by the file's attributes (a read-only file).
  if (deleteOnClose || (access & kDeleteRights)) {
    FileInfo info;
    const bool known = QueryFileInfo(fd, info);
    // errno is taken right after the query so that the close below cannot change the error
    // reported.
    const int error = errno;
    if (!known || (info.attributes & FILE_ATTRIBUTE_READONLY)) {
      ::close(fd);
      return Fail(known ? ERROR_ACCESS_DENIED : ErrorForErrno(error, host)), -1;
    }
  }
  // Delete-on-close counts as delete access for the sharing locks.
  if (!TakeShareLocks(fd, access, share, deleteOnClose)) {
    ::close(fd);
    return Fail(ERROR_SHARING_VIOLATION), -1;
  }
  SetLastError(ERROR_SUCCESS);
  return fd;
}

// Opens a host file the way CreateFileW does. -1 with the last error set on failure;
// on success the last error is 183 where Windows reports an existing file.
int OpenHost(const fs::path& host, bool trailingSeparator, DWORD access, DWORD share, DWORD disposition,
             DWORD flagsAndAttributes, bool& folder) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return Fail(ERROR_INVALID_PARAMETER), -1;
  const bool writing = (access & kWriteRights) != 0;
  const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // Truncating needs write access.
  if (disposition == TRUNCATE_EXISTING && !writing) return Fail(ERROR_INVALID_PARAMETER), -1;
  // Only the bits in kSettableFileAttributes are kept as attributes; the other bits of the flags
  // word are left out.
  const DWORD requested = flagsAndAttributes & kSettableFileAttributes;

  const bool linkItself = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  const bool changing = writing || disposition == CREATE_ALWAYS;
  // refuses applies the attribute rules: a read-only file refuses writing, deleting and being
  // created over.
  const auto refuses = [&](const FileInfo& info) {
    if ((info.attributes & FILE_ATTRIBUTE_READONLY) &&
        (writing || deleteOnClose || (access & kDeleteRights) || disposition == CREATE_ALWAYS))
      return true;
    // Overwriting a hidden or system file must name those attributes again.
    return disposition == CREATE_ALWAYS &&
           (info.attributes & ~requested & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
  };
  // The quick way returns only when it settled the outcome; otherwise the loop below looks at the
  // name again from the start.
  if (ReadsExisting(access, disposition, flagsAndAttributes, trailingSeparator)) {
    bool settled = false;
    const int fd = OpenExistingForReading(host, access, share, flagsAndAttributes, settled);
    if (settled) {
      folder = false;
      return fd;
    }
  }
  // Two attempts: if the name is created or turns into a link between the stat and the open, the
  // loop goes round once more, and a second such race ends in ERROR_ACCESS_DENIED below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    // With FILE_FLAG_OPEN_REPARSE_POINT, lstat sees a link itself; otherwise stat follows it, so
    // S_ISLNK below can be true only with that flag.
    const bool exists = (linkItself ? ::lstat(host.c_str(), &st) : ::stat(host.c_str(), &st)) == 0;
    // A stat failure other than ENOENT is reported at once.
    if (!exists && errno != ENOENT) return Fail(ErrorForErrno(errno, host)), -1;
    folder = exists && S_ISDIR(st.st_mode);
    int fd = -1;
    if (exists && S_ISLNK(st.st_mode)) {
      // The link itself, never its target: a descriptor that only names it.
      if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS), -1;
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) return Fail(ERROR_ACCESS_DENIED), -1;
      fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(ErrorForErrno(errno, host)), -1;
      // OPEN_ALWAYS on an existing name succeeds with ERROR_ALREADY_EXISTS, as it does for files
      // further down.
      SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return fd;
    }
    if (folder) {
      if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS), -1;
      // A folder opens only with backup semantics, and never with a disposition that would replace
      // or truncate it.
      if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
          disposition == TRUNCATE_EXISTING)
        return Fail(ERROR_ACCESS_DENIED), -1;
      fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (exists) {
      if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS), -1;
      // An existing file named with a trailing separator is an invalid name, because the separator
      // claims a folder.
      if (trailingSeparator) return Fail(ERROR_INVALID_NAME), -1;
      // An open that may change the file is refused before it opens anything;
      // any other is checked on the descriptor it opened.
      if (changing) {
        FileInfo info;
        if (!QueryFileInfo(host, info)) return Fail(ErrorForErrno(errno, host)), -1;
        if (refuses(info)) return Fail(ERROR_ACCESS_DENIED), -1;
      }
    } else {
      // A missing name fails only for the dispositions that need it to exist; the others create it
      // below.
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
        return Fail(MissingError(host)), -1;
      if (trailingSeparator) return Fail(ERROR_INVALID_NAME), -1;
    }

    if (!folder) {
      // appendOnly holds only when FILE_APPEND_DATA is the sole write right, so every write goes
      // to the end.
      const bool appendOnly = (access & kWriteRights) == FILE_APPEND_DATA;
      int flags = O_CLOEXEC | O_NOCTTY;
      // Reading too lets the descriptor take its sharing locks.
      flags |= writing ? O_RDWR : O_RDONLY;
      if (appendOnly) flags |= O_APPEND;
      if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
      // O_EXCL makes creation fail with EEXIST if the name appeared after the stat, and the loop
      // then decides again.
      if (!exists) flags |= O_CREAT | O_EXCL;
      if (linkItself) flags |= O_NOFOLLOW;
      fd = ::open(host.c_str(), flags, 0666);
      if (fd < 0 && linkItself && errno == ELOOP) continue;  // became a link meanwhile: decide again
      // A write-only request on a file the host will not open for reading falls back to O_WRONLY;
      // that descriptor cannot take read locks, so TakeShareLocks lets it through.
      if (fd < 0 && errno == EACCES && writing && !(access & kReadRights))
        fd = ::open(host.c_str(), (flags & ~O_RDWR) | O_WRONLY, 0666);
      if (fd < 0 && !exists && errno == EEXIST) continue;  // created meanwhile: decide again
      // An open of an existing file that changes nothing has its attributes checked after opening,
      // on the descriptor when there is one.
      if (exists && !changing) {
        // When the open failed, the name's attributes still come first.
        const int openError = errno;
        FileInfo info;
        const bool known = fd >= 0 ? QueryFileInfo(fd, info) : QueryFileInfo(host, info);
        const int error = errno;
        if (!known || refuses(info)) {
          if (fd >= 0) ::close(fd);
          return Fail(known ? ERROR_ACCESS_DENIED : ErrorForErrno(error, host)), -1;
        }
        // errno is put back so that a failed open still reports its own error below.
        errno = openError;
      }
    }
    if (fd < 0) return Fail(ErrorForErrno(errno, host)), -1;

    // Sharing is checked before truncation, so a refused open leaves the contents as they were.
    if (!TakeShareLocks(fd, access, share, deleteOnClose)) {
      ::close(fd);
      return Fail(ERROR_SHARING_VIOLATION), -1;
    }
    if (exists && !folder && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) &&
        ::ftruncate(fd, 0) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Win32ErrorFromErrno(err)), -1;
    }
    // New files, and files created over, carry the requested attributes and the archive bit.
    if (!folder && (!exists || disposition == CREATE_ALWAYS)) {
      const DWORD attributes = requested | FILE_ATTRIBUTE_ARCHIVE;
      // A new file whose attributes are only the archive bit skips the store, while a file created
      // over always has its attributes written again.
      if (exists || attributes != FILE_ATTRIBUTE_ARCHIVE) StoreFileAttributes(fd, attributes);
    }
    // CreateFileW keeps this last error across registering the handle.
    SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                        : ERROR_SUCCESS);
    return fd;
  }
  // Reached only when both attempts lost a race.
  return Fail(ERROR_ACCESS_DENIED), -1;
}

// Holds a file open with DELETE access for a rename or deletion, so that an open
// which refuses FILE_SHARE_DELETE blocks it as on Windows.
class DeleteAccess {
 public:
  // O_NOFOLLOW keeps a link from standing in for its target; if the open fails, m_fd stays
  // negative and Granted lets the caller go on.
  DeleteAccess(const fs::path& host, bool folder) {
    m_fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  }
  ~DeleteAccess() {
    if (m_fd >= 0) ::close(m_fd);
  }
  DeleteAccess(const DeleteAccess&) = delete;
  DeleteAccess& operator=(const DeleteAccess&) = delete;
  bool Granted() const {
    // Probes delete access while sharing everything, so it conflicts only with opens that refuse
    // FILE_SHARE_DELETE.
    return m_fd < 0 || TakeShareLocks(m_fd, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true);
  }
  // A loaded module's image may be renamed but neither deleted nor replaced.
  bool ImageLoaded() const { return m_fd >= 0 && OthersHoldAny(m_fd, 1u << kHoldsImage); }

 private:
  int m_fd = -1;
};

bool HostPathOf(LPCWSTR name, fs::path& host) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  return ToHostPath(name, host);
}

void Forget(const struct stat& st) {
  // The stat was taken before the name was removed, so a count of one means the last name is gone
  // and the metadata is dropped; with other names left it is kept.
  if (st.st_nlink <= 1) ForgetFileMetadata(st.st_dev, st.st_ino);
}

// Syncs the parent folder so that the rename itself reaches the disk.
bool SyncFolderOf(const fs::path& host) {
  const int fd = ::open(host.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Copies data, attributes and the last write time of one open file into another.
bool CopyContents(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return false;
  for (;;) {
    // copy_file_range moves up to 1 GiB per call; the errors that mean it cannot work for these
    // files fall back to a read and write loop, which goes on from the offsets it already
    // advanced.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    char buffer[65536];
    for (;;) {
      const ssize_t r = ::read(from, buffer, sizeof buffer);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(r - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += w;
      }
    }
    break;
  }
  // The times are set after the data, because writing would update the last write time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(to, times);
  CopyFileAttributes(from, to);
  return true;
}

// Windows path normalisation without touching the disk, as GetFullPathNameW does it.
bool FullWindowsPath(std::wstring_view input, std::wstring& out) {
  if (input.empty()) return Fail(ERROR_INVALID_NAME);
  std::wstring text(input);
  if (text.size() >= 4 && text.compare(0, 4, L"\\\\?\\") == 0) {
    out = text;
    return true;
  }
  for (auto& c : text)
    if (c == L'/') c = L'\\';
  // trailing is taken before parsing so that a final separator survives into the result.
  const bool trailing = text.back() == L'\\';
  std::wstring cwd;
  {
    std::error_code ec;
    cwd = ToWindowsPath(fs::current_path(ec));
  }
  std::wstring prefix;  // "C:" or "\\server\share"
  std::wstring rest;
  auto isDrive = [](const std::wstring& t) { return t.size() >= 2 && std::iswalpha(t[0]) && t[1] == L':'; };
  // Example: \\srv\share\a\..\b gives the prefix \\srv\share and the parts [b], so the result is
  // \\srv\share\b.
  if (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') {
    // UNC or device: the first two components are the root.
    size_t i = 2;
    for (int n = 0; n < 2 && i <= text.size(); ++n) {
      const size_t j = text.find(L'\\', i);
      i = j == std::wstring::npos ? text.size() + 1 : j + 1;
    }
    prefix = text.substr(0, std::min(i - 1, text.size()));
    rest = i <= text.size() ? text.substr(i) : L"";
  } else if (isDrive(text)) {
    prefix = std::wstring(1, static_cast<wchar_t>(std::towupper(text[0]))) + L":";
    rest = text.substr(2);
    // Example: with C:\work as the current folder, C:x gives C:\work\x, while D:x gives D:\x.
    if (rest.empty() || rest[0] != L'\\')  // drive-relative
      rest = (cwd[0] == prefix[0] ? cwd.substr(2) : std::wstring(L"\\")) + L"\\" + rest;
  } else if (text[0] == L'\\') {
    prefix = cwd.substr(0, 2);
    rest = text;
  } else {
    prefix = cwd.substr(0, 2);
    rest = cwd.substr(2) + L"\\" + text;
  }
  std::vector<std::wstring> parts;
  size_t i = 0;
  // Empty and . parts vanish, and .. drops the previous part but never climbs above the root.
  while (i <= rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring::npos) j = rest.size();
    std::wstring part = rest.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  // Trailing dots and spaces of the last part are stripped, and a part made only of them
  // disappears.
  if (!trailing && !parts.empty()) {
    auto& last = parts.back();
    while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.pop_back();
    if (last.empty()) parts.pop_back();
  }
  out = prefix;
  for (const auto& part : parts) out += L"\\" + part;
  // An empty result or a trailing separator ends in a separator, so C:\.. gives C:\.
  if (parts.empty() || trailing) out += L"\\";
  return true;
}

// Appends "\\??\\<path>" and an empty new name to the pending operations the
// system carries out at its next start; only an administrator may.
BOOL ScheduleDeletionAtRestart(LPCWSTR fileName) {
  if (!fileName || !*fileName) return Fail(ERROR_INVALID_PARAMETER);
  // An effective user id of 0 on the host is what counts as an administrator.
  if (::geteuid() != 0) return Fail(ERROR_ACCESS_DENIED);
  std::wstring full;
  if (!FullWindowsPath(fileName, full)) return FALSE;
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                                   nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Fail(status);
  // The list is pairs of (path, new name), each text with its terminator, then one more terminator.
  std::wstring operations;
  DWORD type = 0, size = 0;
  // The first call only asks for the size; a missing value, or one of another type, starts a new
  // list.
  if (RegQueryValueExW(key, kPendingOperations, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ && size > 0) {
    // One character more than the data needs, so an odd byte count or a missing final terminator
    // still leaves the text NUL-ended.
    std::wstring data(size / 2 + 1, L'\0');
    size = static_cast<DWORD>(data.size() * 2);
    if (RegQueryValueExW(key, kPendingOperations, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
        ERROR_SUCCESS) {
      size_t position = 0;
      // Only complete pairs are carried over; a path without its new name ends the walk, as does
      // the list's terminator.
      while (position < data.size() && data[position] != L'\0') {
        const size_t pathEnd = data.find(L'\0', position);
        const size_t nameEnd = pathEnd == std::wstring::npos ? std::wstring::npos : data.find(L'\0', pathEnd + 1);
        if (nameEnd == std::wstring::npos) break;
        operations.append(data, position, nameEnd + 1 - position);
        position = nameEnd + 1;
      }
    }
  }
  operations += L"\\??\\" + full;
  operations.append(3, L'\0');  // its terminator, the empty new name and the list's terminator
  status = RegSetValueExW(key, kPendingOperations, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(operations.data()),
                          static_cast<DWORD>(operations.size() * 2));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return Fail(status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

// Holds a module's file open as long as the returned descriptor lives: it holds read, refuses
// writers and marks the image, so DeleteAccess::ImageLoaded stops deletes and replacements. On
// failure errno survives the close.
int HoldModuleImage(const fs::path& host) {
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!LockBytes(fd, 1u << kHoldsRead | 1u << kRefusesWrite | 1u << kHoldsImage)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

FileObject::FileObject(int fd, DWORD access, bool folder, fs::path path, bool deleteOnClose)
    : HandleObject(fd), m_access(access), m_folder(folder), m_path(std::move(path)), m_deleteOnClose(deleteOnClose) {}

BOOL FileObject::SetDeleteDisposition(bool deleteFile) {
  // Folders cannot take a delete disposition here.
  if (m_folder) return Fail(ERROR_INVALID_PARAMETER);
  if (!(m_access & kDeleteRights)) return Fail(ERROR_ACCESS_DENIED);
  m_deleteOnClose = deleteFile;
  return TRUE;
}

bool FileObject::CanRead() const { return (m_access & kReadRights) != 0; }
bool FileObject::CanWrite() const { return (m_access & kWriteRights) != 0; }
bool FileObject::CanWriteAttributes() const { return (m_access & kWriteAttributeRights) != 0; }

// A single read; a shorter answer than asked, including zero at the end of the file, is still
// success.
BOOL FileObject::Read(void* buffer, DWORD size, DWORD* read) {
  *read = 0;
  if (m_folder) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanRead()) return Fail(ERROR_ACCESS_DENIED);
  for (;;) {
    const ssize_t n = ::read(Fd(), buffer, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWithErrno(errno);
    *read = static_cast<DWORD>(n);
    return TRUE;
  }
}

BOOL FileObject::Write(const void* buffer, DWORD size, DWORD* written) {
  *written = 0;
  if (m_folder) return Fail(ERROR_INVALID_FUNCTION);
  if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  const auto* bytes = static_cast<const char*>(buffer);
  // Loops until every byte is written, so a short write never reaches the caller; on a failure,
  // *written holds what was written before it.
  while (*written < size) {
    const ssize_t n = ::write(Fd(), bytes + *written, size - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailWithErrno(errno);
    *written += static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL FileObject::Flush() {
  if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  return ::fsync(Fd()) == 0 ? TRUE : FailWithErrno(errno);
}

void FileObject::OnClose() {
  // Nothing happens without the flag or without a path.
  if (!m_deleteOnClose || m_path.empty()) return;
  // Only while the name still leads to this file.
  struct stat mine {}, named {};
  // Comparing device and inode keeps a file that took the name after the open from being deleted
  // in this file's place.
  if (::fstat(Fd(), &mine) != 0 || ::lstat(m_path.c_str(), &named) != 0) return;
  if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return;
  if (m_folder ? ::rmdir(m_path.c_str()) == 0 : ::unlink(m_path.c_str()) == 0) Forget(mine);
}

}  // namespace Platform

using namespace Platform;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  // Pipe names belong to the named-pipe facility.
  std::wstring pipeName;
  if (ParsePipeName(fileName, pipeName)) return OpenPipeClient(fileName, desiredAccess);
  if (IsVolumeDeviceName(fileName)) return OpenVolumeDevice(fileName);
  if (IsFileStreamName(fileName)) return OpenFileStream(fileName, desiredAccess, creationDisposition);

  const bool deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  fs::path host;
  // A plain read of an existing file opens the path as spelled first: when that
  // opens a file, it is the one the full mapping would give (it stats that path first).
  if (ReadsExisting(desiredAccess, creationDisposition, flagsAndAttributes, EndsWithSeparator(fileName)) &&
      !(desiredAccess & kDeleteRights) && !deleteOnClose) {
    // A failure to spell the path ends the call without trying the full mapping.
    if (!SpelledHostPath(fileName, host)) return INVALID_HANDLE_VALUE;
    bool settled = false;
    const int fd = OpenExistingForReading(host, desiredAccess, shareMode, flagsAndAttributes, settled);
    if (settled) {
      // A settled failure already carries its last error from OpenExistingForReading.
      if (fd < 0) return INVALID_HANDLE_VALUE;
      HANDLE handle = RegisterHandle(std::make_shared<FileObject>(fd, desiredAccess, false, host, false));
      SetLastError(ERROR_SUCCESS);
      return handle;
    }
  }
  if (!ToHostPath(fileName, host)) return INVALID_HANDLE_VALUE;
  std::error_code exists;
  // Only an open that could change the file asks FileProtection, and OPEN_ALWAYS counts only when
  // it would create the file.
  const bool changes = (desiredAccess & (kWriteRights | kDeleteRights)) || (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ||
                       creationDisposition == CREATE_NEW || creationDisposition == CREATE_ALWAYS ||
                       creationDisposition == TRUNCATE_EXISTING ||
                       (creationDisposition == OPEN_ALWAYS && !fs::exists(host, exists));
  if (changes && FileProtection::DeniesChange(host)) return INVALID_HANDLE_VALUE;
  bool folder = false;
  const int fd = OpenHost(host, EndsWithSeparator(fileName), desiredAccess, shareMode, creationDisposition,
                          flagsAndAttributes, folder);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // The last error from OpenHost, which may be ERROR_ALREADY_EXISTS, is saved around
  // RegisterHandle and set again afterwards.
  const DWORD lastError = GetLastError();
  HANDLE handle = RegisterHandle(std::make_shared<FileObject>(fd, desiredAccess, folder, host, deleteOnClose));
  SetLastError(lastError);
  return handle;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  int whence = 0;
  switch (moveMethod) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  const off_t result = ::lseek(object->Fd(), static_cast<off_t>(distance.QuadPart), whence);
  // A position before the start fails with EINVAL, which becomes ERROR_NEGATIVE_SEEK.
  if (result < 0) return errno == EINVAL ? Fail(ERROR_NEGATIVE_SEEK) : FailWithErrno(errno);
  if (newPointer) newPointer->QuadPart = result;
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER);
  struct stat st {};
  if (::fstat(object->Fd(), &st) != 0) return FailWithErrno(errno);
  // A folder reports size 0, whatever the host gives.
  size->QuadPart = object->IsFolder() ? 0 : st.st_size;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (!object->CanWrite()) return Fail(ERROR_ACCESS_DENIED);
  // The file ends at the current position: cut there, or grown with zeros up to it.
  const off_t position = ::lseek(object->Fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(object->Fd(), position) != 0) return FailWithErrno(errno);
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  FileInfo info;
  if (!QueryFileInfo(object->Fd(), info)) return FailWithErrno(errno);
  if (creation) *creation = FileTimeFromTicks(info.creationTime);
  if (lastAccess) *lastAccess = FileTimeFromTicks(info.lastAccessTime);
  if (lastWrite) *lastWrite = FileTimeFromTicks(info.lastWriteTime);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (!object->CanWriteAttributes()) return Fail(ERROR_ACCESS_DENIED);
  // A null pointer, zero, or all bits set (stop updating) leave that time alone.
  auto given = [](const FILETIME* time) {
    return time && TicksFromFileTime(*time) != 0 && TicksFromFileTime(*time) != ~0ULL;
  };
  // UTIME_OMIT leaves a time as it is when only the other one is given.
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (given(lastAccess)) times[0] = TimespecFromTicks(TicksFromFileTime(*lastAccess));
  if (given(lastWrite)) times[1] = TimespecFromTicks(TicksFromFileTime(*lastWrite));
  if ((given(lastAccess) || given(lastWrite)) && ::futimens(object->Fd(), times) != 0) return FailWithErrno(errno);
  // The creation time is stored on its own after the host times, so if this fails the other times
  // have already changed.
  if (given(creation) && !StoreCreationTime(object->Fd(), TicksFromFileTime(*creation))) return FailWithErrno(errno);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) return FALSE;
  if (!information) return Fail(ERROR_INVALID_PARAMETER);
  FileInfo info;
  if (!QueryFileInfo(object->Fd(), info)) return FailWithErrno(errno);
  information->dwFileAttributes = info.attributes;
  information->ftCreationTime = FileTimeFromTicks(info.creationTime);
  information->ftLastAccessTime = FileTimeFromTicks(info.lastAccessTime);
  information->ftLastWriteTime = FileTimeFromTicks(info.lastWriteTime);
  information->dwVolumeSerialNumber = info.volumeSerial;
  // The 64-bit size and file index are split into high and low 32-bit halves.
  information->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(info.size);
  information->nNumberOfLinks = info.links;
  information->nFileIndexHigh = static_cast<DWORD>(info.fileIndex >> 32);
  information->nFileIndexLow = static_cast<DWORD>(info.fileIndex);
  return TRUE;
}

namespace {
// The Windows view of a named file; false with the last error set.
bool QueryNamed(LPCWSTR fileName, FileInfo& info, fs::path& host) {
  // A stream name goes to the stream code, which fills host itself.
  if (fileName && IsFileStreamName(fileName)) return QueryFileStream(fileName, info, host);
  if (!HostPathOf(fileName, host)) return false;
  if (!QueryFileInfo(host, info)) return Fail(ErrorForErrno(errno, host));
  // A trailing separator on something that is not a folder fails with ERROR_INVALID_NAME.
  if (EndsWithSeparator(fileName) && !(info.attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(ERROR_INVALID_NAME);
  return true;
}

// A folder whose access list lets no one but its owners in (no entry for
// Everyone, Authenticated Users or Users) is its owner's alone; otherwise, and
// without an access list, the usual mode.
mode_t FolderMode(const SECURITY_ATTRIBUTES* security) {
  // Without a security descriptor the mode is 0777, which the process umask still narrows at
  // mkdir.
  if (!security || !security->lpSecurityDescriptor) return 0777;
  const SidBytes others[] = {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}),
                             MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}),
                             MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})};
  for (const SidBytes& sid : others) {
    const auto granted = AccessGrantedTo(security->lpSecurityDescriptor, sid);
    // If any of the three groups is granted some access, or the lookup gives no answer for it, the
    // mode stays 0777.
    if (!granted || *granted != 0) return 0777;
  }
  return 0700;
}
}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
  FileInfo info;
  fs::path host;
  if (!QueryNamed(fileName, info, host)) return INVALID_FILE_ATTRIBUTES;
  return info.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (level != GetFileExInfoStandard || !information) return Fail(ERROR_INVALID_PARAMETER);
  FileInfo info;
  fs::path host;
  if (!QueryNamed(fileName, info, host)) return FALSE;
  FillStandardInformation(info, *static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information));
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
  FileInfo info;
  fs::path host;
  if (!QueryNamed(fileName, info, host)) return FALSE;
  // Protection is checked after the file is found, so a missing file reports its own error first.
  if (FileProtection::DeniesChange(host)) return FALSE;
  return StoreFileAttributes(host, attributes) ? TRUE : FailWithErrno(errno);
}

BOOL DeleteFileW(LPCWSTR fileName) {
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring pipeName;
  if (ParsePipeName(fileName, pipeName)) return DeletePipeName(fileName);
  fs::path host;
  if (!ToHostPath(fileName, host)) return FALSE;
  if (FileProtection::DeniesChange(host)) return FALSE;
  struct stat st {};
  // lstat judges a link as itself, not by its target, and unlink then removes the link.
  if (::lstat(host.c_str(), &st) != 0) return Fail(ErrorForErrno(errno, host));
  // Folders and read-only files are refused here; folders go through RemoveDirectoryW.
  if (S_ISDIR(st.st_mode) || ReadOnly(host)) return Fail(ERROR_ACCESS_DENIED);
  DeleteAccess access(host, false);
  // Sharing is checked before a loaded image, so an open that refuses delete sharing gives
  // ERROR_SHARING_VIOLATION even for a loaded module.
  if (!access.Granted()) return Fail(ERROR_SHARING_VIOLATION);
  if (access.ImageLoaded()) return Fail(ERROR_ACCESS_DENIED);
  if (::unlink(host.c_str()) != 0) return Fail(ErrorForErrno(errno, host));
  Forget(st);
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES security) {
  fs::path host;
  if (!HostPathOf(pathName, host)) return FALSE;
  if (FileProtection::DeniesChange(host)) return FALSE;
  if (::mkdir(host.c_str(), FolderMode(security)) != 0) {
    // An existing name of any kind gives ERROR_ALREADY_EXISTS, and a missing parent gives
    // ERROR_PATH_NOT_FOUND.
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno, true));
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  fs::path host;
  if (!HostPathOf(pathName, host)) return FALSE;
  if (FileProtection::DeniesChange(host)) return FALSE;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return Fail(ErrorForErrno(errno, host));
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  // Drive roots and read-only folders are refused before any lock is taken.
  if (IsDriveRoot(host) || ReadOnly(host)) return Fail(ERROR_ACCESS_DENIED);
  DeleteAccess access(host, true);
  if (!access.Granted()) return Fail(ERROR_SHARING_VIOLATION);
  // The host may report a folder that is not empty as either ENOTEMPTY or EEXIST.
  if (::rmdir(host.c_str()) != 0) return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                                                     : ErrorForErrno(errno, host));
  Forget(st);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
  // A delayed move can only delete: a new name fails, and a null one schedules the deletion.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (newFileName) return Fail(ERROR_NOT_SUPPORTED);
    return ScheduleDeletionAtRestart(existingFileName);
  }
  if (!newFileName) return Fail(ERROR_INVALID_PARAMETER);
  fs::path from, to;
  if (!HostPathOf(existingFileName, from) || !HostPathOf(newFileName, to)) return FALSE;
  if (FileProtection::DeniesChange(from) || FileProtection::DeniesChange(to)) return FALSE;
  struct stat source {}, target {};
  if (::lstat(from.c_str(), &source) != 0) return Fail(ErrorForErrno(errno, from));
  const bool folder = S_ISDIR(source.st_mode);
  if (folder && IsDriveRoot(from)) return Fail(ERROR_ACCESS_DENIED);
  DeleteAccess sourceAccess(from, folder);
  if (!sourceAccess.Granted()) return Fail(ERROR_SHARING_VIOLATION);

  const bool targetExists = ::lstat(to.c_str(), &target) == 0;
  bool replaced = false;
  // The same device and inode means the target is the source, so this is a case-only rename, which
  // takes the last component as the caller spelled it.
  if (targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    // The same file under another spelling: only the name's case changes.
    std::wstring given(newFileName);
    const size_t cut = given.find_last_of(L"\\/");
    std::wstring name = cut == std::wstring::npos ? given : given.substr(cut + 1);
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
    if (!name.empty()) to = to.parent_path() / ToUtf8(name);
  } else if (targetExists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // Only files can replace or be replaced: a folder source, a folder target or a read-only
    // target is refused.
    if (folder || S_ISDIR(target.st_mode) || ReadOnly(to)) return Fail(ERROR_ACCESS_DENIED);
    DeleteAccess targetAccess(to, false);
    if (!targetAccess.Granted()) return Fail(ERROR_SHARING_VIOLATION);
    if (targetAccess.ImageLoaded()) return Fail(ERROR_ACCESS_DENIED);
    replaced = true;
  }

  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorForErrno(errno, to));
    // Only a file may cross devices, and only with MOVEFILE_COPY_ALLOWED, by copying and then
    // deleting the source.
    if (!(flags & MOVEFILE_COPY_ALLOWED) || folder) return Fail(ERROR_NOT_SAME_DEVICE);
    const std::wstring target = ToWindowsPath(to);
    if (!CopyFileW(existingFileName, target.c_str(), !(flags & MOVEFILE_REPLACE_EXISTING))) return FALSE;
    // If the source cannot be deleted, the copy is removed and the deletion's error reported, so
    // the move fails as a whole.
    if (!DeleteFileW(existingFileName)) {
      const DWORD error = GetLastError();
      DeleteFileW(target.c_str());
      return Fail(error);
    }
  } else if (replaced) {
    // The replaced file's metadata is forgotten if the target was its last name.
    Forget(target);
  }
  // Write-through syncs the file and then its folder; failures here do not fail the move.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::fsync(fd), ::close(fd);
    SyncFolderOf(to);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
  fs::path from, to;
  if (!HostPathOf(existingFileName, from) || !HostPathOf(newFileName, to)) return FALSE;
  if (FileProtection::DeniesChange(to)) return FALSE;
  bool folder = false;
  // The source shares read and delete only, and the target shares nothing, so another open writing
  // either file blocks the copy.
  const int in = OpenHost(from, EndsWithSeparator(existingFileName), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0, folder);
  if (in < 0) return FALSE;
  FileInfo info;
  QueryFileInfo(in, info);
  // The target is created without the read-only bit, and CopyContents copies the source's
  // attributes at the end.
  const int out = OpenHost(to, EndsWithSeparator(newFileName), GENERIC_WRITE, 0,
                           failIfExists ? CREATE_NEW : CREATE_ALWAYS, info.attributes & ~FILE_ATTRIBUTE_READONLY,
                           folder);
  if (out < 0) {
    const DWORD error = GetLastError();
    ::close(in);
    return Fail(error);
  }
  const bool copied = CopyContents(in, out);
  const int err = errno;
  ::close(in);
  ::close(out);
  if (!copied) {
    ::unlink(to.c_str());
    return FailWithErrno(err);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER), 0;
  std::wstring full;
  if (!FullWindowsPath(fileName, full)) return 0;
  const DWORD result = CopyToBuffer(full, buffer, bufferLength);
  // filePart is set only when CopyToBuffer returned the full length; a path that ends in a
  // separator gives null.
  if (filePart && result == full.size()) {
    const size_t cut = full.find_last_of(L'\\');
    *filePart = cut + 1 < full.size() ? buffer + cut + 1 : nullptr;
  }
  return result;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return FailWithErrno(ec.value()), 0;
  return CopyToBuffer(ToWindowsPath(cwd), buffer, bufferLength);
}

DWORD GetTempPath2W(DWORD bufferLength, LPWSTR buffer) {
  // An effective user id of 0 gets the system temporary folder; every other user gets the per-user
  // one.
  if (::geteuid() == 0) return CopyToBuffer(L"C:\\Windows\\SystemTemp\\", buffer, bufferLength);
  return GetTempPathW(bufferLength, buffer);
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::wstring temp;
  // TMP, TEMP and USERPROFILE are tried in order and the first non-empty one is used, with
  // C:\Windows as the last resort.
  for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
    if (ReadEnvironmentVariable(name, temp) && !temp.empty()) break;
    temp.clear();
  }
  if (temp.empty()) temp = L"C:\\Windows";
  if (temp.back() != L'\\') temp += L'\\';
  fs::path host;
  if (ToHostPath(temp, host)) {
    std::error_code ec;
    // The folder is created if missing; a failure is ignored and the path is returned anyway.
    fs::create_directories(host, ec);
  }
  return CopyToBuffer(temp, buffer, bufferLength);
}

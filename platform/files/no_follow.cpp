/*
 * Opens a file or creates folders by walking a Windows path from its drive's root one component at
 * a time. Each folder is opened relative to the descriptor of the one before it with O_NOFOLLOW,
 * so no symbolic link below the root is followed. Split turns the name into a host path, its root
 * and the components between them. OpenFolders keeps only the deepest folder reached in a
 * Descriptor. CreateFileNoFollowW checks the protection filter before touching the disk, opens the
 * last component against that folder and registers it only once it proves to be a regular file.
 */
#include "platform/files/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/files/file_protection.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

// Any of these bits makes the open O_RDWR and subject to the protection check; GENERIC_READ alone
// opens O_RDONLY and skips the check for OPEN_EXISTING.
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

// Sole owner of one descriptor, -1 meaning none: Reset closes the old one before taking the new,
// and Release gives it up so the destructor leaves it open.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The host path, its drive's root and the components between them.
struct Walk {
  fs::path host;
  fs::path root;
  std::vector<std::string> components;
};

// Fails for a null name or one with no host path. The root is the host path of the first three
// characters of the Windows form, e.g. "C:\".
bool Split(LPCWSTR name, Walk& walk) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  if (!ToHostPath(name, walk.host)) return false;  // normalised: no "." or ".." is left
  const std::wstring windows = ToWindowsPath(walk.host);
  // The Windows form must begin with a drive letter and colon, so a bare "C:" of two characters is
  // refused too.
  if (windows.size() < 3 || windows[1] != L':') return Fail(ERROR_INVALID_NAME);
  if (!ToHostPath(windows.substr(0, 3), walk.root)) return false;
  // "drive_c/" and "drive_c" are one folder to the comparison below.
  walk.root = walk.root.lexically_normal();
  // A trailing separator leaves an empty filename; dropping it lets lexically_relative treat the
  // root as a folder. A bare "/" is kept.
  if (walk.root.filename().empty() && walk.root != walk.root.root_path()) walk.root = walk.root.parent_path();
  for (const auto& part : walk.host.lexically_relative(walk.root))
    if (!part.empty() && part != ".") walk.components.push_back(part.string());
  // A name equal to the root leaves no components, and one outside it begins with ".."; refusing
  // both guarantees callers a last component.
  if (walk.components.empty() || walk.components.front() == "..") return Fail(ERROR_INVALID_NAME);
  return true;
}

// A link where a folder or file was expected is refused; other failures keep their errno.
bool FailAt(int folder, const std::string& component, int error, bool missingIsPath) {
  struct stat st {};
  if (::fstatat(folder, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return Fail(ERROR_ACCESS_DENIED);
  return Fail(Win32ErrorFromErrno(error, missingIsPath));
}

// Opens the folders of the walk down to (without) its last component, or
// through all of them with `all`; missing ones are made with `create`.
bool OpenFolders(const Walk& walk, bool all, bool create, Descriptor& folder) {
  // The root itself is opened following links; only what lies below it is walked without them.
  folder.Reset(::open(walk.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return FailWithErrno(errno, true);
  // With three components and `all` false, two folders are opened and the third is left to the
  // caller.
  const std::size_t count = walk.components.size() - (all ? 0 : 1);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& component = walk.components[i];
    int next = ::openat(folder.Get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // Another may make it meanwhile: then it is opened as found.
      if (::mkdirat(folder.Get(), component.c_str(), 0777) != 0 && errno != EEXIST)
        return FailAt(folder.Get(), component, errno, true);
      // Reopened with the same flags after mkdirat, so a link put in its place meanwhile is still
      // refused.
      next = ::openat(folder.Get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return FailAt(folder.Get(), component, errno, true);
    // Closes the parent; only the deepest folder stays open.
    folder.Reset(next);
  }
  return true;
}

}  // namespace

HANDLE CreateFileNoFollowW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, DWORD creationDisposition) {
  (void)shareMode;
  // shareMode is ignored, and only these two dispositions are handled.
  if (creationDisposition != CREATE_NEW && creationDisposition != OPEN_EXISTING)
    return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  Walk walk;
  if (!Split(fileName, walk)) return INVALID_HANDLE_VALUE;
  const bool writing = (desiredAccess & kWriteRights) != 0;
  // A read of an existing file is never checked against the filter; writes and creations are,
  // before any folder is opened.
  if ((writing || creationDisposition == CREATE_NEW) && FileProtection::DeniesChange(walk.host))
    return INVALID_HANDLE_VALUE;
  Descriptor folder;
  // Folders are not created here, so a missing one fails the open.
  if (!OpenFolders(walk, false, false, folder)) return INVALID_HANDLE_VALUE;

  const std::string& leaf = walk.components.back();
  // Non-blocking, so a FIFO is refused rather than waited on.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (writing ? O_RDWR : O_RDONLY);
  if (creationDisposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
  // O_NOCTTY keeps a terminal from becoming the controlling one; with O_CREAT | O_EXCL an existing
  // entry of any kind gives EEXIST.
  Descriptor file(::openat(folder.Get(), leaf.c_str(), flags, 0666));
  if (file.Get() < 0) {
    const int error = errno;
    // ELOOP is what O_NOFOLLOW gives when the last component is a link.
    if (error == ELOOP) return Fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    if (error == EEXIST) return Fail(ERROR_FILE_EXISTS), INVALID_HANDLE_VALUE;
    // EISDIR comes from opening a folder for writing; a folder opened for reading is caught by the
    // S_ISREG check below.
    if (error == EISDIR) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    return FailAt(folder.Get(), leaf, error, false), INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  // The descriptor is closed by its destructor on this and every other early return.
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  // Clears O_NONBLOCK so later reads and writes on the regular file block as usual.
  if (::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK) != 0)
    return FailWithErrno(errno), INVALID_HANDLE_VALUE;
  HANDLE handle = RegisterHandle(std::make_shared<FileObject>(file.Release(), desiredAccess, false, walk.host, false));
  // The last error is cleared only when a handle was registered.
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

// Every component, the last included, is treated as a folder and made when missing.
BOOL CreateFoldersNoFollowW(LPCWSTR pathName) {
  Walk walk;
  if (!Split(pathName, walk)) return FALSE;
  Descriptor folder;
  return OpenFolders(walk, true, true, folder) ? TRUE : FALSE;
}

// Unlike the walk above, plain stat follows links and opens nothing.
BOOL IsRegularFileW(LPCWSTR fileName) {
  fs::path host;
  if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
  if (!ToHostPath(fileName, host)) return FALSE;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return FailWithErrno(errno);
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

}  // namespace Platform

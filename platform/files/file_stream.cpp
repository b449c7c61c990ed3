// Alternate data streams: "file:name" is kept in the extended attribute
// "user.tarvex.stream.<name>" of the file. The handle holds an O_PATH
// descriptor of the file, so calls that work on the descriptor itself (views,
// dumps) fail instead of touching the file's main data.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

constexpr wchar_t kDataType[] = L":$DATA";

// Where the last component starts: after the last separator, and after a
// drive ("X:") that begins the path or follows a "\\?\"-style prefix.
size_t LastComponent(std::wstring_view name) {
  const size_t cut = name.find_last_of(L"\\/");
  const size_t start = cut == std::wstring_view::npos ? 0 : cut + 1;
  const bool drive = name.size() >= start + 2 && std::iswalpha(name[start]) && name[start + 1] == L':';
  const std::wstring_view prefix = name.substr(0, start);
  const bool root = start == 0 || prefix == L"\\\\?\\" || prefix == L"\\\\.\\" || prefix == L"\\??\\";
  return drive && root ? start + 2 : start;
}

// False when the name holds no stream; a malformed stream name (the main
// stream "::$DATA" among them) gives an empty `stream`.
bool SplitStreamName(std::wstring_view name, std::wstring& file, std::wstring& stream) {
  const size_t colon = name.find(L':', LastComponent(name));
  if (colon == std::wstring_view::npos) return false;
  file.assign(name.substr(0, colon));
  std::wstring rest(name.substr(colon + 1));
  const size_t type = rest.find(L':');
  if (type != std::wstring::npos) {
    std::wstring suffix = rest.substr(type);
    for (auto& c : suffix) c = static_cast<wchar_t>(std::towupper(c));
    if (suffix != kDataType) rest.clear();
    rest.resize(rest.empty() ? 0 : type);
  }
  stream.clear();
  for (wchar_t c : rest) {
    if (c < 32 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|')
      return true;
  }
  // Stream names compare without regard to case, as NTFS does.
  for (wchar_t c : rest) stream += static_cast<wchar_t>(std::towlower(c));
  return true;
}

std::string AttributeName(const std::wstring& stream) { return "user.tarvex.stream." + ToUtf8(stream); }

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The stream's bytes; false with errno set (ENODATA when there is no stream).
bool ReadStream(const std::string& file, const std::string& attribute, std::vector<char>& data) {
  for (;;) {
    const ssize_t size = ::getxattr(file.c_str(), attribute.c_str(), nullptr, 0);
    if (size < 0) return false;
    data.resize(static_cast<size_t>(size));
    const ssize_t read = ::getxattr(file.c_str(), attribute.c_str(), data.data(), data.size());
    if (read >= 0) return data.resize(static_cast<size_t>(read)), true;
    if (errno != ERANGE) return false;  // grew in between: ask again
  }
}

DWORD StreamError(int err) {
  if (err == ENODATA) return ERROR_FILE_NOT_FOUND;
  if (err == ENOTSUP || err == EOPNOTSUPP) return ERROR_NOT_SUPPORTED;
  if (err == E2BIG || err == ENOSPC) return ERROR_DISK_FULL;
  return Win32ErrorFromErrno(err);
}

class StreamObject : public HandleObject {
 public:
  StreamObject(int fd, DWORD access, std::string attribute, std::vector<char> data)
      : HandleObject(fd), m_access(access), m_attribute(std::move(attribute)), m_data(std::move(data)) {}

  DWORD FileType() const override { return FILE_TYPE_DISK; }

  BOOL Read(void* buffer, DWORD size, DWORD* read) override {
    if (!(m_access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA))) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(m_mutex);
    const size_t count = m_position < m_data.size() ? std::min<size_t>(size, m_data.size() - m_position) : 0;
    std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_position), count, static_cast<char*>(buffer));
    m_position += count;
    if (read) *read = static_cast<DWORD>(count);
    return TRUE;
  }

  // Each write goes to the attribute at once, so the stream is whole whenever it is read.
  BOOL Write(const void* buffer, DWORD size, DWORD* written) override {
    if (!(m_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)))
      return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(m_mutex);
    std::vector<char> next = m_data;
    if (next.size() < m_position + size) next.resize(m_position + size);
    std::copy_n(static_cast<const char*>(buffer), size, next.begin() + static_cast<std::ptrdiff_t>(m_position));
    if (::setxattr(DescriptorPath(Fd()).c_str(), m_attribute.c_str(), next.data(), next.size(), 0) != 0)
      return Fail(StreamError(errno));
    m_data = std::move(next);
    m_position += size;
    if (written) *written = size;
    return TRUE;
  }

  BOOL Flush() override { return TRUE; }

 private:
  DWORD m_access;
  std::string m_attribute;
  std::mutex m_mutex;
  std::vector<char> m_data;
  size_t m_position = 0;
};

}  // namespace

bool IsFileStreamName(std::wstring_view name) {
  std::wstring file, stream;
  return !ParsePipeName(name, stream) && SplitStreamName(name, file, stream);
}

HANDLE OpenFileStream(const std::wstring& name, DWORD access, DWORD disposition) {
  std::wstring file, stream;
  SplitStreamName(name, file, stream);
  if (stream.empty()) return Fail(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  fs::path host;
  if (!ToHostPath(file, host)) return INVALID_HANDLE_VALUE;
  // The file must exist: a stream never brings its file into being here.
  const int fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    const bool folder = ::stat(host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return Fail(errno == ENOENT ? (folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND) : Win32ErrorFromErrno(errno)),
           INVALID_HANDLE_VALUE;
  }
  const std::string path = DescriptorPath(fd);
  const std::string attribute = AttributeName(stream);
  std::vector<char> data;
  const bool exists = ReadStream(path, attribute, data);
  const int err = errno;
  auto fail = [fd](DWORD error) {
    ::close(fd);
    return Fail(error), INVALID_HANDLE_VALUE;
  };
  if (!exists && err != ENODATA) return fail(StreamError(err));
  if (exists && disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) return fail(ERROR_FILE_NOT_FOUND);
  const bool writing = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  if (disposition == TRUNCATE_EXISTING && !writing) return fail(ERROR_INVALID_PARAMETER);
  const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if (truncate) data.clear();
  if (!exists || truncate) {
    if (::setxattr(path.c_str(), attribute.c_str(), "", 0, 0) != 0) return fail(StreamError(errno));
  }
  HANDLE handle = RegisterHandle(std::make_shared<StreamObject>(fd, access, attribute, std::move(data)));
  // As for files: an existing stream that was opened "always" reports 183.
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  return handle;
}

bool QueryFileStream(const std::wstring& name, FileInfo& info, fs::path& host) {
  std::wstring file, stream;
  SplitStreamName(name, file, stream);
  if (stream.empty()) return Fail(ERROR_INVALID_NAME);
  if (!ToHostPath(file, host)) return false;
  if (!QueryFileInfo(host, info)) {
    struct stat st {};
    const bool folder = ::stat(host.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return Fail(errno == ENOENT ? (folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND) : Win32ErrorFromErrno(errno));
  }
  if (::getxattr(host.c_str(), AttributeName(stream).c_str(), nullptr, 0) < 0) return Fail(StreamError(errno));
  return true;
}

}  // namespace Platform

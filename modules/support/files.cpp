#include "modules/support/files.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/windows.h"

namespace Standin {
namespace {

// Owns one HANDLE; copying is deleted so the handle is closed only once.
class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  ~Handle() {
    if (Valid()) CloseHandle(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, so both that value and null count as no
  // handle.
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  HANDLE Get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

bool WriteAll(HANDLE file, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    // WriteFile takes a DWORD length, so each write is at most 1 GiB; a 3 GiB string takes three
    // writes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
    DWORD written = 0;
    // A write of zero bytes counts as failure, so the loop cannot spin forever.
    if (!WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

}  // namespace

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  if (folder.empty()) return name;
  const wchar_t last = folder.back();
  return (last == L'\\' || last == L'/') ? folder + name : folder + L"\\" + name;
}

std::wstring Widen(const std::string& utf8) { return Platform::FromUtf8(utf8); }
std::string Narrow(const std::wstring& text) { return Platform::ToUtf8(text); }

std::optional<std::string> ReadWholeFile(const std::wstring& path) {
  // The share flags let others write, rename or delete the file while it is being read.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.Valid()) return std::nullopt;
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    DWORD read = 0;
    // A read error discards whatever was already read.
    if (!ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr)) return std::nullopt;
    if (read == 0) return content;
    content.append(buffer, read);
  }
}

bool WriteWholeFile(const std::wstring& path, const std::string& content) {
  // CREATE_ALWAYS truncates an existing file before the content is written.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  return file.Valid() && WriteAll(file.Get(), content);
}

bool AppendToFile(const std::wstring& path, const std::string& text) {
  // FILE_APPEND_DATA sends each write to the end, and OPEN_ALWAYS creates the file on first use.
  Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, 0, nullptr));
  return file.Valid() && WriteAll(file.Get(), text);
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateFolders(const std::wstring& path) {
  if (path.empty()) return false;
  if (FolderExists(path)) return true;
  const auto cut = path.find_last_of(L"\\/");
  // Parents are made first, stopping at a drive root: for C:\a\b the recursion reaches C:\a, where
  // the character before the cut is ':', so it creates C:\a and then C:\a\b. A parent's failure is
  // ignored, and the final call reports the result.
  if (cut != std::wstring::npos && cut > 0 && path[cut - 1] != L':') CreateFolders(path.substr(0, cut));
  // A folder that already exists when it is created still counts as success.
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// FALSE lets the copy overwrite an existing target.
bool CopyOver(const std::wstring& from, const std::wstring& to) { return CopyFileW(from.c_str(), to.c_str(), FALSE); }

bool MoveOver(const std::wstring& from, const std::wstring& to) {
  // MOVEFILE_COPY_ALLOWED lets a move cross volumes by copying and deleting.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
}

bool RemoveTree(const std::wstring& path) {
  // A path that is not a folder is deleted as a file; a path that does not exist counts as
  // removed.
  if (!FolderExists(path)) return !FileExists(path) || DeleteFileW(path.c_str());
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(Join(path, L"*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      // A child's failure is ignored; success is judged by whether the folder is gone at the end.
      RemoveTree(Join(path, name));
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  return RemoveDirectoryW(path.c_str()) || !FolderExists(path);
}

}  // namespace Standin

/*
 * Implements folder searches by reading the whole folder once in FindFirstFileW. The path is split
 * into folder and pattern, and the pattern is turned into tokens. Each matching directory entry
 * gets its file information, and the sorted results are stored in a FindObject registered as the
 * handle. FindNextFileW then hands out the stored entries in order, so later changes to the folder
 * are not seen.
 */
#include "platform/files/find_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

// Pattern tokens besides plain characters, after the Windows conversion of a
// search pattern: '?' always, "*" before a dot, and "." before a wildcard or at the end.
constexpr wchar_t kAny = 0x110000;      // *
constexpr wchar_t kAnyToDot = 0x110001; // * followed by '.'
constexpr wchar_t kOne = 0x110002;      // ?
constexpr wchar_t kDot = 0x110003;      // . followed by a wildcard or the end

// For example, "Name.*" becomes four folded letters, then kDot, then kAny, and "*." becomes
// kAnyToDot, kDot. A dot followed by a letter stays a plain character. The token values lie above
// 0x10FFFF, so they never equal a folded character.
std::vector<wchar_t> Tokens(std::wstring_view pattern) {
  if (pattern == L"*.*") pattern = L"*";
  std::vector<wchar_t> tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const wchar_t c = pattern[i];
    const wchar_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == L'*')
      tokens.push_back(next == L'.' ? kAnyToDot : kAny);
    else if (c == L'?')
      tokens.push_back(kOne);
    else if (c == L'.' && (next == 0 || next == L'*' || next == L'?'))
      tokens.push_back(kDot);
    else
      tokens.push_back(FoldCase(c));
  }
  return tokens;
}

bool Matches(const std::vector<wchar_t>& tokens, std::wstring_view name) {
  if (tokens.size() == 1 && tokens[0] == kAny) return true;  // "*", the usual listing: no table to build
  const size_t p = tokens.size(), n = name.size();
  // lastDot bounds kAnyToDot: such a star may stretch only up to the name's last dot, when that
  // dot lies at or after the current position.
  const size_t lastDot = name.rfind(L'.');
  // memo[i * (n + 1) + j]: 0 unknown, 1 match, 2 no match (for tokens[i..], name[j..]).
  std::vector<unsigned char> memo((p + 1) * (n + 1), 0);
  auto match = [&](auto& self, size_t i, size_t j) -> bool {
    if (i == p) return j == n;
    unsigned char& known = memo[i * (n + 1) + j];
    if (known) return known == 1;
    bool result = false;
    switch (const wchar_t t = tokens[i]) {
      case kAny:
        for (size_t k = j; k <= n && !result; ++k) result = self(self, i + 1, k);
        break;
      case kAnyToDot: {
        // For example, "*.txt" against "a.b.txt" lets the star end anywhere from 0 to 3 (the last
        // dot); after that, the plain dot and "txt" must match.
        const size_t end = (lastDot != std::wstring_view::npos && lastDot >= j) ? lastDot : n;
        for (size_t k = j; k <= end && !result; ++k) result = self(self, i + 1, k);
        break;
      }
      case kOne:
        if (j == n || name[j] == L'.') {
          size_t k = i;
          while (k < p && tokens[k] == kOne) ++k;
          result = self(self, k, j);
        } else {
          result = self(self, i + 1, j + 1);
        }
        break;
      case kDot:
        // At the end of the name, kDot matches nothing; that is how "name.*" also finds "name" and
        // "*." finds names without a dot. Elsewhere it needs a real dot.
        result = j == n ? self(self, i + 1, j) : name[j] == L'.' && self(self, i + 1, j + 1);
        break;
      default:
        result = j < n && FoldCase(name[j]) == t && self(self, i + 1, j + 1);
    }
    known = result ? 1 : 2;
    return result;
  };
  return match(match, 0, 0);
}

struct FoundEntry {
  std::wstring name;
  FileInfo info;
};

// Holds the folder descriptor handed to HandleObject and the finished result list. m_next only
// moves forward, so once past the last entry every Next call returns false.
class FindObject : public HandleObject {
 public:
  FindObject(int fd, std::vector<FoundEntry> entries) : HandleObject(fd), m_entries(std::move(entries)) {}

  // The next entry, or false when the search is exhausted.
  bool Next(FoundEntry& entry) {
    std::lock_guard lock(m_mutex);
    if (m_next >= m_entries.size()) return false;
    entry = m_entries[m_next++];
    return true;
  }

 private:
  std::mutex m_mutex;
  std::vector<FoundEntry> m_entries;
  size_t m_next = 0;
};

// Clears the whole structure first, so the short name stays empty. A name longer than MAX_PATH - 1
// characters is cut to fit before the terminator.
void Fill(const FoundEntry& entry, WIN32_FIND_DATAW& data) {
  data = {};
  FillStandardInformation(entry.info, data);
  const size_t length = std::min<size_t>(entry.name.size(), MAX_PATH - 1);
  entry.name.copy(data.cFileName, length);
  data.cFileName[length] = L'\0';
}

}  // namespace
}  // namespace Platform

using namespace Platform;

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData) {
  if (!fileName || !findData) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  const std::wstring_view text(fileName);
  fs::path checked;
  if (!ToHostPath(text, checked, PathFlags::AllowWildcards)) return INVALID_HANDLE_VALUE;

  // Split into folder and pattern; the pattern keeps its trailing dots, which matter.
  size_t cut = text.size();
  while (cut > 0 && !IsSeparator(text[cut - 1])) --cut;
  std::wstring folderText(text.substr(0, cut));
  std::wstring pattern(text.substr(cut));
  // A drive-relative name such as "C:foo*" has no separator, so the drive goes to the folder and
  // "foo*" stays as the pattern.
  if (cut == 0 && pattern.size() >= 2 && pattern[1] == L':') {
    folderText = pattern.substr(0, 2);
    pattern.erase(0, 2);
  }
  if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  // Without wildcards, trailing dots and spaces are dropped, so "report.txt. " looks for
  // "report.txt". A pattern made only of dots and spaces fails.
  if (pattern.find_first_of(L"*?") == std::wstring::npos) {
    while (!pattern.empty() && (pattern.back() == L'.' || pattern.back() == L' ')) pattern.pop_back();
    if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  }
  fs::path folder;
  if (folderText.empty()) folderText = L".";
  if (!ToHostPath(folderText, folder)) return INVALID_HANDLE_VALUE;

  // Opened separately from the stream, so it outlives closedir and goes to the FindObject. During
  // the scan it anchors QueryFileInfo and fstatat to the folder.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    ::close(fd);
    return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  }
  const auto tokens = Tokens(pattern);
  // A Windows path of three characters, such as C:\, is a drive root, where "." and ".." are not
  // listed.
  const bool driveRoot = ToWindowsPath(folder).size() == 3;
  std::vector<FoundEntry> entries;
  while (dirent* item = ::readdir(dir)) {
    const std::string hostName = item->d_name;
    const bool dots = hostName == "." || hostName == "..";
    if (dots && driveRoot) continue;
    FoundEntry entry{FromUtf8(hostName), {}};
    if (!Matches(tokens, entry.name)) continue;
    if (!QueryFileInfo(fd, folder, item->d_name, entry.info)) continue;  // gone meanwhile
    // A link is reported as Windows reports a junction or symbolic link: with the
    // reparse-point attribute beside those of its target, so walkers can leave it alone.
    struct stat link {};
    // d_type is only a hint and is DT_UNKNOWN on some file systems, so the entry may need an
    // fstatat that does not follow the link.
    if ((item->d_type == DT_LNK || item->d_type == DT_UNKNOWN) && ::fstatat(fd, item->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode))
      entry.info.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Each name folded once, not once per comparison.
  std::vector<std::pair<std::wstring, FoundEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(ToLowerNoCase(entry.name), std::move(entry));
  // "." and ".." sort ahead of all other names, with "." first because its key is shorter. The
  // rest follow by their folded keys in code-unit order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool aDots = a.second.name == L"." || a.second.name == L"..";
    const bool bDots = b.second.name == L"." || b.second.name == L"..";
    if (aDots != bDots) return aDots;
    return a.first < b.first;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
  // Checked after the scan, so a pattern that matches nothing gives ERROR_FILE_NOT_FOUND, with the
  // descriptor closed.
  if (entries.empty()) {
    ::close(fd);
    return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<FindObject>(fd, std::move(entries));
  FoundEntry first;
  // The first entry is taken before the handle is registered, so FindNextFileW starts with the
  // second. This cannot fail here, because entries is not empty.
  object->Next(first);
  Fill(first, *findData);
  HANDLE handle = RegisterHandle(std::move(object));
  SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData) {
  auto object = LookupHandleAs<FindObject>(findFile);
  if (!object) return FALSE;
  if (!findData) return Fail(ERROR_INVALID_PARAMETER);
  FoundEntry entry;
  if (!object->Next(entry)) return Fail(ERROR_NO_MORE_FILES);
  Fill(entry, *findData);
  return TRUE;
}

BOOL FindClose(HANDLE findFile) {
  if (!LookupHandleAs<FindObject>(findFile)) return FALSE;
  return CloseHandle(findFile);
}

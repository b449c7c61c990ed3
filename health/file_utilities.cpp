/*
 * Walks a folder tree, matching names against a wildcard and full paths against regular
 * expressions. Also reads file times as 100-ns durations, keeps short texts in alternate data
 * streams, and retries opening a file until a result outside the retry list comes or a timeout
 * passes. ForEachFile does the walk and the filtering. EnumerateFiles only collects its entries
 * with their status.
 */
#include "health/file_utilities.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <system_error>

#include "common/text_forms.h"
#include "platform/core/clock.h"
#include "platform/core/environment.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/file.h"

namespace fs = std::filesystem;

namespace Velqa::Health {
namespace {

// Patterns ignore case, capture nothing and are compiled once per walk.
constexpr auto kRegexFlags = std::regex_constants::ECMAScript | std::regex_constants::icase |
                             std::regex_constants::nosubs | std::regex_constants::optimize;

// "*.exe" becomes .*\.exe and "?" becomes .? (zero or one character).
std::wstring WildcardToRegex(const std::wstring& wildcard) {
  static const std::wstring kSpecial = L"\\^$.|+()[]{}";
  std::wstring expression = wildcard;
  // Inserting at i never moves the characters before it, which are still to come: "a?.exe" becomes
  // "a?\.exe" and then "a.?\.exe".
  for (size_t i = expression.size(); i-- > 0;) {
    const wchar_t c = expression[i];
    if (c == L'?' || c == L'*')
      expression.insert(i, 1, L'.');
    else if (kSpecial.find(c) != std::wstring::npos)
      expression.insert(i, 1, L'\\');
  }
  return expression;
}

bool IsFolder(const fs::path& host) {
  std::error_code ec;
  // Any error while probing counts as not a folder.
  return !host.empty() && fs::is_directory(host, ec);
}

// A folder on another device than its parent is a mount point.
bool IsMountPoint(const fs::path& host) {
  struct stat self {}, parent {};
  // If either stat fails the result is false, so an entry that cannot be read is not treated as a
  // mount point.
  return ::stat(host.c_str(), &self) == 0 && ::stat(host.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

[[noreturn]] void ThrowLastError(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), what);
}

ULONGLONG LastWriteTicks(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) ThrowLastError("GetFileAttributesExW");
  return Platform::TicksFromFileTime(data.ftLastWriteTime);
}

}  // namespace

void ForEachFile(const std::wstring& path, const FileCallback& callback, const EnumerateOptions& options) {
  fs::path root;
  std::wstring wildcard;
  // A path that is not a folder is split at its last separator, so "C:\Windows\Minidump\*.dmp"
  // gives the wildcard "*.dmp" and the folder "C:\Windows\Minidump\". With no separator or no such
  // folder, the call ends with nothing reported.
  if (!Platform::ToHostPath(path, root) || !IsFolder(root)) {
    const size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return;
    wildcard = path.substr(cut + 1);
    if (!Platform::ToHostPath(path.substr(0, cut + 1), root) || !IsFolder(root)) return;
  }
  std::optional<std::wregex> name, include, exclude;
  // The wildcard must match the whole file name, while the include and exclude patterns only need
  // to occur somewhere in the full path.
  if (!wildcard.empty()) name.emplace(WildcardToRegex(wildcard), kRegexFlags);
  if (!options.includePattern.empty()) include.emplace(options.includePattern, kRegexFlags);
  if (!options.excludePattern.empty()) exclude.emplace(options.excludePattern, kRegexFlags);

  // Links are never followed: a link planted below the folder would otherwise
  // take the walk, and whoever acts on its results, anywhere on the machine.
  std::error_code ec;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw fs::filesystem_error("recursive_directory_iterator::recursive_directory_iterator", root, ec);
  std::uint64_t reported = 0;
  for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
    if (ec) throw fs::filesystem_error("recursive_directory_iterator::operator++", root, ec);
    const fs::directory_entry& current = *walk;
    // Disabling recursion at each entry keeps a non-recursive walk to the root's direct children.
    if (!options.recursive) walk.disable_recursion_pending();
    // The limit is checked when the next entry comes, before its filters: with maxFiles 2, the
    // walk ends at the first entry visited after two were reported.
    if (options.maxFiles != 0 && reported >= options.maxFiles) return;
    std::error_code statusError;
    // is_directory follows links, so a link to a folder counts as a folder here; a status error
    // makes these tests false.
    const bool folder = current.is_directory(statusError);
    const bool link = current.is_symlink(statusError);
    // A junction or mount point back to the root would walk it again.
    if (folder && (link || IsMountPoint(current.path())) && SameFolder(current.path(), root))
      walk.disable_recursion_pending();
    if (folder && !options.includeDirectories) continue;
    if (current.is_regular_file(statusError) && !options.includeFiles) continue;
    if (link && !options.includeSymlinks) continue;
    // Unless allowed, files with more than one hard link, or whose count cannot be read, are left
    // out.
    if (!folder && !options.includeMultiLinked) {
      std::error_code linkError;
      const auto links = fs::hard_link_count(current.path(), linkError);
      if (linkError || links > 1) continue;
    }
    if (name && !std::regex_match(Platform::FromUtf8(current.path().filename().string()), *name)) continue;
    const std::wstring full = Platform::ToWindowsPath(current.path());
    if (include && !std::regex_search(full, *include)) continue;
    if (exclude && std::regex_search(full, *exclude)) continue;
    ++reported;
    if (!callback(current)) return;
  }
}

std::vector<File> EnumerateFiles(const std::wstring& path, const EnumerateOptions& options) {
  std::vector<File> files;
  ForEachFile(
      path,
      [&files](const fs::directory_entry& entry) {
        std::error_code ec;
        // status follows links. An entry gone since the walk saw it is still listed, with a
        // not-found status, while any other error throws.
        fs::file_status status = entry.status(ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
          throw fs::filesystem_error("directory_entry::status", entry.path(), ec);
        files.push_back(File{Platform::ToWindowsPath(entry.path()), status});
        return true;
      },
      options);
  return files;
}

Duration GetFileAge(const std::wstring& path) {
  const ULONGLONG written = LastWriteTicks(path);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Both times are in the same ticks; a last write later than now wraps in the unsigned
  // subtraction and comes out negative after the cast.
  return Duration(static_cast<std::int64_t>(Platform::TicksFromFileTime(now) - written));
}

Duration GetLastWriteTime(const std::wstring& path) {
  return Duration(static_cast<std::int64_t>(LastWriteTicks(path) - Platform::kUnixEpochTicks));
}

std::string FormatAge(Duration age) {
  // 10000 units make a millisecond, so 25920000000000 units give 2592000000 ms; a negative age is
  // shown as 0.
  const std::int64_t milliseconds = age.count() / 10000;
  return FormatDuration(static_cast<std::uint64_t>(std::max<std::int64_t>(milliseconds, 0)));
}

bool HasFileStream(const std::wstring& path, const std::wstring& name) {
  if (path.empty() || name.empty()) return false;
  return GetFileAttributesW((path + L":" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WriteFileStream(const std::wstring& path, const std::wstring& name, const std::string& text) {
  // The base file is checked first so that only an existing file gets the stream; CREATE_ALWAYS
  // then replaces any earlier text.
  if (path.empty() || name.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  const HANDLE stream = CreateFileW((path + L":" + name).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (stream == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  return CloseHandle(stream) && ok;
}

DWORD WaitForFileAccess(const std::wstring& path, const std::vector<DWORD>& retry, Duration timeout,
                        Duration interval, const std::function<bool(DWORD)>& callback, DWORD access, DWORD share) {
  const auto start = std::chrono::steady_clock::now();
  bool retried = false;
  for (;;) {
    const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD result = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // A result not in `retry` ends the wait. The callback hears it only if an earlier try was
    // retried, so a first-try result is returned without a call.
    if (std::find(retry.begin(), retry.end(), result) == retry.end()) {
      if (callback && retried) callback(result);
      return result;
    }
    retried = true;
    // Each retried result goes to the callback first; a false answer ends the wait with that
    // result.
    if (callback && !callback(result)) return result;
    // When timeout is at or below interval, the tries follow without sleeping until the timeout
    // passes, and a timeout of 0 gives one try. A 300 s timeout with a 0.5 s interval sleeps 500
    // ms between tries.
    if (timeout > interval)
      Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count()));
    if (std::chrono::steady_clock::now() - start >= timeout) return result;
  }
}

std::wstring GetWindowsDirectory() {
  wchar_t buffer[260] = {};
  const UINT length = GetWindowsDirectoryW(buffer, 260);
  // 0 means failure, and 260 or more is the buffer size needed rather than a copied path; both
  // fall back to C:\Windows.
  if (length == 0 || length >= 260) return L"C:\\Windows";
  return std::wstring(buffer, length);
}

}  // namespace Velqa::Health

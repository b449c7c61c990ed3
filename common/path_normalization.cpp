#include "common/path_normalization.h"

#include <cwctype>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/string_utils.h"
#include "platform/files/file_information.h"
#include "platform/core/system_root.h"
#include "platform/windows.h"

namespace Velqa {
namespace {

constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
// Unlike kLongUncPrefix this has no trailing separator, so RemoveLongPathPrefix also matches a
// bare "\\?\UNC".
constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC";
constexpr std::wstring_view kDevicePrefix = L"\\Device\\";
constexpr std::wstring_view kMup = L"\\Device\\Mup";
constexpr std::wstring_view kDosDevicePrefix = L"\\??\\";
constexpr std::wstring_view kVolumePrefix = L"\\\\?\\Volume{";
constexpr std::wstring_view kSystemRootAlias = L"\\SystemRoot\\";
constexpr std::wstring_view kTrimSet = L" \r\n\t";

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool HasDrivePrefix(std::wstring_view path) { return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':'; }

}  // namespace

// Examples: "C:\x" gives 2. "\\?\C:\x" gives 3, because the fourth character is a separator and
// the fifth is not. "\\srv\share" scans from index 3 to the next separator and gives 5, the length
// of "\\srv". "\x" and "\\\" give 0.
size_t RootNameLength(std::wstring_view path) {
  if (HasDrivePrefix(path)) return 2;
  if (path.size() < 2 || !IsSeparator(path[0])) return 0;
  if (path.size() >= 4 && IsSeparator(path[3]) && (path.size() == 4 || !IsSeparator(path[4])) &&
      ((IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.')) || (path[1] == L'?' && path[2] == L'?')))
    return 3;
  if (path.size() >= 3 && IsSeparator(path[1]) && !IsSeparator(path[2])) {
    size_t end = 3;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    return end;
  }
  return 0;
}

namespace {

bool IsAbsolute(std::wstring_view path) {
  // "C:foo" and a bare "C:" are drive-relative, so a drive prefix counts as absolute only with a
  // separator right after the colon.
  if (HasDrivePrefix(path)) return path.size() >= 3 && IsSeparator(path[2]);
  return RootNameLength(path) != 0;
}

bool StartsWithText(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

std::vector<wchar_t> PresentDriveLetters() { return GetDriveLetters(GetLogicalDrives); }

// The file system reports the path as present (not an error, not "not found").
bool Exists(const std::wstring& path) {
  std::filesystem::path host;
  if (!Platform::ToHostPath(path, host)) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(host, ec);
  // Any type other than not_found counts as present, including unknown or special entries.
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

bool HasWildcard(std::wstring_view name) { return name.find_first_of(L"*?") != std::wstring_view::npos; }

// The stored spelling of the last component of `path`, when it exists.
bool FindStoredName(const std::wstring& path, std::wstring& name, bool& isDirectory) {
  WIN32_FIND_DATAW data{};
  // FindFirstFileW treats "*" and "?" as a pattern, so callers skip wildcard components. Only the
  // first match is read and the handle is closed at once.
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  name = data.cFileName;
  isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return true;
}

void Join(std::wstring& path, const std::wstring& component) {
  // A separator is added only when one is missing, so "C:\" + "x" gives "C:\x". An empty component
  // still adds one: "C:\a" + "" gives "C:\a\".
  if (!path.empty() && !IsSeparator(path.back())) path += L'\\';
  path += component;
}

}  // namespace

// The first drive whose DOS device target prefixes the path wins. The match must end at a
// backslash or at the path's end, so a target "\Device\V1" maps "\Device\V1\a" to "C:\a" but
// leaves "\Device\V10\a" alone.
void MapDevicePathToDrive(std::wstring& path, const DriveMaskQuery& drives, const DosDeviceQuery& devices) {
  for (wchar_t letter : GetDriveLetters(drives)) {
    const std::wstring drive{letter, L':'};
    const std::wstring device = QueryDosDeviceName(drive, devices);
    if (device.empty() || !StartsWithText(path, device)) continue;
    if (device.back() == L'\\' || path.size() == device.size() || path[device.size()] == L'\\') {
      path = drive + path.substr(device.size());
      return;
    }
  }
}

// Only drives reported present are tried. The matched volume name is replaced by the root "C:\",
// so a volume mounted without a letter leaves the path unchanged.
void MapVolumePathToDrive(std::wstring& path) {
  for (wchar_t letter : PresentDriveLetters()) {
    const std::wstring root{letter, L':', L'\\'};
    wchar_t volume[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(root.c_str(), volume, MAX_PATH)) continue;
    if (volume[0] != L'\0' && StartsWithText(path, volume)) {
      path = root + path.substr(std::wcslen(volume));
      return;
    }
  }
}

void CompleteBareDrive(std::wstring& path) {
  // Trimming comes first, so " D: " also becomes "D:\" when D is present. Paths of any other
  // length are only trimmed.
  Trim(path, kTrimSet);
  if (path.size() != 2 || path[1] != L':') return;
  // "?:" and "*:" are completed without a drive check. A letter is compared in upper case against
  // every present drive, with no early exit.
  bool complete = path[0] == L'?' || path[0] == L'*';
  if (!complete) {
    const auto upper = static_cast<wchar_t>(std::towupper(path[0]));
    for (wchar_t letter : PresentDriveLetters()) complete = complete || letter == upper;
  }
  if (complete) path += L'\\';
}

std::wstring NormalizePath(const std::wstring& input) {
  std::wstring path = input;
  Trim(path, kTrimSet);
  if (path.empty()) return path;
  // Slashes become backslashes first, so every prefix test below only needs to match backslashes.
  ReplaceAll(path, L"/", L"\\");
  ReplaceAll(path, L"\\\\", L"\\", 1);

  // "\Device\Mup\srv\share" becomes "\\?\UNC\srv\share", and "\Device\Mup" alone becomes
  // "\\?\UNC\". A name such as "\Device\Mupx" is left for the generic device step.
  if (StartsWithText(path, kMup)) {
    if (path.size() == kMup.size())
      path = std::wstring(kLongUncPrefix);
    else if (path[kMup.size()] == L'\\')
      path = std::wstring(kLongUncPrefix) + path.substr(kMup.size() + 1);
  }
  if (StartsWithText(path, kDevicePrefix)) {
    MapDevicePathToDrive(path, GetLogicalDrives, QueryDosDeviceW);
    // A device with no drive letter is respelt as "\\?\<rest>", e.g. "\Device\Foo\x" as
    // "\\?\Foo\x". The new spelling is kept only if the file system reports it present.
    if (StartsWithText(path, kDevicePrefix)) {
      std::wstring candidate = std::wstring(kLongPrefix) + path.substr(kDevicePrefix.size());
      if (Exists(candidate)) path = std::move(candidate);
    }
  }
  if (StartsWithText(path, kDosDevicePrefix)) path[1] = L'\\';
  if (StartsWithText(path, kVolumePrefix)) MapVolumePathToDrive(path);
  if (StartsWithText(path, kSystemRootAlias))
    path = Utf8ToWide(ExpandEnvironmentVariables("%SystemRoot%")) + path.substr(kSystemRootAlias.size() - 1);
  CompleteBareDrive(path);

  // "?:\" and "*:\" are drive wildcards. They get the long prefix like any absolute path.
  const bool anyDrive = path.size() >= 3 && (path[0] == L'?' || path[0] == L'*') && path[1] == L':' && path[2] == L'\\';
  if ((IsAbsolute(path) || anyDrive) && !StartsWithText(path, kLongPrefix)) {
    // "\\srv\share" becomes "\\?\UNC\srv\share", and "C:\x" becomes "\\?\C:\x". Relative paths and
    // paths that already carry the long prefix stay as they are.
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\')
      path = std::wstring(kLongUncPrefix) + path.substr(2);
    else
      path = std::wstring(kLongPrefix) + path;
  }
  return path;
}

// "\\?\UNC\srv\s" gives "\\srv\s", "\\?\UNC" gives "\\" and "\\?\C:\x" gives "C:\x". Other long
// forms, such as "\\?\Foo\x", keep their prefix.
std::wstring RemoveLongPathPrefix(const std::wstring& path) {
  if (!IsAbsolute(path)) return path;
  if (StartsWithText(path, kLongUnc)) {
    if (path.size() == kLongUnc.size()) return L"\\\\";
    if (path[kLongUnc.size()] == L'\\') return L"\\\\" + path.substr(kLongUncPrefix.size());
  }
  if (path.size() > 4 && StartsWithText(path, kLongPrefix) && path[5] == L':') return path.substr(4);
  return path;
}

// Example: with a folder stored as "C:\Windows\System32", the input "c:/WINDOWS/system32"
// normalises and strips to "c:\WINDOWS\system32". The root "c:\" is kept as given, so the result
// is "c:\Windows\System32".
std::wstring ResolveOnDiskPath(const std::wstring& input) {
  if (input.empty()) return input;
  const std::wstring path = RemoveLongPathPrefix(NormalizePath(input));
  size_t rootEnd = RootNameLength(path);
  while (rootEnd < path.size() && IsSeparator(path[rootEnd])) ++rootEnd;
  // The input itself, not its normalised form, comes back when there is no root, nothing after the
  // root, or fewer than four characters.
  if (path.size() < 4 || rootEnd == 0 || rootEnd == path.size()) return input;

  std::wstring result = path.substr(0, rootEnd);
  bool missing = false;        // a component was not found: keep the rest as given
  bool keepNext = false;       // the component after a case-sensitive folder keeps its spelling
  size_t start = rootEnd;
  while (true) {
    const size_t end = path.find_first_of(L"\\/", start);
    std::wstring component = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    // Once one component is missing, every later one is appended verbatim without further lookups.
    if (missing || keepNext || HasWildcard(component)) {
      // A pattern names no single entry, so it is never replaced by one.
      missing = missing || HasWildcard(component);
      keepNext = false;
      Join(result, component);
    } else {
      std::wstring candidate = result;
      Join(candidate, component);
      std::wstring stored;
      bool isDirectory = false;
      // An empty component, from doubled or trailing separators, counts as missing.
      if (!component.empty() && FindStoredName(candidate, stored, isDirectory)) {
        Join(result, stored);
        // Only the entry directly inside a case-sensitive folder keeps the given spelling, since
        // names there may differ only by case. Components after it are looked up again.
        if (isDirectory) keepNext = QueryFileInformationNt(result);
      } else {
        missing = true;
        Join(result, component);
      }
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return RemoveLongPathPrefix(result);
}

std::string ExpandEnvironmentVariables(const std::string& text) {
  const std::wstring wide = Utf8ToWide(text);
  // The return value counts characters including the terminator. If it exceeds MAX_PATH, one retry
  // uses exactly that size. A failed call leaves zeros, which give an empty string.
  std::wstring buffer(MAX_PATH, L'\0');
  const DWORD needed = ExpandEnvironmentStringsW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  if (needed > buffer.size()) {
    buffer.assign(needed, L'\0');
    ExpandEnvironmentStringsW(wide.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  return WideToUtf8(buffer.substr(0, buffer.find(L'\0')));
}

bool QueryFileInformationNt(const std::wstring& path) {
  // ntdll is loaded from System32 only. The unique_ptr frees it on every return below.
  HMODULE ntdll = LoadLibraryExW(L"ntdll.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!ntdll) return false;
  std::unique_ptr<HINSTANCE__, BOOL (*)(HMODULE)> library(ntdll, FreeLibrary);
  auto query = reinterpret_cast<NtQueryInformationFileFn>(GetProcAddress(ntdll, "NtQueryInformationFile"));
  if (!query) return false;
  // Backup semantics let CreateFileW open a directory. Any open failure answers false.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  IO_STATUS_BLOCK status{};
  FILE_CASE_SENSITIVE_INFORMATION flags{};
  const NTSTATUS result = query(file, &status, &flags, sizeof flags, FileCaseSensitiveInformation);
  CloseHandle(file);
  // The answer is true only for a successful query whose flags equal exactly 1.
  return result == STATUS_SUCCESS && flags.Flags == 1;
}

}  // namespace Velqa

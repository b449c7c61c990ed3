#include "platform/core/system_root.h"
#include "platform/core/spelled_path.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/core/file_stamp.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

constexpr size_t kMaxPath = 260;           // including the terminating null
constexpr size_t kMaxLongPath = 32767;     // "\\?\" paths
constexpr size_t kMaxComponent = 255;

fs::path DefaultRoot() {
  if (::geteuid() == 0) return "/var/lib/tarvex/machine";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local/share/tarvex/machine";
}

void MakeFolder(const fs::path& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  ::chmod(path.c_str(), mode);
}

// Modules of the emulated Windows, built beside this library and copied into the
// machine's system folder, where product code loads them by name. A newer file
// already there is kept.
constexpr const char* kSystemModules[] = {"kernel32.dll", "ntdll.dll", "winhttp.dll", "wintrust.dll", "powrprof.dll"};

// A machine without catalog support: its switch file keeps wintrust.dll out of the system folder.
constexpr const char* kWintrustMissingSwitch = "os/wintrust-missing";

void InstallSystemModules(const fs::path& root, const fs::path& system32) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&InstallSystemModules), &info) || !info.dli_fname) return;
  const fs::path source = fs::path(info.dli_fname).parent_path();
  for (const char* name : kSystemModules) {
    std::error_code ec;
    const fs::path from = source / name;
    const fs::path to = system32 / name;
    if (std::string_view(name) == "wintrust.dll" && fs::exists(root / kWintrustMissingSwitch, ec)) {
      fs::remove(to, ec);
      continue;
    }
    if (!fs::exists(from, ec)) continue;
    if (fs::exists(to, ec) && fs::last_write_time(to, ec) >= fs::last_write_time(from, ec)) continue;
    const fs::path temp = to.string() + ".tmp." + std::to_string(::getpid());
    if (fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec)) fs::rename(temp, to, ec);
  }
}

// Programs of the emulated Windows in its system folder. Linked, not copied: a
// program finds the platform library beside its own (resolved) file.
constexpr const char* kSystemPrograms[] = {"fltmc.exe"};

void LinkSystemPrograms(const fs::path& system32) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&LinkSystemPrograms), &info) || !info.dli_fname) return;
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(info.dli_fname).parent_path(), ec);
  if (ec) return;
  for (const char* name : kSystemPrograms) {
    const fs::path from = source / name;
    const fs::path to = system32 / name;
    if (!fs::exists(from, ec) || fs::is_symlink(fs::symlink_status(to, ec))) continue;
    fs::create_symlink(from, to, ec);
  }
}

void Populate(const fs::path& root) {
  const fs::path c = root / "drive_c";
  for (const char* folder : {"ProgramData", "Windows/System32", "Windows/SysWOW64", "Windows/Temp",
                             "Program Files", "Program Files (x86)", "Users/Public", "Users/Default"})
    MakeFolder(c / folder, 0755);
  for (const char* folder : {"registry", "services", "eventlog"}) MakeFolder(root / folder, 0755);
  // Live objects: only the machine's owner may create names in it.
  MakeFolder(root / "run", 0755);
  MakeFolder(root / "run" / "pipes", 0755);
  InstallSystemModules(root, c / "Windows" / "System32");
  LinkSystemPrograms(c / "Windows" / "System32");
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool IsInvalidNameChar(wchar_t c, bool allowWildcards) {
  if (c < 0x20) return true;
  switch (c) {
    case L'<': case L'>': case L':': case L'"': case L'|': return true;
    case L'*': case L'?': return !allowWildcards;
    default: return false;
  }
}

// The names of one folder as last listed, kept while the folder's stamp stays
// the same: a look-up that misses costs no listing until the folder changes.
struct FolderNames {
  FileStamp stamp;
  std::unordered_map<std::string, unsigned char> types;     // on-disk name -> d_type
  std::unordered_map<std::wstring, std::string> firstByCase;  // folded name -> first such name listed
};

constexpr size_t kMaxCachedFolders = 1024;

std::mutex g_folderMutex;
std::unordered_map<std::string, std::shared_ptr<const FolderNames>> g_folders;

std::shared_ptr<const FolderNames> ListFolder(const fs::path& folder, const FileStamp& stamp, bool settled) {
  {
    std::lock_guard lock(g_folderMutex);
    const auto found = g_folders.find(folder.native());
    if (found != g_folders.end() && found->second->stamp == stamp) return found->second;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return nullptr;
  auto names = std::make_shared<FolderNames>();
  names->stamp = stamp;
  while (dirent* entry = ::readdir(dir)) {
    names->types.emplace(entry->d_name, entry->d_type);
    names->firstByCase.emplace(ToLowerNoCase(FromUtf8(entry->d_name)), entry->d_name);
  }
  ::closedir(dir);
  // A folder changed within the clock step of its query may change again unseen.
  if (settled) {
    std::lock_guard lock(g_folderMutex);
    if (g_folders.size() >= kMaxCachedFolders) g_folders.clear();
    g_folders[folder.native()] = names;
  }
  return names;
}

// The on-disk spelling of `name` inside `folder` (whose status is `folderStatus`):
// the name itself when it exists (links followed), else the first name listed
// that equals it ignoring case. False when there is none.
bool FindName(const fs::path& folder, const struct stat& folderStatus, const timespec& clockBefore,
              const std::string& name, std::string& found) {
  if (!S_ISDIR(folderStatus.st_mode)) return false;
  const FileStamp stamp = FileStamp::Of(folderStatus);
  const auto names = ListFolder(folder, stamp, Settled(stamp, clockBefore));
  if (!names) return false;
  const auto exact = names->types.find(name);
  if (exact != names->types.end()) {
    // A link or an entry of unknown type exists only when its target does.
    struct stat status {};
    const bool maybeMissing = exact->second == DT_LNK || exact->second == DT_UNKNOWN;
    if (!maybeMissing || ::stat((folder / name).c_str(), &status) == 0) {
      found = name;
      return true;
    }
  }
  const auto other = names->firstByCase.find(ToLowerNoCase(FromUtf8(name)));
  if (other == names->firstByCase.end()) return false;
  found = other->second;
  return true;
}

fs::path CurrentWindowsFolderHost() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

}  // namespace

fs::path SystemRoot() {
  const char* env = std::getenv("TARVEX_SYSTEM_ROOT");
  fs::path root = (env && *env) ? fs::path(env) : DefaultRoot();
  static std::mutex mutex;
  static std::set<fs::path> populated;
  std::lock_guard lock(mutex);
  if (!populated.count(root)) {
    Populate(root);
    populated.insert(root);
  }
  return root;
}

fs::path MachineFolder(std::string_view relative) {
  fs::path folder = SystemRoot() / fs::path(relative);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) MakeFolder(folder, 0755);
  return folder;
}

bool ParsePipeName(std::wstring_view path, std::wstring& name) {
  if (path.size() < 9 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || path[2] != L'.' ||
      !IsSeparator(path[3]) || !EqualsNoCase(path.substr(4, 4), L"pipe") || !IsSeparator(path[8]))
    return false;
  name = std::wstring(path.substr(9));
  return !name.empty();
}

namespace {

// The mapping without looking at the disk (SpelledHostPath).
constexpr auto kAsSpelled = static_cast<PathFlags>(0x100);

// What a mapped path names: its stamp (absent when nothing is there).
struct Found {
  FileStamp stamp;
  bool settled = true;
};

bool MapPath(std::wstring_view text, fs::path& hostPath, PathFlags flags, Found* found) {
  const bool allowWildcards = (static_cast<unsigned>(flags) & static_cast<unsigned>(PathFlags::AllowWildcards)) != 0;
  if (text.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (text.find(L'\0') != std::wstring_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }

  bool longForm = false;
  std::wstring_view rest = text;
  auto starts = [&](std::wstring_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (prefix[i] == L'\\' ? !IsSeparator(rest[i]) : prefix[i] != rest[i]) return false;
    }
    return true;
  };
  if (starts(L"\\\\?\\") || starts(L"\\??\\")) {
    rest.remove_prefix(4);
    longForm = true;
    if (rest.size() >= 4 && EqualsNoCase(rest.substr(0, 3), L"UNC") && IsSeparator(rest[3])) {
      SetLastError(ERROR_BAD_NETPATH);
      return false;
    }
  } else if (starts(L"\\\\.\\")) {
    rest.remove_prefix(4);
    if (!(rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':')) {
      SetLastError(ERROR_FILE_NOT_FOUND);  // devices other than drives are not files here
      return false;
    }
  } else if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }

  const size_t limit = longForm ? kMaxLongPath : kMaxPath - 1;
  if (text.size() > limit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }

  // Split into drive and components.
  wchar_t drive = 0;
  std::vector<std::wstring> parts;
  auto appendComponents = [&](std::wstring_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = i;
      while (j < path.size() && !IsSeparator(path[j])) ++j;
      if (j > i) parts.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
  };
  if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':') {
    drive = static_cast<wchar_t>(std::towupper(rest[0]));
    rest.remove_prefix(2);
    // "C:foo" is relative to the drive's current folder, which is its root here.
  } else if (!rest.empty() && IsSeparator(rest[0]) && !longForm) {
    const std::wstring cwd = ToWindowsPath(CurrentWindowsFolderHost());
    drive = cwd[0];
  } else if (!longForm) {
    const std::wstring cwd = ToWindowsPath(CurrentWindowsFolderHost());
    drive = cwd[0];
    appendComponents(std::wstring_view(cwd).substr(2));
  } else {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  appendComponents(rest);

  // Normalise: ".", "..", trailing dots and blanks, invalid characters.
  std::vector<std::wstring> clean;
  for (size_t k = 0; k < parts.size(); ++k) {
    std::wstring part = parts[k];
    if (part == L".") continue;
    if (part == L"..") {
      if (!clean.empty()) clean.pop_back();
      continue;
    }
    if (!longForm) {
      while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
      if (part.empty()) continue;
    }
    const bool last = k + 1 == parts.size();
    for (wchar_t c : part) {
      if (IsInvalidNameChar(c, allowWildcards && last)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
    }
    if (part.size() > kMaxComponent) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    clean.push_back(std::move(part));
  }

  fs::path result = drive == L'Z' ? fs::path("/")
                                  : SystemRoot() / (std::string("drive_") + static_cast<char>(std::towlower(drive)));
  std::vector<std::string> names;
  names.reserve(clean.size());
  for (const auto& part : clean) names.push_back(ToUtf8(part));

  // The path as spelled, when it exists, is the answer: each of its folders exists too.
  if (static_cast<unsigned>(flags) & static_cast<unsigned>(kAsSpelled)) {
    for (const auto& name : names) result /= name;
    hostPath = std::move(result);
    return true;
  }
  timespec clockBefore = FileTimeClock();
  if (!names.empty()) {
    fs::path spelled = result;
    for (const auto& name : names) spelled /= name;
    struct stat status {};
    if (::stat(spelled.c_str(), &status) == 0) {
      if (found) *found = {FileStamp::Of(status), Settled(FileStamp::Of(status), clockBefore)};
      hostPath = std::move(spelled);
      return true;
    }
  }
  // Windows names ignore case; follow the spelling on disk where a component exists.
  // When the folder exists as spelled only the last name needs looking for (and the
  // drive's root is a folder then).
  size_t first = 0;
  struct stat folderStatus {};
  bool folderKnown = false;
  if (names.size() > 1) {
    fs::path parent = result;
    for (size_t k = 0; k + 1 < names.size(); ++k) parent /= names[k];
    clockBefore = FileTimeClock();
    if (::stat(parent.c_str(), &folderStatus) == 0) {
      result = std::move(parent);
      first = names.size() - 1;
      folderKnown = true;
    }
  }
  if (!folderKnown) {
    clockBefore = FileTimeClock();
    folderKnown = ::stat(result.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode);
    if (!folderKnown && drive != L'Z') {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
  }
  bool exists = true;
  for (size_t k = first; k < names.size(); ++k) {
    std::string name = names[k];
    if (exists) {
      if (!folderKnown) {
        clockBefore = FileTimeClock();
        exists = ::stat(result.c_str(), &folderStatus) == 0;
      }
      std::string spelling;
      if (exists && FindName(result, folderStatus, clockBefore, name, spelling))
        name = std::move(spelling);
      else
        exists = false;
      folderKnown = false;
    }
    result /= name;
  }
  if (found) {
    *found = {};
    clockBefore = FileTimeClock();
    struct stat status {};
    if (exists && ::stat(result.c_str(), &status) == 0)
      *found = {FileStamp::Of(status), Settled(FileStamp::Of(status), clockBefore)};
  }
  hostPath = std::move(result);
  return true;
}

}  // namespace

bool ToHostPath(std::wstring_view text, fs::path& hostPath, PathFlags flags) {
  return MapPath(text, hostPath, flags, nullptr);
}

bool SpelledHostPath(std::wstring_view text, fs::path& hostPath) {
  return MapPath(text, hostPath, kAsSpelled, nullptr);
}

bool ReadFileStamp(std::wstring_view windowsPath, fs::path& host, FileStamp& stamp, bool& settled) {
  Found found;
  if (!MapPath(windowsPath, host, PathFlags::None, &found)) return false;
  stamp = found.stamp;
  settled = found.settled;
  return true;
}

std::wstring ToWindowsPath(const fs::path& hostPath) {
  fs::path path = hostPath.is_absolute() ? hostPath : CurrentWindowsFolderHost() / hostPath;
  path = path.lexically_normal();
  const fs::path root = SystemRoot().lexically_normal();
  auto rel = path.lexically_relative(root);
  std::wstring out;
  fs::path inside;
  if (!rel.empty() && *rel.begin() != ".." && rel.begin()->string().size() == 7 &&
      rel.begin()->string().rfind("drive_", 0) == 0 && IsDriveLetter(rel.begin()->string()[6])) {
    out = std::wstring(1, static_cast<wchar_t>(std::towupper(rel.begin()->string()[6]))) + L":";
    for (auto it = std::next(rel.begin()); it != rel.end(); ++it) inside /= *it;
  } else {
    out = L"Z:";
    inside = path.relative_path();
  }
  out += L'\\';
  bool first = true;
  for (const auto& part : inside) {
    if (part.empty() || part == ".") continue;
    if (!first) out += L'\\';
    out += FromUtf8(part.string());
    first = false;
  }
  return out;
}

fs::path MachineProgram(std::string_view fileName) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path candidate = self.parent_path() / fileName;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  if (const char* bin = std::getenv("TARVEX_BIN_DIR"); bin && *bin) {
    fs::path candidate = fs::path(bin) / fileName;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace Platform

#include "platform/files/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/files/data_module.h"
#include "platform/files/file_info.h"

namespace fs = std::filesystem;

namespace Platform {
namespace {

void* MainHandle() {
  static void* handle = ::dlopen(nullptr, RTLD_LAZY);
  return handle;
}

fs::path ExecutablePath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// Host paths of the loaded shared objects (the executable not among them).
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> names;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// The dlopen handle of a loaded object, without keeping a reference.
void* HandleOf(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle;
}

bool HeldModuleName(void* handle, std::string& name);

// The host path behind a module handle; false for anything that is not one.
bool ModulePath(HMODULE module, fs::path& path) {
  if (!module || module == MainHandle()) {
    path = ExecutablePath();
    return true;
  }
  // A module of ours is known without asking the loader about every loaded object.
  if (std::string name; HeldModuleName(module, name)) {
    path = name;
    return true;
  }
  for (const auto& name : LoadedObjects()) {
    if (HandleOf(name) == module) {
      path = name;
      return true;
    }
  }
  return false;
}

bool HasFolder(std::wstring_view name) {
  return name.find_first_of(L"\\/") != std::wstring_view::npos || (name.size() >= 2 && name[1] == L':');
}

// Windows adds ".dll" to a name without extension; a trailing dot means "none".
std::wstring WithExtension(std::wstring name) {
  const size_t slash = name.find_last_of(L"\\/");
  const size_t base = slash == std::wstring::npos ? 0 : slash + 1;
  if (!name.empty() && name.back() == L'.')
    name.pop_back();
  else if (name.find(L'.', base) == std::wstring::npos)
    name += L".dll";
  return name;
}

// While a library is loaded it is in use for every process, as a mapped image is
// on Windows: one descriptor per module holds the image's sharing locks until
// its last FreeLibrary.
struct ImageHold {
  int fd = -1;
  int loads = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // the loader's name of the object, as the loaded objects list it
};
std::mutex g_holdsLock;
std::map<void*, ImageHold> g_holds;

// Answers whether this was the module's first load.
bool HoldImage(void* handle, const fs::path& host, const struct stat& st) {
  std::lock_guard lock(g_holdsLock);
  ImageHold& hold = g_holds[handle];
  if (hold.loads++ > 0) return false;
  hold.fd = HoldModuleImage(host);
  hold.device = st.st_dev;
  hold.inode = st.st_ino;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) hold.name = map->l_name;
  return true;
}

bool HeldModuleName(void* handle, std::string& name) {
  std::lock_guard lock(g_holdsLock);
  const auto found = g_holds.find(handle);
  if (found == g_holds.end() || found->second.loads <= 0 || found->second.name.empty()) return false;
  name = found->second.name;
  return true;
}

// Whether the file is the image of a module loaded now: its content was looked at then.
bool IsLoadedImage(const struct stat& st) {
  std::lock_guard lock(g_holdsLock);
  for (const auto& [handle, hold] : g_holds)
    if (hold.device == st.st_dev && hold.inode == st.st_ino) return true;
  return false;
}

// ntdll.dll and kernel32.dll of the system folder are mapped into every Windows
// process for its whole life: a FreeLibrary of them never unloads them, so code
// that loads and frees them per call does not map them again each time.
bool AlwaysMapped(const fs::path& host) {
  const std::wstring name = FromUtf8(host.filename().string());
  if (!EqualsNoCase(name, L"ntdll.dll") && !EqualsNoCase(name, L"kernel32.dll")) return false;
  fs::path system;
  return ToHostPath(L"C:\\Windows\\System32", system) && host.parent_path() == system;
}

void Pin(void* handle, const fs::path& host) {
  if (!::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) return;
  std::lock_guard lock(g_holdsLock);
  ++g_holds[handle].loads;
}

void ReleaseImage(void* handle) {
  std::lock_guard lock(g_holdsLock);
  auto it = g_holds.find(handle);
  if (it == g_holds.end() || --it->second.loads > 0) return;
  if (it->second.fd >= 0) ::close(it->second.fd);
  g_holds.erase(it);
}

HMODULE Load(const fs::path& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  if (!IsLoadedImage(st)) {
    char magic[4] = {};
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Win32ErrorFromErrno(errno)), nullptr;
    const bool elf = ::read(fd, magic, sizeof magic) == sizeof magic && std::memcmp(magic, "\177ELF", 4) == 0;
    ::close(fd);
    if (!elf) return Fail(ERROR_BAD_EXE_FORMAT), nullptr;
  }
  void* handle = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    const std::string error = text ? text : "";
    if (error.find("undefined symbol") != std::string::npos) return Fail(ERROR_PROC_NOT_FOUND), nullptr;
    if (error.find("cannot open shared object") != std::string::npos) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
    return Fail(ERROR_BAD_EXE_FORMAT), nullptr;
  }
  if (HoldImage(handle, host, st) && AlwaysMapped(host)) Pin(handle, host);
  SetLastError(ERROR_SUCCESS);
  return static_cast<HMODULE>(handle);
}

}  // namespace
}  // namespace Platform

using namespace Platform;

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
  if (!fileName || !*fileName || file) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  if (flags & (LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | DONT_RESOLVE_DLL_REFERENCES))
    return Fail(ERROR_NOT_SUPPORTED), nullptr;
  const bool asData = (flags & LOAD_LIBRARY_AS_DATAFILE) != 0;
  const std::wstring name = WithExtension(fileName);
  if (HasFolder(name)) {
    fs::path host;
    if (!ToHostPath(name, host)) {
      if (GetLastError() == ERROR_PATH_NOT_FOUND) SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return asData ? LoadDataModule(host) : Load(host);
  }
  // Data files are named by their path.
  if (asData) return Fail(ERROR_NOT_SUPPORTED), nullptr;

  const DWORD searches = flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                  LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
  std::vector<fs::path> folders;
  if (searches == 0 || (searches & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)))
    folders.push_back(ExecutablePath().parent_path());
  if (searches == 0 || (searches & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS))) {
    fs::path system;
    if (ToHostPath(L"C:\\Windows\\System32", system)) folders.push_back(system);
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::path host = folder / ToUtf8(name);
    // Else the name as spelled on disk, whatever its case.
    if (fs::exists(host, ec) || (ToHostPath(ToWindowsPath(host), host) && fs::exists(host, ec))) return Load(host);
  }
  return Fail(ERROR_MOD_NOT_FOUND), nullptr;
}

HMODULE LoadLibraryW(LPCWSTR fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  void* handle = module ? static_cast<void*>(module) : MainHandle();
  fs::path path;
  if (!ModulePath(static_cast<HMODULE>(handle), path)) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  // Ordinals (a value below 64K in place of a name) have no counterpart here.
  if (!procName || reinterpret_cast<ULONG_PTR>(procName) < 0x10000) return Fail(ERROR_PROC_NOT_FOUND), nullptr;
  void* symbol = ::dlsym(handle, procName);
  // dlsym also searches the module's dependencies; Windows looks at its own exports only.
  Dl_info info{};
  link_map* owner = nullptr;
  if (!symbol || !::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) ||
      static_cast<void*>(owner) != handle)
    return Fail(ERROR_PROC_NOT_FOUND), nullptr;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (FreeDataModule(module)) return TRUE;
  fs::path path;
  if (!module || !ModulePath(module, path)) return Fail(ERROR_MOD_NOT_FOUND);
  if (module != MainHandle()) {
    ReleaseImage(module);
    ::dlclose(module);
  }
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (!moduleName) return static_cast<HMODULE>(MainHandle());
  const std::wstring name = WithExtension(moduleName);
  fs::path wanted;
  if (HasFolder(name) && !ToHostPath(name, wanted)) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  auto matches = [&](const fs::path& path) {
    if (!wanted.empty()) return path.lexically_normal() == wanted.lexically_normal();
    return EqualsNoCase(FromUtf8(path.filename().string()), name);
  };
  if (matches(ExecutablePath())) return static_cast<HMODULE>(MainHandle());
  for (const auto& object : LoadedObjects()) {
    if (!matches(object)) continue;
    if (void* handle = HandleOf(object)) return static_cast<HMODULE>(handle);
  }
  // ntdll.dll and kernel32.dll are mapped into every Windows process: the first
  // ask loads them from the system folder, for good.
  if (!HasFolder(name) && (EqualsNoCase(name, L"ntdll.dll") || EqualsNoCase(name, L"kernel32.dll")))
    if (HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
  return Fail(ERROR_MOD_NOT_FOUND), nullptr;
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (!moduleName) return GetModuleHandleW(nullptr);
  return GetModuleHandleW(FromUtf8(moduleName).c_str());
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
  if (!module) return Fail(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) return Fail(ERROR_INVALID_PARAMETER);
  Dl_info info{};
  if (!moduleName || ::dladdr(moduleName, &info) == 0 || !info.dli_fname) return Fail(ERROR_MOD_NOT_FOUND);
  std::error_code ec;
  const fs::path object = info.dli_fname;
  if (fs::equivalent(object, ExecutablePath(), ec)) {
    *module = static_cast<HMODULE>(MainHandle());
    return TRUE;
  }
  void* handle = HandleOf(info.dli_fname);
  if (!handle) return Fail(ERROR_MOD_NOT_FOUND);
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  fs::path path;
  if (!ModulePath(module, path)) return Fail(ERROR_MOD_NOT_FOUND), 0;
  const std::wstring text = ToWindowsPath(path);
  if (!fileName || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER), 0;
  if (text.size() < size) {
    text.copy(fileName, text.size());
    fileName[text.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
  }
  text.copy(fileName, size - 1);
  fileName[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

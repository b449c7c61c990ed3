/*
 * Thin Win32 wrappers used across the telemetry library: whole-file reads and writes, folder
 * creation and transacted deletion, executable path and system queries, HKEY_CLASSES_ROOT values,
 * mutexes, and text formatting and conversion. Every failure is turned into an empty result,
 * false, 0 or an error code rather than thrown. The folder helpers and CreateSharedMutex share one
 * access list, kLibraryAccess. GetNativeArchitecture caches its answer in an atomic, and the
 * registry helpers close their keys through the local Key holder.
 */
#include "telemetry_sdk/core/utils.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>

#include "common/guid_formatter.h"
#include "common/string_utils.h"
#include "platform/core/code_page.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/find_file.h"
#include "platform/files/module.h"
#include "platform/files/shell_path.h"
#include "platform/files/transaction.h"
#include "platform/ipc/mutex.h"
#include "platform/processes/region.h"
#include "platform/registry/registry.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/security_attributes.h"
#include "telemetry_sdk/core/wide_format.h"

namespace Velqa::Telemetry::Utils {
namespace {

// The access list the library gives its folders and its machine-wide mutex.
const std::vector<std::pair<int, DWORD>> kLibraryAccess = {
    {static_cast<int>(BrenmorShared::TrusteeKind::LocalSystem), BrenmorShared::kModifyAccess},
    {static_cast<int>(BrenmorShared::TrusteeKind::Administrators), BrenmorShared::kModifyAccess}};

// Not an architecture value the function can return, so it marks the cache as not filled yet.
constexpr std::uint32_t kArchitectureNotYet = 255;
std::atomic<std::uint32_t> g_nativeArchitecture{kArchitectureNotYet};

// Closes the registry key when the holder goes out of scope, on every return path of the registry
// helpers.
class Key {
 public:
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  HKEY* Out() { return &m_key; }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

}  // namespace

bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  // Sharing read and write lets the file be read while another handle has it open for writing.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
            static_cast<std::uint64_t>(size.QuadPart) <= kMaxReadFileSize;
  // An empty file succeeds with an empty buffer; the size cap keeps the length within the DWORD
  // that ReadFile takes.
  if (ok && size.QuadPart > 0) {
    buffer.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // A short read counts as failure and leaves the buffer empty.
    ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read == buffer.size();
    if (!ok) buffer.clear();
  }
  CloseHandle(file);
  return ok;
}

bool WriteWholeFile(const std::wstring& path, const void* bytes, std::size_t length, DWORD* error) {
  auto fail = [&](DWORD code) {
    if (error) *error = code ? code : ERROR_NOT_SUPPORTED;
    return false;
  };
  if (length > kMaxWriteFileSize) return fail(ERROR_INVALID_PARAMETER);
  // Share mode 0 opens the file exclusively and CREATE_ALWAYS truncates it, so a concurrent
  // writer's open fails.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
  DWORD written = 0;
  // A zero length still creates or truncates the file; a null buffer with a nonzero length fails.
  const bool ok = length == 0 || (bytes && WriteFile(file, bytes, static_cast<DWORD>(length), &written, nullptr) &&
                                  written == length);
  // The error is taken before CloseHandle, which could overwrite the thread's last error.
  const DWORD writeError = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (!ok) return fail(writeError);
  if (error) *error = 0;
  return true;
}

bool PathExists(const std::wstring& name) {
  if (name.empty()) return false;
  WIN32_FIND_DATAW found{};
  // FindFirstFileW treats '*' and '?' as patterns, so a pattern counts as existing when anything
  // matches it.
  HANDLE search = FindFirstFileW(name.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    return true;
  }
  // When the search finds nothing, PathFileExistsW gets a second look at the name.
  return PathFileExistsW(name.c_str());
}

bool CreateDirectoryTree(const std::wstring& path, bool plain) {
  if (path.empty()) return false;
  // An existing folder is accepted as it is; its security is not changed.
  if (PathExists(path)) return true;
  // SHCreateDirectoryExW also creates any missing parent folders.
  if (plain) return SHCreateDirectoryExW(nullptr, path.c_str(), nullptr) == ERROR_SUCCESS;
  BrenmorShared::SecurityAttributes security(path.c_str(), kLibraryAccess);
  return SHCreateDirectoryExW(nullptr, path.c_str(), security.Get()) == ERROR_SUCCESS;
}

DWORD DeleteDirectoryTransacted(const std::wstring& path) {
  if (!PathExists(path)) return 0;
  HANDLE transaction = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD lastError = 0;
  // Only the last failure is kept; earlier steps go on so the whole tree is still visited.
  auto record = [&](BOOL done) {
    if (!done) lastError = GetLastError();
  };
  // Breadth first; every folder found is kept for the removal, deepest last found first.
  std::deque<std::wstring> queue{path};
  // Parents are appended before their children: for A, A\B and A\B\C the list is [A, A\B, A\B\C],
  // and removing in reverse goes C, B, then A.
  std::vector<std::wstring> folders{path};
  while (!queue.empty()) {
    const std::wstring folder = queue.front();
    queue.pop_front();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      record(FALSE);
      continue;
    }
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A link to another folder is neither entered nor removed, so the whole deletion fails.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          queue.push_back(full);
          folders.push_back(full);
        }
        continue;
      }
      // The read-only attribute is cleared first, since a read-only file cannot be deleted.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        record(SetFileAttributesTransactedW(full.c_str(), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY,
                                            transaction));
      record(DeleteFileTransactedW(full.c_str(), transaction));
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    record(RemoveDirectoryTransactedW(it->c_str(), transaction));
  // Commit only when every step succeeded; closing an uncommitted transaction rolls it back,
  // leaving the tree whole.
  if (lastError == 0) record(CommitTransaction(transaction));
  CloseHandle(transaction);
  return lastError;
}

std::wstring GetExecutablePath(unsigned componentsToRemove) {
  std::wstring buffer(260, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut, so the buffer grows: 260, 520,
    // 1040 and so on, capped at 32767.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    if (buffer.size() >= 32767) return {};
    buffer.resize(std::min<std::size_t>(buffer.size() * 2, 32767));
  }
  for (unsigned i = 0; i < componentsToRemove; ++i) {
    // Either separator counts: "C:\app\bin\x.exe" becomes "C:\app\bin" for 1 and "C:\app" for 2;
    // removal stops early when no separator is left.
    const std::size_t slash = buffer.find_last_of(L"\\/");
    if (slash == std::wstring::npos) break;
    buffer.resize(slash);
  }
  return buffer;
}

std::wstring GetExecutableName() {
  wchar_t buffer[260] = {};
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 260);
  // Paths of 260 characters or more give an empty name rather than a cut one.
  if (length == 0 || length >= 260) return {};
  const std::wstring path(buffer, length);
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
}

RTL_OSVERSIONINFOW GetWindowsVersion() {
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  using RtlGetVersionFn = NTSTATUS (*)(PRTL_OSVERSIONINFOW);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // RtlGetVersion is looked up at run time because it reports the real version, which
  // GetVersionExW can understate for unmanifested programs.
  FARPROC address = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
  if (address) {
    reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(address))(&info);
  } else {
    GetVersionExW(&info);
  }
  return info;
}

std::uint32_t GetNativeArchitecture() {
  const std::uint32_t cached = g_nativeArchitecture.load();
  if (cached != kArchitectureNotYet) return cached;
  SYSTEM_INFO info{};
  // The native call reports the machine's processor even inside a 32-bit process on a 64-bit
  // system.
  GetNativeSystemInfo(&info);
  const WORD architecture = info.u.s.wProcessorArchitecture;
  const std::uint32_t value = architecture == PROCESSOR_ARCHITECTURE_AMD64   ? 2
                              : architecture == PROCESSOR_ARCHITECTURE_ARM64 ? 8
                                                                              : 1;
  std::uint32_t expected = kArchitectureNotYet;
  // Only the first thread to finish stores its value; every caller then returns the stored one.
  g_nativeArchitecture.compare_exchange_strong(expected, value);
  return g_nativeArchitecture.load();
}

std::string GetSystemLanguage() {
  char buffer[9] = {};
  const int length = GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SISO639LANGNAME, buffer, sizeof buffer);
  // The length counts the terminating zero, so 3 means a two-letter name such as "en"; any other
  // length gives "".
  return length == 3 ? std::string(buffer, 2) : std::string();
}

std::string MaskProfileUserName(const std::string& path) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() <= 9 || !isLetter(path[0])) return path;
  constexpr std::string_view kUsers = ":\\users\\";
  for (std::size_t i = 0; i < kUsers.size(); ++i) {
    char c = path[1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUsers[i]) return path;
  }
  const std::size_t slash = path.find('\\', 10);
  if (slash == std::string::npos) return path;
  // "C:\Users\abc\docs" keeps its first 9 characters, "C:\Users\", then "X" and "\docs";
  // "C:\Users\abc" with no later backslash stays as it is.
  return path.substr(0, 9) + "X" + path.substr(slash);
}

HMODULE GetCurrentModule() {
  HMODULE module = nullptr;
  // Asking for the module that holds this function's address finds the library's own module rather
  // than the executable; the unchanged reference count means no FreeLibrary is owed.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&GetCurrentModule), &module))
    return module;
  LogMessage(L"[w] Utils::GetCurrentModule(): GetModuleHandleEx() failed with err = %lu", GetLastError());
  module = GetModuleHandleW(nullptr);
  if (!module)
    LogMessage(L"[e] Utils::GetCurrentModule(): GetModuleHandle() failed with err = %lu", GetLastError());
  return module;
}

std::string ReadRegistryString(const std::wstring& keyPath, const std::wstring& valueName) {
  if (keyPath.empty() || valueName.empty()) return {};
  Key key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  // The first query gives the size in bytes; one extra character leaves room for a terminator the
  // stored data may lack. A size of 10 bytes gives 6 characters, offered as 12 bytes.
  std::wstring text(size / 2 + 1, L'\0');
  size = static_cast<DWORD>(text.size() * 2);
  if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  // Cuts at the first zero, dropping the stored terminator and any padding.
  text.resize(std::wcslen(text.c_str()));
  return ToNarrowString(text);
}

std::string WriteRegistryString(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& text) {
  Key key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      key.Out(), nullptr) != ERROR_SUCCESS)
    return {};
  // The size in bytes includes the terminating zero: "abc" is written as 8 bytes.
  const DWORD size = static_cast<DWORD>((text.size() + 1) * 2);
  if (RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), size) !=
      ERROR_SUCCESS)
    return {};
  // Returns the written text, so an empty text and a failure look the same.
  return ToNarrowString(text);
}

DWORD ReadRegistryDword(const std::wstring& keyPath, const std::wstring& valueName) {
  Key key;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.Out()) != ERROR_SUCCESS) return 0;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value))
    return 0;
  return value;
}

DWORD WriteRegistryDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD value) {
  Key key;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      key.Out(), nullptr) != ERROR_SUCCESS)
    return 0;
  if (RegSetValueExW(key.Get(), valueName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof(value)) != ERROR_SUCCESS)
    return 0;
  return value;
}

MutexHold::MutexHold(HANDLE mutex) : m_mutex(mutex) {
  // The wait result is not examined; Windows mutexes may be taken again by the thread that already
  // owns them.
  if (m_mutex) WaitForSingleObject(m_mutex, INFINITE);
}

MutexHold::~MutexHold() {
  if (m_mutex) ReleaseMutex(m_mutex);
}

HANDLE CreateSharedMutex(const std::wstring& name) {
  BrenmorShared::SecurityAttributes security(nullptr, kLibraryAccess);
  if (security.Status() != 0) return nullptr;
  HANDLE mutex = CreateMutexW(security.Get(), FALSE, name.c_str());
  // When creation with the library's access list fails, an existing mutex is opened with only the
  // rights needed to wait on and release it.
  if (!mutex) mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  return mutex;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return Velqa::StartsWith(text, prefix); }

std::string Format(const char* format, ...) {
  if (!format) return {};
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf uses up a va_list, so the measuring call gets a copy and the writing call the
  // original.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (needed > 0) {
    // One more byte holds vsnprintf's terminating zero, which the second resize drops: a needed
    // length of 5 writes into 6 bytes and keeps 5.
    text.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
  }
  va_end(args);
  return text;
}

std::wstring FormatWide(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text;
  try {
    text = FormatWideV(format, args);
  } catch (...) {
    text.clear();
  }
  va_end(args);
  return text;
}

std::string ToNarrowString(const std::wstring& text) {
  if (text.empty()) return {};
  try {
    // Text that the UTF-8 conversion rejects falls back to the ANSI code page below.
    return Velqa::WideToUtf8(text);
  } catch (const std::exception&) {
  }
  const int length = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr) != needed) return {};
  return narrow;
}

std::wstring ToWideString(const std::string& text) {
  if (text.empty()) return {};
  try {
    return Velqa::Utf8ToWide(text);
  } catch (const std::exception&) {
  }
  const int length = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS makes bytes that the ANSI code page cannot map fail, giving an empty
  // result.
  const int needed = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) return {};
  return wide;
}

void ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement) {
  // The guard stops the loop from running forever when each replacement would recreate the search
  // text.
  if (text.empty() || search.empty() || replacement.find(search) != std::wstring::npos) return;
  // Each search starts from the beginning, so a replacement can join earlier text into a new
  // match: "aab" with "ab" replaced by "b" becomes "ab" and then "b".
  for (std::size_t at = text.find(search); at != std::wstring::npos; at = text.find(search))
    text.replace(at, search.size(), replacement);
}

std::wstring GuidToString(const GUID& guid) { return Velqa::Utf8ToWide(fmt::format("{:n}", guid)); }

}  // namespace Velqa::Telemetry::Utils

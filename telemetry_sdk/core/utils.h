#pragma once
// The telemetry library's small layer over files, folders, the registry
// (HKEY_CLASSES_ROOT), mutexes and text. None of these throws.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/processes/os_version.h"

namespace Velqa::Telemetry::Utils {

inline constexpr std::uint64_t kMaxReadFileSize = 524288000;
inline constexpr std::uint64_t kMaxWriteFileSize = 1048576000;

// Empties the buffer first; a file above 524288000 bytes is refused.
bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>& buffer);
// Creates or replaces the file in one write. `error` gets 0, the failing call's
// error, 87 above 1048576000 bytes, or 50 when a failure left no error.
bool WriteWholeFile(const std::wstring& path, const void* bytes, std::size_t length, DWORD* error = nullptr);
// Files and folders.
bool PathExists(const std::wstring& name);
// With plain false the new folders grant Local System and Administrators the
// modify rights, inherited below (default security where the volume keeps no access lists).
bool CreateDirectoryTree(const std::wstring& path, bool plain);
// Deletes the tree in one transaction: all of it or nothing. 0 or the last error.
DWORD DeleteDirectoryTransacted(const std::wstring& path);

// The main module's path with that many trailing components removed; empty on failure.
std::wstring GetExecutablePath(unsigned componentsToRemove);
std::wstring GetExecutableName();
RTL_OSVERSIONINFOW GetWindowsVersion();
// 2 x64, 8 ARM64, 1 anything else; computed once.
std::uint32_t GetNativeArchitecture();
// The system default locale's two-letter ISO 639 name, else "".
std::string GetSystemLanguage();
// "C:\Users\<name>\..." becomes "C:\Users\X\..."; other paths stay.
std::string MaskProfileUserName(const std::string& path);
// The module that holds the library's code.
HMODULE GetCurrentModule();

// Values under HKEY_CLASSES_ROOT; empty text or 0 for a missing value or any failure.
std::string ReadRegistryString(const std::wstring& keyPath, const std::wstring& valueName);
std::string WriteRegistryString(const std::wstring& keyPath, const std::wstring& valueName, const std::wstring& text);
DWORD ReadRegistryDword(const std::wstring& keyPath, const std::wstring& valueName);
DWORD WriteRegistryDword(const std::wstring& keyPath, const std::wstring& valueName, DWORD value);

// Holds a Windows mutex, waited for without limit, until it ends; a null mutex is not waited for.
class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex);
  ~MutexHold();
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE m_mutex;
};

// A named mutex any process of the machine may open, with the library's access
// list; an existing one is opened. Null on failure.
HANDLE CreateSharedMutex(const std::wstring& name);

bool StartsWith(std::string_view text, std::string_view prefix);
// printf-style: narrow with the C library's rules, wide with the library log's
// (wide_format.h). Empty on any failure.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring FormatWide(const wchar_t* format, ...);
// UTF-8, falling back to the ANSI code page; empty when both fail.
std::string ToNarrowString(const std::wstring& text);
std::wstring ToWideString(const std::string& text);
// Replaces every occurrence, searching again from the start after each; nothing
// happens when the replacement holds the search text.
void ReplaceAll(std::wstring& text, const std::wstring& search, const std::wstring& replacement);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", no braces.
std::wstring GuidToString(const GUID& guid);

}  // namespace Velqa::Telemetry::Utils

/*
 * Manages per-program entries under the Windows Error Reporting LocalDumps key in the 64-bit
 * registry view. ConfigureLocalDumps creates one subkey per executable it finds, named by file
 * name, points its DumpFolder at a per-version folder and tags it with ProductID. Before writing,
 * it consults IsForeignLocalDumpsKey and leaves alone any entry whose existing DumpFolder lies
 * outside werFolder. RemoveLocalDumps later deletes the subkeys whose ProductID text equals
 * productId, so the tag written at configure time is what removal relies on.
 */
#include "health/local_dumps.h"

#include <algorithm>
#include <cwchar>
#include <system_error>
#include <vector>

#include "common/data_folders.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/registry/registry.h"

namespace Velqa::Health::AppDumps {
namespace {

constexpr wchar_t kLocalDumpsKey[] = L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps";
constexpr DWORD kFolderBufferBytes = 4096;
constexpr DWORD kProductIdBufferBytes = 520;
constexpr DWORD kNameBufferCharacters = 260;
// Caps the removal walk at this many positions even if ERROR_NO_MORE_ITEMS never comes.
constexpr DWORD kMaxPositions = 10240;

[[noreturn]] void ThrowSystemError(DWORD code, const char* what) {
  throw std::system_error(static_cast<int>(code), Platform::Win32Category(), what);
}

// Owns one HKEY and closes it on scope exit; Out hands the create or open call the slot to fill,
// so each Key is filled once.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (m_key) RegCloseKey(m_key);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  PHKEY Out() { return &m_key; }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

// Both separators count, so "C:\a/b.exe" gives "b.exe"; a path with neither separator is returned
// whole.
std::wstring FileName(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Dots resolved and separators made one backslash, as a Windows path's lexical
// normal form; a trailing separator stays.
std::wstring LexicallyNormal(std::wstring path) {
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  std::wstring root;
  // Only a drive-letter prefix is split off as the root; any other prefix stays among the parts.
  if (path.size() >= 2 && path[1] == L':') root = path.substr(0, 2), path.erase(0, 2);
  const bool absolute = !path.empty() && path[0] == L'\\';
  const bool trailing = !path.empty() && path.back() == L'\\';
  std::vector<std::wstring> parts;
  // Example: "C:/a/./b/../c/" becomes "C:\a\c\": the root "C:" is split off, the parts a, ., b,
  // .., c reduce to a and c, and the trailing separator is restored.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find(L'\\', i);
    if (j == std::wstring::npos) j = path.size();
    const std::wstring part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == L".") continue;
    if (part == L".." && !parts.empty() && parts.back() != L"..") {
      parts.pop_back();
      continue;
    }
    // A leading ".." in an absolute path has nothing to climb and is dropped, while a relative
    // path keeps it, so "..\x" stays "..\x".
    if (part == L".." && absolute) continue;
    parts.push_back(part);
  }
  std::wstring normal = root + (absolute ? L"\\" : L"");
  for (size_t i = 0; i < parts.size(); ++i) normal += (i ? L"\\" : L"") + parts[i];
  if (trailing && !parts.empty()) normal += L'\\';
  return normal;
}

// The value's text up to its first NUL and its size in bytes; false when it is no string.
bool ReadText(HKEY key, const wchar_t* name, DWORD bufferBytes, DWORD requestBytes, std::wstring& text, DWORD& size) {
  // The buffer is zeroed and holds one wide character more than bufferBytes can fill, so with
  // requestBytes no larger than bufferBytes, as in both callers, wcslen always finds a NUL.
  std::vector<wchar_t> buffer(bufferBytes / 2 + 1, L'\0');
  DWORD type = REG_NONE;
  size = requestBytes;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // size counts bytes and may include the stored terminator or embedded NULs; wcslen then cuts the
  // text at the first one.
  text.assign(buffer.data(), std::min<size_t>(size / 2, buffer.size()));
  text.resize(std::wcslen(text.c_str()));
  return true;
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& text) {
  // The size includes the terminating NUL, e.g. 5 characters are written as 12 bytes.
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));
}

}  // namespace

void ConfigureLocalDumps(const std::wstring& werFolder, const std::wstring& programs, const EnumerateOptions& options,
                         const std::string& version, const std::string& productId, std::uint32_t dumpCount,
                         std::uint32_t dumpType, std::uint32_t customDumpFlags) {
  // Any of these three empty fails with ERROR_INVALID_PARAMETER before the registry is touched; an
  // empty file list returns without creating the LocalDumps key.
  if (programs.empty() || werFolder.empty() || productId.empty())
    ThrowSystemError(ERROR_INVALID_PARAMETER, "ConfigureLocalDumps");
  const std::vector<File> files = EnumerateFiles(programs, options);
  if (files.empty()) return;
  Key localDumps;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLocalDumpsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_WRITE | KEY_WOW64_64KEY, nullptr, localDumps.Out(), nullptr);
  if (status != ERROR_SUCCESS) ThrowSystemError(static_cast<DWORD>(status), "RegCreateKeyExW");
  // An empty version becomes the folder "nodata"; each program's DumpFolder is then joined from
  // this folder and the file name.
  const std::wstring versionFolder = JoinPath(werFolder, version.empty() ? L"nodata" : Platform::FromUtf8(version));
  for (const File& file : files) {
    // Entries pointing elsewhere are skipped, not overwritten; subkeys are named by file name
    // only, so two found files with the same name share one entry.
    if (IsForeignLocalDumpsKey(werFolder, file.path)) continue;
    const std::wstring name = FileName(file.path);
    Key entry;
    // A subkey that cannot be created or opened is skipped, and the remaining files are still
    // configured.
    if (RegCreateKeyExW(localDumps.Get(), name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_QUERY_VALUE | KEY_WOW64_64KEY, nullptr, entry.Out(), nullptr) != ERROR_SUCCESS)
      continue;
    SetText(entry.Get(), L"DumpFolder", REG_EXPAND_SZ, JoinPath(versionFolder, name));
    SetDword(entry.Get(), L"DumpType", dumpType);
    // CustomDumpFlags is written only when dumpType is 0; for any other type a value left from an
    // earlier run is removed, and a dumpCount of 0 likewise removes DumpCount.
    if (dumpType == 0)
      SetDword(entry.Get(), L"CustomDumpFlags", customDumpFlags);
    else
      RegDeleteValueW(entry.Get(), L"CustomDumpFlags");
    if (dumpCount != 0)
      SetDword(entry.Get(), L"DumpCount", dumpCount);
    else
      RegDeleteValueW(entry.Get(), L"DumpCount");
    // RemoveLocalDumps matches on this tag.
    SetText(entry.Get(), L"ProductID", REG_SZ, Platform::FromUtf8(productId));
  }
}

bool IsForeignLocalDumpsKey(const std::wstring& werFolder, const std::wstring& program) {
  // Empty inputs, a missing key, a non-string DumpFolder, or one of 7 bytes or fewer (at most
  // three UTF-16 units) all count as not foreign.
  if (werFolder.empty() || program.empty()) return false;
  Key entry;
  const std::wstring subKey = std::wstring(kLocalDumpsKey) + L"\\" + FileName(program);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, entry.Out()) != ERROR_SUCCESS)
    return false;
  std::wstring stored;
  DWORD size = 0;
  if (!ReadText(entry.Get(), L"DumpFolder", kFolderBufferBytes, kFolderBufferBytes, stored, size) || size <= 7)
    return false;
  std::wstring own = LexicallyNormal(werFolder);
  // The own folder always ends in a backslash, so a sibling such as C:\Dumps2\x misses the prefix
  // C:\Dumps\; the stored path is normalised first, so C:\Dumps\..\Other\x counts as foreign.
  if (own.empty() || own.back() != L'\\') own += L'\\';
  return LexicallyNormal(stored).compare(0, own.size(), own) != 0;
}

void RemoveLocalDumps(const std::string& productId) {
  if (productId.empty()) ThrowSystemError(ERROR_INVALID_PARAMETER, "RemoveLocalDumps");
  Key localDumps;
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLocalDumpsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY, nullptr, localDumps.Out(), nullptr);
  if (status != ERROR_SUCCESS) ThrowSystemError(static_cast<DWORD>(status), "RegCreateKeyExW");
  for (DWORD position = 0; position < kMaxPositions;) {
    wchar_t name[kNameBufferCharacters] = {};
    // length is in characters and includes room for the NUL; a longer name makes enumeration fail
    // with an error other than ERROR_NO_MORE_ITEMS.
    DWORD length = kNameBufferCharacters;
    const LSTATUS found =
        RegEnumKeyExW(localDumps.Get(), position, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (found == ERROR_NO_MORE_ITEMS) return;
    bool deleted = false;
    // Any enumeration error other than end-of-list leaves the entry in place and moves on to the
    // next position.
    if (found == ERROR_SUCCESS) {
      Key entry;
      std::wstring stored;
      DWORD size = 0;
      if (RegOpenKeyExW(localDumps.Get(), name, 0, KEY_READ | KEY_WOW64_64KEY, entry.Out()) == ERROR_SUCCESS &&
          ReadText(entry.Get(), L"ProductID", kProductIdBufferBytes, kProductIdBufferBytes - 1, stored, size) &&
          Platform::ToUtf8(stored) == productId) {
        // The entry's handle is closed and cleared before the delete, so Key's destructor does not
        // close it a second time.
        RegCloseKey(*entry.Out());
        *entry.Out() = nullptr;
        deleted = RegDeleteKeyExW(localDumps.Get(), name, KEY_WOW64_64KEY, 0) == ERROR_SUCCESS;
      }
    }
    // The next entry moves into a deleted one's position.
    if (!deleted) ++position;
  }
}

}  // namespace Velqa::Health::AppDumps

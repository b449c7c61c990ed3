/*
 * Resolves the program's folders as wide Windows paths. Each getter either reads a path override
 * from the configuration storage as UTF-8 and widens it, or builds a sub-folder under the
 * configured data root. The default is computed before the lookup, so, for example,
 * GetCoreSdkDirectory resolves the module folder even when the setting exists. GetDataDirectory
 * creates the folder first and then calls CreateElevatedDirectory, which requires the folder to
 * exist. The UTF-8 helpers fall back to the short path from the two-call Convert helper, and
 * GetUniqueId reads, and on request replaces, the id in the same storage.
 */
#include "common/data_folders.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/json_storage.h"
#include "common/string_utils.h"
#include "common/unique_id.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/files/short_path.h"
#include "platform/core/system_root.h"

namespace fs = std::filesystem;

namespace Velqa {
namespace {

constexpr DWORD kElevatedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Throws with the thread's last Win32 error when ToHostPath reports failure, so callers get either
// a host path or an exception.
fs::path HostPathOf(const std::wstring& path) {
  fs::path host;
  if (!Platform::ToHostPath(path, host))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), "Invalid path");
  return host;
}

std::wstring SettingAsPath(const char* key, const std::string& defaultValue) {
  return Utf8ToWideSimple(GetConfigStorage().Get(key, defaultValue));
}

// The two-call sequence: the length, then the text.
std::wstring Convert(const std::wstring& path, PathConversion conversion, const std::string& lengthFailure,
                     const std::string& failure) {
  // The first call passes no buffer and returns the size needed including the terminating null.
  // The second returns the characters written without it, so success means converted < length.
  // Example: a need of 12 gives a 12-character buffer, 11 written, resized to 11.
  const DWORD length = conversion(path.c_str(), nullptr, 0);
  if (length == 0)
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), lengthFailure);
  std::wstring buffer(length, L'\0');
  const DWORD converted = conversion(path.c_str(), buffer.data(), length);
  // A result as long as the buffer means the path grew in between: no text came back.
  if (converted == 0 || converted >= length)
    throw std::system_error(static_cast<int>(converted == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER),
                            Platform::Win32Category(), failure);
  buffer.resize(converted);
  return buffer;
}

}  // namespace

std::wstring JoinPath(std::wstring_view folder, std::wstring_view name) {
  std::wstring joined(folder);
  if (!joined.empty() && !IsSeparator(joined.back())) joined += L'\\';
  return joined.append(name);
}

std::wstring GetModulePath(HMODULE module) {
  // Starts at 32767 wide characters. On truncation GetModuleFileNameW returns the buffer size and
  // sets ERROR_INSUFFICIENT_BUFFER, so the loop doubles that size and retries. It throws once the
  // next size would pass INT32_MAX.
  std::vector<wchar_t> buffer(32767);
  for (;;) {
    // Cleared first because a successful call does not have to reset the last error, and the check
    // below relies on it.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    const DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) {
      const std::uint64_t size = std::uint64_t{length} * 2;
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error("Module path buffer size overflow");
      buffer.resize(static_cast<std::size_t>(size));
      continue;
    }
    if (error != ERROR_SUCCESS)
      throw fs::filesystem_error("Can't get full path", std::error_code(static_cast<int>(error), Platform::Win32Category()));
    return std::wstring(buffer.data(), length);
  }
}

std::wstring GetModuleDirectory(HMODULE module) {
  std::wstring path = GetModulePath(module);
  // A path without any backslash is returned whole.
  const auto slash = path.rfind(L'\\');
  if (slash != std::wstring::npos) path.resize(slash + 1);
  return path;
}

std::wstring GetApplicationModuleFolder() {
  return SettingAsPath("ApplicationModuleFolder", PathToUtf8(GetModuleDirectory(nullptr)));
}

std::wstring GetDataDirectory(const std::wstring& subFolder) {
  try {
    // Any failure in this block, including the configuration read or folder creation, ends in the
    // empty string rather than an exception.
    const std::wstring root = Utf8ToWideSimple(GetConfigStorage().Get("ProgramData", "C:\\ProgramData\\Tarvex SDK"));
    const std::wstring joined = JoinPath(root, subFolder);
    const fs::path host = HostPathOf(joined);
    // A missing folder, or a file on the way, reads as "not found" here.
    if (!fs::exists(fs::status(host))) fs::create_directories(host);
    // Runs on every call but returns early once the ELEVATED marker is present; it must come after
    // the folder exists.
    CreateElevatedDirectory(joined);
    return joined;
  } catch (const std::exception&) {
    return {};
  }
}

std::wstring GetSettingsDirectory() { return GetDataDirectory(L"settings"); }
std::wstring GetLogsDirectory() { return GetDataDirectory(L"logs"); }
std::wstring GetCommonDataDirectory() { return GetDataDirectory(L"common"); }
std::wstring GetQuarantineDirectory() { return GetDataDirectory(L"quarantine"); }

std::wstring GetProgramDataTempDirectory() {
  // The trailing backslash survives JoinPath, so the default ends in a separator. The data
  // directory is created even when the setting overrides it.
  return SettingAsPath("ProgramDataTemp", PathToUtf8(GetDataDirectory(L"temp\\")));
}

std::wstring GetCoreSdkDirectory() {
  return SettingAsPath("CoreSdkDirectory", PathToUtf8(JoinPath(GetApplicationModuleFolder(), L"coresdk")));
}

std::wstring GetYocApplicationPath() { return SettingAsPath("YOCApplication", ""); }

std::wstring GetWerDumpDirectory() {
  std::wstring folder = GetDataDirectory(L"logs");
  const auto slash = folder.find_last_of(L"\\/");
  folder.resize(slash == std::wstring::npos ? 0 : slash);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';  // the data directory is a drive's root
  return folder + L" WER";
}

void CreateElevatedDirectory(const std::wstring& folder) {
  fs::path host;
  std::error_code ec;
  // The folder must already exist; a missing one throws ERROR_INVALID_PARAMETER instead of being
  // created.
  if (!Platform::ToHostPath(folder, host) || !fs::exists(host, ec))
    throw std::system_error(ERROR_INVALID_PARAMETER, Platform::Win32Category(), "Elevated directory creating error.");
  const fs::path marker = host / "ELEVATED";
  // symlink_status counts a link named ELEVATED as present without following it, and then nothing
  // is changed.
  if (fs::exists(fs::symlink_status(marker))) return;
  fs::create_directory(marker);
  // The attributes are set through the original Windows path, not the host path.
  if (!SetFileAttributesW(JoinPath(folder, L"ELEVATED").c_str(), kElevatedAttributes))
    throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(),
                            "Elevated directory creating error.");
}

std::wstring ConvertPath(const std::wstring& path, PathConversion conversion, const char* kind) {
  return Convert(path, conversion, fmt::format("Can't convert path to {} path. Failed to retrieve its length.", kind),
                 fmt::format("Can't convert path to {} path", kind));
}

std::wstring ToShortPath(const std::wstring& path) { return ConvertPath(path, GetShortPathNameW, "short"); }

// The same conversion as ToShortPath; only the error texts it throws differ.
std::wstring GetShortPath(const std::wstring& path) {
  return Convert(path, GetShortPathNameW, "Can't convert path to short path. Can't get short path length.",
                 "Can't convert path to short path");
}

std::string PathToUtf8(const std::wstring& path) {
  try {
    return WideToUtf8(path);
  } catch (const std::exception&) {
    // Only the first conversion's exception is caught; failures of the short-path fallback
    // propagate to the caller.
    return WideToUtf8(ToShortPath(path));
  }
}

std::string PathToUtf8OrShortPath(const std::wstring& path) {
  try {
    return WideToUtf8Simple(path);
  } catch (const std::exception&) {
    return WideToUtf8Simple(GetShortPath(path));
  }
}

// Without create, the stored value is returned unchecked and may be empty. With create, a new id
// is stored when the stored one is empty or fails IsValidUniqueId, then re-read so the caller gets
// what storage holds.
std::string GetUniqueId(bool create) {
  std::string id;
  try {
    auto& config = GetConfigStorage();
    id = config.Get("UniqueId", "");
    if (!create) return id;
    // Test automation's ids begin with a marker that the configuration names.
    SetUniqueIdTestMarker(config.Get("UniqueIdTestMarker", ""));
    if (!id.empty() && IsValidUniqueId(id)) return id;
    config.Set("UniqueId", CreateUniqueId());
    id = config.Get("UniqueId", "");
  } catch (const std::exception&) {
    // The id as read so far.
  }
  return id;
}

}  // namespace Velqa

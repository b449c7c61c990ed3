/*
 * Resolves environment variables in three layers: overrides set in this process, a table of
 * Windows machine variables computed from the effective uid, then the host's environ.
 * ReadEnvironmentVariable is the one lookup path that GetEnvironmentVariableW and
 * ExpandEnvironmentStringsW share. The override map has its own mutex and is keyed by the
 * case-folded name, so lookups ignore case.
 */
#include "platform/core/environment.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/security/sid.h"
#include "platform/core/text.h"

extern char** environ;

namespace Platform {
namespace {

constexpr const wchar_t* kWindowsFolder = L"C:\\Windows";

struct Overrides {
  std::mutex mutex;
  // Folded name -> value; nullopt marks a removed variable.
  std::map<std::wstring, std::optional<std::wstring>> values;
};

Overrides& ProcessOverrides() {
  static Overrides* overrides = new Overrides;  // outlives static destructors
  return *overrides;
}

std::vector<std::pair<std::wstring, std::wstring>> MachineVariables() {
  const bool system = ::geteuid() == 0;
  const std::wstring user = system ? L"SYSTEM" : AccountNameForUid(::geteuid());
  const std::wstring profile =
      system ? std::wstring(kWindowsFolder) + L"\\system32\\config\\systemprofile" : L"C:\\Users\\" + user;
  const std::wstring temp = system ? std::wstring(kWindowsFolder) + L"\\Temp" : profile + L"\\AppData\\Local\\Temp";
  return {
      {L"SystemRoot", kWindowsFolder},
      {L"windir", kWindowsFolder},
      {L"SystemDrive", L"C:"},
      {L"ProgramData", L"C:\\ProgramData"},
      {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
      {L"PUBLIC", L"C:\\Users\\Public"},
      {L"TEMP", temp},
      {L"TMP", temp},
      {L"USERNAME", user},
      {L"USERDOMAIN", system ? L"WORKGROUP" : ComputerName()},
      {L"COMPUTERNAME", ComputerName()},
      {L"USERPROFILE", profile},
      {L"APPDATA", profile + L"\\AppData\\Roaming"},
      {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
  };
}

bool HostVariable(std::wstring_view name, std::wstring& value) {
  // An exact spelling wins over one that differs only in case.
  std::optional<std::wstring> other;
  // Each entry is converted from UTF-8. Entries without '=', or whose name length differs from the
  // one asked for, are skipped before any comparison.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::wstring text = FromUtf8(*entry);
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos || equals != name.size()) continue;
    const std::wstring_view key = std::wstring_view(text).substr(0, equals);
    if (key == name) {
      value = text.substr(equals + 1);
      return true;
    }
    // Only the first case-insensitive match is remembered, so without an exact spelling the
    // earliest such entry in environ wins.
    if (!other && EqualsNoCase(key, name)) other = text.substr(equals + 1);
  }
  if (!other) return false;
  value = *other;
  return true;
}

}  // namespace

bool ReadEnvironmentVariable(std::wstring_view name, std::wstring& value) {
  {
    auto& overrides = ProcessOverrides();
    std::lock_guard lock(overrides.mutex);
    // A found entry ends the search: a removal marker hides the machine and host variables of that
    // name. The lock is released at the end of this block, before the machine table is built.
    if (auto it = overrides.values.find(ToLowerNoCase(name)); it != overrides.values.end()) {
      if (!it->second) return false;
      value = *it->second;
      return true;
    }
  }
  // Machine variables shadow host ones of the same name, so a host TEMP is never seen.
  for (auto& [key, machineValue] : MachineVariables()) {
    if (EqualsNoCase(key, name)) {
      value = std::move(machineValue);
      return true;
    }
  }
  return HostVariable(name, value);
}

}  // namespace Platform

using namespace Platform;

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::wstring value;
  // The comma expression returns 0 after Fail has set the last error.
  if (!name || !ReadEnvironmentVariable(name, value)) return Fail(ERROR_ENVVAR_NOT_FOUND), 0;
  // The last error is cleared so that a variable with an empty value, which copies 0 characters,
  // can be told apart from a failure.
  SetLastError(ERROR_SUCCESS);
  return CopyToBuffer(value, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name || !*name || std::wstring_view(name).find(L'=') != std::wstring_view::npos)
    return Fail(ERROR_INVALID_PARAMETER);
  auto& overrides = ProcessOverrides();
  std::lock_guard lock(overrides.mutex);
  // Removal stores nullopt rather than erasing the entry, so it also hides machine and host
  // variables with that name.
  overrides.values[ToLowerNoCase(name)] = value ? std::optional<std::wstring>(value) : std::nullopt;
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  if (!source) return Fail(ERROR_INVALID_PARAMETER), 0;
  const std::wstring_view text(source);
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(L'%', i);
    if (open == std::wstring_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {
      out += text.substr(open);
      break;
    }
    std::wstring value;
    // An empty name ("%%") is never looked up: "a%%b" goes through the else branch twice and stays
    // "a%%b".
    if (close > open + 1 && ReadEnvironmentVariable(text.substr(open + 1, close - open - 1), value)) {
      out += value;
      i = close + 1;
    } else {
      // Unknown: the text stays, and the closing '%' may open the next name.
      out += text.substr(open, close - open);
      i = close;
    }
  }
  // The size needed counts the terminator (an empty result needs 1). It is returned whether or not
  // the text was copied, and a destination that is too small is left untouched.
  const DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (destination && needed <= size) {
    out.copy(destination, out.size());
    destination[out.size()] = L'\0';
  }
  SetLastError(ERROR_SUCCESS);
  return needed;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyToBuffer(kWindowsFolder, buffer, size); }

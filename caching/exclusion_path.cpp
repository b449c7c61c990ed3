/*
 * Normalises and checks exclusion paths against Windows naming rules. NormalizeExclusionPath trims
 * trailing separators, converts to UTF-16, runs NormalizePath and converts back. It then rechecks
 * the result with IsValidExclusionPath, which normalises again and passes the wide text to
 * IsValidNormalizedPath. That check demands an absolute path unless relative ones are allowed,
 * tests the last component for refused characters and device names, and tests the folders above it
 * for refused characters. Conversion and normalisation exceptions derived from std::exception
 * become nothing or false.
 */
#include "caching/exclusion_path.h"

#include <array>
#include <exception>
#include <string_view>

#include "caching/path_text.h"
#include "common/path_normalization.h"
#include "common/string_utils.h"

namespace Velqa::Caching {
namespace {

constexpr std::wstring_view kLongPrefixWide = L"\\\\?\\";

// These are matched against the whole upper-cased last component, so "con" is refused but
// "CON.txt" and "COM0" are not.
constexpr std::array<std::wstring_view, 22> kReservedNames = {
    L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4", L"COM5", L"COM6", L"COM7",
    L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4", L"LPT5", L"LPT6", L"LPT7", L"LPT8", L"LPT9"};

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool IsDriveDesignator(std::string_view text) {
  // A letter or a wildcard, then ":". "C:" and "*:" qualify; "C:\" does not.
  return text.size() == 2 && (IsAsciiLetter(text[0]) || text[0] == '?' || text[0] == '*') && text[1] == ':';
}

bool IsDriveRoot(std::string_view text) { return text.size() == 3 && IsDriveDesignator(text.substr(0, 2)) && IsSeparator(text[2]); }

template <typename Predicate>
bool MatchesWithOptionalPrefix(std::string_view text, Predicate predicate) {
  if (predicate(text)) return true;
  // Also tries what follows the long prefix, so "\\?\C:" counts like "C:".
  return text.starts_with(kLongPrefix) && predicate(text.substr(kLongPrefix.size()));
}

// Characters Windows refuses in a file name or in the folders above it; "*"
// and "?" are the wildcards exclusions may carry.
bool IsRefusedCharacter(wchar_t c, bool inFileName, bool wildcardsAllowed) {
  if (c >= 1 && c <= 31) return true;
  switch (c) {
    case L'"':
    case L'<':
    case L'>':
    case L'|':
      return true;
    case L'*':
    case L'?':
      return !wildcardsAllowed;
    case L':':
    case L'\\':
    case L'/':
      // Separators and ":" are refused only inside the last component, whose stream suffix is cut
      // off before this check.
      return inFileName;
    default:
      return false;
  }
}

bool IsReservedName(std::wstring name) {
  WStringToUpper(name);
  for (const auto reserved : kReservedNames)
    if (name == reserved) return true;
  return false;
}

// A NUL would cut the text short in every later conversion and call.
std::optional<std::wstring> ToWide(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  try {
    return Utf8ToWide(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool IsValidNormalizedPath(const std::wstring& path, bool wildcardsAllowed, bool relativeAllowed) {
  if (!relativeAllowed) {
    // A drive must be followed by a separator, so "C:foo" fails; any other text needs a root name.
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == L':') {
      if (path.size() < 3 || !IsSeparator(path[2])) return false;
    } else if (RootNameLength(path) == 0) {
      return false;
    }
  }
  const auto lastSeparator = path.find_last_of(L"\\/");
  std::wstring_view name = path;
  std::wstring_view folder;
  if (lastSeparator != std::wstring::npos) {
    name = name.substr(lastSeparator + 1);
    folder = std::wstring_view(path).substr(0, lastSeparator);
  }
  name = name.substr(0, name.find(L':'));  // an alternate stream name is not checked
  for (const wchar_t c : name)
    if (IsRefusedCharacter(c, true, wildcardsAllowed)) return false;
  if (IsReservedName(std::wstring(name))) return false;
  // Without this, the prefix's "?" would be refused whenever wildcards are off.
  if (folder.starts_with(kLongPrefixWide)) folder.remove_prefix(kLongPrefixWide.size());
  for (const wchar_t c : folder)
    if (IsRefusedCharacter(c, false, wildcardsAllowed)) return false;
  return true;
}

}  // namespace

std::optional<std::string> NormalizeExclusionPath(const std::string& path, bool wildcardsAllowed) {
  std::string copy = path;
  // Trimming first makes "C:\dir\" and "C:\dir" normalise alike and turns a bare "C:" into "C:\".
  NormalizeTrailingSeparators(copy);
  const auto wide = ToWide(copy);
  if (!wide) return std::nullopt;
  std::string normalized;
  try {
    normalized = WideToUtf8(NormalizePath(*wide));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The check normalises the result once more and requires it to be absolute.
  if (!IsValidExclusionPath(normalized, wildcardsAllowed, false)) return std::nullopt;
  return normalized;
}

bool IsValidExclusionPath(const std::string& path, bool wildcardsAllowed, bool relativeAllowed) {
  const auto wide = ToWide(path);
  if (!wide) return false;
  try {
    return IsValidNormalizedPath(NormalizePath(*wide), wildcardsAllowed, relativeAllowed);
  } catch (const std::exception&) {
    return false;
  }
}

void NormalizeTrailingSeparators(std::string& path) {
  // Stops at one character or at a drive root: "C:\\\" trims to "C:\", and a lone "\" stays.
  while (path.size() > 1 && IsSeparator(path.back())) {
    if (MatchesWithOptionalPrefix(path, IsDriveRoot)) break;
    path.pop_back();
  }
  if (MatchesWithOptionalPrefix(path, IsDriveDesignator)) path += '\\';
}

void NormalizeTrailingSeparators(std::vector<std::string>& paths) {
  for (auto& path : paths) NormalizeTrailingSeparators(path);
}

}  // namespace Velqa::Caching

/*
 * Converts between UTF-8 and UTF-16 through the Windows code-page calls, and builds the shared
 * string helpers on top of those conversions. ToWide and ToNarrow each do two passes: they ask for
 * the length, then convert. They take a failure callback, so the public pairs differ only in what
 * they throw. Case mapping works byte by byte for short ASCII text, and otherwise goes through
 * wide text and one process-wide locale chosen on first use. Utf8HeapString owns a block on the
 * process heap, and ToUtf8HeapString fills one, reporting failure through the last error instead
 * of exceptions.
 */
#include "common/string_utils.h"

#include <cctype>
#include <locale>
#include <new>
#include <stdexcept>

#include "common/checked_math.h"
#include "platform/core/code_page.h"
#include "platform/core/heap.h"

namespace Velqa {
namespace {

// Reads the last error when it throws, so it must be called straight after the failing call.
[[noreturn]] void ThrowSystemError(const char* message) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), message);
}

// One text for a failed length query and one for a failed conversion; each public variant has its
// own pair.
struct Messages {
  const char* lengthFailed;
  const char* convertFailed;
};

constexpr Messages kToWide{"MultiByteToWideChar error. Can't get destination length.", "MultiByteToWideChar error"};
constexpr Messages kToWideSimple{"MultiByteToWideChar error. Can't get destination length.",
                                 "MultiByteToWideChar error."};
constexpr Messages kToNarrow{"WideCharToMultiByte error. Can't get destination length. ", "WideCharToMultiByte error"};

// Passing -1 as the length stops reading at the first NUL and makes the count include that NUL.
// The string is sized for the NUL and then cut by one, so "abc" gives a count of 4 and a result of
// 3 characters. MB_ERR_INVALID_CHARS makes invalid UTF-8 fail instead of being replaced. `fail`
// must not return; every callback passed to it throws.
template <typename Fail>
std::wstring ToWide(const std::string& text, const Messages& messages, Fail fail) {
  if (text.empty()) return {};
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  if (count < 1) fail(messages.lengthFailed);
  std::wstring result(static_cast<std::size_t>(count), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, result.data(), count) == 0)
    fail(messages.convertFailed);
  result.resize(static_cast<std::size_t>(count) - 1);
  return result;
}

// Same two passes and NUL handling as ToWide, in the other direction.
template <typename Fail>
std::string ToNarrow(const std::wstring& text, const Messages& messages, Fail fail) {
  if (text.empty()) return {};
  const int count = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (count < 1) fail(messages.lengthFailed);
  std::string result(static_cast<std::size_t>(count), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.c_str(), -1, result.data(), count, nullptr,
                          nullptr) == 0)
    fail(messages.convertFailed);
  result.resize(static_cast<std::size_t>(count) - 1);
  return result;
}

// Built once on first use, and the static's initialisation is thread-safe, so concurrent first
// callers share one locale.
const std::locale& DefaultLocale() {
  // Windows always has a user locale with full case mapping; the bare C locale
  // (no LANG, as under a service manager) or a missing one stands in as C.UTF-8.
  static const std::locale locale = [] {
    for (const char* name : {"", "C.UTF-8"}) {
      try {
        std::locale candidate(name);
        if (candidate.name() != "C" && candidate.name() != "POSIX") return candidate;
      } catch (const std::runtime_error&) {
      }
    }
    return std::locale::classic();
  }();
  return locale;
}

constexpr std::size_t kFastPathLimit = 260;

// Only text under 260 bytes with every byte below 0x80 qualifies. A single byte with the high bit
// set sends the whole string to the wide path.
bool FastPath(const std::string& text) {
  if (text.size() >= kFastPathLimit) return false;
  for (unsigned char c : text)
    if (c & 0x80) return false;
  return true;
}

// The wide path can throw ConversionException on invalid UTF-8. It maps each UTF-16 unit on its
// own through DefaultLocale's facet.
void ChangeCase(std::string& text, bool upper) {
  if (FastPath(text)) {
    for (auto& c : text) {
      const auto b = static_cast<unsigned char>(c);
      c = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
    }
    return;
  }
  auto wide = Utf8ToWide(text);
  upper ? WStringToUpper(wide) : WStringToLower(wide);
  text = WideToUtf8(wide);
}

template <typename Char>
void TrimLeftOf(std::basic_string<Char>& text, std::basic_string_view<Char> set) {
  // When every character is in `set`, npos erases the whole text.
  const auto first = text.find_first_not_of(set);
  text.erase(0, first == std::basic_string<Char>::npos ? text.size() : first);
}

template <typename Char>
void TrimRightOf(std::basic_string<Char>& text, std::basic_string_view<Char> set) {
  // npos means the text is empty or every character is in `set`, so erasing from 0 leaves it
  // empty.
  const auto last = text.find_last_not_of(set);
  text.erase(last == std::basic_string<Char>::npos ? 0 : last + 1);
}

template <typename Char>
void ReplaceAllOf(std::basic_string<Char>& text, std::basic_string_view<Char> search,
                  std::basic_string_view<Char> replacement, std::size_t start) {
  if (text.empty() || search.empty()) return;
  // Each search restarts at `start`, so a replacement holding the search text would match again
  // forever; refusing it keeps the loop finite. For example, "aaa" with "a" replaced by "b" takes
  // three passes to give "bbb".
  if (replacement.find(search) != std::basic_string_view<Char>::npos)
    throw std::runtime_error("Replace shouldn't contain the search string for replace all");
  for (auto at = text.find(search, start); at != std::basic_string<Char>::npos; at = text.find(search, start))
    text.replace(at, search.size(), replacement);
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
  return ToWide(text, kToWide, [&](const char* message) -> void {
    // The error code is read first, before building the exception can change it.
    const DWORD error = GetLastError();
    throw ConversionException(message, text, error);
  });
}

std::string WideToUtf8(const std::wstring& text) {
  return ToNarrow(text, kToNarrow, [&](const char* message) -> void {
    const DWORD error = GetLastError();
    throw ConversionException(message, text, error);
  });
}

std::wstring Utf8ToWideSimple(const std::string& text) { return ToWide(text, kToWideSimple, ThrowSystemError); }

std::string WideToUtf8Simple(const std::wstring& text) { return ToNarrow(text, kToNarrow, ThrowSystemError); }

Utf8HeapString::Utf8HeapString(Utf8HeapString&& other) noexcept : m_data(other.m_data), m_length(other.m_length) {
  other.m_data = nullptr;
  other.m_length = 0;
}

Utf8HeapString& Utf8HeapString::operator=(Utf8HeapString&& other) noexcept {
  if (this != &other) {
    if (m_data) HeapFree(GetProcessHeap(), 0, m_data);
    m_data = other.m_data;
    m_length = other.m_length;
    other.m_data = nullptr;
    other.m_length = 0;
  }
  return *this;
}

Utf8HeapString::~Utf8HeapString() {
  if (m_data) HeapFree(GetProcessHeap(), 0, m_data);
}

char* Utf8HeapString::Release() {
  char* data = m_data;
  m_data = nullptr;
  m_length = 0;
  return data;
}

Utf8HeapString ToUtf8HeapString(const wchar_t* text, std::size_t count) {
  // Null or zero-length input gives an empty result with ERROR_SUCCESS, so a caller can tell it
  // from a failed conversion, which also returns empty.
  if (!text || count == 0) {
    SetLastError(ERROR_SUCCESS);
    return {};
  }
  // Other counts are passed as the call's 32-bit count; a larger one is refused there.
  int inLength = -1;
  if (count != kNulTerminated) {
    if (count > static_cast<std::size_t>(INT32_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return {};
    }
    inLength = static_cast<int>(count);
  }
  const int answer = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, inLength, nullptr, 0, nullptr, nullptr);
  // On failure the converter's own last error stays for the caller.
  if (answer <= 0) return {};
  // With -1 the answer counts the NUL and one is taken off; with an explicit count it does not.
  // For example, L"ab" gives 3, then 2, with kNulTerminated, and 2 with a count of 2.
  const std::size_t length = static_cast<std::size_t>(answer) - (inLength == -1 ? 1 : 0);
  auto* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (!buffer) throw std::bad_alloc();
  // The terminator is written here because converting an explicit count yields no NUL of its own;
  // the block holds length + 1 bytes.
  buffer[0] = '\0';
  buffer[length] = '\0';
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, inLength, buffer, static_cast<int>(length + 1),
                          nullptr, nullptr) <= 0) {
    HeapFree(GetProcessHeap(), 0, buffer);
    return {};
  }
  // Cleared so that a caller checking the last error after a non-empty result sees success.
  SetLastError(ERROR_SUCCESS);
  return {buffer, length};
}

void StringToLower(std::string& text) { ChangeCase(text, false); }
void StringToUpper(std::string& text) { ChangeCase(text, true); }

std::string StringToLowerCopy(std::string text) {
  StringToLower(text);
  return text;
}

void WStringToLower(std::wstring& text) {
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(DefaultLocale());
  for (auto& c : text) c = facet.tolower(c);
}

void WStringToUpper(std::wstring& text) {
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(DefaultLocale());
  for (auto& c : text) c = facet.toupper(c);
}

std::wstring WStringToLowerCopy(std::wstring text) {
  WStringToLower(text);
  return text;
}

void Trim(std::string& text, std::string_view set) {
  TrimLeftOf(text, set);
  TrimRightOf(text, set);
}

void Trim(std::wstring& text, std::wstring_view set) {
  TrimLeft(text, set);
  TrimRight(text, set);
}

void TrimLeft(std::wstring& text, std::wstring_view set) { TrimLeftOf(text, set); }
void TrimRight(std::wstring& text, std::wstring_view set) { TrimRightOf(text, set); }

void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement, std::size_t start) {
  ReplaceAllOf(text, search, replacement, start);
}

void ReplaceAll(std::wstring& text, std::wstring_view search, std::wstring_view replacement, std::size_t start) {
  ReplaceAllOf(text, search, replacement, start);
}

// substr clamps to the text, so a prefix longer than the text compares unequal and an empty prefix
// always matches.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> Split(const std::string& text, const std::string& delimiters) {
  // Both texts count only up to their first NUL, as C strings.
  const std::string_view input(text.c_str());
  const std::string_view delims(delimiters.c_str());
  std::vector<std::string> parts;
  // Leading delimiters are skipped and each run ends at the next delimiter, so "a,,b," split on
  // "," gives "a" and "b".
  std::size_t at = input.find_first_not_of(delims);
  while (at != std::string_view::npos) {
    const std::size_t end = input.find_first_of(delims, at);
    parts.emplace_back(input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : input.find_first_not_of(delims, end);
  }
  return parts;
}

// Only the characters in kReserved become "%XX" with upper-case hex, "#" giving "%23". Spaces,
// other ASCII and bytes of 0x80 and above pass through unchanged.
std::string PercentEncode(std::string_view text) {
  static constexpr std::string_view kReserved = "!\"#%&'()*+,/:;=?@[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kReserved.find(c) != std::string_view::npos) {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace Velqa

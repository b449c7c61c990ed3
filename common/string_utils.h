#pragma once
// Text conversion between UTF-8 (narrow) and wide text, and the string helpers
// the whole program shares. Conversions read their input up to the first NUL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/conversion_exception.h"

namespace Velqa {

// A text from a module, where null reads as empty.
inline std::string TextOrEmpty(const char* text) { return text ? text : ""; }

// Throw ConversionException on invalid input.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// The same, throwing a plain std::system_error in the system category.
std::wstring Utf8ToWideSimple(const std::string& text);
std::string WideToUtf8Simple(const std::wstring& text);

// A NUL-terminated UTF-8 copy on the process heap, for handing to modules that
// take a plain byte buffer. Owns the block; empty is {nullptr, 0}.
class Utf8HeapString {
 public:
  Utf8HeapString() = default;
  Utf8HeapString(char* data, std::size_t length) : m_data(data), m_length(length) {}
  Utf8HeapString(Utf8HeapString&& other) noexcept;
  Utf8HeapString& operator=(Utf8HeapString&& other) noexcept;
  Utf8HeapString(const Utf8HeapString&) = delete;
  Utf8HeapString& operator=(const Utf8HeapString&) = delete;
  ~Utf8HeapString();

  const char* Data() const { return m_data; }
  std::size_t Length() const { return m_length; }
  // Hands the block to the caller, who frees it with HeapFree.
  char* Release();

 private:
  char* m_data = nullptr;
  std::size_t m_length = 0;
};

inline constexpr std::size_t kNulTerminated = static_cast<std::size_t>(-1);

// count == kNulTerminated reads up to the NUL. Conversion failures give the
// empty result with the last error set; only a failed allocation throws.
Utf8HeapString ToUtf8HeapString(const wchar_t* text, std::size_t count);

void StringToLower(std::string& text);
void StringToUpper(std::string& text);
std::string StringToLowerCopy(std::string text);
void WStringToLower(std::wstring& text);
void WStringToUpper(std::wstring& text);
std::wstring WStringToLowerCopy(std::wstring text);

// Trimming removes the characters of `set` from the ends.
void Trim(std::string& text, std::string_view set);
void Trim(std::wstring& text, std::wstring_view set);
void TrimLeft(std::wstring& text, std::wstring_view set);
void TrimRight(std::wstring& text, std::wstring_view set);

// Replaces every occurrence at or after `start`, searching from `start` again
// after each replacement; a replacement containing the search text is refused.
void ReplaceAll(std::string& text, std::string_view search, std::string_view replacement, std::size_t start = 0);
void ReplaceAll(std::wstring& text, std::wstring_view search, std::wstring_view replacement, std::size_t start = 0);

bool StartsWith(std::string_view text, std::string_view prefix);
// The runs of non-delimiter characters, no empty elements.
std::vector<std::string> Split(const std::string& text, const std::string& delimiters);
std::string PercentEncode(std::string_view text);

}  // namespace Velqa

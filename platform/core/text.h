#pragma once
// UTF-8 <-> wide text inside the platform layer. A wchar_t holds one code point;
// invalid input is replaced by U+FFFD (strict conversion is the product's job).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// A separator of a Windows path.
inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Code points to UTF-16 code units and back. A lone surrogate stays one unit
// (one code point of its own value), so names that are not valid UTF-16 survive
// the round trip; `valid` tells whether the units were valid UTF-16.
std::u16string ToUtf16(std::wstring_view text);
std::wstring FromUtf16(std::u16string_view units, bool* valid = nullptr);
// Windows compares names with simple case folding; this is enough for file,
// registry and service names.
wchar_t FoldCase(wchar_t c);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToLowerNoCase(std::wstring_view text);

// Copies text with its terminator into a caller's buffer of `length` characters
// and returns the text's length; when it does not fit, copies nothing and returns
// the size it needs, terminator included (the usual Windows answer).
std::uint32_t CopyToBuffer(std::wstring_view text, wchar_t* buffer, std::uint32_t length);

// Bytes from pairs of hex digits; false, with `bytes` unspecified, for any other text.
bool FromHex(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace Platform

#pragma once
// UTF-8 <-> wide text inside the platform layer. A wchar_t holds one code point;
// invalid input is replaced by U+FFFD (strict conversion is the product's job).

#include <string>
#include <string_view>

namespace Platform {

std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// Windows compares names with simple case folding; this is enough for file,
// registry and service names.
wchar_t FoldCase(wchar_t c);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToLowerNoCase(std::wstring_view text);

}  // namespace Platform

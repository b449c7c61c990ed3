#pragma once
// Characters and prefixes of the paths exclusions are written in.
#include <string_view>

namespace Velqa::Caching {

inline constexpr std::string_view kLongPrefix = "\\\\?\\";

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }
inline bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace Velqa::Caching

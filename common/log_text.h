#pragma once
// Outside text (what a client sent) placed into the service log.

#include <cstddef>
#include <string>
#include <string_view>

namespace Velqa {

// Control characters and DEL become "\xNN", so the text cannot end its line
// and forge the next one.
std::string EscapeControlCharacters(std::string_view text);
// The first `count` characters of UTF-8 text; a character is never cut in half.
std::string Utf8Prefix(std::string_view text, std::size_t count);

}  // namespace Velqa

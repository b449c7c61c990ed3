/*
 * Makes outside text fit for one log line, by escaping control bytes and by cutting UTF-8 only at
 * a character boundary.
 */
#include "common/log_text.h"

namespace Velqa {

std::string EscapeControlCharacters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      // Example: a newline, 0x0A, gives high nibble 0 and low nibble 10, so it becomes \x0a.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Utf8Prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size(); ++end) {
    // Each character begins with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && characters++ == count) break;
  }
  return std::string(text.substr(0, end));
}

}  // namespace Velqa

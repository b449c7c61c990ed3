/*
 * Converts between wide strings (one code point per wchar_t), UTF-8 and UTF-16, folds case for
 * name comparisons, copies text into caller buffers and parses hex. The functions share no state,
 * and each one can be called on its own.
 */
#include "platform/core/text.h"

#include <cwctype>

namespace Platform {

// Each code point is encoded in 1 to 4 bytes according to its range, for example U+00E9 becomes
// 0xC3 0xA9. reserve() sizes only for the all-ASCII case.
std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto cp = static_cast<char32_t>(wc);
    // Surrogates and values above U+10FFFF would produce invalid UTF-8, so each one becomes the
    // 3-byte encoding of U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The lead byte sets how many continuation bytes follow and the smallest code point allowed. That
// minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80, so it gives U+FFFD.
std::wstring FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F, extra = 1, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F, extra = 2, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07, extra = 3, min = 0x10000;
    } else {
      // Stray continuation bytes (0x80 to 0xBF) and the lead bytes 0xF8 to 0xFF each give one
      // U+FFFD.
      out += L'\uFFFD';
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= static_cast<size_t>(extra); ++j) {
      // The length check comes first, so a sequence cut short at the end of the text never reads
      // past it.
      if (i + j >= text.size() || (static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) break;
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    }
    if (j <= static_cast<size_t>(extra) || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += L'\uFFFD';
      // Only the lead byte and the valid continuation bytes are skipped. For E2 82 41, j stops at
      // 2, giving U+FFFD, and 0x41 is then read again as 'A'.
      i += j;
      continue;
    }
    out += static_cast<wchar_t>(cp);
    i += j;
  }
  return out;
}

wchar_t FoldCase(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  // Outside ASCII, the result follows towlower and so the current C locale; in the "C" locale such
  // characters may stay unchanged.
  return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Folding works one character at a time, so strings that differ in length never match, even
  // where a fuller case folding would match them.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

std::wstring ToLowerNoCase(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

std::uint32_t CopyToBuffer(std::wstring_view text, wchar_t* buffer, std::uint32_t length) {
  // The text needs size+1 characters: for "abc", a length of 3 returns 4 and copies nothing, while
  // 4 copies and returns 3. A null buffer is a size query.
  if (!buffer || text.size() + 1 > length) return static_cast<std::uint32_t>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return static_cast<std::uint32_t>(text.size());
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string units;
  for (const wchar_t c : text) {
    const auto point = static_cast<std::uint32_t>(c);
    // U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF =
    // 0x200 gives 0xDE00.
    if (point >= 0x10000 && point <= 0x10FFFF) {
      units.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      // Surrogate code points pass through as one unit each, and anything above U+10FFFF becomes
      // U+FFFD.
      units.push_back(static_cast<char16_t>(point <= 0xFFFF ? point : 0xFFFD));
    }
  }
  return units;
}

std::wstring FromUtf16(std::u16string_view units, bool* valid) {
  std::wstring text;
  bool ok = true;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // Only a high unit directly followed by a low unit is combined; any other surrogate is kept as
    // its own value and clears `ok`.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      text.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) ok = false;
    text.push_back(static_cast<wchar_t>(unit));
  }
  if (valid) *valid = ok;
  return text;
}

bool FromHex(std::string_view text, std::vector<std::uint8_t>& bytes) {
  // Odd length fails before `bytes` is touched. A bad digit fails after earlier pairs were already
  // appended. Empty text gives true with no bytes, and "0aFF" gives {0x0A, 0xFF}.
  if (text.size() % 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace Platform

/*
 * Converts between UTF-8 and wide text in place of the Windows code-page calls, taking CP_ACP as
 * UTF-8 too. Each call decodes one character at a time with DecodeUtf8 or DecodeWide. A bad
 * character becomes U+FFFD, or fails the whole call when the strict flag is set. With a zero
 * output size the call only counts the result.
 */
#include "platform/core/code_page.h"

#include <cstring>
#include <string>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// Decodes one UTF-8 sequence at text[i]; on invalid input consumes the maximal
// invalid prefix (at least one byte) and returns false.
bool DecodeUtf8(const unsigned char* text, size_t size, size_t& i, char32_t& cp) {
  const unsigned char b0 = text[i];
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int extra = 0;
  // Narrowing the second byte's range rejects overlong forms, surrogates and values above U+10FFFF
  // in one comparison.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    ++i;
    return false;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= size) {
      i = j;
      return false;
    }
    const unsigned char b = text[j];
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    // Stops at the bad byte, which is left for the next decode. So E0 80 41 gives two replacements
    // and then 'A'.
    if (b < lo || b > hi) {
      i = j;
      return false;
    }
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return true;
}

// Reads one character of wide input. A wchar_t holds a code point, so a
// surrogate value is no character, also next to another: joining two would
// give two different wide texts the same UTF-8.
bool DecodeWide(const wchar_t* text, size_t& i, char32_t& cp) {
  const auto unit = static_cast<std::uint32_t>(text[i]);
  ++i;
  // The range check covers 32-bit wchar_t values beyond Unicode.
  if (unit > 0x10FFFF || IsSurrogate(unit)) return false;
  cp = unit;
  return true;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool KnownCodePage(UINT codePage) { return codePage == CP_UTF8 || codePage == CP_ACP; }

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH multiByteStr, int cbMultiByte,
                        LPWSTR wideCharStr, int cchWideChar) {
  // cbMultiByte must be -1 or positive. A nonzero cchWideChar needs a buffer.
  if (!KnownCodePage(codePage) || !multiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && !wideCharStr))
    return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return Platform::Fail(ERROR_INVALID_FLAGS), 0;
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  // With -1 the terminating NUL is converted too and counted.
  const size_t size = cbMultiByte == -1 ? std::strlen(multiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* in = reinterpret_cast<const unsigned char*>(multiByteStr);

  size_t count = 0;
  for (size_t i = 0; i < size;) {
    char32_t cp = 0;
    if (!DecodeUtf8(in, size, i, cp)) {
      if (strict) return Platform::Fail(ERROR_NO_UNICODE_TRANSLATION), 0;
      cp = kReplacement;
    }
    if (cchWideChar > 0) {
      // Checked before the write, so the call fails instead of overrunning. Each input step yields
      // exactly one wide character.
      if (count >= static_cast<size_t>(cchWideChar)) return Platform::Fail(ERROR_INSUFFICIENT_BUFFER), 0;
      wideCharStr[count] = static_cast<wchar_t>(cp);
    }
    ++count;
  }
  // Reached only when the count no longer fits the int return value.
  if (count > static_cast<size_t>(INT32_MAX)) return Platform::Fail(ERROR_ARITHMETIC_OVERFLOW), 0;
  return static_cast<int>(count);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wideCharStr, int cchWideChar,
                        LPSTR multiByteStr, int cbMultiByte, LPCCH defaultChar, LPBOOL usedDefaultChar) {
  // A default character and its flag are not supported and must be null.
  if (!KnownCodePage(codePage) || !wideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !multiByteStr) || defaultChar || usedDefaultChar)
    return Platform::Fail(ERROR_INVALID_PARAMETER), 0;
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return Platform::Fail(ERROR_INVALID_FLAGS), 0;
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  const size_t size = cchWideChar == -1 ? std::wcslen(wideCharStr) + 1 : static_cast<size_t>(cchWideChar);

  size_t count = 0;
  char bytes[4];
  for (size_t i = 0; i < size;) {
    char32_t cp = 0;
    if (!DecodeWide(wideCharStr, i, cp)) {
      if (strict) return Platform::Fail(ERROR_NO_UNICODE_TRANSLATION), 0;
      cp = kReplacement;
    }
    const size_t n = EncodeUtf8(cp, bytes);
    if (cbMultiByte > 0) {
      // A character that would not fit whole fails the call, so no partial sequence is ever
      // written.
      if (count + n > static_cast<size_t>(cbMultiByte))
        return Platform::Fail(ERROR_INSUFFICIENT_BUFFER), 0;
      std::memcpy(multiByteStr + count, bytes, n);
    }
    count += n;
    // Checked on every step, since one wide character can add up to 4 bytes.
    if (count > static_cast<size_t>(INT32_MAX)) return Platform::Fail(ERROR_ARITHMETIC_OVERFLOW), 0;
  }
  return static_cast<int>(count);
}

/*
 * Tests the UTF-8 paths of MultiByteToWideChar and WideCharToMultiByte through tables of cases.
 * Each case checks the returned count, the last error and the produced text. The cases cover size
 * queries with no buffer, invalid sequences with and without the error flag, buffers too small,
 * zero length and unknown flags. ToWide and ToNarrow clear the last error, run one conversion into
 * a 64-element buffer and keep only what was produced. A last test checks the parameters that
 * UTF-8 conversion refuses and that CP_ACP converts as UTF-8.
 */
#include "platform/core/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Converted {
  int result;
  DWORD error;
  std::wstring text;
};

// A capacity of 0 passes a null buffer, so the call only reports the size it needs. Text is kept
// only when a buffer was given and the count is positive. The buffer always has 64 elements; a
// smaller capacity only limits what the call may write.
Converted ToWide(const std::string& in, DWORD flags, int inLength, int capacity = 64) {
  std::wstring buffer(64, L'\0');
  SetLastError(0);
  const int n = MultiByteToWideChar(CP_UTF8, flags, in.c_str(), inLength, capacity ? buffer.data() : nullptr,
                                    capacity);
  return {n, GetLastError(), buffer.substr(0, n > 0 && capacity ? n : 0)};
}

struct Narrowed {
  int result;
  DWORD error;
  std::string text;
};

Narrowed ToNarrow(const std::wstring& in, DWORD flags, int inLength, int capacity = 64) {
  std::string buffer(64, '\0');
  SetLastError(0);
  const int n = WideCharToMultiByte(CP_UTF8, flags, in.c_str(), inLength, capacity ? buffer.data() : nullptr,
                                    capacity, nullptr, nullptr);
  return {n, GetLastError(), buffer.substr(0, n > 0 && capacity ? n : 0)};
}

}  // namespace

// With length -1, input stops at the first NUL, so "ab\0cd" gives 3 elements, the NUL included.
// Without MB_ERR_INVALID_CHARS, the bad pair "\xC3\x28" becomes U+FFFD followed by '(', giving 2
// elements. A length of 0 is a parameter error, and flag 0x1 is refused as an invalid flag.
TEST(CodePage, Utf8ToWide) {
  struct Case {
    std::string in;
    DWORD flags;
    int inLength;
    int capacity;
    int result;
    DWORD error;
    std::wstring text;
  } cases[] = {
      {"abc", 0, -1, 64, 4, 0, std::wstring(L"abc", 4)},  // the NUL is converted and counted
      {"abc", 0, 3, 64, 3, 0, L"abc"},
      {"abc", 0, -1, 0, 4, 0, L""},                       // size query
      {"ab\0cd", 0, -1, 64, 3, 0, std::wstring(L"ab", 3)},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 0, 9, 64, 3, 0, L"\u00E4\u20AC\U0001F600"},
      {"\xC3\x28", MB_ERR_INVALID_CHARS, -1, 0, 0, ERROR_NO_UNICODE_TRANSLATION, L""},
      {"\xC3\x28", 0, 2, 64, 2, 0, L"\uFFFD("},
      {"\xC0\xAF", MB_ERR_INVALID_CHARS, 2, 64, 0, ERROR_NO_UNICODE_TRANSLATION, L""},          // overlong
      {"\xED\xA0\x80", MB_ERR_INVALID_CHARS, 3, 64, 0, ERROR_NO_UNICODE_TRANSLATION, L""},      // surrogate
      {"\xF4\x90\x80\x80", MB_ERR_INVALID_CHARS, 4, 64, 0, ERROR_NO_UNICODE_TRANSLATION, L""},  // above U+10FFFF
      {"\xE2\x82", MB_ERR_INVALID_CHARS, 2, 64, 0, ERROR_NO_UNICODE_TRANSLATION, L""},          // cut short
      {"abcd", 0, 4, 3, 0, ERROR_INSUFFICIENT_BUFFER, L""},
      {"abc", 0, 0, 64, 0, ERROR_INVALID_PARAMETER, L""},
      {"abc", 0x1, -1, 64, 0, ERROR_INVALID_FLAGS, L""},
  };
  for (const auto& c : cases) {
    const auto got = ToWide(c.in, c.flags, c.inLength, c.capacity);
    EXPECT_EQ(got.result, c.result) << c.in;
    EXPECT_EQ(got.error, c.error) << c.in;
    EXPECT_EQ(got.text, c.text) << c.in;
  }
}

// Here one wchar_t holds a whole code point, so U+1F600 is one element. Without
// WC_ERR_INVALID_CHARS, each lone surrogate value becomes U+FFFD, 3 bytes in UTF-8, so two of them
// count 6 both with and without a buffer. A value of 0x110000 lies beyond Unicode.
TEST(CodePage, WideToUtf8) {
  struct Case {
    std::wstring in;
    DWORD flags;
    int inLength;
    int capacity;
    int result;
    DWORD error;
    std::string text;
  } cases[] = {
      {L"abc", 0, -1, 64, 4, 0, std::string("abc", 4)},
      {L"abc", 0, -1, 0, 4, 0, ""},
      {L"\u00E4\u20AC\U0001F600", WC_ERR_INVALID_CHARS, 3, 64, 9, 0, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Two surrogate values are two invalid characters, never the pair's U+1F600:
      // the one-element U+1F600 above already has that UTF-8.
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, WC_ERR_INVALID_CHARS, 2, 64, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 0, 2, 64, 6, 0, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 0, 2, 0, 6, 0, ""},
      {std::wstring{wchar_t(0xD800)}, 0, 1, 0, 3, 0, ""},  // the size query passes a lone surrogate
      {std::wstring{wchar_t(0xD800)}, 0, 1, 64, 3, 0, "\xEF\xBF\xBD"},
      {std::wstring{wchar_t(0xD800)}, WC_ERR_INVALID_CHARS, 1, 64, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {std::wstring{wchar_t(0xDC00), L'a'}, WC_ERR_INVALID_CHARS, 2, 64, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {std::wstring{wchar_t(0x110000)}, WC_ERR_INVALID_CHARS, 1, 64, 0, ERROR_NO_UNICODE_TRANSLATION, ""},
      {L"\u00E4", 0, 1, 1, 0, ERROR_INSUFFICIENT_BUFFER, ""},  // a character is never split
      {L"abc", 0, 0, 64, 0, ERROR_INVALID_PARAMETER, ""},
      {L"abc", 0x400, -1, 64, 0, ERROR_INVALID_FLAGS, ""},
  };
  for (const auto& c : cases) {
    const auto got = ToNarrow(c.in, c.flags, c.inLength, c.capacity);
    EXPECT_EQ(got.result, c.result) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.text, c.text);
  }
}

// UTF-8 conversion refuses both a default character and a pointer for the used-default flag. Code
// page 1252 is refused outright rather than converted.
TEST(CodePage, RefusesWhatUtf8CannotHonour) {
  BOOL used = FALSE;
  char out[8];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", -1, out, 8, "?", nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", -1, out, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(1252, 0, L"a", -1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The ANSI code page is UTF-8 here.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u00E4", -1, out, 8, nullptr, nullptr), 3);
  // The result of 3 counts the terminating NUL because the input length is -1, so out ends after
  // the two UTF-8 bytes of U+00E4.
  EXPECT_STREQ(out, "\xC3\xA4");
}

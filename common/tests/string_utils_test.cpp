/*
 * Checks the string helpers: UTF-8/UTF-16 conversions in full and simple forms, their error
 * reporting, heap strings, case changes, trimming, replacing, splitting and percent encoding. Most
 * tests are tables of input and expected output, run through both the narrow and the wide
 * overloads. Failure cases compare the whole exception text. In the full forms that text includes
 * the current LC_CTYPE locale name and the system message for ERROR_NO_UNICODE_TRANSLATION.
 */
#include "common/string_utils.h"

#include <gtest/gtest.h>

#include <clocale>

#include "platform/core/heap.h"
#include "platform/core/last_error.h"

using namespace Velqa;

namespace {

// Passing nullptr queries the current locale without changing it.
std::string LocaleName() { return std::setlocale(LC_CTYPE, nullptr); }

std::string SystemText(DWORD code) { return Platform::Win32Category().message(static_cast<int>(code)); }

}  // namespace

TEST(StringUtils, ConversionsRoundTrip) {
  struct Case {
    std::string narrow;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xC3\x84rger \xE2\x82\xAC", L"\u00C4rger \u20AC"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"\xF0\xA0\x90\x80", L"\U00020400"},
  };
  // The full and simple forms must agree on every valid input, including characters outside the
  // basic plane.
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.narrow), c.wide) << c.narrow;
    EXPECT_EQ(WideToUtf8(c.wide), c.narrow);
    EXPECT_EQ(Utf8ToWideSimple(c.narrow), c.wide) << c.narrow;
    EXPECT_EQ(WideToUtf8Simple(c.wide), c.narrow);
  }
  // Input counts up to its first NUL.
  EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(WideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(StringUtils, ConversionFailuresQuoteTheInput) {
  // A full-form message ends with the locale name and the system text of the error.
  const std::string tail = ". locale: " + LocaleName() + ". Error: " + SystemText(ERROR_NO_UNICODE_TRANSLATION);
  // The quoted bytes are the UTF-8 input bytes, or the UTF-16 little-endian bytes of wide input,
  // each as a signed decimal joined by slashes. For example, 0xD800 appears as 0/-40, and the code
  // point 0x1F600 as its surrogate pair 61/-40/0/-34. The UTF-8 case fails while asking for the
  // destination length, which adds that phrase.
  struct Case {
    std::function<void()> convert;
    std::string message;
  } cases[] = {
      {[] { (void)Utf8ToWide("\xC3\x28"); },
       "MultiByteToWideChar error. Can't get destination length.. Can't convert bytes: \"-61/40\" from UTF-8 to UTF-16" +
           tail},
      {[] { (void)WideToUtf8(std::wstring{wchar_t(0xD800)}); },
       "WideCharToMultiByte error. Can't convert bytes: \"0/-40\" from UTF-16 to UTF-8" + tail},
      {[] { (void)WideToUtf8(std::wstring{L'a', wchar_t(0xDC00), wchar_t(0x1F600)}); },
       "WideCharToMultiByte error. Can't convert bytes: \"97/0/0/-36/61/-40/0/-34\" from UTF-16 to UTF-8" + tail},
      // Two surrogate values are no UTF-16 pair here: U+20400 is one wchar_t.
      {[] { (void)WideToUtf8(std::wstring{wchar_t(0xD841), wchar_t(0xDC00)}); },
       "WideCharToMultiByte error. Can't convert bytes: \"65/-40/0/-36\" from UTF-16 to UTF-8" + tail},
  };
  for (const auto& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const ConversionException& e) {
      // Each failure carries ERROR_NO_UNICODE_TRANSLATION in the Win32 category; the category is
      // compared by object address.
      EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
      EXPECT_EQ(&e.code().category(), &Platform::Win32Category());
      EXPECT_EQ(std::string(e.what()), c.message);
      // A copy keeps the same message text.
      const ConversionException copy = e;
      EXPECT_STREQ(copy.what(), e.what());
    }
  }
}

TEST(StringUtils, SimpleConversionsThrowSystemErrors) {
  const std::string text = SystemText(ERROR_NO_UNICODE_TRANSLATION);
  // A simple-form text is the API phrase, a colon and the system text, with no byte quote or
  // locale.
  struct Case {
    std::function<void()> convert;
    std::string what;
  } cases[] = {
      {[] { (void)Utf8ToWideSimple("\xFF"); }, "MultiByteToWideChar error. Can't get destination length.: " + text},
      {[] { (void)WideToUtf8Simple(std::wstring{wchar_t(0xDFFF)}); }, "WideCharToMultiByte error: " + text},
  };
  // ConversionException is caught first, so a simple form that throws it is reported as a failure
  // instead of passing through the std::system_error handler.
  for (const auto& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << c.what;
    } catch (const ConversionException&) {
      ADD_FAILURE() << "the simple forms throw a plain system error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST(StringUtils, HeapString) {
  SetLastError(5);
  // The last error is preset to 5 to show that success clears it to 0.
  auto text = ToUtf8HeapString(L"J\u00FCrgen", kNulTerminated);
  ASSERT_NE(text.Data(), nullptr);
  EXPECT_EQ(std::string(text.Data()), "J\xC3\xBCrgen");
  // Six characters, one of them two bytes in UTF-8, give a Length of 7 without the terminator.
  EXPECT_EQ(text.Length(), 7u);
  EXPECT_EQ(GetLastError(), 0u);

  auto counted = ToUtf8HeapString(L"abcdef", 3);
  // An explicit count converts only the first 3 characters and still NUL-terminates, so Length + 1
  // bytes end in '\0'.
  EXPECT_EQ(std::string(counted.Data(), counted.Length() + 1), std::string("abc", 4));

  const Utf8HeapString moved = std::move(counted);
  // Moving empties the source.
  EXPECT_EQ(counted.Data(), nullptr);
  EXPECT_EQ(moved.Length(), 3u);

  SetLastError(5);
  // A null source gives an empty string and a cleared last error rather than a failure.
  const auto none = ToUtf8HeapString(nullptr, 4);
  EXPECT_EQ(none.Data(), nullptr);
  EXPECT_EQ(GetLastError(), 0u);

  const wchar_t lone[] = {L'a', wchar_t(0xD800), 0};
  // A lone surrogate yields no data and length 0, and the reason is left in the last error.
  const auto bad = ToUtf8HeapString(lone, kNulTerminated);
  EXPECT_EQ(bad.Data(), nullptr);
  EXPECT_EQ(bad.Length(), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

  // Release hands over the process-heap buffer, which the caller must then free with HeapFree.
  char* released = text.Release();
  EXPECT_EQ(text.Data(), nullptr);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, released));
}

TEST(StringUtils, CaseConversion) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"MiXeD 123", "mixed 123", "MIXED 123"},
      {"\xC3\x84XY", "\xC3\xA4xy", "\xC3\x84XY"},  // through UTF-16
      {std::string(300, 'Q'), std::string(300, 'q'), std::string(300, 'Q')},
  };
  // Case mapping goes through UTF-16, so non-ASCII letters change case too.
  for (const auto& c : cases) {
    std::string lower = c.in, upper = c.in;
    StringToLower(lower);
    StringToUpper(upper);
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
    EXPECT_EQ(StringToLowerCopy(c.in), c.lower);
  }
  std::string invalid = "\xC3\x28X";
  // Invalid UTF-8 throws and leaves the string as it was.
  EXPECT_THROW(StringToLower(invalid), ConversionException);
  EXPECT_EQ(invalid, "\xC3\x28X");

  std::wstring wide = L"\u00C4bC";
  WStringToUpper(wide);
  EXPECT_EQ(wide, L"\u00C4BC");
  WStringToLower(wide);
  EXPECT_EQ(wide, L"\u00E4bc");
  EXPECT_EQ(WStringToLowerCopy(L"ABC"), L"abc");
}

TEST(StringUtils, Trim) {
  struct Case {
    std::wstring in;
    std::wstring set;
    std::wstring both, left, right;
  } cases[] = {
      {L"   ", L" ", L"", L"", L""},
      {L" \tC:\\dir\r\n", L" \r\n\t", L"C:\\dir", L"C:\\dir\r\n", L" \tC:\\dir"},
      {L"C:\\dir\\\\", L"\\", L"C:\\dir", L"C:\\dir\\\\", L"C:\\dir"},
      {L"", L" ", L"", L"", L""},
      {L"x", L"", L"x", L"x", L"x"},
  };
  // An empty set trims nothing, and a text made only of set characters becomes empty. The narrow
  // overload is checked against the wide result converted to UTF-8.
  for (const auto& c : cases) {
    std::wstring both = c.in, left = c.in, right = c.in;
    Trim(both, c.set);
    TrimLeft(left, c.set);
    TrimRight(right, c.set);
    EXPECT_EQ(both, c.both);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
    std::string narrow = WideToUtf8(c.in);
    Trim(narrow, WideToUtf8(c.set));
    EXPECT_EQ(narrow, WideToUtf8(c.both));
  }
}

TEST(StringUtils, ReplaceAll) {
  // Matches are found again in text produced by earlier replacements, so "aaab" with ab→b goes
  // aab, ab, b. start skips earlier positions, which keeps the leading double backslash of the
  // path. An empty search leaves the text unchanged.
  struct Case {
    std::string text, search, replacement;
    std::size_t start;
    std::string result;
  } cases[] = {
      {"aaab", "ab", "b", 0, "b"},
      {"a\\\\\\b", "\\\\", "\\", 1, "a\\b"},
      {"\\\\server\\\\share", "\\\\", "\\", 1, "\\\\server\\share"},
      {"1-2-3", "-", "", 0, "123"},
      {"abc", "", "x", 0, "abc"},
      {"", "a", "b", 0, ""},
      {"abab", "ab", "x", 3, "abab"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.search, c.replacement, c.start);
    EXPECT_EQ(text, c.result) << c.text;
    std::wstring wide = Utf8ToWide(c.text);
    ReplaceAll(wide, Utf8ToWide(c.search), Utf8ToWide(c.replacement), c.start);
    EXPECT_EQ(wide, Utf8ToWide(c.result)) << c.text;
  }
  // A replacement that contains the search would keep matching without end under that repeated
  // scan. It is refused before the text changes.
  std::string text = "no match";
  try {
    ReplaceAll(text, "a", "ba");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Replace shouldn't contain the search string for replace all");
  }
  EXPECT_EQ(text, "no match");
}

TEST(StringUtils, StartsWithSplitAndPercentEncode) {
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("abc", "Ab"));
  EXPECT_FALSE(StartsWith("ab", "abc"));

  struct SplitCase {
    std::string text, delimiters;
    std::vector<std::string> parts;
  } splits[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",,,", ",", {}},
      {" a;b c ", "; ", {"a", "b", "c"}},
      {std::string("a,b\0,c", 6), ",", {"a", "b"}},
      {"", ",", {}},
  };
  // Empty parts are dropped, every character of delimiters separates, and the input ends at an
  // embedded NUL.
  for (const auto& c : splits) EXPECT_EQ(Split(c.text, c.delimiters), c.parts) << c.text;

  // '%' and '/' are encoded; the space is not.
  EXPECT_EQ(PercentEncode("100% a/b"), "100%25 a%2Fb");
  std::string all;
  // Bytes 1 to 255 are each encoded once. Only the 19 listed hex codes get a '%' escape, in upper
  // case, and the rest, including bytes from 0x80 up, stay raw.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string encoded = PercentEncode(all);
  std::string reserved;
  for (std::size_t at = encoded.find('%'); at != std::string::npos; at = encoded.find('%', at + 1))
    reserved += encoded.substr(at + 1, 2) + " ";
  EXPECT_EQ(reserved, "21 22 23 25 26 27 28 29 2A 2B 2C 2F 3A 3B 3D 3F 40 5B 5D ");
}

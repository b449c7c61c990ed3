// Client text in a log line stays on its line, and a cut never splits a character.
#include "common/log_text.h"

#include <gtest/gtest.h>

namespace {

using namespace Velqa;

TEST(LogText, ControlCharactersAreEscapedAndNothingElse) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.0\r\n[2026-01-01 00:00:00] [error] forged", "1.0\\x0d\\x0a[2026-01-01 00:00:00] [error] forged"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\x7f", "tab\\x09here\\x7f"},
      {"C:\\Users\\b\xc3\xb6rn", "C:\\Users\\b\xc3\xb6rn"},  // separators and UTF-8 stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.text;
}

TEST(LogText, APrefixCountsCharactersNotBytes) {
  const std::string version = "v" + std::string(100, '9');
  const struct {
    std::string text;
    std::size_t count;
    std::string prefix;
  } cases[] = {
      {version, 64, version.substr(0, 64)},
      {"short", 64, "short"},
      {"", 64, ""},
      {"abc", 0, ""},
      // "ö" is two bytes and "€" three: one character each.
      {"\xc3\xb6\xe2\x82\xac" "abc", 2, "\xc3\xb6\xe2\x82\xac"},
      {"ab\xe2\x82\xac", 3, "ab\xe2\x82\xac"},
      {"ab\xe2\x82\xac", 2, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Prefix(c.text, c.count), c.prefix) << c.text << " " << c.count;
}

}  // namespace

/*
 * Checks the line-oriented log output filter in char and char16_t widths. Text written into it is
 * split into lines, profile paths in each line become tokens, and the lines go on to the next
 * buffer. Three counters record bytes passed on, byte growth and replacements. Filter writes a
 * whole text through a fresh filter and destroys it before reading, which also pushes out a last
 * line that has no line feed. Lines longer than kMaxAnonymizedLine are passed on in pieces of that
 * size.
 */
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/text.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

struct Counters {
  std::uint64_t stage = 0;
  std::int64_t bytesChanged = 0;
  std::uint64_t replacements = 0;
};

// The text through a filter of that width, and the counters after it.
template <typename Char>
std::basic_string<Char> Filter(const std::basic_string<Char>& text, Counters& counters) {
  std::basic_stringbuf<Char, UnitTraits<Char>> next;
  {
    // The filter gets pointers to the caller's counters, which outlive it.
    AnonymizeLogOutputFilter<Char> filter(&next, &counters.stage, &counters.bytesChanged, &counters.replacements);
    EXPECT_EQ(filter.sputn(text.data(), static_cast<std::streamsize>(text.size())),
              static_cast<std::streamsize>(text.size()));
  }
  const auto out = next.str();
  return {out.data(), out.size()};
}

class LogFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Alice", "bob", "\xC3\x89mile", "Public", "Default"})
      fs::create_directories(log.root.DriveC() / "Users" / fs::u8path(name));
    std::ofstream(log.root.DriveC() / "Users" / "desktop.ini") << "x";
  }
  Testing::LibraryLog log;
};

TEST_F(LogFilterTest, ProfilePathsBecomeTokensInBothWidths) {
  const struct {
    const char* line;
    const char* expected;
    std::uint64_t replacements;
  } cases[] = {
      {"C:\\Users\\Alice\\Logs\\a.log\n", "C:\\%userprofile%\\Logs\\a.log\n", 1},
      {"C:\\USERS\\ALICE\\APPDATA\\ROAMING\\x\n", "C:\\%appdata%\\x\n", 1},
      {"C:\\Users\\Alicex\\a.txt\n", "C:\\%userprofile%x\\a.txt\n", 1},
      {"C:\\Users\\\xC3\x89mile\\y and C:\\USERS\\\xC3\x89MILE\\y\n", "C:\\%userprofile%\\y and C:\\%userprofile%\\y\n", 1},
      {"\\Device\\HarddiskVolume3\\Users\\bob\\AppData\\Local\\Temp\\t \xE2\x82\xAC C:\\users\\BOB\n",
       "\\Device\\HarddiskVolume3\\%temp%\\t \xE2\x82\xAC C:\\%userprofile%\n", 1},
      {"no paths here\nC:\\Users\\Carl\\x\n", "no paths here\nC:\\Users\\Carl\\x\n", 0},
      {"\xFF\\users\\alice\xFE\n", "\xFF\\%userprofile%\xFE\n", 1},
      {"C:\\Users\\Alice", "C:\\%userprofile%", 1},  // the last line without a line feed
      {"C:\\Users\\Alice \xEF\xBF\xBF tail\n", "C:\\%userprofile% \xEF\xBF\xBF tail\n", 1},  // U+FFFF is no end
  };
  for (const auto& c : cases) {
    Counters narrow;
    EXPECT_EQ(Filter<char>(c.line, narrow), c.expected) << c.line;
    // A line with two matches still counts 1, so in this filter the counter follows changed lines
    // rather than matches.
    EXPECT_EQ(narrow.replacements, c.replacements) << c.line;
    EXPECT_EQ(narrow.bytesChanged, static_cast<std::int64_t>(std::string(c.expected).size()) -
                                       static_cast<std::int64_t>(std::string(c.line).size()));
    // A 0xFF byte is not valid UTF-8, so it has no wide form, yet the narrow filter still replaces
    // the path around it.
    if (std::string(c.line).find('\xFF') != std::string::npos) continue;  // no UTF-16 form
    Counters wide;
    const std::u16string line = Platform::ToUtf16(Utils::ToWideString(c.line));
    const std::u16string expected = Platform::ToUtf16(Utils::ToWideString(c.expected));
    EXPECT_EQ(Filter<char16_t>(line, wide), expected) << c.line;
    EXPECT_EQ(wide.replacements, c.replacements);
    // Each UTF-16 unit is two bytes, so the same +2 characters give +4 bytes.
    EXPECT_EQ(wide.bytesChanged, 2 * (static_cast<std::int64_t>(expected.size()) - static_cast<std::int64_t>(line.size())));
  }
}

TEST_F(LogFilterTest, LongLinesGoOnInPiecesOfTheLimit) {
  std::basic_stringbuf<char> next;
  Counters counters;
  // 19980 filler bytes plus a 16-byte path make one 19996-byte line with no line feed; the path
  // comes after the filler and must still be replaced once the rest goes on.
  const std::string line = std::string(19980, 'a') + "C:\\Users\\Alice\\x";
  {
    AnonymizeLogOutputFilter<char> filter(&next, &counters.stage, &counters.bytesChanged, &counters.replacements);
    std::ostream out(&filter);
    out << line;
    // flush syncs the filter, but only a full piece of kMaxAnonymizedLine goes on; the rest is
    // held until the filter is destroyed.
    out.flush();
    EXPECT_EQ(next.str().size(), kMaxAnonymizedLine) << "the first piece goes on at the limit";
    EXPECT_EQ(counters.stage, kMaxAnonymizedLine);
  }
  EXPECT_EQ(next.str(), std::string(19980, 'a') + "C:\\%userprofile%\\x");
  EXPECT_EQ(counters.stage, kMaxAnonymizedLine) << "the last piece is not counted";
}

TEST(LogFilter, WithoutProfilesTextPassesUnchanged) {
  // This is a bare LibraryLog with no profile folders created, so Public and Default paths pass
  // through untouched.
  Testing::LibraryLog log;
  Counters counters;
  const std::string text = "C:\\Users\\Public\\x\nC:\\Users\\Default\\y\n";
  EXPECT_EQ(Filter<char>(text, counters), text);
  EXPECT_EQ(counters.replacements, 0u);
  EXPECT_EQ(counters.bytesChanged, 0);
  // Both lines end in a line feed, so every byte counts as passed on, unlike the unterminated
  // remainder in the long-line test.
  EXPECT_EQ(counters.stage, text.size());
}

}  // namespace
}  // namespace Velqa::Telemetry

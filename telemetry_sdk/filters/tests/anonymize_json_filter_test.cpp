/*
 * Checks the JSON anonymizing output filter. A document written into it is parsed, profile paths
 * inside its strings and keys become tokens, and the value is written compact to the next buffer
 * by the time the filter is destroyed. The fixture creates profile folders. Rewrite pushes a whole
 * document through a narrow filter and returns what reached the next buffer. The stop handle and
 * the three counters are fields shared with the filter by pointer. Failures and stops leave only
 * what was already written, and parse errors are logged as warnings.
 */
#include "telemetry_sdk/filters/anonymize_json_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "telemetry_sdk/core/tests/library_log.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

// Counts the syncs that reach it.
template <typename Char>
struct CountingBuffer : std::basic_stringbuf<Char, UnitTraits<Char>> {
  int syncs = 0;
  // The comma operator counts the call, then reports success with 0, so a test can tell whether
  // the filter passed a sync on.
  int sync() override { return ++syncs, 0; }
};

class JsonFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The third name is given as UTF-8 bytes and turned into a path with u8path; the second case
    // matches it written in upper case.
    for (const char* name : {"Alice", "bob", "\xC3\x89mile", "Public", "Default"})
      fs::create_directories(log.root.DriveC() / "Users" / fs::u8path(name));
  }
  std::string Rewrite(const std::string& document) {
    CountingBuffer<char> next;
    {
      AnonymizeJsonOutputFilter<char> filter(&next, stop, &stage, &bytesChanged, &replacements);
      filter.sputn(document.data(), static_cast<std::streamsize>(document.size()));
    }
    return next.str();
  }
  bool Logged(const std::string& message) {
    const auto messages = log.Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  Testing::LibraryLog log;
  HANDLE stop = nullptr;
  std::uint64_t stage = 0;
  std::int64_t bytesChanged = 0;
  std::uint64_t replacements = 0;
};

TEST_F(JsonFilterTest, StringsAndNamesAreReplacedAndTheDocumentComesOutCompact) {
  const struct {
    std::string document;
    std::string expected;
    std::uint64_t replacements;
  } cases[] = {
      {R"({"path": "C:\\Users\\Alice\\AppData\\Local\\Temp\\x.tmp", "n": 1})",
       R"({"path":"C:\\%temp%\\x.tmp","n":1})", 1},
      {"{\"C:\\\\USERS\\\\BOB\\\\a\" :\n [ 1e2, true, null, \"C:\\\\Users\\\\\xC3\x89MILE\\\\y \xE2\x82\xAC ok\" ]\n}",
       "{\"C:\\\\%userprofile%\\\\a\":[100.0,true,null,\"C:\\\\%userprofile%\\\\y \xE2\x82\xAC ok\"]}", 2},
      {R"(["short", "C:\\Users\\Carl\\x"])", R"(["short","C:\\Users\\Carl\\x"])", 0},
      // Past 64 bits a number is the nearest double, so a second pass writes it the same.
      {"[11444444444644444444444411]", "[1.1444444444644445e25]", 0},
  };
  for (const auto& c : cases) {
    // The counters accumulate across writes, so each case starts them from zero.
    replacements = 0;
    bytesChanged = 0;
    EXPECT_EQ(Rewrite(c.document), c.expected) << c.document;
    EXPECT_EQ(replacements, c.replacements) << c.document;
  }
  EXPECT_EQ(stage, 0u) << "this stage does not count";
}

TEST_F(JsonFilterTest, UnicodeDocumentsComeOutAsUtf8InTheirOwnWidth) {
  // UTF-16 with a byte order mark through the narrow filter: UTF-8 without one.
  std::string utf16 = "\xFF\xFE";
  // After the FF FE mark, each ASCII byte followed by a zero byte forms its UTF-16LE unit.
  for (char c : std::string(R"({"p":"C:\\Users\\alice\\x"})")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(Rewrite(utf16), R"({"p":"C:\\%userprofile%\\x"})");
  // The wide filter reads and writes UTF-16.
  std::basic_stringbuf<char16_t, UnitTraits<char16_t>> next;
  {
    AnonymizeJsonOutputFilter<char16_t> filter(&next, nullptr, &stage, &bytesChanged, &replacements);
    const std::u16string document = u"{\"p\": \"C:\\\\Users\\\\\u00c9mile\\\\\U0001F600\"}";
    filter.sputn(document.data(), static_cast<std::streamsize>(document.size()));
  }
  EXPECT_EQ(std::u16string(next.str().data(), next.str().size()), u"{\"p\":\"C:\\\\%userprofile%\\\\\U0001F600\"}");
}

TEST_F(JsonFilterTest, FailuresAndStopsKeepWhatWasWritten) {
  EXPECT_EQ(Rewrite("[1,2"), "[1,2");
  EXPECT_TRUE(Logged("[w] [Parse]: kParseErrorArrayMissCommaOrSquareBracket"));

  CountingBuffer<char> next;
  {
    AnonymizeJsonOutputFilter<char> filter(&next, nullptr, &stage, &bytesChanged, &replacements);
    EXPECT_EQ(filter.pubsync(), 0);
  }
  EXPECT_EQ(next.syncs, 0) << "an empty buffer is not passed on";

  // A manual-reset event created already signalled makes the filter see a stop at once, so only
  // the output before the path string survives.
  stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(Rewrite(R"([1,"C:\\Users\\Alice\\x",2])"), "[1");
  EXPECT_FALSE(Logged("[w] [Parse]: kParseErrorTermination")) << "a stop ends quietly";
  CloseHandle(stop);
  EXPECT_STREQ(JsonParseErrorName(17), "kParseErrorUnspecificSyntaxError");
  // 17 still has a name, while 18 comes back as an empty string rather than failing.
  EXPECT_STREQ(JsonParseErrorName(18), "");
}

}  // namespace
}  // namespace Velqa::Telemetry

/*
 * Checks anonymization that FileParser does while reading a file block by block, in the log mode
 * (ReadAnonymizedLog) and the JSON-text mode (ReadAnonymizedJsonText), for UTF-8 and UTF-16LE
 * input. The fixture creates profile folders and a data folder. Read writes the bytes to
 * C:\Data\in.txt, reads blocks until ReadBlock answers 0, and returns the joined text with the
 * parser's counters. Other tests check which quotes bound a JSON string. They also check that text
 * cut at a block boundary is carried into the next block, so a split path is still found.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"
#include "telemetry_sdk/filters/file_parser.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

struct BlockResult {
  std::string text;
  std::uint64_t replacements = 0;
  std::int64_t bytesChanged = 0;
};

class BlockAnonymizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Alice", "bob", "\xC3\x89mile", "Public", "Default"})
      fs::create_directories(log.root.DriveC() / "Users" / fs::u8path(name));
    std::ofstream(log.root.DriveC() / "Users" / "desktop.ini") << "x";
    fs::create_directories(log.root.DriveC() / "Data");
  }

  // The bytes as a file read block by block in that mode.
  BlockResult Read(FileParserMode mode, const std::string& bytes, std::int32_t encoding = Utf8) {
    // Every call overwrites the same file, so cases never see each other's bytes.
    std::ofstream(log.root.DriveC() / "Data" / "in.txt", std::ios::binary) << bytes;
    FileParser parser(L"C:\\Data\\in.txt", mode, false, encoding, false);
    EXPECT_TRUE(parser.IsOpen());
    BlockResult result;
    std::vector<std::uint8_t> block;
    // The code starts at Fail, so a ReadBlock that never set it would fail the later check.
    ErrorCode code = ErrorCode::Fail;
    while (parser.ReadBlock(block, &code) > 0) result.text.append(block.begin(), block.end());
    EXPECT_EQ(code, ErrorCode::Success);
    result.replacements = parser.Replacements();
    result.bytesChanged = parser.BytesChanged();
    return result;
  }

  Testing::LibraryLog log;
};

std::string Utf16Bytes(const std::string& utf8) {
  const std::u16string units = Platform::ToUtf16(Utils::ToWideString(utf8));
  // The char16_t units are copied out as raw bytes in host order, which these tests read back as
  // Utf16Le; each unit becomes two bytes.
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

TEST_F(BlockAnonymizationTest, ProfilePathsInBothModesAndWidths) {
  const struct {
    const char* text;
    const char* expected;
    std::uint64_t replacements;
  } cases[] = {
      {"C:\\USERS\\ALICE\\APPDATA\\ROAMING\\x", "C:\\%appdata%\\x", 1},
      {"C:\\Users\\Alicex\\a.txt", "C:\\%userprofile%x\\a.txt", 1},
      {"C:\\Users\\\xC3\x89mile\\y and C:\\USERS\\\xC3\x89MILE\\y", "C:\\%userprofile%\\y and C:\\%userprofile%\\y", 2},
      {"C:\\Users\\bob\\1 C:\\Users\\bob\\2 C:\\Users\\bob\\3", "C:\\%userprofile%\\1 C:\\%userprofile%\\2 C:\\%userprofile%\\3", 3},
      {"C:\\Users\\Carl\\x", "C:\\Users\\Carl\\x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string line = std::string(c.text) + "\n";
    const std::string expected = std::string(c.expected) + "\n";
    const BlockResult log5 = Read(FileParserMode::ReadAnonymizedLog, line);
    EXPECT_EQ(log5.text, expected);
    // In this block mode every match counts, so the line with three bob paths gives 3.
    EXPECT_EQ(log5.replacements, c.replacements);
    // In the first case "\USERS\ALICE\APPDATA\ROAMING" (28 bytes) becomes "\%appdata%" (10 bytes),
    // a change of -18.
    EXPECT_EQ(log5.bytesChanged, static_cast<std::int64_t>(expected.size()) - static_cast<std::int64_t>(line.size()));
    const BlockResult wide5 = Read(FileParserMode::ReadAnonymizedLog, Utf16Bytes(line), Utf16Le);
    EXPECT_EQ(wide5.text, Utf16Bytes(expected));
    EXPECT_EQ(wide5.replacements, c.replacements);
    // Mode 6: the same inside a JSON string, untouched outside one.
    const std::string json = "{\"p\": \"" + std::string(c.text) + "\"} " + c.text;
    const std::string jsonExpected = "{\"p\": \"" + std::string(c.expected) + "\"} " + c.text;
    EXPECT_EQ(Read(FileParserMode::ReadAnonymizedJsonText, json).text, jsonExpected);
    EXPECT_EQ(Read(FileParserMode::ReadAnonymizedJsonText, Utf16Bytes(json), Utf16Le).text, Utf16Bytes(jsonExpected));
  }
}

TEST_F(BlockAnonymizationTest, JsonStringsAreFoundByTheirUnescapedQuotes) {
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {"[\"C:\\Users\\Alice\\x\"]", "[\"C:\\%userprofile%\\x\"]"},
      {"[\"C:\\\\Users\\\\Alice\\\\x\"]", "[\"C:\\\\Users\\\\Alice\\\\x\"]"},  // JSON escaping matches no path
      {"[\"a \\\" C:\\Users\\Alice\"]", "[\"a \\\" C:\\%userprofile%\"]"},      // an escaped quote stays inside
      {"[\"a\\\\\" C:\\Users\\Alice \"b\"]", "[\"a\\\\\" C:\\Users\\Alice \"b\"]"},  // two backslashes end it
      {"C:\\Users\\Alice \"C:\\Users\\Alice\"", "C:\\Users\\Alice \"C:\\%userprofile%\""},  // first seen outside
  };
  for (const auto& c : cases) EXPECT_EQ(Read(FileParserMode::ReadAnonymizedJsonText, c.json).text, c.expected) << c.json;

  std::map<std::size_t, std::size_t> ranges;
  // The map keys each string's content start to its length: ab at 1 for 2, and c\"d at 6 for 4
  // with its escaped quote kept inside. The quote at 12 opens a string that never closes, so its
  // content start, 13, is returned.
  EXPECT_EQ(FindQuotedRanges(std::string_view("\"ab\" \"c\\\"d\" \"open"), ranges), std::optional<std::size_t>(13));
  EXPECT_EQ(ranges, (std::map<std::size_t, std::size_t>{{1, 2}, {6, 4}}));
  ranges.clear();
  // When every string is closed, no open start is returned.
  EXPECT_EQ(FindQuotedRanges(std::u16string_view(u"\"x\""), ranges), std::nullopt);
  EXPECT_EQ(ranges, (std::map<std::size_t, std::size_t>{{1, 1}}));
}

TEST_F(BlockAnonymizationTest, TextCutByABlockIsCarriedIntoTheNext) {
  // Mode 5: the first block ends inside a path; its line waits for the next block.
  const std::string first = "C:\\Users\\Alice\\x\n";
  const std::string cut = "C:\\Users\\Ali";
  // The sizes add up so that first, the filler and its line feed take kPlainSegment minus
  // cut.size() bytes, and the first block ends right after "C:\Users\Ali".
  const std::string filler(kPlainSegment - first.size() - cut.size() - 1, 'f');
  const std::string log = first + filler + "\n" + cut + "ce\\y\n";
  const BlockResult log5 = Read(FileParserMode::ReadAnonymizedLog, log);
  EXPECT_EQ(log5.text, "C:\\%userprofile%\\x\n" + filler + "\nC:\\%userprofile%\\y\n");
  EXPECT_EQ(log5.replacements, 2u);

  // Mode 6: a block ending inside a string carries the string from its opening quote.
  const std::string head = "[\"" + std::string(kPlainSegment - 10, 'j') + "\", \"C:\\Users\\Al";
  const std::string json = head + "ice\\z\"]";
  // head is 2 + (kPlainSegment - 10) + 4 + 11 = kPlainSegment + 7 bytes, so the block boundary
  // falls seven bytes before its end, inside the quoted path.
  ASSERT_GT(head.size(), kPlainSegment);
  const BlockResult json6 = Read(FileParserMode::ReadAnonymizedJsonText, json);
  EXPECT_EQ(json6.text, "[\"" + std::string(kPlainSegment - 10, 'j') + "\", \"C:\\%userprofile%\\z\"]");
  EXPECT_EQ(json6.replacements, 1u);

  // Wide text cut inside a path; an odd last byte is carried over and dropped at the end.
  const std::string lines = std::string(kPlainSegment / 2 - 4, 'w') + "\nC:\\Users\\bob\\q\n";
  const std::string expected = Utf16Bytes(std::string(kPlainSegment / 2 - 4, 'w') + "\nC:\\%userprofile%\\q\n");
  EXPECT_EQ(Read(FileParserMode::ReadAnonymizedLog, Utf16Bytes(lines), Utf16Le).text, expected);
  EXPECT_EQ(Read(FileParserMode::ReadAnonymizedLog, Utf16Bytes(lines) + "X", Utf16Le).text, expected);
}

}  // namespace
}  // namespace Velqa::Telemetry

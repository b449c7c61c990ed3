/*
 * Tests the path anonymiser against a temporary system root whose Users folder holds account
 * folders, the Public and Default folders and a plain file. The tests check which path components
 * become X, how over-long texts are shortened and truncated, and which records are traced at
 * verbose level. AnonymizePath sees folders that exist when it is called, while an Anonymization
 * object made earlier does not see folders created after it.
 */
#include "common/anonymization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/trace_provider.h"
#include "platform/testing/temp_root.h"

using namespace Velqa;
using RuleDefinitionFileExtensions::Anonymization;
using RuleDefinitionFileExtensions::ShortenText;
using RuleDefinitionFileExtensions::TruncateMiddle;

namespace {

class Profiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name with a two-byte UTF-8 letter checks case-insensitive matching beyond ASCII; Public
    // and Default are expected to stay unchanged in every case below.
    for (const char* name : {"Alice", "bob", "Public", "Default", "J\xC3\xBCrgen"})
      std::filesystem::create_directories(m_root.DriveC() / "Users" / name);
    std::filesystem::create_directories(m_root.DriveC() / "Users");
    // A file under Users is not an account, so its name is never replaced.
    std::ofstream(m_root.DriveC() / "Users" / "notes.txt") << "a file is no account";
  }

  Platform::Testing::TempSystemRoot m_root;
};

struct Case {
  std::string input;
  std::string expected;
};

}  // namespace

TEST_F(Profiles, AccountNamesBecomeX) {
  // Matching ignores case and needs a whole component: Alicea stays, while an account name
  // anywhere in the text, on another drive or before a stream colon, becomes X.
  const Case cases[] = {
      {"C:\\Users\\Alice\\Documents\\a.txt", "C:\\Users\\X\\Documents\\a.txt"},
      {"c:\\USERS\\ALICE\\x", "c:\\USERS\\X\\x"},
      {"C:\\Users\\Alice", "C:\\Users\\X"},
      {"C:\\Users\\Alicea\\file", "C:\\Users\\Alicea\\file"},
      {"D:\\Alice\\x\\Alice", "D:\\X\\x\\X"},
      {"\\alice:stream", "\\X:stream"},
      {"C:\\Users\\Public\\x", "C:\\Users\\Public\\x"},
      {"C:\\Users\\Default\\x", "C:\\Users\\Default\\x"},
      {"C:\\Users\\notes.txt\\x", "C:\\Users\\notes.txt\\x"},
      {"C:\\Users\\J\xC3\x9CRGEN\\x", "C:\\Users\\X\\x"},
      {"", ""},
      // Every account of a text goes, not only the first that matches.
      {"C:\\Users\\bob\\a;C:\\Users\\Alice\\b", "C:\\Users\\X\\a;C:\\Users\\X\\b"},
      {"\"C:\\Users\\Alice\\app.exe\" --log C:\\Users\\bob", "\"C:\\Users\\X\\app.exe\" --log C:\\Users\\X"},
      // A name right after a replaced one shares its separator and goes too.
      {"C:\\Users\\Alice\\Alice\\x", "C:\\Users\\X\\X\\x"},
      {"\\alice\\ALICE\\alice\\alice:s", "\\X\\X\\X\\X:s"},
      {"C:\\bob\\bob\\bob", "C:\\X\\X\\X"},
      {"\\bob\\bob:\\bob\\", "\\X\\X:\\X\\"},
  };
  // The input is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(AnonymizePath(c.input), c.expected) << c.input;
}

TEST_F(Profiles, LettersThatChangeLengthWhenLoweredKeepTheTextIntact) {
  // U+0130 lowers to a one-byte "i": positions must still line up.
  const std::string text = "C:\\\xC4\xB0stanbul\\Users\\Alice\\a.txt";
  // Only the account component changes; the two-byte letter before Users is kept byte for byte.
  EXPECT_EQ(AnonymizePath(text), "C:\\\xC4\xB0stanbul\\Users\\X\\a.txt");
}

TEST_F(Profiles, FoldersMadeLaterAreSeenByTheNextCall) {
  // This object takes its account list before dave exists, so it leaves dave alone, whereas
  // AnonymizePath, called after the folder is made, replaces it.
  Anonymization before(Logging::LogCallbacksV2{}, "", "RuleDefinitionFile");
  std::filesystem::create_directories(m_root.DriveC() / "Users" / "dave");
  EXPECT_EQ(before.Anonymize("C:\\Users\\dave\\x"), "C:\\Users\\dave\\x");
  EXPECT_EQ(AnonymizePath("C:\\Users\\dave\\x"), "C:\\Users\\X\\x");
}

TEST_F(Profiles, LongTextsAreShortenedAfterRewriting) {
  // Rewriting comes first: 15 prefix characters plus 300 become 11 plus 300 with X, 311 in all,
  // which exceeds 250, so 123 are kept from each end around three dots, 249 characters.
  const std::string longName = "C:\\Users\\Alice\\" + std::string(300, 'a');
  const std::string shortened = AnonymizePath(longName);
  EXPECT_EQ(shortened, TruncateMiddle("C:\\Users\\X\\" + std::string(300, 'a'), 250, 123));
  EXPECT_EQ(shortened.size(), 249u);

  Anonymization anonymization(Logging::LogCallbacksV2{}, "", "RuleDefinitionFile");
  const std::string huge(5000, 'b');
  // AnonymizeLong keeps 2046 characters from each end around three dots, 4095 in all, while a text
  // of 4096 characters is returned whole.
  EXPECT_EQ(anonymization.AnonymizeLong(huge), std::string(2046, 'b') + "..." + std::string(2046, 'b'));
  EXPECT_EQ(anonymization.AnonymizeLong(std::string(4096, 'c')), std::string(4096, 'c'));
}

TEST(ShortenText, WithoutSeparatorsTheMiddleGoes) {
  const std::string exact(250, 'x');
  // A text exactly at the limit is returned unchanged; 300 characters without separators keep 123
  // from each end plus three dots.
  EXPECT_EQ(ShortenText(exact, 250), exact);
  std::string text(150, 'a');
  text += std::string(150, 'z');
  EXPECT_EQ(ShortenText(text, 250), std::string(123, 'a') + "..." + std::string(123, 'z'));
  // A single backslash is no separator.
  const std::string single = std::string(200, 'a') + "\\" + std::string(100, 'b');
  // It is therefore cut like any other text: 123 + 3 + 123 = 249.
  EXPECT_EQ(ShortenText(single, 250).size(), 249u);
}

TEST(ShortenText, ComponentsAreKeptFromBothEnds) {
  std::vector<std::string> components = {"head"};
  for (int i = 0; i < 40; ++i) components.push_back("component" + std::to_string(i));
  components.push_back("tail.txt");
  std::string text = components[0];
  // The separator is two backslash characters, written as four in the C++ literal.
  for (size_t i = 1; i < components.size(); ++i) text += "\\\\" + components[i];

  const std::string result = ShortenText(text, 250);
  EXPECT_LE(result.size(), 250u);
  EXPECT_TRUE(result.starts_with("head\\\\component0\\\\")) << result;
  EXPECT_TRUE(result.ends_with("component39\\\\tail.txt")) << result;
  // Whole components from the front, "...", whole components from the back.
  const size_t gap = result.find("\\\\...\\\\");
  ASSERT_NE(gap, std::string::npos) << result;
  EXPECT_TRUE(text.starts_with(result.substr(0, gap) + "\\\\")) << result;
  // gap + 7 skips the two-character separator, the three dots and the next separator to reach the
  // first component kept from the back.
  EXPECT_TRUE(text.ends_with("\\\\" + result.substr(gap + 7))) << result;
}

TEST(ShortenText, LongComponentsAreShortenedAndCounted) {
  const std::string text = "a\\\\" + std::string(100, 'L') + "\\\\" + std::string(300, 'm') + "\\\\" +
                           std::string(100, 'R') + "\\\\z";
  // Each long component becomes 18 characters, three dots and 18 characters, 39 in all.
  auto shortened = [](char c) { return std::string(18, c) + "..." + std::string(18, c); };
  EXPECT_EQ(ShortenText(text, 250),
            "a\\\\" + shortened('L') + "\\\\" + shortened('m') + "\\\\" + shortened('R') + "\\\\z");
  // With room for fewer, the middle one gives way.
  EXPECT_EQ(ShortenText(text, 100), "a\\\\" + shortened('L') + "\\\\...\\\\" + shortened('R') + "\\\\z");
}

TEST(ShortenText, EveryComponentFitsWithoutAMiddle) {
  // Components of 100, 120 and 60 become 39 each; with two 2-character separators the result is
  // 121 characters, under 250.
  const std::string text = std::string(100, 'a') + "\\\\" + std::string(120, 'b') + "\\\\" + std::string(60, 'c');
  // Each component shortens to 39 characters, so all three fit.
  const std::string a = std::string(18, 'a') + "..." + std::string(18, 'a');
  const std::string b = std::string(18, 'b') + "..." + std::string(18, 'b');
  const std::string c = std::string(18, 'c') + "..." + std::string(18, 'c');
  EXPECT_EQ(ShortenText(text, 250), a + "\\\\" + b + "\\\\" + c);
}

TEST(TruncateMiddle, KeepsBothEndsAndWholeCharacters) {
  // Six characters at limit 6 stay; seven lose the middle and keep 2 from each end; a keep count
  // longer than the text repeats the whole text on both sides of the dots.
  EXPECT_EQ(TruncateMiddle("abcdef", 6, 2), "abcdef");
  EXPECT_EQ(TruncateMiddle("abcdefg", 6, 2), "ab...fg");
  EXPECT_EQ(TruncateMiddle("abcdefg", 3, 10), "abcdefg...abcdefg");
  // "\xC3\xA9" is one character: it is never cut in two.
  EXPECT_EQ(TruncateMiddle("a\xC3\xA9" "bcd\xC3\xA9z", 5, 2), "a...z");
}

TEST_F(Profiles, VerboseTracingShowsRulesAndReplacements) {
  // Trace arguments are compared as bytes including the terminating zero.
  auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.c_str(), text.c_str() + text.size() + 1); };
  RegisterTraceProvider();
  // At information level nothing is traced; only verbose level yields anonymisation records.
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(kTraceProviderControlGuid, kTraceLevelInformation, 1));
  AnonymizePath("C:\\Users\\Alice\\a");
  EXPECT_TRUE(Platform::EventTrace::ReadTraceMessages(kTraceProviderControlGuid).empty());

  ASSERT_TRUE(Platform::EventTrace::EnableProvider(kTraceProviderControlGuid, kTraceLevelVerbose, 1));
  EXPECT_EQ(AnonymizePath("C:\\Users\\Alice\\a"), "C:\\Users\\X\\a");
  size_t added = 0, replaced = 0;
  for (const auto& record : Platform::EventTrace::ReadTraceMessages(kTraceProviderControlGuid)) {
    EXPECT_EQ(record.messageGuid, kAnonymizationTraceGuid);
    // Three-argument records count added rules; a five-argument record describes a replacement,
    // with the lower-cased account pattern first and the lower-cased prefix fourth.
    if (record.arguments.size() == 3) ++added;
    if (record.arguments.size() == 5 && record.arguments[0] == bytes("\\alice\\") &&
        record.arguments[3] == bytes("c:\\users")) {
      ++replaced;
      EXPECT_EQ(record.arguments[4], bytes("false"));
    }
  }
  EXPECT_EQ(added, 9u) << "three rules for each of alice, bob and j\xC3\xBCrgen";
  EXPECT_EQ(replaced, 1u);
  // The provider is unregistered so it does not stay active for later tests.
  UnregisterTraceProvider();
}

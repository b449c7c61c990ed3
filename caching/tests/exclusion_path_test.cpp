#include "caching/exclusion_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files/volume.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Caching {
namespace {

// C: is \Device\HarddiskVolume3, D: \Device\HarddiskVolume1; no Q:.
class ExclusionPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Volume3 maps to C and Volume1 to D, so each device-path case resolves to a known letter; Q
    // is not in the table.
    Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{c}"},
                               {L'D', DRIVE_FIXED, L"\\Device\\HarddiskVolume1", L"{d}"}});
  }
  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(ExclusionPathTest, NormalizesToTheLongForm) {
  // Each case gives an input, whether wildcards are allowed and the expected result, with nullopt
  // meaning refused. A drive letter missing from the table, such as Q:, is still accepted, and the
  // letter's case is kept. Reserved names such as NUL, con or LPT9 are refused only as a whole
  // component, with or without a stream, so NUL.txt passes.
  const struct {
    std::string input;
    bool wildcards;
    std::optional<std::string> expected;
  } cases[] = {
      {"C:/Windows//Temp/", false, "\\\\?\\C:\\Windows\\Temp"},
      {"  C:\\Temp \r\n", false, "\\\\?\\C:\\Temp"},
      {"\\\\server\\share\\dir", false, "\\\\?\\UNC\\server\\share\\dir"},
      {"\\Device\\Mup\\server\\share", false, "\\\\?\\UNC\\server\\share"},
      {"\\Device\\Mup", false, "\\\\?\\UNC\\"},
      {"\\??\\C:\\x", false, "\\\\?\\C:\\x"},
      {"\\Device\\HarddiskVolume3\\x", false, "\\\\?\\C:\\x"},
      {"\\Device\\HarddiskVolume1\\x", false, "\\\\?\\D:\\x"},
      {"\\SystemRoot\\System32", false, "\\\\?\\C:\\Windows\\System32"},
      {"C:", false, "\\\\?\\C:\\"},
      {"Q:", false, "\\\\?\\Q:\\"},
      {"\\\\?\\C:", false, "\\\\?\\C:\\"},
      {"c:\\Temp", false, "\\\\?\\c:\\Temp"},
      {"*:\\Builds", true, "\\\\?\\*:\\Builds"},
      {"*:\\Builds", false, std::nullopt},
      {"C:\\a\\*.exe", false, std::nullopt},
      {"C:\\a\\*.exe", true, "\\\\?\\C:\\a\\*.exe"},
      {"C:\\Users\\*\\AppData", true, "\\\\?\\C:\\Users\\*\\AppData"},
      {"C:\\x\\NUL.txt", false, "\\\\?\\C:\\x\\NUL.txt"},
      {"C:\\x\\file.txt:stream", false, "\\\\?\\C:\\x\\file.txt:stream"},
      {"C:\\x\\NUL", false, std::nullopt},
      {"C:\\x\\con", false, std::nullopt},
      {"C:\\x\\LPT9", false, std::nullopt},
      {"C:\\x\\CON:stream", false, std::nullopt},
      {"Temp\\x", false, std::nullopt},
      {"\\Windows", false, std::nullopt},
      {"C:relative", false, std::nullopt},
      {"", false, std::nullopt},
      {"C:\\a<b", false, std::nullopt},
      {"C:\\a|b\\c", false, std::nullopt},
      {"C:\\a\tb", false, std::nullopt},
      {"C:\\a\"b\\c", false, std::nullopt},
      // Not UTF-8, or cut short by a NUL: refused rather than changed.
      {"C:\\\xff\xfe", false, std::nullopt},
      {std::string("C:\\Temp\0\\x", 10), false, std::nullopt},
      {"C:\\Caf\xc3\xa9", false, "\\\\?\\C:\\Caf\xc3\xa9"},
  };
  // The input is streamed with a failure to identify the case.
  for (const auto& c : cases) EXPECT_EQ(NormalizeExclusionPath(c.input, c.wildcards), c.expected) << c.input;
}

// A device name is a whole prefix only: HarddiskVolume1 must not take HarddiskVolume10.
TEST_F(ExclusionPathTest, DevicePrefixMatchesWholeComponentsOnly) {
  // Volume 10 is not in the table, so the path is refused rather than read as volume 1 followed by
  // a stray 0.
  EXPECT_EQ(NormalizeExclusionPath("\\Device\\HarddiskVolume10\\x", false), std::nullopt);
  // The long form produced for D is itself accepted by the validator.
  EXPECT_TRUE(IsValidExclusionPath("\\\\?\\D:\\x", false, false));
}

TEST_F(ExclusionPathTest, RelativePathsOnlyWhenAllowed) {
  EXPECT_FALSE(IsValidExclusionPath("Temp\\x", false, false));
  // The third argument allows relative paths; with it set, Temp\x is valid.
  EXPECT_TRUE(IsValidExclusionPath("Temp\\x", false, true));
  // Reserved device names are refused even when relative paths are allowed.
  EXPECT_FALSE(IsValidExclusionPath("Temp\\NUL", false, true));
}

TEST(NormalizeTrailingSeparators, KeepsOnlyTheSeparatorOfADriveRoot) {
  // Separators are removed from the end unless the text is a bare drive, which gains one backslash
  // if it has none. A single backslash and the empty text stay as they are.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"C:\\dir\\\\", "C:\\dir"},   {"C:/dir/", "C:/dir"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"}, {"C:", "C:\\"},
      {"\\\\?\\C:", "\\\\?\\C:\\"},  {"*:", "*:\\"},
      {"?:/", "?:/"},               {"\\", "\\"},
      {"", ""},                     {"\\\\?\\UNC\\srv\\share\\", "\\\\?\\UNC\\srv\\share"},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    NormalizeTrailingSeparators(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
  std::vector<std::string> list{"C:\\a\\", "D:"};
  // The list overload applies the same rule to each element in place.
  NormalizeTrailingSeparators(list);
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\a", "D:\\"}));
}

}  // namespace
}  // namespace Velqa::Caching

#include "telemetry_sdk/core/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/module.h"
#include "platform/files/volume.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/security_attributes.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

class UtilsTest : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot root;
};

TEST_F(UtilsTest, WholeFilesAreReadAndWrittenWithinTheirLimits) {
  const char data[] = "0123456789";
  // Set to 99 first so the test can see that each call overwrites it.
  DWORD error = 99;
  // The length is refused before a byte is read.
  EXPECT_FALSE(Utils::WriteWholeFile(L"C:\\big.bin", data, Utils::kMaxWriteFileSize + 1, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(fs::exists(root.DriveC() / "big.bin"));

  ASSERT_TRUE(Utils::WriteWholeFile(L"C:\\ten.bin", data, 10, &error));
  EXPECT_EQ(error, 0u);
  // The vector is pre-filled to show that reading replaces its contents instead of appending to
  // them.
  std::vector<std::uint8_t> read{1, 2, 3};
  ASSERT_TRUE(Utils::ReadWholeFile(L"C:\\ten.bin", read));
  EXPECT_EQ(std::string(read.begin(), read.end()), "0123456789");

  ASSERT_TRUE(Utils::WriteWholeFile(L"C:\\empty.bin", nullptr, 0, &error));
  read = {1};
  EXPECT_TRUE(Utils::ReadWholeFile(L"C:\\empty.bin", read));
  EXPECT_TRUE(read.empty());
  read = {1};
  // A failed read still clears the vector.
  EXPECT_FALSE(Utils::ReadWholeFile(L"C:\\missing.bin", read));
  EXPECT_TRUE(read.empty());
  // Missing parent folders are not created; the write fails with the path error.
  EXPECT_FALSE(Utils::WriteWholeFile(L"C:\\no\\such\\folder\\x.bin", data, 1, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(UtilsTest, ATreeIsDeletedWholeOrNotAtAll) {
  fs::create_directories(root.DriveC() / "Reports/{A}/inner");
  std::ofstream(root.DriveC() / "Reports/{A}/0000") << "x";
  std::ofstream(root.DriveC() / "Reports/{A}/inner/data") << "y";
  // A read-only file inside the tree does not stop the deletion.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Reports\\{A}\\inner\\data", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Utils::DeleteDirectoryTransacted(L"C:\\Reports\\{A}"), 0u);
  EXPECT_FALSE(fs::exists(root.DriveC() / "Reports/{A}"));
  // Deleting a tree that is already gone counts as success.
  EXPECT_EQ(Utils::DeleteDirectoryTransacted(L"C:\\Reports\\{A}"), 0u) << "nothing there is nothing to do";

  fs::create_directories(root.DriveC() / "Reports/{B}/inner");
  fs::create_directories(root.DriveC() / "Elsewhere");
  std::ofstream(root.DriveC() / "Elsewhere/keep") << "keep";
  std::ofstream(root.DriveC() / "Reports/{B}/0000") << "x";
  // A directory link inside the tree makes the whole deletion fail with ERROR_DIR_NOT_EMPTY.
  // Nothing is removed, neither in the tree nor behind the link.
  fs::create_directory_symlink(root.DriveC() / "Elsewhere", root.DriveC() / "Reports/{B}/inner/link");
  EXPECT_EQ(Utils::DeleteDirectoryTransacted(L"C:\\Reports\\{B}"), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(fs::exists(root.DriveC() / "Reports/{B}/0000"));
  EXPECT_TRUE(fs::exists(root.DriveC() / "Elsewhere/keep"));
}

TEST_F(UtilsTest, LibraryFoldersAreClosedToOthersWhereTheVolumeKeepsAccessLists) {
  // C is a fixed local volume and N a remote one. Whether a folder gets closed depends on which
  // kind of volume it is on.
  Platform::WriteDriveTable({{L'C', DRIVE_FIXED, L"\\Device\\HarddiskVolume3", L"{c}"},
                             {L'N', DRIVE_REMOTE, L"\\Device\\Mup", L"{n}"}});
  fs::create_directories(root.Path() / "drive_n");
  const struct {
    std::wstring path;
    fs::path host;
    bool plain;
    bool closed;
  } cases[] = {
      {L"C:\\ProgramData\\Lib\\Data", root.DriveC() / "ProgramData/Lib/Data", false, true},
      {L"C:\\Plain\\Logs", root.DriveC() / "Plain/Logs", true, false},
      {L"N:\\Share\\Data", root.Path() / "drive_n/Share/Data", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Utils::CreateDirectoryTree(c.path, c.plain));
    struct stat st {};
    ASSERT_EQ(::stat(c.host.c_str(), &st), 0);
    // A folder is closed when it has no group or other permission bits. That happens only when
    // plain is false and the drive is fixed.
    EXPECT_EQ((st.st_mode & 077) == 0, c.closed) << c.host;
    EXPECT_TRUE(Utils::CreateDirectoryTree(c.path, c.plain)) << "an existing folder is fine";
  }
  EXPECT_FALSE(Utils::CreateDirectoryTree(L"", false));
  EXPECT_TRUE(BrenmorShared::VolumeSupportsAcls(L""));
  EXPECT_FALSE(BrenmorShared::VolumeSupportsAcls(L"\\\\server\\share"));
  // The expected status is fixed by the emulated environment.
  EXPECT_EQ(BrenmorShared::SecurityAttributes().Status(), 4306u);
}

TEST(Utils, ProfilePathsLoseTheUserName) {
  const struct {
    std::string path;
    // A name is masked only when the path starts with a drive letter and "\Users\" (in any letter
    // case) and another component follows the name. Anything else comes back unchanged.
    std::string masked;
  } cases[] = {
      {"C:\\Users\\John\\Desktop\\a.exe", "C:\\Users\\X\\Desktop\\a.exe"},
      {"d:\\USERS\\Ann\\x", "d:\\USERS\\X\\x"},
      {"D:\\Data\\Users\\John\\x", "D:\\Data\\Users\\John\\x"},
      {"C:\\Users\\John", "C:\\Users\\John"},
      {"C:\\Users\\", "C:\\Users\\"},
      {"1:\\Users\\John\\x", "1:\\Users\\John\\x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utils::MaskProfileUserName(c.path), c.masked);
}

TEST(Utils, TextHelpersKeepTheirFallbacks) {
  std::wstring text = L"a\\b\\c";
  Utils::ReplaceAll(text, L"\\", L"_");
  EXPECT_EQ(text, L"a_b_c");
  Utils::ReplaceAll(text, L"a", L"aa");
  // A replacement that contains the search text leaves the string unchanged.
  EXPECT_EQ(text, L"a_b_c") << "a replacement that holds the search text changes nothing";
  text = L"aab";
  // "aab" becomes "ab" after the first replacement, and the search runs again over the result,
  // giving "b".
  Utils::ReplaceAll(text, L"ab", L"b");
  EXPECT_EQ(text, L"b") << "the search starts again after each replacement";

  EXPECT_EQ(Utils::ToNarrowString(L"\u00e9"), "\xc3\xa9");
  // The unpaired surrogate comes out as the UTF-8 bytes of U+FFFD, while the 'a' before it is
  // kept.
  EXPECT_EQ(Utils::ToNarrowString(std::wstring(L"a") + static_cast<wchar_t>(0xD800)), "a\xef\xbf\xbd")
      << "an unpaired surrogate falls back to the ANSI code page";
  EXPECT_EQ(Utils::ToWideString("\xc3\xa9"), L"\u00e9");
  // A byte that is not valid UTF-8 makes the whole conversion return an empty string.
  EXPECT_EQ(Utils::ToWideString("\xff"), L"");
  EXPECT_EQ(Utils::ToNarrowString(L""), "");

  EXPECT_EQ(Utils::Format("%s-%04d", "n", 7), "n-0007");
  EXPECT_EQ(Utils::FormatWide(L"%S-%s", "n", L"w"), L"n-w");
  // FormatWide returns an empty string for an unknown conversion, where FormatWideText throws.
  EXPECT_EQ(Utils::FormatWide(L"%y"), L"");
  EXPECT_TRUE(Utils::StartsWith("abc", "ab"));
  EXPECT_FALSE(Utils::StartsWith("ab", "abc"));

  GUID guid{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&guid);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  // GUID bytes 0 to 15 are laid out in memory order. The first three fields print with their bytes
  // reversed (little-endian), and the last eight print in order.
  EXPECT_EQ(Utils::GuidToString(guid), L"03020100-0504-0706-0809-0A0B0C0D0E0F");
}

TEST_F(UtilsTest, RegistryValuesRoundTripUnderTheClassesRoot) {
  // A missing value reads as an empty string. Each write returns the value as stored, narrowed to
  // UTF-8.
  EXPECT_EQ(Utils::ReadRegistryString(L"Lib\\Key", L"Id"), "");
  EXPECT_EQ(Utils::WriteRegistryString(L"Lib\\Key", L"Id", L"v\u00e9"), "v\xc3\xa9");
  EXPECT_EQ(Utils::ReadRegistryString(L"Lib\\Key", L"Id"), "v\xc3\xa9");
  EXPECT_EQ(Utils::ReadRegistryDword(L"Lib\\Key", L"Id"), 0u) << "a text is no number";
  EXPECT_EQ(Utils::WriteRegistryDword(L"Lib\\Key", L"Sample", 1000), 1000u);
  EXPECT_EQ(Utils::ReadRegistryDword(L"Lib\\Key", L"Sample"), 1000u);
  EXPECT_EQ(Utils::ReadRegistryString(L"Lib\\Key", L"Sample"), "") << "a number is no text";
  EXPECT_EQ(Utils::ReadRegistryString(L"", L"Id"), "");
}

TEST(Utils, ProcessFactsComeFromTheMachine) {
  EXPECT_EQ(Utils::GetExecutableName(), L"telemetry_sdk_core_tests");
  const std::wstring path = Utils::GetExecutablePath(0);
  // 25 is the length of the backslash plus the 24-character executable name. GetExecutablePath(n)
  // drops n trailing components from the path.
  EXPECT_EQ(path.substr(path.size() - 25), L"\\telemetry_sdk_core_tests");
  EXPECT_EQ(Utils::GetExecutablePath(1), path.substr(0, path.size() - 25));
  EXPECT_EQ(Utils::GetExecutablePath(100), L"Z:");
  const std::uint32_t architecture = Utils::GetNativeArchitecture();
  EXPECT_TRUE(architecture == 1 || architecture == 2 || architecture == 8);
  // A second call gives the same result as the first.
  EXPECT_EQ(Utils::GetNativeArchitecture(), architecture);
  EXPECT_EQ(Utils::GetCurrentModule(), GetModuleHandleW(nullptr)) << "the library is linked into the program";
}

TEST_F(UtilsTest, TheSystemLanguageIsTwoLettersOrNothing) {
  // The emulated root defaults to "en". A two-letter code from region.json is passed through, and
  // any other length gives "".
  EXPECT_EQ(Utils::GetSystemLanguage(), "en");
  const struct {
    std::string language;
    std::string expected;
  } cases[] = {{"de", "de"}, {"fil", ""}};
  for (const auto& c : cases) {
    std::ofstream(root.Path() / "os/region.json") << "{\"Language\": \"" << c.language << "\"}";
    EXPECT_EQ(Utils::GetSystemLanguage(), c.expected);
  }
}

}  // namespace
}  // namespace Velqa::Telemetry

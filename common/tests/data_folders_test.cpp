/*
 * Tests path helpers and the data folders derived from the installation and its Tarvex.json
 * settings. JoinPath and ConvertPath are checked directly, ConvertPath through callbacks that act
 * out the two-call length-then-buffer pattern. Folder tests run under a temporary system root or
 * the InstalledCopyTest fixture, whose WriteConfig replaces the configuration before each step.
 * Host, IsElevatedFolder and ConfigValue inspect the results from the host side.
 */
#include "common/data_folders.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/json_storage.h"
#include "common/json_text.h"
#include "common/unique_id.h"
#include "platform/files/file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;
using namespace Velqa;

namespace {

// A failed mapping is recorded as a test failure and yields an empty path.
fs::path Host(const std::wstring& windowsPath) {
  fs::path host;
  EXPECT_TRUE(Platform::ToHostPath(windowsPath, host)) << Platform::ToUtf8(windowsPath);
  return host;
}

// Elevated means the ELEVATED entry exists with all four attributes set. A missing entry gives
// INVALID_FILE_ATTRIBUTES and false.
bool IsElevatedFolder(const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(JoinPath(folder, L"ELEVATED").c_str());
  constexpr DWORD wanted = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                           FILE_ATTRIBUTE_SYSTEM;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & wanted) == wanted;
}

std::string ConfigValue(const char* key) {
  std::ifstream in(fs::read_symlink("/proc/self/exe").parent_path() / "Tarvex.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseJson(text, JsonKind::Object)[key].asString();
}

}  // namespace

TEST(JoinPath, OneBackslashBetween) {
  struct Case {
    std::wstring folder, name, joined;
  } cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b"},         {L"C:\\a\\", L"b", L"C:\\a\\b"},
      {L"C:/a/", L"b", L"C:/a/b"},            {L"", L"b", L"b"},
      {L"C:\\a", L"temp\\", L"C:\\a\\temp\\"},
  };
  // A separator is added only when the folder does not already end in a backslash or slash. An
  // empty folder yields the name alone, and a trailing separator on the name is kept.
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.folder, c.name), c.joined);
}

TEST(ConvertPath, TwoCallFormAndItsFailures) {
  Platform::Testing::TempSystemRoot root;
  fs::create_directories(root.DriveC() / "Short");
  EXPECT_EQ(ToShortPath(L"C:\\Short"), L"C:\\Short") << "volumes keep no 8.3 names";
  EXPECT_EQ(GetShortPath(L"C:\\Short"), L"C:\\Short");
  // Each case throws system_error whose message starts with the given text and ': '. The cases are
  // a failing first call, a failing second call (carrying the last error the converter set), and a
  // second answer larger than the first (20 after 10).
  struct Case {
    std::wstring path;
    std::function<std::wstring()> convert;
    std::string text;
    int code;
  } cases[] = {
      {L"C:\\Missing", [] { return ToShortPath(L"C:\\Missing"); },
       "Can't convert path to short path. Failed to retrieve its length.", ERROR_FILE_NOT_FOUND},
      {L"C:\\Missing", [] { return GetShortPath(L"C:\\Missing"); },
       "Can't convert path to short path. Can't get short path length.", ERROR_FILE_NOT_FOUND},
      {L"x",
       [] {
         // Answers a length, then fails.
         return ConvertPath(
             L"x", [](LPCWSTR, LPWSTR buffer, DWORD) -> DWORD { return buffer ? (SetLastError(5), 0) : 10; }, "long");
       },
       "Can't convert path to long path", ERROR_ACCESS_DENIED},
      {L"x",
       [] {
         // The path grew between the two calls.
         return ConvertPath(L"x", [](LPCWSTR, LPWSTR buffer, DWORD) -> DWORD { return buffer ? 20 : 10; }, "long");
       },
       "Can't convert path to long path", ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << c.text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code) << c.text;
      EXPECT_EQ(std::string(e.what()).rfind(c.text + ": ", 0), 0u) << e.what();
    }
  }
  // The length 4 counts the terminator; the second call copies abc and returns 3, and the result
  // holds just those three characters.
  EXPECT_EQ(ConvertPath(L"x", [](LPCWSTR, LPWSTR buffer, DWORD size) -> DWORD {
              if (!buffer) return 4;
              wcsncpy(buffer, L"abc", size);
              return 3;
            }, "long"),
            L"abc");
}

TEST(PathToUtf8, ConvertsOrFallsBackToTheShortPath) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_EQ(PathToUtf8(L"C:\\caf\u00e9"), "C:\\caf\xC3\xA9");
  EXPECT_EQ(PathToUtf8OrShortPath(L"C:\\caf\u00e9"), "C:\\caf\xC3\xA9");
  // A lone surrogate has no UTF-8 form; the short path of a missing file fails too.
  EXPECT_THROW(PathToUtf8(std::wstring(L"C:\\x") + wchar_t(0xD800)), std::system_error);
  EXPECT_THROW(PathToUtf8OrShortPath(std::wstring(L"C:\\x") + wchar_t(0xD800)), std::system_error);
}

TEST(CreateElevatedDirectory, MarksAnExistingFolderOnce) {
  Platform::Testing::TempSystemRoot root;
  // A folder that does not exist is refused rather than created.
  try {
    CreateElevatedDirectory(L"C:\\Missing");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(std::string(e.what()).rfind("Elevated directory creating error.: ", 0), 0u) << e.what();
  }
  fs::create_directories(root.DriveC() / "Fresh");
  CreateElevatedDirectory(L"C:\\Fresh");
  EXPECT_TRUE(IsElevatedFolder(L"C:\\Fresh"));
  // A marker in any form stays as it is.
  fs::create_directories(root.DriveC() / "Marked");
  std::ofstream(root.DriveC() / "Marked" / "ELEVATED") << "x";
  CreateElevatedDirectory(L"C:\\Marked");
  EXPECT_TRUE(fs::is_regular_file(root.DriveC() / "Marked" / "ELEVATED"));
}

class DataFolders : public Platform::Testing::InstalledCopyTest {};

TEST_F(DataFolders, DefaultsFollowTheInstallation) {
  // Each DataFolders test does nothing and passes when not running inside the installed copy.
  if (!InCopy()) return;
  const std::wstring program = L"C:\\Program Files\\Tarvex SDK\\";
  EXPECT_EQ(GetModulePath(nullptr), program + Platform::FromUtf8(fs::read_symlink("/proc/self/exe").filename().string()));
  EXPECT_EQ(GetModuleDirectory(nullptr), program);
  EXPECT_EQ(GetApplicationModuleFolder(), program);
  EXPECT_EQ(GetCoreSdkDirectory(), program + L"coresdk");
  EXPECT_EQ(GetYocApplicationPath(), L"");
  EXPECT_EQ(GetConfigStorage().FilePath(), program + L"Tarvex.json");

  const std::wstring data = L"C:\\ProgramData\\Tarvex SDK";
  struct Case {
    std::wstring folder, expected;
  } cases[] = {
      {GetSettingsDirectory(), data + L"\\settings"},
      {GetLogsDirectory(), data + L"\\logs"},
      {GetCommonDataDirectory(), data + L"\\common"},
      {GetProgramDataTempDirectory(), data + L"\\temp\\"},
  };
  // Each default data folder is created on request and marked elevated; only the temp folder keeps
  // a trailing backslash.
  for (const auto& c : cases) {
    EXPECT_EQ(c.folder, c.expected);
    EXPECT_TRUE(fs::is_directory(Host(c.expected)));
    EXPECT_TRUE(IsElevatedFolder(c.expected));
  }
  EXPECT_EQ(GetAppSettingsStorage().FilePath(), data + L"\\settings\\AppSettings.json");
  EXPECT_EQ(GetWerDumpDirectory(), L"C:\\ProgramData\\Tarvex SDK WER");
  EXPECT_FALSE(fs::exists(Host(L"C:\\ProgramData\\Tarvex SDK WER"))) << "creates nothing of its own";
}

TEST_F(DataFolders, SettingsOverrideTheDefaults) {
  if (!InCopy()) return;
  // A trailing backslash on ProgramData is absorbed, leaving one separator before logs. The WER
  // folder is that root without the backslash, plus ' WER'.
  WriteConfig(R"({"ProgramData":"C:\\Data\\Tvx\\","ProgramDataTemp":"C:\\Scratch\\",
                  "ApplicationModuleFolder":"C:\\Modules\\","YOCApplication":"C:\\Yoc\\yoc.exe"})");
  EXPECT_EQ(GetDataDirectory(L"logs"), L"C:\\Data\\Tvx\\logs");
  EXPECT_EQ(GetProgramDataTempDirectory(), L"C:\\Scratch\\");
  // An overridden temp folder is only reported, not created, while the default temp folder under
  // the data root is still made.
  EXPECT_TRUE(fs::is_directory(Host(L"C:\\Data\\Tvx\\temp"))) << "the default is made all the same";
  EXPECT_FALSE(fs::exists(Host(L"C:\\Scratch")));
  EXPECT_EQ(GetApplicationModuleFolder(), L"C:\\Modules\\");
  // CoreSdkDirectory is ApplicationModuleFolder plus coresdk until it is set on its own, as the
  // next configuration shows.
  EXPECT_EQ(GetCoreSdkDirectory(), L"C:\\Modules\\coresdk");
  EXPECT_EQ(GetYocApplicationPath(), L"C:\\Yoc\\yoc.exe");
  EXPECT_EQ(GetWerDumpDirectory(), L"C:\\Data\\Tvx WER");
  WriteConfig(R"({"CoreSdkDirectory":"C:\\Core"})");
  EXPECT_EQ(GetCoreSdkDirectory(), L"C:\\Core");
}

TEST_F(DataFolders, UnusableDataDirectoryGivesEmptyPaths) {
  if (!InCopy()) return;
  // The four roots are a file, a folder whose logs entry is a file, a missing drive and a name
  // with an invalid character. Each gives an empty logs path, and the WER path shrinks to ' WER'.
  std::ofstream(Host(L"C:\\ProgramData\\Blocked")) << "a file";
  fs::create_directories(Host(L"C:\\ProgramData\\Partly"));
  std::ofstream(Host(L"C:\\ProgramData\\Partly\\logs")) << "a file";
  for (const char* config : {R"({"ProgramData":"C:\\ProgramData\\Blocked"})", R"({"ProgramData":"C:\\ProgramData\\Partly"})",
                             R"({"ProgramData":"Q:\\Data"})", R"({"ProgramData":"C:\\bad|name"})"}) {
    WriteConfig(config);
    EXPECT_EQ(GetDataDirectory(L"logs"), L"") << config;
    EXPECT_EQ(GetWerDumpDirectory(), L" WER") << config;
  }
}

TEST_F(DataFolders, UniqueIdIsMadeWhenMissingOrInvalid) {
  if (!InCopy()) return;
  // Without create, an absent id reads as empty and nothing is written.
  EXPECT_EQ(GetUniqueId(false), "");
  EXPECT_FALSE(fs::exists(ProgramFolder() / "Tarvex.json")) << "nothing written without create";
  const std::string made = GetUniqueId(true);
  EXPECT_TRUE(IsValidUniqueId(made)) << made;
  EXPECT_EQ(ConfigValue("UniqueId"), made);
  EXPECT_EQ(GetUniqueId(true), made) << "a valid id stays";

  // An invalid id is returned as it is without create, and is replaced and saved with create.
  WriteConfig(R"({"UniqueId":"not-an-id"})");
  EXPECT_EQ(GetUniqueId(false), "not-an-id");
  const std::string replaced = GetUniqueId(true);
  EXPECT_NE(replaced, "not-an-id");
  EXPECT_TRUE(IsValidUniqueId(replaced));
  EXPECT_EQ(ConfigValue("UniqueId"), replaced);
}

TEST_F(DataFolders, UniqueIdTestMarkerComesFromTheConfiguration) {
  if (!InCopy()) return;
  // An invalid id survives only when it starts with the UniqueIdTestMarker value from the same
  // configuration.
  WriteConfig(R"({"UniqueId":"TESTAUTOMATE-run-42"})");
  EXPECT_NE(GetUniqueId(true), "TESTAUTOMATE-run-42") << "no marker configured";
  WriteConfig(R"({"UniqueId":"TESTAUTOMATE-run-42","UniqueIdTestMarker":"TESTAUTOMATE-"})");
  EXPECT_EQ(GetUniqueId(true), "TESTAUTOMATE-run-42");
}

/*
 * Checks how Windows paths map to host paths under a temporary machine root, and back. Each test
 * first creates a TempSystemRoot, so that SystemRoot and the path functions work inside a fresh
 * folder. ToHostPath turns a Windows path into a host path and reports failure through the last
 * error. ToWindowsPath goes the other way, and ParsePipeName strips a pipe prefix. Most tests walk
 * a table of cases with one call each, and print the failing input in UTF-8 through ToUtf8.
 */
#include "platform/core/system_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "platform/core/last_error.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

TEST(SystemRoot, CreatesMachineFolders) {
  TempSystemRoot root;
  // Creating the TempSystemRoot is enough for SystemRoot to report it, and the machine folders
  // below are expected without any further call.
  EXPECT_EQ(Platform::SystemRoot(), root.Path());
  for (const char* folder : {"drive_c/ProgramData", "drive_c/Windows/System32", "drive_c/Program Files",
                             "drive_c/Users", "registry", "services", "run/pipes"})
    EXPECT_TRUE(fs::is_directory(root.Path() / folder)) << folder;
}

TEST(SystemRoot, WindowsPathsMapIntoTheMachine) {
  TempSystemRoot root;
  // D: resolves only because this folder exists; a letter with no drive folder, such as Q: in the
  // error test, fails with ERROR_PATH_NOT_FOUND.
  fs::create_directories(root.Path() / "drive_d");
  const fs::path c = root.DriveC();
  // ".." stops at the drive root, so C:\..\..\etc\passwd stays inside drive_c. Names that already
  // exist take their spelling from disk while missing ones keep the caller's case:
  // windows\SYSTEM32 becomes Windows/System32 but new.dll is unchanged. Z: is the host's own root.
  struct Case {
    std::wstring windows;
    fs::path host;
  } cases[] = {
      {L"C:\\ProgramData\\x.txt", c / "ProgramData/x.txt"},
      {L"c:/ProgramData/x.txt", c / "ProgramData/x.txt"},
      {L"C:\\", c},
      {L"C:", c},
      {L"\\\\?\\C:\\Windows\\System32", c / "Windows/System32"},
      {L"\\??\\C:\\Windows", c / "Windows"},
      {L"\\\\.\\C:\\Windows", c / "Windows"},
      {L"C:\\a\\.\\b\\..\\c", c / "a/c"},
      {L"C:\\..\\..\\etc\\passwd", c / "etc/passwd"},
      {L"C:\\Windows\\..\\..\\..\\x", c / "x"},
      {L"C:\\dir.\\name . ", c / "dir/name"},
      {L"C:\\windows\\SYSTEM32\\new.dll", c / "Windows/System32/new.dll"},
      {L"D:\\data", root.Path() / "drive_d/data"},
      {L"Z:\\usr\\bin", "/usr/bin"},
      {L"Z:\\..\\..\\usr", "/usr"},
  };
  for (const auto& test : cases) {
    fs::path host;
    // ASSERT ends the test at the first refusal, because `host` would hold nothing meaningful to
    // compare.
    ASSERT_TRUE(Platform::ToHostPath(test.windows, host)) << Platform::ToUtf8(test.windows);
    EXPECT_EQ(host, test.host);
  }
}

// Names are looked for again whenever their folder changed, however soon after the
// last look: a name missed, created, renamed to another case, removed; a folder
// renamed; a link whose target appears later.
TEST(SystemRoot, SpellingsFollowTheDiskAsItChanges) {
  TempSystemRoot root;
  const fs::path c = root.DriveC();
  fs::create_directories(c / "Cache");
  // A final name that is missing keeps the caller's spelling, and one present takes the disk's.
  // For example, Report.TXT resolves to Report.TXT, then to report.txt once that file exists, then
  // to REPORT.txt after the rename. Through the link, x stays x until target/X appears.
  const struct Step {
    std::function<void()> change;
    std::wstring windows;
    fs::path host;
  } steps[] = {
      {[] {}, L"C:\\Cache\\Report.TXT", c / "Cache/Report.TXT"},
      {[&] { std::ofstream(c / "Cache/report.txt") << "x"; }, L"C:\\Cache\\Report.TXT", c / "Cache/report.txt"},
      {[&] { fs::rename(c / "Cache/report.txt", c / "Cache/REPORT.txt"); }, L"C:\\Cache\\Report.TXT",
       c / "Cache/REPORT.txt"},
      {[&] { fs::remove(c / "Cache/REPORT.txt"); }, L"C:\\Cache\\Report.TXT", c / "Cache/Report.TXT"},
      {[] {}, L"C:\\cache\\sub\\x", c / "Cache/sub/x"},
      {[&] { fs::rename(c / "Cache", c / "CACHE"); }, L"C:\\cache\\sub\\x", c / "CACHE/sub/x"},
      {[&] { fs::create_directory_symlink("target", c / "CACHE/data"); }, L"C:\\Cache\\DATA\\x",
       c / "CACHE/data/x"},
      {[&] { fs::create_directories(c / "CACHE/target/X"); }, L"C:\\Cache\\DATA\\x", c / "CACHE/data/X"},
      {[&] { fs::rename(c / "CACHE/target/X", c / "CACHE/target/Y"); }, L"C:\\Cache\\DATA\\x", c / "CACHE/data/x"},
  };
  for (const auto& step : steps) {
    // The disk change must run before the lookup, since each expectation describes the disk as it
    // is after that step.
    step.change();
    fs::path host;
    ASSERT_TRUE(Platform::ToHostPath(step.windows, host)) << Platform::ToUtf8(step.windows);
    EXPECT_EQ(host, step.host) << Platform::ToUtf8(step.windows);
  }
}

TEST(SystemRoot, BadPathsGiveWindowsErrors) {
  TempSystemRoot root;
  struct Case {
    std::wstring windows;
    DWORD error;
  } cases[] = {
      {L"", ERROR_PATH_NOT_FOUND},
      {L"Q:\\nothing", ERROR_PATH_NOT_FOUND},
      {L"C:\\a<b", ERROR_INVALID_NAME},
      {L"C:\\a|b", ERROR_INVALID_NAME},
      {L"C:\\a\\b:c", ERROR_INVALID_NAME},
      {L"C:\\wild*", ERROR_INVALID_NAME},
      {std::wstring(L"C:\\a\0b", 6), ERROR_INVALID_NAME},
      {L"C:\\" + std::wstring(300, L'a'), ERROR_FILENAME_EXCED_RANGE},
      {L"\\\\?\\C:\\" + std::wstring(256, L'a'), ERROR_FILENAME_EXCED_RANGE},
      {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {L"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& test : cases) {
    fs::path host;
    // Clearing the error first means a stale value cannot pass as one that ToHostPath set.
    SetLastError(0);
    EXPECT_FALSE(Platform::ToHostPath(test.windows, host)) << host;
    EXPECT_EQ(GetLastError(), test.error) << Platform::ToUtf8(test.windows);
  }
}

// Wildcards are accepted only with AllowWildcards, and only in the last name: "*.d?l" passes, but
// the same flag still rejects "W*" as a folder with ERROR_INVALID_NAME.
TEST(SystemRoot, LongFormAllowsLongPathsAndWildcardsOnlyWhenAsked) {
  TempSystemRoot root;
  fs::path host;
  EXPECT_TRUE(Platform::ToHostPath(L"\\\\?\\C:\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b'), host));
  EXPECT_TRUE(Platform::ToHostPath(L"C:\\Windows\\*.d?l", host, Platform::PathFlags::AllowWildcards));
  EXPECT_EQ(host, root.DriveC() / "Windows/*.d?l");
  SetLastError(0);
  EXPECT_FALSE(Platform::ToHostPath(L"C:\\W*\\x.dll", host, Platform::PathFlags::AllowWildcards));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(SystemRoot, RelativePathsFollowTheCurrentFolder) {
  TempSystemRoot root;
  // SystemRoot is called before fs::current_path moves into drive_c/Windows, a folder that must
  // exist for that call to succeed.
  Platform::SystemRoot();
  const fs::path saved = fs::current_path();
  fs::current_path(root.DriveC() / "Windows");
  fs::path host;
  EXPECT_TRUE(Platform::ToHostPath(L"System32\\x", host));
  EXPECT_EQ(host, root.DriveC() / "Windows/System32/x");
  // A path rooted without a drive letter takes the drive of the current folder, here C:.
  EXPECT_TRUE(Platform::ToHostPath(L"\\ProgramData", host));
  EXPECT_EQ(host, root.DriveC() / "ProgramData");
  // The saved folder is restored even after a failed EXPECT, since EXPECT does not end the test.
  fs::current_path(saved);
}

TEST(SystemRoot, HostPathsHaveWindowsForms) {
  TempSystemRoot root;
  EXPECT_EQ(Platform::ToWindowsPath(root.DriveC() / "Program Files/Tarvex SDK/tarvex.exe"),
            L"C:\\Program Files\\Tarvex SDK\\tarvex.exe");
  EXPECT_EQ(Platform::ToWindowsPath(root.DriveC()), L"C:\\");
  EXPECT_EQ(Platform::ToWindowsPath("/work/build/tarvex.exe"), L"Z:\\work\\build\\tarvex.exe");
  EXPECT_EQ(Platform::ToWindowsPath("/"), L"Z:\\");
  // Machine folders outside drive_c, such as registry, get the Z: form of their full host path,
  // with '/' turned into '\'.
  std::wstring registry = L"Z:" + Platform::FromUtf8((root.Path() / "registry").string());
  std::replace(registry.begin(), registry.end(), L'/', L'\\');
  EXPECT_EQ(Platform::ToWindowsPath(root.Path() / "registry"), registry);
}

TEST(SystemRoot, PipeNames) {
  std::wstring name;
  // The prefix is matched in any case, and the rest is returned as given, inner backslashes
  // included; an empty name or any other prefix gives false.
  EXPECT_TRUE(Platform::ParsePipeName(L"\\\\.\\pipe\\TarvexSdk", name));
  EXPECT_EQ(name, L"TarvexSdk");
  EXPECT_TRUE(Platform::ParsePipeName(L"\\\\.\\PIPE\\a\\b", name));
  EXPECT_EQ(name, L"a\\b");
  EXPECT_FALSE(Platform::ParsePipeName(L"\\\\.\\pipe\\", name));
  EXPECT_FALSE(Platform::ParsePipeName(L"C:\\pipe\\x", name));
}

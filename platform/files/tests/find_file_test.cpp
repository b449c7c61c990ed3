/*
 * Tests FindFirstFileW, FindNextFileW and FindClose on a folder prepared under a temporary drive
 * C. Find collects every name in the order returned, or the last error when the search cannot
 * start. The fixture builds the folder before each test, and the test cases compare whole ordered
 * name lists, so both the matching rules and the case-insensitive sort order are checked.
 */
#include "platform/files/find_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/testing/temp_root.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

namespace {

using Names = std::vector<std::wstring>;

// Every name a search gives, in order; the last error when it cannot start.
Names Find(const std::wstring& pattern, DWORD* error = nullptr) {
  Names names;
  WIN32_FIND_DATAW data{};
  // The error is cleared first so that a failure is never reported with a stale code.
  SetLastError(0);
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileW has already filled data with the first match, so the loop must record an entry
  // before it asks for the next.
  do names.push_back(data.cFileName);
  while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindClose(find));
  return names;
}

// Each file's content is its own name, so its size equals the name's length: "abc.txt" is 7 bytes.
class FindFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = root.DriveC() / "dir";
    fs::create_directories(dir / "Sub");
    for (const char* name : {"a.txt", "B.TXT", "ab.txt", "abc.txt", "readme", "data.tar.gz", "x.y.z"})
      std::ofstream(dir / name) << name;
  }
  TempSystemRoot root;
};

TEST_F(FindFileTest, PatternsFollowWindowsRules) {
  struct Case {
    const wchar_t* pattern;
    Names names;
  } cases[] = {
      {L"*", {L".", L"..", L"a.txt", L"ab.txt", L"abc.txt", L"B.TXT", L"data.tar.gz", L"readme", L"Sub", L"x.y.z"}},
      {L"*.*", {L".", L"..", L"a.txt", L"ab.txt", L"abc.txt", L"B.TXT", L"data.tar.gz", L"readme", L"Sub", L"x.y.z"}},
      {L"*.TXT", {L"a.txt", L"ab.txt", L"abc.txt", L"B.TXT"}},
      {L"?.txt", {L"a.txt", L"B.TXT"}},
      {L"a?.txt", {L"a.txt", L"ab.txt"}},
      {L"a??.txt", {L"a.txt", L"ab.txt", L"abc.txt"}},
      {L"*.", {L".", L"..", L"readme", L"Sub"}},
      {L"readme.*", {L"readme"}},
      {L"data.*", {L"data.tar.gz"}},
      {L"*.gz", {L"data.tar.gz"}},
      {L"*z", {L"data.tar.gz", L"x.y.z"}},
      {L"x*z", {L"x.y.z"}},
      {L"*b*", {L"ab.txt", L"abc.txt", L"B.TXT", L"Sub"}},
      {L"README", {L"readme"}},
      {L"sub", {L"Sub"}},
      {L"readme.", {L"readme"}},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(Find(std::wstring(L"C:\\dir\\") + test.pattern), test.names) << Platform::ToUtf8(test.pattern);
  }
}

TEST_F(FindFileTest, FindDataDescribesTheEntry) {
  WIN32_FIND_DATAW data{};
  // The lookup uses a different case but reports the spelling stored on disk.
  HANDLE find = FindFirstFileW(L"C:\\DIR\\abc.TXT", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(data.cFileName), L"abc.txt") << "the spelling on disk";
  EXPECT_EQ(data.nFileSizeLow, 7u);
  // A plain file reports only the archive attribute.
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  FindClose(find);

  // Setting the attributes replaces the archive bit entirely, and the search reports the new set
  // exactly.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\dir\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  find = FindFirstFileW(L"C:\\dir\\a.*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  FindClose(find);

  find = FindFirstFileW(L"C:\\dir\\s*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  FindClose(find);
}

TEST_F(FindFileTest, DriveRootsHaveNoDotEntries) {
  // The drive root has at least the "dir" folder that the fixture creates, so the list is not
  // empty.
  const Names names = Find(L"C:\\*");
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(name != L"." && name != L"..");
}

TEST_F(FindFileTest, FailedSearchesGiveWindowsErrors) {
  struct Case {
    std::wstring pattern;
    DWORD error;
  } cases[] = {
      {L"C:\\dir\\*.none", ERROR_FILE_NOT_FOUND},
      {L"C:\\dir\\", ERROR_FILE_NOT_FOUND},
      {L"C:\\missing\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\dir\\a.txt\\*", ERROR_PATH_NOT_FOUND},
      {L"Q:\\*", ERROR_PATH_NOT_FOUND},
      {L"C:\\d*\\*", ERROR_INVALID_NAME},
      {L"C:\\dir\\a|*", ERROR_INVALID_NAME},
  };
  for (const auto& test : cases) {
    DWORD error = 0;
    EXPECT_TRUE(Find(test.pattern, &error).empty()) << Platform::ToUtf8(test.pattern);
    EXPECT_EQ(error, test.error) << Platform::ToUtf8(test.pattern);
  }
  SetLastError(0);
  // A handle that was never opened fails with invalid-handle, not with no-more-files.
  EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

namespace {

// Links are marked as reparse points, beside their target's kind, so that a tree
// walk can keep out of them.
TEST_F(FindFileTest, LinksAreReportedAsReparsePoints) {
  // Each pattern names one entry exactly, so the first result is the link itself.
  const fs::path dir = root.DriveC() / "dir";
  fs::create_directory_symlink(dir / "Sub", dir / "folderlink");
  fs::create_symlink(dir / "a.txt", dir / "filelink");
  const struct {
    const wchar_t* pattern;
    DWORD attributes;
  } cases[] = {
      {L"C:\\dir\\folderlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\dir\\filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
      {L"C:\\dir\\Sub", FILE_ATTRIBUTE_DIRECTORY},
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(c.pattern, &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE) << c.pattern;
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.pattern;
    FindClose(find);
  }
}

}  // namespace

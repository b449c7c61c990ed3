// Opens and folders on an untrusted name: no link below the drive's root is
// followed, and only regular files open, without waiting on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/handles.h"
#include "platform/core/last_error.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/files/no_follow.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary drive C: that holds a plain file, a file in another folder, a folder
// link and a file link pointing into that other folder, and a FIFO.
class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(C() / "docs");
    fs::create_directories(C() / "private");
    std::ofstream(C() / "docs" / "note.txt") << "note";
    std::ofstream(C() / "private" / "secret.txt") << "secret";
    // A folder someone swapped for a link to a place of another, and a file link.
    fs::create_directory_symlink(C() / "private", C() / "swapped");
    fs::create_symlink(C() / "private" / "secret.txt", C() / "docs" / "link.txt");
    // The FIFO has no writer, so any open that does not refuse it first would block the test.
    ASSERT_EQ(::mkfifo((C() / "docs" / "fifo").c_str(), 0600), 0);
  }
  fs::path C() const { return m_root.DriveC(); }
  // The handle's open result: 0, or the last error.
  static DWORD Open(const std::wstring& path, DWORD disposition, DWORD access = GENERIC_READ) {
    // A share mode of 0 asks for exclusive access. The result is turned into an error code so the
    // tables can compare a single value per case.
    HANDLE file = Platform::CreateFileNoFollowW(path.c_str(), access, 0, disposition);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  }

  Platform::Testing::TempSystemRoot m_root;
};

// Cases run in order on one root, so C:\docs\new.txt must not exist before its CREATE_NEW case.
// The checks after the loop confirm that nothing was made or changed through a link.
TEST_F(NoFollowTest, OpensWhatItsNameSaysAndNothingALinkPointsTo) {
  const struct {
    const wchar_t* path;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {L"C:\\docs\\note.txt", OPEN_EXISTING, ERROR_SUCCESS},
      {L"C:\\docs\\..\\docs\\.\\note.txt", OPEN_EXISTING, ERROR_SUCCESS},
      {L"C:\\docs\\new.txt", CREATE_NEW, ERROR_SUCCESS},
      {L"C:\\docs\\note.txt", CREATE_NEW, ERROR_FILE_EXISTS},
      {L"C:\\docs\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {L"C:\\nowhere\\new.txt", CREATE_NEW, ERROR_PATH_NOT_FOUND},
      {L"C:\\swapped\\secret.txt", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {L"C:\\swapped\\planted.txt", CREATE_NEW, ERROR_ACCESS_DENIED},
      {L"C:\\docs\\link.txt", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {L"C:\\docs\\link.txt", CREATE_NEW, ERROR_FILE_EXISTS},
      {L"C:\\docs\\fifo", OPEN_EXISTING, ERROR_INVALID_PARAMETER},  // would wait for a writer
      {L"C:\\docs", OPEN_EXISTING, ERROR_INVALID_PARAMETER},
      {L"C:\\docs\\note.txt", CREATE_ALWAYS, ERROR_INVALID_PARAMETER},
  };
  // Read and write access together make the refused cases also show that nothing behind a link can
  // be changed.
  for (const auto& c : cases)
    EXPECT_EQ(Open(c.path, c.disposition, GENERIC_READ | GENERIC_WRITE), c.error) << Platform::ToUtf8(c.path);
  EXPECT_FALSE(fs::exists(C() / "private" / "planted.txt"));
  EXPECT_TRUE(fs::exists(C() / "docs" / "new.txt"));
  std::ifstream secret(C() / "private" / "secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret") << "the link's target is untouched";
}

TEST_F(NoFollowTest, AFileCreatedIsWrittenAndReadThroughItsHandle) {
  HANDLE file = Platform::CreateFileNoFollowW(L"C:\\docs\\restored.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(file, "restored", 8, &done, nullptr));
  EXPECT_EQ(done, 8u);
  CloseHandle(file);
  std::ifstream in(C() / "docs" / "restored.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "restored");
}

TEST_F(NoFollowTest, MissingFoldersAreMadeButNeverThroughALink) {
  EXPECT_TRUE(Platform::CreateFoldersNoFollowW(L"C:\\docs\\a\\b\\c")) << GetLastError();
  EXPECT_TRUE(fs::is_directory(C() / "docs" / "a" / "b" / "c"));
  EXPECT_TRUE(Platform::CreateFoldersNoFollowW(L"C:\\docs\\a\\b\\c")) << "existing folders are fine";

  // The first folder in the path is a link, so nothing is created and no folder appears under the
  // link's target.
  EXPECT_FALSE(Platform::CreateFoldersNoFollowW(L"C:\\swapped\\made\\here"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(fs::exists(C() / "private" / "made"));
  // A file used as a parent folder makes the call fail.
  EXPECT_FALSE(Platform::CreateFoldersNoFollowW(L"C:\\docs\\note.txt\\below"));
}

TEST_F(NoFollowTest, OnlyARegularFileCountsAsOne) {
  const struct {
    std::wstring path;
    bool regular;
    DWORD error;
  } cases[] = {
      {L"C:\\docs\\note.txt", true, 0},
      {L"C:\\docs\\link.txt", true, 0},  // a link to a file: the file is read
      {L"C:\\docs", false, ERROR_INVALID_PARAMETER},
      {L"C:\\docs\\fifo", false, ERROR_INVALID_PARAMETER},
      {L"Z:\\dev\\zero", false, ERROR_INVALID_PARAMETER},
      {L"C:\\docs\\missing.txt", false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    // IsRegularFileW follows a link to its file here, unlike the opens above, and sets the last
    // error only when it answers false.
    EXPECT_EQ(Platform::IsRegularFileW(c.path.c_str()) != FALSE, c.regular) << Platform::ToUtf8(c.path);
    if (!c.regular) {
      EXPECT_EQ(GetLastError(), c.error) << Platform::ToUtf8(c.path);
    }
  }
}

}  // namespace

/*
 * Tests the transacted delete, remove and attribute calls, which record changes against a
 * transaction handle and apply them to the disk only when CommitTransaction runs. Closing the
 * handle without a commit drops every recorded change. The fixture builds the same small tree for
 * each test, and DeleteTree removes it in an order that only works if the transaction sees its own
 * earlier deletions. The last test covers SHCreateDirectoryExW and PathFileExistsW on the same
 * root.
 */
#include "platform/files/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/shell_path.h"
#include "platform/testing/temp_root.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh root holding C:\R\a.txt and C:\R\sub\b.txt.
class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest() {
    fs::create_directories(root.DriveC() / "R/sub");
    std::ofstream(root.DriveC() / "R/a.txt") << "a";
    std::ofstream(root.DriveC() / "R/sub/b.txt") << "b";
  }
  Platform::Testing::TempSystemRoot root;
};

// The order a tree walk takes: files first, then folders from the deepest.
BOOL DeleteTree(HANDLE tx) {
  return DeleteFileTransactedW(L"C:\\R\\a.txt", tx) && DeleteFileTransactedW(L"C:\\R\\sub\\b.txt", tx) &&
         RemoveDirectoryTransactedW(L"C:\\R\\sub", tx) && RemoveDirectoryTransactedW(L"C:\\R", tx);
}

TEST_F(TransactionTest, ChangesTakeEffectOnlyAtTheCommit) {
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_NE(tx, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeleteTree(tx));
  EXPECT_TRUE(fs::exists(root.DriveC() / "R/sub/b.txt")) << "nothing changes before the commit";
  // A second delete of the same file inside the transaction fails as if the file were already
  // gone, while the disk still holds it.
  EXPECT_FALSE(DeleteFileTransactedW(L"C:\\R\\a.txt", tx)) << "already gone for the transaction";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(CommitTransaction(tx));
  EXPECT_FALSE(fs::exists(root.DriveC() / "R"));
  // A transaction that has been committed cannot be committed again, yet its handle must still be
  // closed.
  EXPECT_FALSE(CommitTransaction(tx));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_NOT_ACTIVE));
  EXPECT_TRUE(CloseHandle(tx));
}

TEST_F(TransactionTest, ClosingWithoutACommitUndoesEverything) {
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  ASSERT_TRUE(DeleteTree(tx));
  EXPECT_TRUE(CloseHandle(tx));
  EXPECT_TRUE(fs::exists(root.DriveC() / "R/a.txt"));
  EXPECT_TRUE(fs::exists(root.DriveC() / "R/sub/b.txt"));
}

TEST_F(TransactionTest, EachCallIsCheckedAsWindowsChecksIt) {
  ASSERT_TRUE(SetFileAttributesW(L"C:\\R\\a.txt", FILE_ATTRIBUTE_READONLY));
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  auto errorOf = [](BOOL result) { return result ? ERROR_SUCCESS : GetLastError(); };
  // Read-only files and folders are refused by DeleteFileTransactedW, as they would be outside a
  // transaction.
  EXPECT_EQ(errorOf(DeleteFileTransactedW(L"C:\\R\\a.txt", tx)), ERROR_ACCESS_DENIED) << "read-only";
  EXPECT_EQ(errorOf(DeleteFileTransactedW(L"C:\\R\\sub", tx)), ERROR_ACCESS_DENIED) << "a folder";
  EXPECT_EQ(errorOf(DeleteFileTransactedW(L"C:\\R\\none", tx)), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errorOf(RemoveDirectoryTransactedW(L"C:\\R\\a.txt", tx)), ERROR_DIRECTORY);
  EXPECT_EQ(errorOf(RemoveDirectoryTransactedW(L"C:\\R\\sub", tx)), ERROR_DIR_NOT_EMPTY);
  // A null transaction handle is rejected before any path is looked at.
  EXPECT_EQ(errorOf(DeleteFileTransactedW(L"C:\\R\\a.txt", nullptr)), ERROR_INVALID_HANDLE);
  // A read-only file made writable in the same transaction may be deleted.
  ASSERT_TRUE(SetFileAttributesTransactedW(L"C:\\R\\a.txt", FILE_ATTRIBUTE_NORMAL, tx));
  // The attribute change is only recorded, so the file is still on disk until the commit.
  EXPECT_TRUE(fs::exists(root.DriveC() / "R/a.txt"));
  ASSERT_TRUE(DeleteTree(tx));
  ASSERT_TRUE(CommitTransaction(tx));
  EXPECT_FALSE(fs::exists(root.DriveC() / "R"));
  CloseHandle(tx);
}

// A link to a folder counts as an entry of its parent, so sub is not empty even after b.txt is
// deleted. The folder the link points to is never walked into or emptied.
TEST_F(TransactionTest, AFolderHoldingALinkCannotBeEmptied) {
  fs::create_directories(root.DriveC() / "Elsewhere");
  std::ofstream(root.DriveC() / "Elsewhere/keep.txt") << "keep";
  fs::create_directory_symlink(root.DriveC() / "Elsewhere", root.DriveC() / "R/sub/link");
  HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  EXPECT_TRUE(DeleteFileTransactedW(L"C:\\R\\sub\\b.txt", tx));
  EXPECT_FALSE(RemoveDirectoryTransactedW(L"C:\\R\\sub", tx));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // Closing without a commit undoes the recorded delete of b.txt.
  CloseHandle(tx);
  EXPECT_TRUE(fs::exists(root.DriveC() / "R/sub/b.txt"));
  EXPECT_TRUE(fs::exists(root.DriveC() / "Elsewhere/keep.txt"));
}

// SHCreateDirectoryExW returns an error code instead of a BOOL. A repeat call gives
// ERROR_ALREADY_EXISTS, a file in the way gives ERROR_FILE_EXISTS, a path without a drive gives
// ERROR_BAD_PATHNAME, and a file used as a parent gives ERROR_PATH_NOT_FOUND.
TEST_F(TransactionTest, ShellFolderCreationMakesEveryMissingParent) {
  const struct {
    const wchar_t* path;
    int result;
  } cases[] = {
      {L"C:\\New\\deep\\er", ERROR_SUCCESS},
      {L"C:\\New\\deep\\er", ERROR_ALREADY_EXISTS},
      {L"C:\\R\\a.txt", ERROR_FILE_EXISTS},
      {L"relative\\x", ERROR_BAD_PATHNAME},
      {L"C:\\R\\a.txt\\under", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path, nullptr), c.result) << c.path;
  EXPECT_TRUE(fs::is_directory(root.DriveC() / "New/deep/er"));
  EXPECT_TRUE(PathFileExistsW(L"C:\\New\\deep"));
  EXPECT_TRUE(PathFileExistsW(L"C:\\R\\a.txt"));
  EXPECT_FALSE(PathFileExistsW(L"C:\\R\\none"));
  // The empty path names nothing and is reported as missing.
  EXPECT_FALSE(PathFileExistsW(L""));
}

}  // namespace

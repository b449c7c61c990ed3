// CreateFileW on a link with FILE_FLAG_OPEN_REPARSE_POINT, and the delete
// disposition of an open file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "platform/files/file_disposition.h"
#include "platform/files/file_info.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Every test gets a target file, a folder, a link to each of them and an unlinked plain file at
// the root of drive C.
class LinkAndDispositionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(m_root.DriveC() / "target.txt") << "target";
    fs::create_directory(m_root.DriveC() / "folder");
    fs::create_symlink(m_root.DriveC() / "target.txt", m_root.DriveC() / "link.txt");
    fs::create_symlink(m_root.DriveC() / "folder", m_root.DriveC() / "folderlink");
    std::ofstream(m_root.DriveC() / "plain.txt") << "plain";
  }
  // Share mode 0 opens the file exclusively. By default the open uses FILE_FLAG_OPEN_REPARSE_POINT
  // and GENERIC_ALL, which includes the delete access that marking needs.
  static HANDLE OpenForDelete(const wchar_t* path, DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT,
                              DWORD access = GENERIC_ALL) {
    return CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  }
  static BOOL MarkForDeletion(HANDLE file, bool on = true) {
    // The single member is the delete flag. Passing false clears a mark set earlier on the same
    // handle.
    FILE_DISPOSITION_INFO info{on};
    return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof(info));
  }
  static DWORD Attributes(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
    return information.dwFileAttributes;
  }

  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(LinkAndDispositionTest, ALinkOpensAsItselfAndDeletingItKeepsTheTarget) {
  // Even the link to a folder reports no directory bit when it is opened as itself. It is only a
  // reparse point.
  for (const wchar_t* link : {L"C:\\link.txt", L"C:\\folderlink"}) {
    HANDLE file = OpenForDelete(link);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Attributes(file) & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              FILE_ATTRIBUTE_REPARSE_POINT);
    ASSERT_TRUE(MarkForDeletion(file)) << GetLastError();
    CloseHandle(file);
  }
  // symlink_status checks the link entry itself, so a link still present but dangling would fail
  // this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_root.DriveC() / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m_root.DriveC() / "folderlink")));
  EXPECT_EQ(Platform::Testing::ReadText(m_root.DriveC() / "target.txt"), "target");
  EXPECT_TRUE(fs::is_directory(m_root.DriveC() / "folder"));

  // Without the flag the open goes through to the target, as before.
  fs::create_symlink(m_root.DriveC() / "target.txt", m_root.DriveC() / "again.txt");
  // Read access is enough here because nothing gets marked through this handle.
  HANDLE through = OpenForDelete(L"C:\\again.txt", 0, GENERIC_READ);
  ASSERT_NE(through, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Attributes(through) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  CloseHandle(through);
  // A plain file opened with the flag is the file itself.
  HANDLE plain = OpenForDelete(L"C:\\plain.txt");
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Attributes(plain) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  CloseHandle(plain);
}

TEST_F(LinkAndDispositionTest, AMarkedFileGoesAtCloseOnlyWhileItsNameStillNamesIt) {
  HANDLE file = OpenForDelete(L"C:\\plain.txt");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MarkForDeletion(file)) << GetLastError();
  // A marked file stays on disk until its handle closes.
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "plain.txt"));  // still open
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(m_root.DriveC() / "plain.txt"));

  // Taken back before the close: the file stays.
  std::ofstream(m_root.DriveC() / "kept.txt") << "kept";
  file = OpenForDelete(L"C:\\kept.txt");
  ASSERT_TRUE(MarkForDeletion(file));
  // Clearing the mark before the close cancels the deletion.
  ASSERT_TRUE(MarkForDeletion(file, false));
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "kept.txt"));

  // Another file put under the name meanwhile is not the marked one.
  file = OpenForDelete(L"C:\\kept.txt");
  ASSERT_TRUE(MarkForDeletion(file));
  // The marked file now lives under moved.txt, and a new file takes its old name. At the close
  // neither one is removed.
  fs::rename(m_root.DriveC() / "kept.txt", m_root.DriveC() / "moved.txt");
  std::ofstream(m_root.DriveC() / "kept.txt") << "newcomer";
  CloseHandle(file);
  EXPECT_EQ(Platform::Testing::ReadText(m_root.DriveC() / "kept.txt"), "newcomer");
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "moved.txt"));
}

TEST_F(LinkAndDispositionTest, MarkingNeedsDeleteAccessAndAFile) {
  HANDLE reader = OpenForDelete(L"C:\\plain.txt", 0, GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // A handle opened with read access only lacks delete access, so the mark is refused with access
  // denied.
  EXPECT_FALSE(MarkForDeletion(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);
  EXPECT_TRUE(fs::exists(m_root.DriveC() / "plain.txt"));

  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder. The mark is then refused as an
  // invalid parameter, and the folder stays.
  HANDLE folder = OpenForDelete(L"C:\\folder", FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_FALSE(MarkForDeletion(folder));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(folder);
  EXPECT_TRUE(fs::is_directory(m_root.DriveC() / "folder"));
}

}  // namespace

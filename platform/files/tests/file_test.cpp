/*
 * Checks that the Win32 file calls give the results and error codes Windows gives, with the
 * temporary root's C: drive backed by a host folder. FileTest makes a fresh root for each test;
 * Put writes host files under it and Contents reads them back past the Win32 layer. Open wraps
 * CreateFileW with defaults that share everything and open an existing file. Most tests run a
 * table of cases: they set the last error before each call so a stale code cannot pass, compare
 * both the result and GetLastError, and often read the host file afterwards to show that a failed
 * call changed nothing.
 */
#include "platform/files/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/file_stamp.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"
#include "platform/core/text.h"
#include "platform/files/find_file.h"
#include "platform/core/memory.h"
#include "platform/security/security_descriptor.h"

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

namespace {

// Grants every kind of sharing, so a second open fails only through what the first open withholds.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileTest : public ::testing::Test {
 protected:
  // A host file under C:\ with the given contents.
  fs::path Put(const std::string& relative, const std::string& contents) {
    const fs::path path = root.DriveC() / relative;
    // Missing parent folders are made first, so a nested name such as "dir/file.txt" can be
    // written in one call; the returned host path serves stat and comparisons.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // With the defaults, a plain Open(name, access) can fail only for reasons in the name or the
  // access, not through sharing or creation.
  static HANDLE Open(const std::wstring& name, DWORD access, DWORD share = kShareAll,
                     DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(name.c_str(), access, share, nullptr, disposition, flags, nullptr);
  }

  TempSystemRoot root;
  fs::path machine = Platform::SystemRoot();
};

TEST_F(FileTest, DispositionsGiveWindowsResults) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentsAfter;  // null: no file afterwards
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  // Each case removes the host file and recreates it with "old" only when the case needs it, so no
  // case sees what an earlier one left. A share mode of 0 is fine because each handle is closed
  // before the next case starts.
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << test.disposition << " exists " << test.exists);
    const fs::path host = root.DriveC() / "case.txt";
    fs::remove(host);
    if (test.exists) Put("case.txt", "old");
    // 12345 is set first, so an expected ERROR_SUCCESS proves the call cleared the last error
    // rather than leaving it alone.
    SetLastError(12345);
    HANDLE file = Open(L"C:\\case.txt", GENERIC_READ | GENERIC_WRITE, 0, test.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, test.opens);
    EXPECT_EQ(GetLastError(), test.error);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    EXPECT_EQ(fs::exists(host) ? Contents(host) : "<none>", test.contentsAfter ? test.contentsAfter : "<none>");
  }
}

TEST_F(FileTest, BadOpensGiveWindowsErrors) {
  Put("dir/file.txt", "x");
  struct Case {
    std::wstring name;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {L"C:\\missing\\file.txt", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\missing\\file.txt", GENERIC_WRITE, CREATE_NEW, 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\dir\\file.txt\\inner", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\dir\\file.txt\\", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\dir\\new.txt\\", GENERIC_WRITE, CREATE_NEW, 0, ERROR_INVALID_NAME},
      {L"C:\\dir\\a|b", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
      {L"C:\\dir\\" + std::wstring(300, L'x'), GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILENAME_EXCED_RANGE},
      {L"Q:\\file.txt", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\dir", GENERIC_READ, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
      {L"C:\\dir", GENERIC_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, ERROR_FILE_EXISTS},
      {L"C:\\dir", GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED},
      {L"C:\\dir\\file.txt", GENERIC_READ, 0, 0, ERROR_INVALID_PARAMETER},
      {L"C:\\dir\\file.txt", GENERIC_READ, 6, 0, ERROR_INVALID_PARAMETER},
      {L"C:\\dir\\file.txt", GENERIC_READ, TRUNCATE_EXISTING, 0, ERROR_INVALID_PARAMETER},
      {L"", GENERIC_READ, OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
  };
  // The cases separate errors that look alike. A path through a file is path not found, while a
  // trailing backslash after it is an invalid name. A folder opened without backup semantics is
  // access denied. Disposition 0, the out-of-range 6, and TRUNCATE_EXISTING without write access
  // are invalid parameters. A 300-character component exceeds the name length, and an empty name
  // is path not found.
  for (const auto& test : cases) {
    SetLastError(0);
    EXPECT_EQ(Open(test.name, test.access, kShareAll, test.disposition, test.flags), INVALID_HANDLE_VALUE)
        << Platform::ToUtf8(test.name);
    EXPECT_EQ(GetLastError(), test.error) << Platform::ToUtf8(test.name);
  }
  EXPECT_EQ(Contents(root.DriveC() / "dir/file.txt"), "x") << "failed opens leave the file alone";
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  HANDLE file = Open(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  // FD_CLOEXEC on the host descriptor behind the handle keeps the descriptor out of any program
  // the process executes.
  EXPECT_EQ(::fcntl(Platform::FdFromHandle(file), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "never inherited";
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
  EXPECT_EQ(done, 10u);
  LARGE_INTEGER size{}, position{}, distance{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 10);

  // Seeking 4 back from the end of the 10-byte file lands on offset 6, so the next read returns
  // the last four bytes, "6789".
  distance.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 6);
  char buffer[16] = {};
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(std::string(buffer, done), "6789");
  ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr)) << "end of file is no error";
  EXPECT_EQ(done, 0u);

  // A seek before the start fails with ERROR_NEGATIVE_SEEK. Move method 7 is none of FILE_BEGIN,
  // FILE_CURRENT or FILE_END, so it fails as an invalid parameter.
  distance.QuadPart = -1;
  SetLastError(0);
  EXPECT_FALSE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_FALSE(SetFilePointerEx(file, distance, nullptr, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Setting the end at offset 3 cuts the file to "012". This must show both through GetFileSizeEx
  // and in the host file after the handle closes.
  distance.QuadPart = 3;
  ASSERT_TRUE(SetFilePointerEx(file, distance, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 3);
  EXPECT_TRUE(FlushFileBuffers(file));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(Contents(root.DriveC() / "data.bin"), "012");
}

TEST_F(FileTest, HandlesOnlyDoWhatTheirAccessAllows) {
  Put("f.txt", "abc");
  char buffer[4];
  DWORD done = 0;
  HANDLE reader = Open(L"C:\\f.txt", GENERIC_READ);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SetEndOfFile(reader));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Changing a time is refused on a handle opened only for reading, like writing and truncating.
  FILETIME time = Platform::FileTimeFromTicks(Platform::kUnixEpochTicks);
  EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &time));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(reader);

  HANDLE writer = Open(L"C:\\f.txt", GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof buffer, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(writer);

  // FILE_APPEND_DATA alone allows writing, and the write lands at the end even though the handle
  // starts at offset 0, giving "abcd" rather than "dbc".
  HANDLE appender = Open(L"C:\\f.txt", FILE_APPEND_DATA);
  ASSERT_NE(appender, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WriteFile(appender, "d", 1, &done, nullptr));
  CloseHandle(appender);
  EXPECT_EQ(Contents(root.DriveC() / "f.txt"), "abcd");
}

TEST_F(FileTest, SharingModesDecideWhetherASecondOpenSucceeds) {
  Put("shared.txt", "x");
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, kShareAll, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, 0, GENERIC_READ, kShareAll, false},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, kShareAll, true},
      {GENERIC_WRITE, 0, FILE_READ_ATTRIBUTES, 0, true},
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
      {GENERIC_READ, kShareAll, DELETE, kShareAll, true},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, false},
  };
  // Each case holds the first handle while the second is tried. The second's access must be within
  // what the first shares, and the second must share whatever access the first holds. So
  // write-then-read opens only when the second shares writing. FILE_READ_ATTRIBUTES takes part in
  // no sharing check on either side. DELETE needs FILE_SHARE_DELETE from the first, and every
  // refusal must be ERROR_SHARING_VIOLATION.
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << test.firstAccess << "/" << test.firstShare << " then "
                                    << test.secondAccess << "/" << test.secondShare);
    HANDLE first = Open(L"C:\\shared.txt", test.firstAccess, test.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE second = Open(L"C:\\shared.txt", test.secondAccess, test.secondShare);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, test.secondOpens);
    if (second != INVALID_HANDLE_VALUE)
      CloseHandle(second);
    else
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(first);
  }
}

TEST_F(FileTest, ASecondWriterInAnotherProcessIsRefused) {
  Put("locked.txt", "x");
  HANDLE mine = Open(L"C:\\locked.txt", GENERIC_WRITE, FILE_SHARE_READ);
  ASSERT_NE(mine, INVALID_HANDLE_VALUE);
  auto childOpen = [] {
    // The forked child tries the open itself and passes its error code back as its exit status, so
    // the refusal is shown between processes and not only between handles of one process; only the
    // low 8 bits of that status survive.
    const pid_t pid = ::fork();
    if (pid == 0) {
      HANDLE theirs = Open(L"C:\\locked.txt", GENERIC_WRITE, kShareAll);
      ::_exit(theirs == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1, which can pass for neither expected value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childOpen(), static_cast<int>(ERROR_SHARING_VIOLATION));
  CloseHandle(mine);
  EXPECT_EQ(childOpen(), 0) << "the lock goes with the handle";
}

TEST_F(FileTest, DeletingOrRenamingAnOpenFileNeedsShareDelete) {
  Put("busy.txt", "x");
  HANDLE file = Open(L"C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // The open shares reading and writing but not deletion, so both deleting and renaming the file
  // fail while it is open.
  EXPECT_FALSE(DeleteFileW(L"C:\\busy.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileExW(L"C:\\busy.txt", L"C:\\moved.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(file);

  // With FILE_SHARE_DELETE granted, the open file can be renamed and then deleted under its new
  // name while the handle is still held; after closing, nothing is left on the host.
  file = Open(L"C:\\busy.txt", GENERIC_READ, kShareAll);
  EXPECT_TRUE(MoveFileExW(L"C:\\busy.txt", L"C:\\moved.txt", 0));
  EXPECT_TRUE(DeleteFileW(L"C:\\moved.txt"));
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(root.DriveC() / "moved.txt"));
}

TEST_F(FileTest, AttributesAreKeptAndReadBack) {
  Put("plain.txt", "x");
  fs::create_directories(root.DriveC() / "folder");
  struct Case {
    const wchar_t* name;
    DWORD set;
    DWORD read;
  } cases[] = {
      {L"C:\\plain.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 7},
      {L"C:\\plain.txt", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {L"C:\\plain.txt", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_ARCHIVE},
      {L"C:\\plain.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_HIDDEN},
      {L"C:\\folder", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {L"C:\\folder", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_DIRECTORY},
  };
  // Setting keeps the given bits with some adjustments. NORMAL is dropped when combined with
  // another bit, DIRECTORY cannot be put on a file, and a folder always reads back with DIRECTORY;
  // the 7 in the first case is READONLY, HIDDEN and SYSTEM together.
  for (const auto& test : cases) {
    ASSERT_TRUE(SetFileAttributesW(test.name, test.set)) << Platform::ToUtf8(test.name);
    EXPECT_EQ(GetFileAttributesW(test.name), test.read) << Platform::ToUtf8(test.name) << " set " << test.set;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // The extended query must agree with the plain one for every case.
    ASSERT_TRUE(GetFileAttributesExW(test.name, GetFileExInfoStandard, &data));
    EXPECT_EQ(data.dwFileAttributes, test.read);
  }

  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\"), FILE_ATTRIBUTE_DIRECTORY);
  // A file made on the host outside the Win32 layer reads as ARCHIVE only, while one created
  // through CreateFileW with HIDDEN gets ARCHIVE added to it.
  Put("fresh.txt", "");
  EXPECT_EQ(GetFileAttributesW(L"C:\\fresh.txt"), FILE_ATTRIBUTE_ARCHIVE);
  HANDLE created = Open(L"C:\\created.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  CloseHandle(created);
  EXPECT_EQ(GetFileAttributesW(L"C:\\created.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // The rename must keep both bits on the new name.
  ASSERT_TRUE(MoveFileExW(L"C:\\created.txt", L"C:\\renamed.txt", 0));
  EXPECT_EQ(GetFileAttributesW(L"C:\\renamed.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE)
      << "attributes travel with the file";

  struct Missing {
    const wchar_t* name;
    DWORD error;
  } missing[] = {
      {L"C:\\nothing.txt", ERROR_FILE_NOT_FOUND},
      {L"C:\\no\\nothing.txt", ERROR_PATH_NOT_FOUND},
      {L"C:\\fresh.txt\\", ERROR_INVALID_NAME},
      {L"C:\\a<b", ERROR_INVALID_NAME},
  };
  // Query and set give the same error for each bad name; a trailing backslash after an existing
  // file counts as an invalid name, not a missing one.
  for (const auto& test : missing) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(test.name), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), test.error) << Platform::ToUtf8(test.name);
    EXPECT_FALSE(SetFileAttributesW(test.name, FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), test.error) << Platform::ToUtf8(test.name);
  }
}

// Attributes read once may be kept by the reader; a change made meanwhile (here as a
// writer in another process makes it, past the reader) is seen by the next query and listing.
TEST_F(FileTest, AttributesChangedAfterAQueryAreSeenByTheNext) {
  const fs::path host = Put("old.txt", "x");
  struct stat status {};
  // The stat gives the host change time that the wait below compares against the clock.
  ASSERT_EQ(::stat(host.c_str(), &status), 0);
  // Only a file whose change time lies before the clock's current step can be kept.
  while (!Platform::Settled(Platform::FileStamp::Of(status), Platform::FileTimeClock()))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the attributes FindFirstFileW lists for old.txt, or INVALID_FILE_ATTRIBUTES when nothing
  // matches, and closes the search at once.
  const auto listed = [] {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(L"C:\\old.*", &data);
    if (find == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
    FindClose(find);
    return data.dwFileAttributes;
  };
  // Each round checks that the listing agrees with the query before the change, and that both see
  // the new value right after it, so neither can answer from a value it read earlier.
  for (const DWORD attributes : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL}) {
    const DWORD before = GetFileAttributesW(L"C:\\old.txt");
    EXPECT_EQ(listed(), before);
    ASSERT_TRUE(SetFileAttributesW(L"C:\\old.txt", attributes));
    EXPECT_EQ(GetFileAttributesW(L"C:\\old.txt"), attributes);
    EXPECT_EQ(listed(), attributes);
  }
}

TEST_F(FileTest, ProtectedFilesRefuseChanges) {
  Put("ro.txt", "keep");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  Put("hidden.txt", "keep");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\hidden.txt", FILE_ATTRIBUTE_HIDDEN));
  Put("source.txt", "new");

  SetLastError(0);
  // A read-only file refuses a write open, deletion, and being replaced by a rename. A hidden file
  // refuses a CREATE_ALWAYS that does not name HIDDEN again. Afterwards both host files must still
  // hold "keep".
  EXPECT_EQ(Open(L"C:\\ro.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(L"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(L"C:\\source.txt", L"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(L"C:\\hidden.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Contents(root.DriveC() / "ro.txt"), "keep");
  EXPECT_EQ(Contents(root.DriveC() / "hidden.txt"), "keep");

  HANDLE reader = Open(L"C:\\ro.txt", GENERIC_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading stays allowed";
  CloseHandle(reader);
  // Reading opens that would delete are refused too, and leave no sharing behind.
  for (const auto& [access, flags] : {std::pair<DWORD, DWORD>{GENERIC_READ | DELETE, FILE_ATTRIBUTE_NORMAL},
                                      std::pair<DWORD, DWORD>{GENERIC_READ, FILE_FLAG_DELETE_ON_CLOSE}}) {
    SetLastError(0);
    EXPECT_EQ(Open(L"C:\\ro.txt", access, kShareAll, OPEN_EXISTING, flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  // Share mode 0 would fail against any handle still open on the file, so success here shows the
  // refused opens above kept none.
  HANDLE exclusive = Open(L"C:\\ro.txt", GENERIC_READ, 0);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "no refused open holds the file";
  CloseHandle(exclusive);
  EXPECT_EQ(Contents(root.DriveC() / "ro.txt"), "keep");
  HANDLE again = Open(L"C:\\hidden.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "naming the attribute again overwrites";
  CloseHandle(again);
  // The read-only bit has to be cleared before deletion can succeed.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(L"C:\\ro.txt"));
}

TEST_F(FileTest, FileTimesKeepHundredNanosecondTicks) {
  Put("times.txt", "x");
  HANDLE file = Open(L"C:\\times.txt", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 2021-05-04 03:02:01.1234567 and neighbours; one tick apart matters.
  const ULONGLONG base = 132645313211234567ULL;
  // The three times lie one tick apart, so any rounding to a coarser unit would make them collide.
  const FILETIME creation = Platform::FileTimeFromTicks(base);
  const FILETIME access = Platform::FileTimeFromTicks(base + 1);
  const FILETIME write = Platform::FileTimeFromTicks(base + 2);
  ASSERT_TRUE(SetFileTime(file, &creation, &access, &write));
  FILETIME c{}, a{}, w{};
  ASSERT_TRUE(GetFileTime(file, &c, &a, &w));
  EXPECT_EQ(Platform::TicksFromFileTime(c), base);
  EXPECT_EQ(Platform::TicksFromFileTime(a), base + 1);
  EXPECT_EQ(Platform::TicksFromFileTime(w), base + 2);

  // Null and zero leave a time as it is.
  const FILETIME zero{0, 0};
  const FILETIME later = Platform::FileTimeFromTicks(base + 10);
  ASSERT_TRUE(SetFileTime(file, &zero, nullptr, &later));
  ASSERT_TRUE(GetFileTime(file, &c, &a, &w));
  EXPECT_EQ(Platform::TicksFromFileTime(c), base);
  EXPECT_EQ(Platform::TicksFromFileTime(a), base + 1);
  EXPECT_EQ(Platform::TicksFromFileTime(w), base + 10);
  CloseHandle(file);

  // The path-based query must see the same stored times after the handle is closed, along with the
  // size of the one-byte file.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\times.txt", GetFileExInfoStandard, &data));
  EXPECT_EQ(Platform::TicksFromFileTime(data.ftCreationTime), base);
  EXPECT_EQ(Platform::TicksFromFileTime(data.ftLastWriteTime), base + 10);
  EXPECT_EQ(data.nFileSizeLow, 1u);
}

TEST_F(FileTest, FoldersOpenWithBackupSemantics) {
  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS, and FILE_READ_ATTRIBUTES is enough access
  // for GetFileInformationByHandle.
  HANDLE folder = Open(L"C:\\Windows", FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(folder, &info));
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  struct stat st {};
  ::stat((root.DriveC() / "Windows").c_str(), &st);
  // The low file index is compared with the host inode cut to 32 bits, which ties the handle to
  // the real host folder.
  EXPECT_EQ(info.nFileIndexLow, static_cast<DWORD>(st.st_ino));
  CloseHandle(folder);
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFile) {
  HANDLE file = Open(L"C:\\scratch.tmp", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(root.DriveC() / "scratch.tmp"));
  // The first handle is to be deleted on close, and this open does not share deletion, so it is
  // refused.
  HANDLE other = Open(L"C:\\scratch.tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "others must share deletion";
  // Closing the only handle removes the file from the host.
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(root.DriveC() / "scratch.tmp"));
}

TEST_F(FileTest, DeleteAndFolderCallsGiveWindowsErrors) {
  Put("dir/file.txt", "x");
  fs::create_directories(root.DriveC() / "empty");
  struct Case {
    // call is a plain function pointer; the mkdir cases use lambdas without captures, which
    // convert to it, to drop CreateDirectoryW's security argument.
    BOOL (*call)(LPCWSTR);
    const char* what;
    std::wstring name;
    DWORD error;
  } cases[] = {
      {DeleteFileW, "delete", L"C:\\dir\\missing.txt", ERROR_FILE_NOT_FOUND},
      {DeleteFileW, "delete", L"C:\\missing\\file.txt", ERROR_PATH_NOT_FOUND},
      {DeleteFileW, "delete", L"C:\\dir", ERROR_ACCESS_DENIED},
      {DeleteFileW, "delete", L"C:\\dir\\a>b", ERROR_INVALID_NAME},
      {RemoveDirectoryW, "rmdir", L"C:\\missing", ERROR_FILE_NOT_FOUND},
      {RemoveDirectoryW, "rmdir", L"C:\\missing\\inner", ERROR_PATH_NOT_FOUND},
      {RemoveDirectoryW, "rmdir", L"C:\\dir", ERROR_DIR_NOT_EMPTY},
      {RemoveDirectoryW, "rmdir", L"C:\\dir\\file.txt", ERROR_DIRECTORY},
      {RemoveDirectoryW, "rmdir", L"C:\\", ERROR_ACCESS_DENIED},
      {[](LPCWSTR name) { return CreateDirectoryW(name, nullptr); }, "mkdir", L"C:\\dir", ERROR_ALREADY_EXISTS},
      {[](LPCWSTR name) { return CreateDirectoryW(name, nullptr); }, "mkdir", L"C:\\dir\\file.txt",
       ERROR_ALREADY_EXISTS},
      {[](LPCWSTR name) { return CreateDirectoryW(name, nullptr); }, "mkdir", L"C:\\missing\\inner",
       ERROR_PATH_NOT_FOUND},
  };
  // Deleting a folder is access denied. RemoveDirectoryW gives file not found for a missing leaf,
  // ERROR_DIRECTORY for a file, and access denied for the drive root. CreateDirectoryW over an
  // existing file or folder gives already exists.
  for (const auto& test : cases) {
    SetLastError(0);
    EXPECT_FALSE(test.call(test.name.c_str())) << test.what << " " << Platform::ToUtf8(test.name);
    EXPECT_EQ(GetLastError(), test.error) << test.what << " " << Platform::ToUtf8(test.name);
  }
  // Names match without regard to case, and forward slashes and a lowercase drive letter are
  // accepted: the folder made as "Sub" is removed as "sub" under "DIR".
  EXPECT_TRUE(CreateDirectoryW(L"C:\\dir\\Sub", nullptr));
  EXPECT_TRUE(fs::is_directory(root.DriveC() / "dir/Sub"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\DIR\\sub"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\empty"));
  EXPECT_TRUE(DeleteFileW(L"c:/dir/FILE.TXT"));
  EXPECT_FALSE(fs::exists(root.DriveC() / "dir/file.txt"));
}

TEST_F(FileTest, MoveFileExFollowsItsFlags) {
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    DWORD flags;
    DWORD error;  // 0: succeeds
  } cases[] = {
      {L"C:\\a.txt", L"C:\\new.txt", 0, 0},
      {L"C:\\a.txt", L"C:\\b.txt", 0, ERROR_ALREADY_EXISTS},
      {L"C:\\a.txt", L"C:\\b.txt", MOVEFILE_REPLACE_EXISTING, 0},
      {L"C:\\a.txt", L"C:\\b.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH, 0},
      {L"C:\\a.txt", L"C:\\dir", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {L"C:\\a.txt", L"C:\\dir\\a.txt", 0, 0},
      {L"C:\\a.txt", L"C:\\missing\\a.txt", 0, ERROR_PATH_NOT_FOUND},
      {L"C:\\missing.txt", L"C:\\c.txt", 0, ERROR_FILE_NOT_FOUND},
      {L"C:\\dir", L"C:\\moved", 0, 0},
      {L"C:\\dir", L"C:\\b.txt", 0, ERROR_ALREADY_EXISTS},
      {L"C:\\a.txt", nullptr, 0, ERROR_INVALID_PARAMETER},
  };
  // Every case rebuilds C: from nothing with a.txt, b.txt and an empty dir, so an earlier move
  // cannot affect the next one.
  for (const auto& test : cases) {
    SCOPED_TRACE(Platform::ToUtf8(test.from) + " -> " + (test.to ? Platform::ToUtf8(test.to) : "null"));
    fs::remove_all(root.DriveC());
    fs::create_directories(root.DriveC() / "dir");
    Put("a.txt", "a");
    Put("b.txt", "b");
    SetLastError(0);
    // A move fails when the target exists without MOVEFILE_REPLACE_EXISTING. It also fails when a
    // file would replace a folder or a folder a file, and a null target is an invalid parameter.
    EXPECT_EQ(MoveFileExW(test.from, test.to, test.flags), test.error == 0);
    EXPECT_EQ(GetLastError(), test.error);
    // Only moves of a.txt are checked for the data arriving; ToHostPath turns the Win32 target
    // into the host path to read it.
    if (test.error == 0 && std::wstring(test.from) == L"C:\\a.txt") {
      EXPECT_FALSE(fs::exists(root.DriveC() / "a.txt"));
      fs::path to;
      ASSERT_TRUE(Platform::ToHostPath(test.to, to));
      EXPECT_EQ(Contents(to), "a");
    }
    // A failed move must leave b.txt as it was, since several refused cases aim at it.
    if (test.error != 0) {
      EXPECT_EQ(Contents(root.DriveC() / "b.txt"), "b");
    }
  }
}

TEST_F(FileTest, MoveFileExChangesOnlyTheCaseOfAName) {
  Put("Report.txt", "r");
  // A rename that changes only the case of the name goes through, instead of failing as an
  // existing target.
  ASSERT_TRUE(MoveFileExW(L"C:\\Report.txt", L"C:\\REPORT.TXT", 0));
  EXPECT_TRUE(fs::exists(root.DriveC() / "REPORT.TXT"));
  EXPECT_FALSE(fs::exists(root.DriveC() / "Report.txt"));
}

TEST_F(FileTest, MoveFileExCopiesAcrossDevicesOnlyWhenAllowed) {
  struct stat shm {}, tmp {};
  // A move across file systems needs a second host device, so the test skips when /dev/shm is
  // missing or on the same device as the root.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.Path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  Put("far.txt", "far");
  // The process id in the name keeps concurrent runs from colliding in /dev/shm.
  const std::string name = "tarvex-move-" + std::to_string(::getpid());
  // The read at the end finds the moved data at /dev/shm on the host, so this Z: name reaches that
  // host folder.
  const std::wstring target = L"Z:\\dev\\shm\\" + Platform::FromUtf8(name);
  SetLastError(0);
  // Without MOVEFILE_COPY_ALLOWED the cross-device move fails with ERROR_NOT_SAME_DEVICE; with it,
  // the data is copied and the source removed.
  EXPECT_FALSE(MoveFileExW(L"C:\\far.txt", target.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileExW(L"C:\\far.txt", target.c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(fs::exists(root.DriveC() / "far.txt"));
  EXPECT_EQ(Contents("/dev/shm/" + name), "far");
  fs::remove("/dev/shm/" + name);
}

TEST_F(FileTest, CopyFileCopiesDataAndAttributes) {
  Put("src.txt", "payload");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\src.txt", FILE_ATTRIBUTE_HIDDEN));
  Put("existing.txt", "old");
  fs::create_directories(root.DriveC() / "dir");
  struct Case {
    const wchar_t* from;
    const wchar_t* to;
    BOOL failIfExists;
    DWORD error;
  } cases[] = {
      {L"C:\\src.txt", L"C:\\copy.txt", TRUE, 0},
      {L"C:\\src.txt", L"C:\\existing.txt", TRUE, ERROR_FILE_EXISTS},
      {L"C:\\src.txt", L"C:\\existing.txt", FALSE, 0},
      {L"C:\\missing.txt", L"C:\\x.txt", FALSE, ERROR_FILE_NOT_FOUND},
      {L"C:\\dir", L"C:\\x.txt", FALSE, ERROR_ACCESS_DENIED},
      {L"C:\\src.txt", L"C:\\missing\\x.txt", FALSE, ERROR_PATH_NOT_FOUND},
  };
  // Each successful copy must carry the hidden attribute set on the source. Copying over
  // existing.txt works only when failIfExists is FALSE, and a folder as the source is access
  // denied.
  for (const auto& test : cases) {
    SCOPED_TRACE(Platform::ToUtf8(test.from) + " -> " + Platform::ToUtf8(test.to));
    SetLastError(0);
    EXPECT_EQ(CopyFileW(test.from, test.to, test.failIfExists), test.error == 0);
    EXPECT_EQ(GetLastError(), test.error);
    if (test.error == 0) {
      fs::path to;
      ASSERT_TRUE(Platform::ToHostPath(test.to, to));
      EXPECT_EQ(Contents(to), "payload");
      EXPECT_EQ(GetFileAttributesW(test.to), FILE_ATTRIBUTE_HIDDEN);
    }
  }
  // No failed case may leave its target behind or alter the source.
  EXPECT_FALSE(fs::exists(root.DriveC() / "x.txt"));
  EXPECT_EQ(Contents(root.DriveC() / "src.txt"), "payload");
}

TEST_F(FileTest, FullPathNamesAreNormalisedWithoutTheDisk) {
  const fs::path saved = fs::current_path();
  // The host current folder is set to C:\Windows so relative names resolve against it, while
  // "D:rel" falls back to D:\.
  fs::current_path(root.DriveC() / "Windows");
  struct Case {
    const wchar_t* name;
    const wchar_t* full;
    const wchar_t* filePart;  // null: none
  } cases[] = {
      {L"C:\\a\\b\\..\\c.txt", L"C:\\a\\c.txt", L"c.txt"},
      {L"c:/a/./b/", L"C:\\a\\b\\", nullptr},
      {L"C:\\..\\..\\x", L"C:\\x", L"x"},
      {L"name.txt", L"C:\\Windows\\name.txt", L"name.txt"},
      {L"..\\up", L"C:\\up", L"up"},
      {L"\\rooted", L"C:\\rooted", L"rooted"},
      {L"C:rel", L"C:\\Windows\\rel", L"rel"},
      {L"D:rel", L"D:\\rel", L"rel"},
      {L"C:\\dots...", L"C:\\dots", L"dots"},
      {L"C:\\wild*.txt", L"C:\\wild*.txt", L"wild*.txt"},
      {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x", L"x"},
      {L"\\\\?\\C:\\keep\\..\\as\\is", L"\\\\?\\C:\\keep\\..\\as\\is", L"is"},
      {L"C:\\", L"C:\\", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(Platform::ToUtf8(test.name));
    const std::wstring full = test.full;
    wchar_t buffer[MAX_PATH];
    // filePart starts as a nonzero dummy, so the test can tell that the call set it to null for
    // names ending in a separator.
    LPWSTR filePart = reinterpret_cast<LPWSTR>(1);
    // A size of 0, or a size one short of the text, returns the needed size counting the
    // terminator; only a buffer with room for the terminator returns the length without it.
    EXPECT_EQ(GetFullPathNameW(test.name, 0, nullptr, nullptr), full.size() + 1);
    EXPECT_EQ(GetFullPathNameW(test.name, static_cast<DWORD>(full.size()), buffer, nullptr), full.size() + 1);
    ASSERT_EQ(GetFullPathNameW(test.name, static_cast<DWORD>(full.size() + 1), buffer, &filePart), full.size());
    EXPECT_EQ(std::wstring(buffer), full);
    if (test.filePart)
      EXPECT_EQ(std::wstring(filePart), test.filePart);
    else
      EXPECT_EQ(filePart, nullptr);
  }
  // The host current folder is put back so later tests do not start inside the root.
  fs::current_path(saved);
}

TEST_F(FileTest, CurrentAndTemporaryFoldersUseBufferSizes) {
  const fs::path saved = fs::current_path();
  fs::current_path(root.DriveC() / "Windows" / "System32");
  const std::wstring expected = L"C:\\Windows\\System32";
  wchar_t buffer[MAX_PATH];
  // The same sizing rule as GetFullPathNameW: too small returns length plus one, and enough room
  // returns the length.
  EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), expected.size() + 1);
  EXPECT_EQ(GetCurrentDirectoryW(static_cast<DWORD>(expected.size()), buffer), expected.size() + 1);
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), expected.size());
  EXPECT_EQ(std::wstring(buffer), expected);
  fs::current_path(saved);

  // The temp path ends in a backslash and must exist as a folder; when run as root it is
  // C:\Windows\Temp\.
  const DWORD length = GetTempPathW(MAX_PATH, buffer);
  ASSERT_GT(length, 3u);
  EXPECT_EQ(buffer[length - 1], L'\\');
  if (::geteuid() == 0) {
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\Temp\\");
  }
  EXPECT_EQ(GetFileAttributesW(buffer), FILE_ATTRIBUTE_DIRECTORY);
  // Asking with exactly the length leaves no room for the terminator, so the needed size, length
  // plus one, comes back.
  EXPECT_EQ(GetTempPathW(length, buffer), length + 1);
}

// The folder's mode follows what its access list grants everyone but its owners.
TEST_F(FileTest, FolderModeFollowsTheAccessList) {
  using Platform::MakeSid;
  const Platform::SidBytes admins = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  const Platform::SidBytes system = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  const Platform::SidBytes everyone = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
  const Platform::SidBytes users = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
  const Platform::SidBytes authenticated = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
  // umask can only be read by setting it, so it is set to 0 and restored at once; usual is the
  // mode an unrestricted mkdir would give.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const mode_t usual = 0777 & ~mask;
  struct Entry {
    const Platform::SidBytes* sid;
    ACCESS_MODE mode;
    DWORD rights;
  };
  struct Case {
    const char* what;
    bool attributes, descriptor, dacl;
    std::vector<Entry> entries;
    mode_t expected;
  } cases[] = {
      {"no attributes", false, false, false, {}, usual},
      {"no descriptor", true, false, false, {}, usual},
      {"no access list", true, true, false, {}, usual},
      {"null access list", true, true, true, {}, usual},
      {"administrators and system", true, true, true,
       {{&admins, SET_ACCESS, GENERIC_ALL}, {&system, SET_ACCESS, GENERIC_ALL}}, 0700},
      {"everyone may read", true, true, true,
       {{&admins, SET_ACCESS, GENERIC_ALL}, {&everyone, SET_ACCESS, GENERIC_READ}}, usual},
      {"users may read", true, true, true, {{&system, SET_ACCESS, GENERIC_ALL}, {&users, SET_ACCESS, GENERIC_READ}},
       usual},
      {"authenticated users may write", true, true, true, {{&authenticated, SET_ACCESS, GENERIC_WRITE}}, usual},
      {"everyone denied", true, true, true, {{&admins, SET_ACCESS, GENERIC_ALL}, {&everyone, DENY_ACCESS, GENERIC_ALL}},
       0700},
  };
  // Without attributes, a descriptor or a list, or with a null list, the folder gets the usual
  // mode. A list that grants only administrators and system gives 0700. An entry granting
  // everyone, users or authenticated users widens it back to usual, unless everyone is denied.
  int index = 0;
  for (const auto& c : cases) {
    std::vector<EXPLICIT_ACCESS_W> entries;
    for (const auto& e : c.entries) {
      EXPLICIT_ACCESS_W entry{e.rights, e.mode, SUB_CONTAINERS_AND_OBJECTS_INHERIT, {}};
      entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      // With TRUSTEE_IS_SID, ptstrName carries the SID bytes rather than a name, hence the casts.
      entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(e.sid->data()));
      entries.push_back(entry);
    }
    PACL acl = nullptr;
    if (!entries.empty()) {
      // SetEntriesInAclW returns 0 on success and allocates the list, which LocalFree releases at
      // the end of the case.
      ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl), 0u);
    }
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // When dacl is true and there are no entries, acl is still null, which gives the null access
    // list case.
    if (c.dacl) SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), c.descriptor ? &sd : nullptr, TRUE};
    const std::wstring name = L"C:\\modes\\" + std::to_wstring(index++);
    fs::create_directories(root.DriveC() / "modes");
    ASSERT_TRUE(CreateDirectoryW(name.c_str(), c.attributes ? &attributes : nullptr)) << c.what;
    struct stat st {};
    // index was already incremented when building the name, so index - 1 is the folder just made.
    ASSERT_EQ(::stat((root.DriveC() / "modes" / std::to_string(index - 1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << c.what;
    if (acl) LocalFree(acl);
  }
}

TEST_F(FileTest, SystemTempFolderIsNamedButNotCreated) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetTempPath2W(MAX_PATH, buffer);
  ASSERT_GT(length, 3u);
  // As root, the system temp folder is C:\Windows\SystemTemp\, which must be named without being
  // created on the host; otherwise it matches GetTempPathW's answer.
  if (::geteuid() == 0) {
    EXPECT_EQ(std::wstring(buffer, length), L"C:\\Windows\\SystemTemp\\");
    EXPECT_FALSE(fs::exists(root.DriveC() / "Windows" / "SystemTemp"));
  } else {
    wchar_t usual[MAX_PATH];
    ASSERT_EQ(GetTempPathW(MAX_PATH, usual), length);
    EXPECT_EQ(std::wstring(buffer), std::wstring(usual));
  }
  EXPECT_EQ(GetTempPath2W(length, buffer), length + 1) << "the size with its terminator when short";
}

TEST_F(FileTest, PipeNamesWithoutAServerAreNotFound) {
  SetLastError(0);
  // A pipe name with no server behind it is reported as not found instead of being created as a
  // file.
  EXPECT_EQ(Open(L"\\\\.\\pipe\\nobody-listens", GENERIC_READ | GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace

namespace {

// Reads in 64-byte pieces until ReadFile fails or returns zero bytes, which is how end of file
// shows.
std::string ReadAll(HANDLE file) {
  std::string text;
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read != 0) text.append(buffer, read);
  return text;
}

}  // namespace

// A reading open tries the name as spelled before anything else; whatever that
// finds or misses, the answer is the one of the full mapping.
TEST_F(FileTest, ReadingOpensGiveTheSameAnswersWhicheverWayTheNameIsFound) {
  Put("Data/Folder/Value.txt", "value");
  Put("Data/Folder/Inner/x.txt", "x");
  struct Case {
    const wchar_t* name;
    DWORD flags;
    bool opens;
    DWORD error;
  } cases[] = {
      {L"C:\\Data\\Folder\\Value.txt", FILE_ATTRIBUTE_NORMAL, true, ERROR_SUCCESS},
      {L"C:\\DATA\\folder\\VALUE.TXT", FILE_ATTRIBUTE_NORMAL, true, ERROR_SUCCESS},
      {L"c:/data/Folder/value.txt", FILE_ATTRIBUTE_NORMAL, true, ERROR_SUCCESS},
      {L"C:\\Data\\Folder\\Missing.txt", FILE_ATTRIBUTE_NORMAL, false, ERROR_FILE_NOT_FOUND},
      {L"C:\\Data\\Nowhere\\Value.txt", FILE_ATTRIBUTE_NORMAL, false, ERROR_PATH_NOT_FOUND},
      {L"C:\\Data\\Folder\\Inner", FILE_ATTRIBUTE_NORMAL, false, ERROR_ACCESS_DENIED},
      {L"C:\\Data\\Folder\\INNER", FILE_FLAG_BACKUP_SEMANTICS, true, ERROR_SUCCESS},
      {L"C:\\Data\\Folder\\Value.txt\\", FILE_ATTRIBUTE_NORMAL, false, ERROR_INVALID_NAME},
      {L"C:\\Data\\Fol|der\\Value.txt", FILE_ATTRIBUTE_NORMAL, false, ERROR_INVALID_NAME},
  };
  // Spellings in another case or with forward slashes must open the same file as the exact one. A
  // missing leaf, a missing folder, a folder without backup semantics, a trailing backslash and a
  // bad character each give the same error they give on the exact spelling.
  for (const auto& c : cases) {
    SetLastError(12345);
    HANDLE file = Open(c.name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, c.flags);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << Platform::ToUtf8(c.name);
    EXPECT_EQ(GetLastError(), c.error) << Platform::ToUtf8(c.name);
    if (file == INVALID_HANDLE_VALUE) continue;
    // Folder handles are not read; every file handle must read back "value".
    if (!(c.flags & FILE_FLAG_BACKUP_SEMANTICS)) EXPECT_EQ(ReadAll(file), "value");
    CloseHandle(file);
  }
  // The sharing of an open found by its spelling holds against every other spelling.
  HANDLE first = Open(L"C:\\Data\\Folder\\Value.txt", GENERIC_READ, 0);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The exclusive open made by the exact spelling must refuse the open by the lowercase spelling,
  // so both spellings reach the same sharing state.
  EXPECT_EQ(Open(L"C:\\data\\folder\\value.txt", GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(first);
}

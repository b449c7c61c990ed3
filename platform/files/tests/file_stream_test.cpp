/*
 * Checks how named data streams, written after a colon in a file name, behave. Each stream is kept
 * apart from the file's own data, and opening one needs the file to exist. Bad stream names and
 * dispositions give Win32 errors, and a stream handle cannot change the main data. Before each
 * test the fixture puts a host file x.dmp holding "main data" into the temporary C: drive. The
 * helpers then open, write and read through CreateFileW, and the results are compared against the
 * host file and the drive's entry count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/core/memory.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Platform::Testing::TempSystemRoot;

class FileStreamTest : public ::testing::Test {
 protected:
  // Writes the main data on the host, outside the Win32 layer, so each test starts with plain
  // contents that can later be shown unchanged.
  FileStreamTest() { std::ofstream(m_root.DriveC() / "x.dmp", std::ios::binary) << "main data"; }

  // Read and write sharing are both granted, so any failure seen in these tests comes from the
  // name or the disposition, not from a sharing conflict.
  static HANDLE OpenStream(const std::wstring& name, DWORD access, DWORD disposition) {
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr);
  }
  // True only when one WriteFile sent the whole text; CREATE_ALWAYS replaces whatever the stream
  // held before.
  static bool Write(const std::wstring& name, const std::string& text) {
    const HANDLE stream = OpenStream(name, GENERIC_WRITE, CREATE_ALWAYS);
    if (stream == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(stream, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(stream);
    return ok && written == text.size();
  }
  // A failed open comes back as the error number in angle brackets, so a missing stream reads as
  // "<2>", ERROR_FILE_NOT_FOUND; otherwise at most the first 64 bytes, cut to what ReadFile
  // reported.
  static std::string Read(const std::wstring& name) {
    const HANDLE stream = OpenStream(name, GENERIC_READ, OPEN_EXISTING);
    if (stream == INVALID_HANDLE_VALUE) return "<" + std::to_string(GetLastError()) + ">";
    std::string text(64, '\0');
    DWORD read = 0;
    ReadFile(stream, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(stream);
    return text.substr(0, read);
  }
  std::string MainData() const {
    std::ifstream in(m_root.DriveC() / "x.dmp", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Counts host entries in the C: folder; an unchanged count shows that a stream was not stored as
  // a separate host file.
  size_t EntriesOfDriveC() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(m_root.DriveC()), fs::directory_iterator()));
  }

  TempSystemRoot m_root;
};

TEST_F(FileStreamTest, StreamLivesBesideTheFileAndWritingReplacesIt) {
  // Taken before any stream exists, so the count at the end can be compared with it.
  const size_t entries = EntriesOfDriveC();
  EXPECT_EQ(GetFileAttributesW(L"C:\\x.dmp:tvx_health"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Read(L"C:\\x.dmp:tvx_health"), "<2>");

  // The longer text goes first and the shorter one second, so the later read proves truncation: a
  // write that only overwrote would leave "reported, and more".
  ASSERT_TRUE(Write(L"C:\\x.dmp:tvx_health", "reported, and more"));
  ASSERT_TRUE(Write(L"C:\\x.dmp:tvx_health", "reported"));
  EXPECT_EQ(Read(L"C:\\x.dmp:tvx_health"), "reported");
  // Stream names ignore case and may carry their type.
  EXPECT_EQ(Read(L"C:\\X.dmp:TVX_Health:$DATA"), "reported");
  // The stream reports the attributes of the file it belongs to.
  EXPECT_EQ(GetFileAttributesW(L"C:\\x.dmp:tvx_health"), GetFileAttributesW(L"C:\\x.dmp"));
  EXPECT_EQ(MainData(), "main data");
  EXPECT_EQ(EntriesOfDriveC(), entries) << "no file named after the stream";

  // Drive letters are no streams, with or without a prefix.
  EXPECT_NE(GetFileAttributesW(L"\\\\?\\C:"), INVALID_FILE_ATTRIBUTES);
  // "C:x.dmp" is a drive-relative name for x.dmp, not a stream named x.dmp on a file called C.
  EXPECT_NE(GetFileAttributesW(L"C:x.dmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Read(L"\\\\?\\C:\\x.dmp:tvx_health"), "reported");

  // Another stream of the same file is separate.
  EXPECT_EQ(Read(L"C:\\x.dmp:other"), "<2>");
}

TEST_F(FileStreamTest, MissingFileGivesNotFoundAndCreatesNothing) {
  const size_t entries = EntriesOfDriveC();
  for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, CREATE_NEW}) {
    SetLastError(0);
    // Every creating disposition is refused the same way, because a stream needs an existing file
    // to hang on; the entry count afterwards shows nothing was created.
    EXPECT_EQ(OpenStream(L"C:\\missing.dmp:tvx_health", GENERIC_WRITE, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << disposition;
  }
  EXPECT_EQ(OpenStream(L"C:\\no\\such\\x.dmp:tvx_health", GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(EntriesOfDriveC(), entries);
}

TEST_F(FileStreamTest, DispositionsAndBadNames) {
  struct Case {
    const wchar_t* name;
    DWORD disposition;
    DWORD error;
  };
  ASSERT_TRUE(Write(L"C:\\x.dmp:present", "p"));
  // The last three names are refused as invalid: a second colon part, an empty stream name, and a
  // wildcard character.
  const Case cases[] = {
      {L"C:\\x.dmp:present", CREATE_NEW, ERROR_FILE_EXISTS},
      {L"C:\\x.dmp:absent", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {L"C:\\x.dmp:absent", TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
      {L"C:\\x.dmp:a:b", OPEN_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\x.dmp:", OPEN_ALWAYS, ERROR_INVALID_NAME},
      {L"C:\\x.dmp:a*", OPEN_ALWAYS, ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(OpenStream(c.name, GENERIC_WRITE, c.disposition), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(Read(L"C:\\x.dmp:present"), "p") << "a refused open leaves the stream";
}

TEST_F(FileStreamTest, StreamHandleNeverReachesTheMainData) {
  ASSERT_TRUE(Write(L"C:\\x.dmp:tvx_health", "reported"));
  const HANDLE stream = OpenStream(L"C:\\x.dmp:tvx_health", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // Any write through this handle would have to fail, because it was opened for reading only.
  EXPECT_FALSE(WriteFile(stream, "x", 1, &written, nullptr)) << "opened for reading only";
  // Either the mapping itself or its view may fail; the test accepts both and only requires that
  // the main data still reads as written.
  const HANDLE mapping = CreateFileMappingW(stream, nullptr, PAGE_READONLY, 0, 0, nullptr);
  EXPECT_TRUE(mapping == nullptr || MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) == nullptr);
  if (mapping) CloseHandle(mapping);
  CloseHandle(stream);
  EXPECT_EQ(MainData(), "main data");
}

}  // namespace

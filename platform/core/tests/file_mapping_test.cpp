/*
 * Tests file mappings over files in a temporary system root whose drive C is a host folder.
 * MakeFile writes mapped.bin there and returns its Windows path, and Open opens it with the
 * requested access. Each test then goes from file handle to CreateFileMappingW to MapViewOfFile.
 * The checks cover a view outliving its handles, VirtualQuery reporting whole pages, refusals that
 * follow the file's access and the mapping's protection, and writes reaching the file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/core/memory.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace {

using Platform::Testing::TempSystemRoot;

class FileMappingTest : public ::testing::Test {
 protected:
  std::wstring MakeFile(const std::string& contents) {
    // Every call rewrites the same file, so a later MakeFile replaces what an earlier one wrote
    // while earlier paths stay valid.
    std::ofstream(m_root.DriveC() / "mapped.bin", std::ios::binary) << contents;
    return L"C:\\mapped.bin";
  }
  HANDLE Open(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  TempSystemRoot m_root;
};

TEST_F(FileMappingTest, ReadViewShowsTheFileAndItsRegionIsWholePages) {
  const std::string contents(100, 'x');
  const HANDLE file = Open(MakeFile("PAGEDU64" + contents), GENERIC_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr) << GetLastError();
  auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr) << GetLastError();
  // The view outlives both handles.
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_EQ(std::string(view, 8), "PAGEDU64");

  // The file is 8 + 100 = 108 bytes, within one page, so the view's region is exactly one host
  // page starting at the view.
  const auto page = static_cast<SIZE_T>(::sysconf(_SC_PAGESIZE));
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_EQ(VirtualQuery(view, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, page);
  EXPECT_EQ(info.BaseAddress, view);
  EXPECT_EQ(info.AllocationBase, view);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  EXPECT_EQ(info.Protect, PAGE_READONLY);
  // From inside the view the region runs to the end of its last page.
  ASSERT_EQ(VirtualQuery(view + 50, &info, sizeof info), sizeof info);
  EXPECT_EQ(info.RegionSize, page);

  EXPECT_TRUE(UnmapViewOfFile(view));
  // Once unmapped, the address is unknown: VirtualQuery returns 0 with ERROR_INVALID_PARAMETER,
  // and a second unmap fails with ERROR_INVALID_ADDRESS.
  EXPECT_EQ(VirtualQuery(view, &info, sizeof info), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST_F(FileMappingTest, RefusalsFollowTheFileAndTheMapping) {
  const std::wstring path = MakeFile("");
  const HANDLE empty = Open(path, GENERIC_READ);
  ASSERT_NE(empty, INVALID_HANDLE_VALUE);
  // Both size arguments are 0, so the mapping takes the file's size, and an empty file is refused
  // with ERROR_FILE_INVALID.
  EXPECT_EQ(CreateFileMappingW(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  CloseHandle(empty);

  MakeFile("some data");
  const HANDLE readOnly = Open(path, GENERIC_READ);
  // A read-only handle cannot back a read-write mapping, and a read-only mapping cannot give a
  // write view; both fail with ERROR_ACCESS_DENIED.
  EXPECT_EQ(CreateFileMappingW(readOnly, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const HANDLE mapping = CreateFileMappingW(readOnly, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096), nullptr) << "more than the mapping holds";
  CloseHandle(mapping);
  CloseHandle(readOnly);
  EXPECT_EQ(CreateFileMappingW(nullptr, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileMappingTest, WriteViewChangesTheFile) {
  const std::wstring path = MakeFile("aaaa");
  const HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr) << GetLastError();
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr) << GetLastError();
  // Only the first two bytes change; the file reads "bbaa" after the view is unmapped and both
  // handles are closed.
  std::memcpy(view, "bb", 2);
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  CloseHandle(file);
  std::ifstream in(m_root.DriveC() / "mapped.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bbaa");
}

}  // namespace

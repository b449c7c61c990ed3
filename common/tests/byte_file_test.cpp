/*
 * Tests WriteBytesToFile against a temporary system root. It creates missing folders, writes zero
 * and high bytes as they are, replaces an existing file and truncates it to empty for a zero size.
 * A null buffer or empty path throws invalid_argument, and a folder or file in the way or a bad
 * name throws system_error.
 */
#include "common/byte_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/testing/temp_root.h"

using Velqa::WriteBytesToFile;

namespace {
// Reads the whole file in binary so embedded zero bytes survive the comparison.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

TEST(ByteFile, WritesCreatesAndReplaces) {
  Platform::Testing::TempSystemRoot root;
  const std::string data("a\0b\xFF", 4);
  WriteBytesToFile(L"C:\\ProgramData\\New\\Deeper\\dump.bin", data.data(), data.size());
  const auto file = root.DriveC() / "ProgramData/New/Deeper/dump.bin";
  EXPECT_EQ(Read(file), data);

  WriteBytesToFile(L"C:\\ProgramData\\New\\Deeper\\dump.bin", "x", 1);
  EXPECT_EQ(Read(file), "x");
  // A zero size leaves an existing, empty file rather than deleting it.
  WriteBytesToFile(L"C:\\ProgramData\\New\\Deeper\\dump.bin", data.data(), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(ByteFile, Failures) {
  Platform::Testing::TempSystemRoot root;
  EXPECT_THROW(WriteBytesToFile(L"C:\\a.bin", nullptr, 0), std::invalid_argument);
  EXPECT_THROW(WriteBytesToFile(L"", "x", 1), std::invalid_argument);
  // A folder in the way of the file.
  std::filesystem::create_directories(root.DriveC() / "taken");
  EXPECT_THROW(WriteBytesToFile(L"C:\\taken", "x", 1), std::system_error);
  // A file in the way of a folder.
  WriteBytesToFile(L"C:\\plain", "x", 1);
  EXPECT_THROW(WriteBytesToFile(L"C:\\plain\\inner.bin", "x", 1), std::system_error);
  EXPECT_THROW(WriteBytesToFile(L"C:\\bad|name\\x.bin", "x", 1), std::system_error);
}

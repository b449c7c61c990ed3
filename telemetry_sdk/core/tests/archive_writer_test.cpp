/*
 * Tests ArchiveWriter against both destination kinds: a BufferSource that gathers the archive in
 * memory and a FileSource bound to one file. Each test captures the library log through LibraryLog
 * and compares exact message text, so rewording a writer log line breaks these tests. Archives are
 * read back with ReadArchive to check entry names, bodies, modes and modification times.
 */
#include "telemetry_sdk/core/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/tests/read_archive.h"

namespace Velqa::Telemetry {
namespace {

using Testing::ReadArchive;

// Three entries: a small JSON body, a 50000-byte body and an empty one, which checks that a
// zero-size entry round-trips.
const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"report.json", "{\"a\": 1}"}, {"logs/service.log", std::string(50000, 'x')}, {"empty", ""}};

// The writer lives in an inner scope so it is fully destroyed before the buffer is copied out of
// the shared destination.
std::vector<std::uint8_t> WriteEntries(int format) {
  auto source = std::make_shared<ArchiveDestination>(BufferSource{});
  {
    ArchiveWriter writer(source, format);
    EXPECT_EQ(writer.Status(), ARCHIVE_OK);
    for (const auto& [name, data] : kEntries) {
      writer.WriteHeader(name, static_cast<std::int64_t>(data.size()));
      EXPECT_EQ(writer.WriteData(data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    writer.Finish();
  }
  return std::get<BufferSource>(*source).buffer;
}

TEST(ArchiveWriter, BothFormatsReadBackAsRegularFilesOfNow) {
  Testing::LibraryLog log;
  // Taken before writing, so each entry's modification time must fall between this and the time
  // read after reading back.
  const std::time_t before = std::time(nullptr);
  const struct {
    int format;
    std::string magic;
  } cases[] = {{kArchiveFormatTarZstd, "\x28\xB5\x2F\xFD"}, {kArchiveFormat7Zip, "7z\xBC\xAF\x27\x1C"}};
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes = WriteEntries(c.format);
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + c.magic.size()), c.magic) << c.format;
    // For tar.zst the total size must not be a multiple of 10240, showing that the output is not
    // padded out to a full block.
    if (c.format == kArchiveFormatTarZstd) EXPECT_NE(bytes.size() % 10240, 0u) << "the last block is not padded";
    const auto entries = ReadArchive(bytes);
    ASSERT_EQ(entries.size(), kEntries.size()) << c.format;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].name, kEntries[i].first);
      EXPECT_EQ(entries[i].data, kEntries[i].second);
      // 0100644 is a regular file with owner read-write and read-only for group and others.
      EXPECT_EQ(entries[i].mode, static_cast<mode_t>(0100644)) << entries[i].name;
      EXPECT_GE(entries[i].modified, before);
      EXPECT_LE(entries[i].modified, std::time(nullptr));
    }
  }
  EXPECT_TRUE(log.Messages().empty());
}

// After Fail the buffer stays empty, so even the first entry, written before the failure, never
// reaches the destination. Each later step logs ARCHIVE_FATAL (-30), and Finish adds no log line
// of its own.
TEST(ArchiveWriter, AFailedArchiveRefusesEveryLaterStepAndWritesNoEnd) {
  Testing::LibraryLog log;
  auto source = std::make_shared<ArchiveDestination>(BufferSource{});
  {
    ArchiveWriter writer(source, kArchiveFormatTarZstd);
    writer.WriteHeader("first", 1);
    ASSERT_EQ(writer.WriteData("a", 1), 1);
    writer.Fail();
    writer.WriteHeader("second", 2);
    EXPECT_EQ(writer.WriteData("ab", 2), 0);
    writer.Finish();
  }
  EXPECT_TRUE(std::get<BufferSource>(*source).buffer.empty()) << "nothing reached the destination";
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[e] [Archive] [WriteHeader] Failed [-30]",
                                                      "[e] [Archive] [WriteData] Failed [-30]"}));
}

// No Finish here: the writer's destruction alone completes a readable archive in the file.
TEST(ArchiveWriter, AFileSourceServesOneArchive) {
  Testing::LibraryLog log;
  auto source = std::make_shared<ArchiveDestination>(FileSource(L"C:\\Logs\\bundle.tar.zst"));
  {
    ArchiveWriter writer(source, kArchiveFormatTarZstd);
    writer.WriteHeader("a.txt", 3);
    writer.WriteData("abc", 3);
  }
  std::ifstream in(log.File("bundle.tar.zst"), std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto entries = ReadArchive(bytes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "abc");
  // Once the writer ends, the source's handle is closed and reset, which is why a second writer on
  // the same source cannot open it.
  EXPECT_EQ(std::get<FileSource>(*source).file, INVALID_HANDLE_VALUE);

  // Used and closed: a second archive fails at its open, without a log of its own.
  ArchiveWriter reused(source, kArchiveFormatTarZstd);
  EXPECT_NE(reused.Status(), ARCHIVE_OK);
  const auto afterReuse = log.Messages();
  ASSERT_FALSE(afterReuse.empty());
  EXPECT_EQ(afterReuse.back(), "[e] [Archive] [Init] Failed to open the archive [-30]");

  // A FileSource with no path fails twice: once when the open callback finds no file, then again
  // in Init.
  ArchiveWriter unnamed(std::make_shared<ArchiveDestination>(FileSource()), kArchiveFormat7Zip);
  const auto messages = log.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "[e] [Archive] [OnOpen] No file source specified");
  EXPECT_EQ(messages.back(), "[e] [Archive] [Init] Failed to open the archive [-30]");
}

}  // namespace
}  // namespace Velqa::Telemetry

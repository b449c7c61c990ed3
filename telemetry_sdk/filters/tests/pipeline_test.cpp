/*
 * Exercises the telemetry data path in two layers: single stream stages (encrypting, decrypting,
 * SHA-256 and archive) are driven directly over string buffers, then whole copies run through
 * CopyThroughPipeline between FileParser objects. The stage tests use the fixed cipher from
 * TestCipher, so every output size can be traced by hand. Files written by the fixture tests are
 * read back either through Decrypted, which opens them in ReadEncrypted mode, or byte for byte
 * from the log root's Data folder. The fixture installs a data-file key before each test, and
 * clears it along with any stop event afterward, so no test sees another's key or signaled event.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/ipc/event.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/tests/read_archive.h"
#include "telemetry_sdk/filters/file_parser.h"
#include "telemetry_sdk/filters/stream_filters.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Builds a ready cipher with a fixed key and IV, with the chain starting equal to the IV, so each
// encryption in the stage tests yields the same sizes.
CipherState TestCipher() {
  CipherState cipher;
  cipher.algorithm = cipher.keyReady = true;
  for (std::size_t i = 0; i < cipher.key.size(); ++i) cipher.key[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < cipher.iv.size(); ++i) cipher.iv[i] = static_cast<std::uint8_t>(0xF0 + i);
  cipher.chain = cipher.iv;
  return cipher;
}

// Runs the text through an encrypting stage with no counter and returns what reached the buffer
// below. The inner scope destroys the stage before the buffer is read, and that is when the last
// partial segment and the IV are written, as the size checks in the first test show.
std::string Encrypted(const std::string& plain) {
  CipherState cipher = TestCipher();
  std::stringbuf below;
  {
    EncryptingOutputFilter<char> filter(&below, nullptr, &cipher, nullptr);
    filter.sputn(plain.data(), static_cast<std::streamsize>(plain.size()));
  }
  return below.str();
}

TEST(StreamStages, EncryptingStageCutsSegmentsAndEndsWithTheIv) {
  // Sizes traced: empty input gives only the 16-byte IV. 10240 bytes fill one segment of 10256
  // plus the IV, 10272 in all. 10241 bytes add a one-byte tail that still takes 16 bytes, so 10256
  // + 16 + 16.
  EXPECT_EQ(Encrypted("").size(), 16u);
  EXPECT_EQ(Encrypted(std::string(10240, 'a')).size(), 10272u);
  EXPECT_EQ(Encrypted(std::string(10241, 'a')).size(), 10256u + 16 + 16);

  // A full segment goes below at once, before the stage ends.
  CipherState cipher = TestCipher();
  std::stringbuf below;
  std::uint64_t counter = 0;
  EncryptingOutputFilter<char> filter(&below, &counter, &cipher, nullptr);
  const std::string segment(10240, 'b');
  filter.sputn(segment.data(), static_cast<std::streamsize>(segment.size()));
  // The stage is still alive here, so below holds only the sealed segment without the IV, and
  // pubsync is expected to answer 10240.
  EXPECT_EQ(below.str().size(), 10256u);
  EXPECT_EQ(filter.pubsync(), 10240);

  // Wide units: segments still 10240 bytes, so block reading decrypts them.
  CipherState wideCipher = TestCipher();
  std::basic_stringbuf<char16_t> wideBelow;
  {
    EncryptingOutputFilter<char16_t> wide(&wideBelow, nullptr, &wideCipher, nullptr);
    // 5121 units are 10242 bytes: one 10240-byte segment of 5120 units, then a two-byte tail that
    // takes 16 bytes.
    const std::u16string text(5121, u'\u00E9');
    wide.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // The buffer's size is counted in char16_t units, so it is doubled to compare bytes.
  EXPECT_EQ(wideBelow.str().size() * 2, 10256u + 16 + 16);
}

TEST(StreamStages, DecryptingStageStopsAtTheDataSizeAndAtABadSegment) {
  // 10340 bytes: one full segment and a 100-byte tail, which the size check shows encrypts to 112
  // bytes.
  const std::string plain(10240 + 100, 'p');
  const std::string file = Encrypted(plain);
  ASSERT_EQ(file.size(), 10256u + 112 + 16);
  // One segment's worth of data size: its 10240 bytes, and the IV is never read.
  {
    CipherState cipher = TestCipher();
    std::stringbuf below(file);
    // A data size of 10256 covers only the first encrypted segment, so the stage stops there and
    // never reaches the tail or the IV.
    DecryptingInputFilter<char> filter(&below, 10256, &cipher, nullptr);
    std::string out(std::istreambuf_iterator<char>(&filter), {});
    EXPECT_EQ(out, plain.substr(0, 10240));
  }
  // A damaged last segment ends the stream; what came before stays.
  std::string damaged = file;
  // Alters the final byte of the second segment at offset 10256 + 112 - 1, leaving the first
  // segment and the IV intact.
  damaged[10256 + 112 - 1] ^= 0x33;
  CipherState cipher = TestCipher();
  std::stringbuf below(damaged);
  // The data size leaves out the trailing 16-byte IV.
  DecryptingInputFilter<char> filter(&below, damaged.size() - 16, &cipher, nullptr);
  std::string out(std::istreambuf_iterator<char>(&filter), {});
  EXPECT_EQ(out, plain.substr(0, 10240));
  // A nonzero status tells the stream ended on a bad segment rather than at the data size.
  EXPECT_NE(filter.Status(), 0);
}

TEST(StreamStages, HashingAndArchiveStagesHandOnWhatTheyHold) {
  HashState hash;
  hash.enabled = true;
  // The test owns this SHA-256 context and frees it after reading the digest.
  hash.context = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(hash.context, EVP_sha256(), nullptr), 1);
  std::stringbuf below;
  {
    SHA256OutputFilter<char> filter(&below, &hash);
    const std::string text(100, 'h');
    filter.sputn(text.data(), 100);
    // The hashing stage holds the bytes while it is alive; they go below only when it is
    // destroyed.
    EXPECT_EQ(below.str().size(), 0u);
  }
  EXPECT_EQ(below.str(), std::string(100, 'h'));
  unsigned char digest[32];
  unsigned size = 0;
  EVP_DigestFinal_ex(hash.context, digest, &size);
  EVP_MD_CTX_free(hash.context);
  unsigned char expected[32];
  const std::string text(100, 'h');
  // A one-shot SHA-256 over the same 100 bytes; a match shows the stage hashed exactly the bytes
  // it handed on.
  EVP_Digest(text.data(), text.size(), expected, &size, EVP_sha256(), nullptr);
  EXPECT_EQ(std::memcmp(digest, expected, 32), 0);

  // One entry per stage that received data; the last stage completes the archive.
  auto source = std::make_shared<ArchiveDestination>(BufferSource{});
  // Both archive stages share this destination and writer, so their entries land in one archive.
  auto writer = std::make_shared<ArchiveWriter>(source, kArchiveFormatTarZstd);
  std::stringbuf archiveBelow;
  std::uint64_t counter = 0;
  std::string name = "empty";
  std::uint64_t entrySize = 0;
  { ArchiveOutputFilter<char> nothing(&archiveBelow, &counter, &name, &entrySize, source, writer); }
  name = "three";
  // final is set to -1 on the buffer source before building the stage that is expected to complete
  // the archive.
  std::get<BufferSource>(*source).final = -1;
  {
    ArchiveOutputFilter<char> three(&archiveBelow, &counter, &name, &entrySize, source, writer);
    three.sputn("abc", 3);
  }
  const std::string bytes = archiveBelow.str();
  // The counter tracks every byte written below, so it equals the archive's size.
  EXPECT_EQ(counter, bytes.size());
  const auto entries = Testing::ReadArchive(ByteVector(bytes.begin(), bytes.end()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "three");
  EXPECT_EQ(entries[0].data, "abc");
}

// Runs full copies against files under the log root's Data folder, which Path addresses as
// C:\Data.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Data must exist before any parser opens a file in it.
    fs::create_directories(log.root.DriveC() / "Data");
    // Fills the data-file key with 3*i so encrypted files can be written and read back; TearDown
    // clears it.
    for (std::size_t i = 0; i < DataFileKey().size(); ++i) DataFileKey()[i] = static_cast<std::uint8_t>(3 * i);
  }
  void TearDown() override {
    ClearDataFileKey();
    // A test that creates a stop event leaves it signaled, so closing and clearing it keeps it
    // from stopping copies in later tests.
    if (State().stopEvent) CloseHandle(State().stopEvent);
    State().stopEvent = nullptr;
  }
  // The name is widened byte by byte, so only ASCII names map correctly.
  static std::wstring Path(const std::string& name) { return L"C:\\Data\\" + std::wstring(name.begin(), name.end()); }
  // The plaintext of an encrypted data file.
  static ByteVector Decrypted(const std::string& name) {
    // Streams are off; blocks are read until ReadBlock returns zero, and any final code other than
    // Success fails the test.
    FileParser reader(Path(name), FileParserMode::ReadEncrypted, false, Utf8, false);
    EXPECT_TRUE(reader.IsOpen());
    ByteVector all;
    ByteVector block;
    ErrorCode code = ErrorCode::Fail;
    while (reader.ReadBlock(block, &code) > 0) all.insert(all.end(), block.begin(), block.end());
    EXPECT_EQ(code, ErrorCode::Success);
    return all;
  }
  // Adds the data to an encrypted file as the library adds report data.
  static void AddData(const std::string& name, const std::string& data) {
    FileParser source(data.data(), data.size(), Utf8);
    // The memory source goes into a target whose only stage is Encrypt. The third copy argument
    // false borrows no cipher from the source, and the last argument true closes the target at the
    // end.
    FileParser target(Path(name), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
    ASSERT_EQ(CopyThroughPipeline(target, source, false, &kNoDeadline, true), ErrorCode::Success);
  }

  Testing::LibraryLog log;
};

TEST_F(PipelineTest, ArchivesCollectOneEntryPerCopyInTheFormatTheNameAsks) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"service.log", "first\n"}, {"big.log", std::string(30000, 'b')}, {"update.log", "third"}};
  // Stores each entry's data in its own encrypted file, stored0 to stored2, as copy sources for
  // the archive.
  for (std::size_t i = 0; i < entries.size(); ++i) AddData("stored" + std::to_string(i), entries[i].second);

  const struct {
    const char* archiveName;
    const char* format;
  } cases[] = {{"logs.tar.zst", "GNU tar format"}, {"logs.tar.zstd", "GNU tar format"}, {"logs.ZST", "7-Zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archiveName);
    {
      FileParser target(Path("archive"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
      target.archiveName = c.archiveName;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Encrypt and Archive are added again for each entry because a non-last flush drops back
        // to the single Encrypt stage, as checked below.
        target.AddFilter(FilterKind::Encrypt);
        target.AddFilter(FilterKind::Archive);
        FileParser source(Path("stored" + std::to_string(i)), FileParserMode::ReadEncrypted, true, Utf8, true,
                          {FilterKind::Decrypt});
        target.entryName = entries[i].first;
        target.entrySize = entries[i].second.size();
        // true borrows the source's cipher, and false keeps the target open for the next entry.
        const ErrorCode copied = CopyThroughPipeline(target, source, true, &kNoDeadline, false);
        EXPECT_EQ(copied, ErrorCode::Success);
        const bool last = i + 1 == entries.size();
        // Only the last flush completes the archive; earlier flushes end the entry and keep the
        // base Encrypt stream.
        FlushFilters(target, copied, last);
        if (!last) {
          EXPECT_EQ(target.Filters(), std::vector<FilterKind>{FilterKind::Encrypt});
          EXPECT_EQ(target.FilterStreamCount(), 1u);
        }
      }
      // Each copy left the target open, so it is closed here before the file is read back.
      EXPECT_EQ(target.Close(), ErrorCode::Success);
    }
    std::string format;
    const auto read = Testing::ReadArchive(Decrypted("archive"), &format);
    ASSERT_EQ(read.size(), entries.size());
    EXPECT_NE(format.find(c.format), std::string::npos) << format;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(read[i].name, entries[i].first);
      EXPECT_EQ(read[i].data, entries[i].second);
      // Every entry is a regular file with permission bits 0644.
      EXPECT_EQ(read[i].mode & 07777, 0644u);
      EXPECT_TRUE(S_ISREG(read[i].mode));
    }
  }

  // A failed last entry: no archive bytes reach the file, only the IV.
  {
    FileParser target(Path("failed"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
    target.archiveName = "logs.tar.zst";
    target.AddFilter(FilterKind::Encrypt);
    target.AddFilter(FilterKind::Archive);
    FileParser source(Path("stored0"), FileParserMode::ReadEncrypted, true, Utf8, true, {FilterKind::Decrypt});
    target.entryName = "service.log";
    EXPECT_EQ(CopyThroughPipeline(target, source, true, &kNoDeadline, false), ErrorCode::Success);
    // The copy succeeded, but Fail is passed to the last flush, so the archive is dropped.
    FlushFilters(target, ErrorCode::Fail, true);
  }
  EXPECT_EQ(fs::file_size(log.root.DriveC() / "Data" / "failed"), 16u);
}

TEST_F(PipelineTest, ReencryptingAStoredFileEndsItWithTheLendersIv) {
  // 9 + 12000 + 5 = 12014 bytes, more than one 10240-byte segment.
  const std::string data = "line one\n" + std::string(12000, 'r') + "\nlast";
  AddData("stored", data);
  {
    FileParser source(Path("stored"), FileParserMode::ReadEncrypted, true, Utf8, true, {FilterKind::Decrypt});
    FileParser target(Path("again"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
    // The data is expected back unchanged, so these lines pass through the AnonymizeLog stage as
    // they are.
    target.AddFilter(FilterKind::AnonymizeLog);
    ASSERT_EQ(CopyThroughPipeline(target, source, true, &kNoDeadline, true), ErrorCode::Success);
    // The source's BytesIn counts every plaintext byte read, 12014 here.
    EXPECT_EQ(source.BytesIn(), data.size());
    // The last argument true closed the target when the copy ended.
    EXPECT_FALSE(target.IsOpen());
  }
  EXPECT_EQ(Decrypted("again"), ByteVector(data.begin(), data.end()));
  std::ifstream stored(log.root.DriveC() / "Data" / "stored", std::ios::binary);
  std::ifstream again(log.root.DriveC() / "Data" / "again", std::ios::binary);
  const std::string storedBytes(std::istreambuf_iterator<char>(stored), {});
  const std::string againBytes(std::istreambuf_iterator<char>(again), {});
  // The final 16 bytes, the IV, match because the re-encrypted file borrowed the stored file's
  // cipher.
  EXPECT_EQ(storedBytes.substr(storedBytes.size() - 16), againBytes.substr(againBytes.size() - 16));

  // Borrowing from a plain source leaves the target without a key: its stage
  // refuses the first segment, and the copy says so.
  const std::string plain(20000, 'k');
  FileParser plainSource(plain.data(), plain.size(), Utf8);
  FileParser keyless(Path("keyless"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
  // 20000 bytes reach a full segment during the copy, so the keyless stage's refusal surfaces as
  // WriteError.
  EXPECT_EQ(CopyThroughPipeline(keyless, plainSource, true, &kNoDeadline, true), ErrorCode::WriteError);
}

TEST_F(PipelineTest, DeadlineAndStopEventAreTestedEvery10240Units) {
  // One tick in the past, so the deadline has already passed when each copy starts.
  const std::uint64_t past = GetTickCount64() - 1;
  const struct {
    std::size_t size;
    ErrorCode code;
  } cases[] = {{10239, ErrorCode::Success}, {10240, ErrorCode::WaitTimeout}, {30000, ErrorCode::WaitTimeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data(c.size, 'd');
    FileParser source(data.data(), data.size(), Utf8);
    FileParser target(Path("deadline"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
    EXPECT_EQ(CopyThroughPipeline(target, source, false, &past, true), c.code);
    if (c.code == ErrorCode::Success) {
      EXPECT_EQ(Decrypted("deadline"), ByteVector(data.begin(), data.end()));
    }
  }
  // Manual reset, so the event stays signaled for every check after SetEvent.
  State().stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(State().stopEvent, nullptr);
  SetEvent(State().stopEvent);
  const std::string data(20000, 's');
  FileParser source(data.data(), data.size(), Utf8);
  FileParser target(Path("stopped"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
  // 20000 units pass the 10240-unit check, which sees the event.
  EXPECT_EQ(CopyThroughPipeline(target, source, false, &kNoDeadline, true), ErrorCode::SignaledExitEvent);
  EXPECT_FALSE(target.IsOpen()) << "the target is still closed";

  // The log filter refuses lines once the event is set; that is the stop, not a failed write.
  const std::string lines = "one\ntwo\n";
  FileParser lineSource(lines.data(), lines.size(), Utf8);
  FileParser logTarget(Path("log"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
  logTarget.AddFilter(FilterKind::AnonymizeLog);
  // Only 8 bytes, below one check interval, yet the stop is still reported because the log filter
  // tests the event line by line.
  EXPECT_EQ(CopyThroughPipeline(logTarget, lineSource, false, &kNoDeadline, true), ErrorCode::SignaledExitEvent);
}

TEST_F(PipelineTest, WidthsOfSourceAndTargetDecideTheCopy) {
  // UTF-16 into UTF-8: pairs become one four-byte sequence, a lone surrogate U+FFFD.
  const std::u16string wide = u"\u00E9 \U0001F600 \xD800x \xDC00";
  // Sizes are given in bytes, two per UTF-16 unit.
  FileParser source(wide.data(), wide.size() * 2, Utf16Le);
  FileParser target(Path("narrow"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
  EXPECT_EQ(CopyThroughPipeline(target, source, false, &kNoDeadline, true), ErrorCode::Success);
  const ByteVector narrow = Decrypted("narrow");
  EXPECT_EQ(std::string(narrow.begin(), narrow.end()),
            "\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBDx \xEF\xBF\xBD");
  // The target's BytesIn counts the 9 UTF-16 units taken in, not the 16 UTF-8 bytes written.
  EXPECT_EQ(target.BytesIn(), wide.size());

  // UTF-16 into UTF-16 keeps the units; the file holds them little-endian.
  FileParser wideSource(wide.data(), wide.size() * 2, Utf16Le);
  FileParser wideTarget(Path("wide"), FileParserMode::WriteEncrypted, true, Utf16Le, true, {FilterKind::Encrypt});
  EXPECT_EQ(CopyThroughPipeline(wideTarget, wideSource, false, &kNoDeadline, true), ErrorCode::Success);
  const ByteVector units = Decrypted("wide");
  EXPECT_EQ(units.size(), wide.size() * 2);
  EXPECT_EQ(std::memcmp(units.data(), wide.data(), units.size()), 0);
  // Re-encrypted through a wide decrypting stage, segments of 5128 units included.
  const std::u16string longer = wide + std::u16string(6000, u'\u4E2D');
  FileParser longSource(longer.data(), longer.size() * 2, Utf16Le);
  FileParser longTarget(Path("long"), FileParserMode::WriteEncrypted, true, Utf16Le, true, {FilterKind::Encrypt});
  ASSERT_EQ(CopyThroughPipeline(longTarget, longSource, false, &kNoDeadline, true), ErrorCode::Success);
  FileParser wideStored(Path("long"), FileParserMode::ReadEncrypted, true, Utf16Le, true, {FilterKind::Decrypt});
  FileParser wideAgain(Path("again"), FileParserMode::WriteEncrypted, true, Utf16Le, true, {FilterKind::Encrypt});
  // Decrypts the wide file and re-encrypts it with the borrowed cipher, keeping the units as
  // UTF-16.
  ASSERT_EQ(CopyThroughPipeline(wideAgain, wideStored, true, &kNoDeadline, true), ErrorCode::Success);
  const ByteVector reread = Decrypted("again");
  ASSERT_EQ(reread.size(), longer.size() * 2);
  EXPECT_EQ(std::memcmp(reread.data(), longer.data(), reread.size()), 0);

  // Bytes into a wide target, and parsers without streams, are refused.
  const std::string bytes = "abc";
  FileParser narrowSource(bytes.data(), bytes.size(), Utf8);
  FileParser wideOut(Path("refused"), FileParserMode::WriteEncrypted, true, Utf16Le, true, {FilterKind::Encrypt});
  EXPECT_EQ(CopyThroughPipeline(wideOut, narrowSource, false, &kNoDeadline, true), ErrorCode::UnsupportedParserType);
  // The third argument false opens the target without streams, which the copy refuses.
  FileParser blocks(Path("blocks"), FileParserMode::WriteEncrypted, false, Utf8, true);
  FileParser again(bytes.data(), bytes.size(), Utf8);
  EXPECT_EQ(CopyThroughPipeline(blocks, again, false, &kNoDeadline, true), ErrorCode::InvalidParser);
}

}  // namespace
}  // namespace Velqa::Telemetry

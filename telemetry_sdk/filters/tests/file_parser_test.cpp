/*
 * Checks FileParser's encrypted data files and its reading helpers. As the tests read it, an
 * encrypted file is the plaintext cut into kPlainSegment slices. Each slice is encrypted as padded
 * AES-256-CBC and chained, so a segment's IV is the last cipher block of the segment before, and
 * the first segment's IV follows in clear as the last 16 bytes. The fixture installs a fixed data
 * key before each test and clears it afterwards. Writers take slices through WriteBlock and end
 * with Close, while readers are drained with ReadBlock until it answers 0.
 */
#include "telemetry_sdk/filters/file_parser.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/tests/library_log.h"

namespace fs = std::filesystem;

namespace Velqa::Telemetry {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  // Byte i is i*7 plus i/251, cut to 8 bits; the second term keeps the sequence from repeating
  // every 256 bytes, so byte 256 is 1 while byte 0 is 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// OpenSSL on its own: one padded CBC call.
Bytes DecryptDirectly(const std::array<std::uint8_t, 32>& key, const std::uint8_t* iv, const std::uint8_t* input,
                      std::size_t length) {
  // Update and Final together may write up to one block more than the input, hence the 16 spare
  // bytes; the vector is then cut to what was actually produced.
  Bytes out(length + 16);
  int first = 0;
  int last = 0;
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const bool ok = EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), iv) == 1 &&
                  EVP_DecryptUpdate(context, out.data(), &first, input, static_cast<int>(length)) == 1 &&
                  EVP_DecryptFinal_ex(context, out.data() + first, &last) == 1;
  EVP_CIPHER_CTX_free(context);
  EXPECT_TRUE(ok);
  out.resize(ok ? first + last : 0);
  return out;
}

std::string Sha256Of(const Bytes& bytes) {
  char hex[65];
  // Sha256Hex writes 64 hex digits and a terminator into hex, and is expected to answer 0.
  EXPECT_EQ(Utils::Sha256Hex(bytes.data(), bytes.size(), hex), 0u);
  return hex;
}

class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(log.root.DriveC() / "Data");
    // Each key byte is 0xA0 plus its index, written in place through the reference DataFileKey
    // returns.
    for (std::size_t i = 0; i < DataFileKey().size(); ++i) DataFileKey()[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  // The key is process-wide, so it is cleared to keep it from reaching other tests.
  void TearDown() override { ClearDataFileKey(); }

  fs::path Host(const std::string& name) const { return log.root.DriveC() / "Data" / name; }
  // The name is widened byte by byte, which only works for ASCII names like these.
  static std::wstring Path(const std::string& name) { return L"C:\\Data\\" + std::wstring(name.begin(), name.end()); }
  Bytes FileBytes(const std::string& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteHost(const std::string& name, const Bytes& bytes) const {
    std::ofstream(Host(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  }
  // Blocks until ReadBlock answers 0; the last code in `code`.
  static Bytes ReadAll(FileParser& parser, ErrorCode& code) {
    Bytes all;
    Bytes block;
    while (parser.ReadBlock(block, &code) > 0) all.insert(all.end(), block.begin(), block.end());
    return all;
  }

  Testing::LibraryLog log;
};

// Writes the plaintext as the library does: 10240-byte slices, then Close.
void WriteByBlocks(FileParser& writer, const Bytes& plain) {
  // The last slice is whatever is left: 10241 bytes give slices of 10240 and 1.
  for (std::size_t at = 0; at < plain.size(); at += kPlainSegment) {
    const Bytes slice(plain.begin() + at, plain.begin() + std::min(plain.size(), at + kPlainSegment));
    ErrorCode code = ErrorCode::Fail;
    EXPECT_GT(writer.WriteBlock(slice, &code), 0u);
    EXPECT_EQ(code, ErrorCode::Success);
  }
  // Close writes the end of the last segment and the IV; the empty-plaintext test shows it writes
  // the 16 IV bytes even when no block came before.
  EXPECT_EQ(writer.Close(), ErrorCode::Success);
}

TEST_F(DataFileTest, SegmentsChainThroughTheFileAndTheIvFollowsInClear) {
  const Bytes plain = Pattern(10241);
  {
    FileParser byBlocks(Path("blocks.dat"), FileParserMode::WriteEncrypted, false, Utf8, false);
    ASSERT_TRUE(byBlocks.IsOpen());
    WriteByBlocks(byBlocks, plain);
  }
  {
    // By stream: the library's way of adding data, through the pipeline.
    FileParser source(plain.data(), plain.size(), Utf8);
    // Unlike blocks.dat, this target has hashing on (last argument true) and an Encrypt filter,
    // and the digest it reports is that of the plaintext.
    FileParser target(Path("stream.dat"), FileParserMode::WriteEncrypted, true, Utf8, true, {FilterKind::Encrypt});
    ASSERT_TRUE(source.IsOpen());
    ASSERT_TRUE(target.IsOpen());
    EXPECT_EQ(CopyThroughPipeline(target, source, false, &kNoDeadline, true), ErrorCode::Success);
    EXPECT_EQ(target.GetSha256Hex(), Sha256Of(plain));
    EXPECT_EQ(target.BytesIn(), plain.size());
  }
  for (const char* name : {"blocks.dat", "stream.dat"}) {
    SCOPED_TRACE(name);
    const Bytes file = FileBytes(name);
    // 10288 is the first 10240 plain bytes plus a full padding block (10256), the one leftover
    // byte padded to 16, and the 16-byte IV.
    ASSERT_EQ(file.size(), 10288u);
    const std::uint8_t* iv = file.data() + file.size() - 16;
    const Bytes first = DecryptDirectly(DataFileKey(), iv, file.data(), 10256);
    EXPECT_EQ(first, Bytes(plain.begin(), plain.begin() + 10240));
    // The second segment's IV is the last cipher block of the first, at bytes 10240 to 10255.
    const Bytes second = DecryptDirectly(DataFileKey(), file.data() + 10256 - 16, file.data() + 10256, 16);
    EXPECT_EQ(second, Bytes(plain.begin() + 10240, plain.end()));

    FileParser reader(Path(name), FileParserMode::ReadEncrypted, false, Utf8, true);
    ASSERT_TRUE(reader.IsOpen());
    ErrorCode code = ErrorCode::Fail;
    EXPECT_EQ(ReadAll(reader, code), plain);
    EXPECT_EQ(code, ErrorCode::Success);
    EXPECT_EQ(reader.GetSha256Hex(), Sha256Of(plain));
    // The count for kind 0 equals the plaintext bytes delivered.
    EXPECT_EQ(reader.GetByteCount(0), plain.size());

    // The same bytes in memory read back alike.
    Bytes vector = file;
    FileParser memory(&vector, FileParserMode::ReadEncrypted);
    ASSERT_TRUE(memory.IsOpen());
    EXPECT_EQ(ReadAll(memory, code), plain);
    EXPECT_EQ(code, ErrorCode::Success);
  }
}

TEST_F(DataFileTest, MemoryVectorsRoundTripAndAnEmptyPlaintextIsTheIvAlone) {
  for (std::size_t size : {0u, 1u, 16u, 10240u, 10241u, 30000u}) {
    SCOPED_TRACE(size);
    const Bytes plain = Pattern(size);
    Bytes encrypted;
    {
      FileParser writer(&encrypted, FileParserMode::WriteEncrypted);
      ASSERT_TRUE(writer.IsOpen());
      WriteByBlocks(writer, plain);
    }  // the destructor must not add a second IV
    const std::size_t segments = size / kPlainSegment;
    const std::size_t rest = size % kPlainSegment;
    // For 10241 bytes this is one kCipherSegment, the 1-byte rest rounded down to 0 plus a padding
    // block (16), and the IV: kCipherSegment + 32. A size of 0 gives only the 16 IV bytes.
    EXPECT_EQ(encrypted.size(), segments * kCipherSegment + (rest ? rest / 16 * 16 + 16 : 0) + 16);
    FileParser reader(&encrypted, FileParserMode::ReadEncrypted);
    ASSERT_TRUE(reader.IsOpen());
    ErrorCode code = ErrorCode::Fail;
    EXPECT_EQ(ReadAll(reader, code), plain);
    EXPECT_EQ(code, ErrorCode::Success);
  }
  // An empty plaintext in a file: exactly the IV, read back as no data.
  {
    FileParser writer(Path("empty.dat"), FileParserMode::WriteEncrypted, false, Utf8, false);
    EXPECT_EQ(writer.Close(), ErrorCode::Success);
  }
  EXPECT_EQ(FileBytes("empty.dat").size(), 16u);
  FileParser reader(Path("empty.dat"), FileParserMode::ReadEncrypted, false, Utf8, false);
  ASSERT_TRUE(reader.IsOpen());
  ErrorCode code = ErrorCode::Fail;
  EXPECT_TRUE(ReadAll(reader, code).empty());
  EXPECT_EQ(code, ErrorCode::Success);
}

TEST_F(DataFileTest, DamagedFilesFailWithTheirCodes) {
  Bytes good;
  {
    FileParser writer(&good, FileParserMode::WriteEncrypted);
    WriteByBlocks(writer, Pattern(100));
  }
  // 100 bytes round down to 96, gain a padding block to make 112, and the IV brings the total to
  // 128.
  ASSERT_EQ(good.size(), 128u);

  // A size whose payload is not whole blocks: logged, and the parser stays closed.
  Bytes misaligned = good;
  // Five leading zeros make 133 bytes; without the 16-byte IV that leaves 117, which is 5 past a
  // multiple of 16, as the logged line says.
  misaligned.insert(misaligned.begin(), 5, 0);
  WriteHost("misaligned.dat", misaligned);
  {
    FileParser reader(Path("misaligned.dat"), FileParserMode::ReadEncrypted, false, Utf8, false);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.ReadIV(), ErrorCode::ReadIVFailed);
    Bytes block;
    ErrorCode code = ErrorCode::Success;
    EXPECT_EQ(reader.ReadBlock(block, &code), 0u);
    // A parser that failed to open answers reads with InvalidParser and no bytes.
    EXPECT_EQ(code, ErrorCode::InvalidParser);
  }
  EXPECT_TRUE(log.Contains("[e] [ReadIV]: invalid file size (117 bytes), misaligned by 5 bytes"));

  // Under 16 bytes: no IV at all.
  WriteHost("short.dat", Bytes(good.begin(), good.begin() + 15));
  {
    FileParser reader(Path("short.dat"), FileParserMode::ReadEncrypted, false, Utf8, false);
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_EQ(reader.ReadIV(), ErrorCode::ReadIVFailed);
  }
  EXPECT_TRUE(log.Contains("[e] [FileParser] Failed to read the IV, ErrorCode ReadIVFailed, Win32 error 0x00000019"));

  // A changed last cipher block: its padding no longer checks.
  Bytes wrongPadding = good;
  // Byte 111 is the last byte of the last cipher block, just before the 16-byte IV; in CBC,
  // changing it garbles that whole decrypted block, padding included.
  wrongPadding[good.size() - 17] ^= 0x5A;  // the last cipher block carries the padding
  FileParser reader(&wrongPadding, FileParserMode::ReadEncrypted);
  ASSERT_TRUE(reader.IsOpen());
  Bytes block;
  ErrorCode code = ErrorCode::Success;
  EXPECT_EQ(reader.ReadBlock(block, &code), 0u);
  // The padding failure comes back as BCryptWin32Error with no bytes delivered.
  EXPECT_EQ(code, ErrorCode::BCryptWin32Error);

  // Fifteen bytes cannot hold a 16-byte IV, so a memory reader over them also stays closed.
  Bytes tooShort(15, 1);
  FileParser vector(&tooShort, FileParserMode::ReadEncrypted);
  EXPECT_FALSE(vector.IsOpen());
}

TEST_F(DataFileTest, DetectEncodingFollowsMarksThenZeroBytes) {
  // Without a mark, zero bytes decide: a byte followed by three zeros means UTF-32LE, zeros at odd
  // positions mean UTF-16LE, and the mirrored patterns give the big-endian forms. The head a, 0,
  // 0, d fits none and stays UTF-8, and FF FE 00 00 is taken as UTF-32LE ahead of the UTF-16LE
  // mark it begins with.
  const struct {
    Bytes head;
    std::int32_t asked;
    std::int32_t expected;
    bool mark;
  } cases[] = {
      {{0x00, 0x00, 0xFE, 0xFF, 0, 0, 0, 'a'}, UtfDetect, Utf32Be, true},
      {{0xFF, 0xFE, 0x00, 0x00, 'a', 0, 0, 0}, UtfDetect, Utf32Le, true},
      {{0xFF, 0xFE, 0x41, 0x00}, UtfDetect, Utf16Le, true},
      {{0xFE, 0xFF, 0x00, 0x41}, UtfDetect, Utf16Be, true},
      {{0xEF, 0xBB, 0xBF, 'a'}, UtfDetect, Utf8, true},
      {{'a', 0, 0, 0}, UtfDetect, Utf32Le, false},
      {{'a', 0, 'b', 0}, UtfDetect, Utf16Le, false},
      {{0, 0, 0, 'a'}, UtfDetect, Utf32Be, false},
      {{0, 'a', 0, 'b'}, UtfDetect, Utf16Be, false},
      {{'a', 'b', 'c', 'd'}, UtfDetect, Utf8, false},
      {{'a', 0, 0, 'd'}, UtfDetect, Utf8, false},
      {{'a', 0, 'b'}, UtfDetect, Utf8, false},  // three bytes: too short to judge
      {{0xFF, 0xFE, 0x41, 0x00}, Utf8, Utf8, true},  // an explicit encoding stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    // The memory constructor detects from the buffer; the file constructor has to reach the same
    // encoding from the file's head.
    FileParser memory(c.head.data(), c.head.size(), c.asked);
    EXPECT_EQ(memory.Encoding(), c.expected);
    EXPECT_EQ(memory.ByteOrderMarkFound(), c.mark);
    WriteHost("head.txt", c.head);
    FileParser file(Path("head.txt"), FileParserMode::ReadPlain, false, c.asked, false);
    EXPECT_EQ(file.Encoding(), c.expected);
  }
  // The mark is skipped in the anonymising log mode with streams, also under an explicit encoding.
  WriteHost("marked.log", {0xEF, 0xBB, 0xBF, 'l', 'o', 'g'});
  FileParser log5(Path("marked.log"), FileParserMode::ReadAnonymizedLog, true, Utf8, false);
  Bytes block;
  ErrorCode code = ErrorCode::Fail;
  // The three mark bytes are skipped and the line gains a line feed, so "log" comes back as 4
  // bytes.
  ASSERT_EQ(log5.ReadBlock(block, &code), 4u);
  EXPECT_EQ(std::string(block.begin(), block.end()), "log\n");
}

TEST_F(DataFileTest, TruncateKeepsTheTailOfLogsAndRefusesOtherTypes) {
  const Bytes data = Pattern(5000);
  WriteHost("big.log", data);
  // Types 3 and 6 keep the last limit bytes, and a limit of 0 or one above the size delivers
  // everything. Type 1 refuses a cut below the size but accepts a limit covering all 5000 bytes,
  // and after a refusal all the data is still delivered.
  const struct {
    std::int32_t type;
    std::uint64_t limit;
    ErrorCode code;
    std::size_t delivered;
  } cases[] = {
      {3, 1000, ErrorCode::Success, 1000}, {6, 1000, ErrorCode::Success, 1000}, {3, 0, ErrorCode::Success, 5000},
      {3, 9000, ErrorCode::Success, 5000}, {1, 1000, ErrorCode::FileNotTruncatable, 5000},
      {1, 5000, ErrorCode::Success, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.limit);
    FileParser file(Path("big.log"), FileParserMode::ReadPlain, false, Utf8, false);
    // Both parsers are opened afresh for each case, since Truncate changes what their later reads
    // deliver.
    FileParser memory(data.data(), data.size(), Utf8);
    for (FileParser* parser : {&file, &memory}) {
      EXPECT_EQ(parser->Truncate(c.type, c.limit), c.code);
      Bytes all;
      if (parser == &file) {
        ErrorCode code = ErrorCode::Fail;
        all = ReadAll(*parser, code);
      } else {
        // The memory reader has streams: its lines, joined again without the added last line feed.
        Bytes block;
        while (parser->ReadBlock(block) > 0) all.insert(all.end(), block.begin(), block.end());
        ASSERT_FALSE(all.empty());
        all.pop_back();
      }
      // Whichever parser read it, the result must be the last `delivered` bytes of the data.
      EXPECT_EQ(all, Bytes(data.end() - static_cast<std::ptrdiff_t>(c.delivered), data.end()));
    }
  }
}

TEST_F(DataFileTest, ByteCountsAndDigestsOfEdgeParsers) {
  // Stream lines gain a line feed, the last one too; the count of a UTF-16 parser is twice its bytes.
  const std::u16string wide = u"ab\ncd";
  FileParser utf16(wide.data(), wide.size() * 2, Utf16Le);
  Bytes all;
  Bytes block;
  while (utf16.ReadBlock(block) > 0) all.insert(all.end(), block.begin(), block.end());
  EXPECT_EQ(all, (Bytes{'a', 0, 'b', 0, '\n', 0, 'c', 0, 'd', 0, '\n', 0}));
  // 12 bytes are delivered and the count for kind 0 is 24.
  EXPECT_EQ(utf16.GetByteCount(0), 2 * all.size());
  // No Archive filter was added, so its count stays 0.
  EXPECT_EQ(utf16.GetByteCount(static_cast<std::int32_t>(FilterKind::Archive)), 0u);

  FileParser never(Path("never.dat"), FileParserMode::WriteEncrypted, false, Utf8, false);
  // Hashing is off for this parser (last argument false), so the digest reads as 64 zeros.
  EXPECT_EQ(never.GetSha256Hex(), std::string(64, '0'));
  FileParser nothing(Path("nothing.dat"), FileParserMode::WriteEncrypted, false, Utf8, true);
  // With hashing on and nothing written, the parser still answers with a full digest rather than
  // the zero string.
  EXPECT_EQ(nothing.GetSha256Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(nothing.GetSha256Hex().size(), 64u);

  // Adding SHA-256 twice keeps one entry and enables hashing.
  FileParser target(Path("kinds.dat"), FileParserMode::WriteEncrypted, true, Utf8, false, {FilterKind::Encrypt});
  target.AddFilter(FilterKind::Sha256);
  target.AddFilter(FilterKind::Sha256);
  EXPECT_EQ(target.Filters(), std::vector<FilterKind>{FilterKind::Sha256});
  // The digest is no longer all zeros, which shows that adding Sha256 switched hashing on even
  // though the constructor's last argument was false.
  EXPECT_NE(target.GetSha256Hex(), std::string(64, '0'));
}

}  // namespace
}  // namespace Velqa::Telemetry

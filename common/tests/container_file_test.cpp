/*
 * Tests reading signed, encrypted container files and the bounded zstd decompression behind them.
 * The fixture writes bytes under a temporary system root and returns the matching C:\ProgramData
 * path for ContainerFile. WriteContainer builds valid files from fresh keys, while Frame and
 * WithWindow hand-build zstd frames to probe the ceiling with tiny inputs. A container is key:
 * value header lines, a dashed separator line, the encrypted body, a line separator, then the
 * signature over everything before it.
 */
#include "common/container_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "common/encrypted_container.h"
#include "common/testing/error_of.h"
#include "common/tests/container_keys.h"
#include "platform/processes/code_integrity.h"
#include "platform/testing/temp_root.h"

using namespace Velqa::EncryptedContainer;
using SealedContainer = Velqa::EncryptedContainer::EncryptedContainer;
using Velqa::Testing::ErrorOf;
using Bytes = std::vector<unsigned char>;
using Header = std::vector<std::pair<std::string, std::string>>;

namespace {

// A zstd frame made by hand: `declared` content size (none when negative) and
// RLE blocks of the given sizes, so a frame can claim and hold any size cheaply.
Bytes Frame(long long declared, std::initializer_list<unsigned> blocks) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD};
  frame.push_back(declared < 0 ? 0x00 : 0xC0);  // no size, or an 8-byte size
  frame.push_back(0x00);                          // 1 KiB window
  // The declared size is written as eight little-endian bytes, or left out when declared is
  // negative, matching the descriptor byte above.
  for (int i = 0; declared >= 0 && i < 8; ++i) frame.push_back(static_cast<unsigned char>(declared >> (8 * i)));
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Each block header is three little-endian bytes: bit 0 marks the last block, 1 in bits 1-2
    // selects RLE, and the size starts at bit 3. A lone 600-byte block gives 1 | 2 | 4800 = 4803.
    // RLE repeats the single 'z' that follows, so every accepted output here is all 'z'.
    const unsigned header = (i + 1 == blocks.size() ? 1u : 0u) | 1u << 1 | blocks.begin()[i] << 3;
    frame.insert(frame.end(), {static_cast<unsigned char>(header), static_cast<unsigned char>(header >> 8),
                               static_cast<unsigned char>(header >> 16), 'z'});
  }
  return frame;
}

// The same frame asking for a decoding window of 2^log bytes.
Bytes WithWindow(Bytes frame, int log) {
  // The window exponent is stored from bit 3 and counted from 10, so log 20 stores 10 << 3 = 80
  // and asks for a 1 MiB window.
  frame[5] = static_cast<unsigned char>((log - 10) << 3);
  return frame;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ContainerFileTest : public ::testing::Test {
 protected:
  ContainerFileTest() : keys(ContainerKeys::MakeKeyPair()) {}

  // Truncates any earlier file of that name and returns the Windows-style path that ContainerFile
  // resolves to the same file.
  std::string Put(const std::string& name, const Bytes& bytes) {
    std::ofstream(root.DriveC() / "ProgramData" / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return "C:\\ProgramData\\" + name;
  }
  std::string Put(const std::string& name, const std::string& text) { return Put(name, Bytes(text.begin(), text.end())); }

  Platform::Testing::TempSystemRoot root;
  ContainerKeys::KeyPair keys;
  const Bytes content = Bytes(5000, 'a');
};

}  // namespace

TEST_F(ContainerFileTest, WrittenContainerReadsBackByteForByte) {
  for (const char* compression : {"zstd", "None", "none", "no-none-at-all"}) {
    Bytes body(content);
    body.push_back('\r');
    body.push_back('\n');  // the body may hold line separators; only the last one counts
    const auto path = Put("c.rdf", WriteContainer({{"Version", "1.0.12.7"}, {"Compression", compression}}, body,
                                                  keys.privateKey, keys.publicKey));
    ContainerFile file(path);
    EXPECT_EQ(file.GetData(keys.publicKey), body) << compression;
    EXPECT_EQ(file.GetVersion(), "1.0.12.7");
    EXPECT_EQ(file.GetVersionNumber().build, 12u);
    EXPECT_EQ(file.GetPath(), path);
  }
}

TEST_F(ContainerFileTest, ContentIsCachedAfterTheFirstRead) {
  const auto path = Put("c.rdf", WriteContainer({{"Version", "1.2.3.4"}}, content, keys.privateKey, keys.publicKey));
  ContainerFile file(path);
  ASSERT_EQ(file.GetData(keys.publicKey), content);
  // Neither the overwritten file nor the unrelated key is noticed, so GetData reads and verifies
  // once per ContainerFile and then returns cached bytes.
  Put("c.rdf", "garbage");
  EXPECT_EQ(file.GetData(ContainerKeys::MakeKeyPair().publicKey), content);
}

TEST_F(ContainerFileTest, DamageIsDetectedBeforeDecryption) {
  const Bytes good = WriteContainer({{"Version", "2.0.0.1"}}, content, keys.privateKey, keys.publicKey);
  // headerEnd is the index just past the separator line, the first byte of the encrypted body.
  const size_t headerEnd = std::string(good.begin(), good.end()).find("------\r\n") + 8;
  // One flipped bit in the header, inside the body, or near the end where the signature sits must
  // each fail verification.
  for (size_t index : {size_t{2}, headerEnd + 20, good.size() - 3}) {
    Bytes damaged = good;
    damaged[index] ^= 0x20;
    ContainerFile file(Put("d.rdf", damaged));
    const auto error = ErrorOf([&] { file.GetData(keys.publicKey); });
    // Either a plain mismatch or the verifier's own error text counts as a refusal.
    EXPECT_TRUE(error == "Container signature doesn't match" || error.rfind("EVP_DigestVerifyFinal returned -1", 0) == 0)
        << index << ": " << error;
  }
  // Header values stay readable without any check.
  Bytes damagedBody = good;
  damagedBody[headerEnd + 5] ^= 1;
  EXPECT_EQ(ContainerFile(Put("e.rdf", damagedBody)).GetVersion(), "2.0.0.1");
}

TEST_F(ContainerFileTest, BrokenFilesFailWithTheirTexts) {
  // The cases are an empty file, a separator ending in a bare LF, a blank line where the separator
  // belongs, and a header and body with no signature line.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Container file is broken, can't read data."},
      {"------\n", "Container signature is broken"},
      {"Version: 1\r\n\r\nmore\r\n", "Container header is broken: "},
      {"Version: 1\r\n------\r\nbody\r\n", "Verify: signature is empty"},
  };
  for (const auto& c : cases) {
    ContainerFile file(Put("b.rdf", c.text));
    EXPECT_EQ(ErrorOf([&] { file.GetData(keys.publicKey); }), c.error) << c.text;
  }
  // A missing file fails the same way for data and for a header value, so header reads open the
  // file too.
  ContainerFile missing("C:\\ProgramData\\missing.rdf");
  EXPECT_EQ(ErrorOf([&] { missing.GetData(keys.publicKey); }), "Container file is broken, can't open it.");
  EXPECT_EQ(ErrorOf([&] { missing.GetValue("Version"); }), "Container file is broken, can't open it.");
  // A repeated key resolves to its last value, and the leading line without a colon does not stop
  // the header from parsing.
  ContainerFile twice(Put("t.rdf", "RDF\r\nVersion: 1.0.0.1\r\nVersion: 1.0.0.2\r\n------\r\n"));
  EXPECT_EQ(twice.GetVersion(), "1.0.0.2");
  EXPECT_EQ(ErrorOf([&] { twice.GetValue("Other"); }), "The container file does not have the key: Other");
}

TEST_F(ContainerFileTest, FallbackKeyOnlyWhenAllowed) {
  const auto fallback = ContainerKeys::MakeKeyPair();
  // Only the fallback public key verifies this file. Each check builds a new ContainerFile because
  // a successful read is cached and would answer later calls.
  const auto path = Put("f.rdf", WriteContainer({{"Version", "1.0.0.0"}}, content, fallback.privateKey, fallback.publicKey));
  EXPECT_EQ(ErrorOf([&] { ContainerFile(path).GetData(keys.publicKey, fallback.publicKey, false); }),
            "Container signature doesn't match");
  EXPECT_EQ(ErrorOf([&] { ContainerFile(path).GetData(keys.publicKey, "", true); }), "Container signature doesn't match");
  EXPECT_EQ(ContainerFile(path).GetData(keys.publicKey, fallback.publicKey, true), content);

  // Through the machine's code-integrity state: test signing off by default.
  EXPECT_EQ(ErrorOf([&] { ContainerFile(path).GetData(keys.publicKey, fallback.publicKey); }),
            "Container signature doesn't match");
  // The two-argument form allows the fallback only while test signing is on in the code-integrity
  // state.
  Platform::SetTestSigning(true);
  EXPECT_EQ(ContainerFile(path).GetData(keys.publicKey, fallback.publicKey), content);
}

TEST(ContainerVersion, ParsesFourNumbersUpTo65535) {
  // Each of the four numbers may reach 65535, and text after the fourth is ignored.
  EXPECT_EQ(ParseContainerVersion("65535.0.0.1").major, 65535u);
  EXPECT_EQ(ParseContainerVersion("1.2.3.4 trailing").revision, 4u);
  for (const char* bad : {"1.2.3", "1.2.3.65536", "1,2,3,4", "a.b.c.d", ""})
    EXPECT_EQ(ErrorOf([&] { ParseContainerVersion(bad); }), "The container version has wrong format") << bad;
}

TEST(Compression, RoundTripsLargeAndEmptyBuffersAndRefusesCutFrames) {
  Compression compression;
  Bytes data;
  // Thirteen byte values repeat through 300000 bytes, so compression must shrink the data more
  // than tenfold.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<unsigned char>(i * 7 % 13));
  Bytes packed = data;
  compression.Compress(packed);
  ASSERT_LT(packed.size(), data.size() / 10) << "a highly compressible input: output larger than the input";
  Bytes unpacked = packed;
  compression.Decompress(unpacked);
  EXPECT_EQ(unpacked, data);

  Bytes empty;
  compression.Decompress(empty);
  EXPECT_TRUE(empty.empty());

  // Half a valid stream and bytes that are not a frame both fail with the same prefix.
  Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
  EXPECT_EQ(ErrorOf([&] { compression.Decompress(cut); }).rfind("Error during stream decompression: ", 0), 0u);
  Bytes garbage = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ErrorOf([&] { compression.Decompress(garbage); }).rfind("Error during stream decompression: ", 0), 0u);
}

TEST(Compression, OutputIsBoundByTheDeclaredSizeAndTheCeiling) {
  // With a 1000-byte ceiling, a declared size is checked before decoding ('would exceed'), even a
  // terabyte claim held in one byte. Undeclared content is counted while decoding ('exceeds'). The
  // count runs across concatenated frames, so 500 + 501 fails though each frame fits alone. Twenty
  // bytes after a declared 10 fail with any text, since the empty refusal matches every message.
  struct Case {
    const char* what;
    Bytes input;
    size_t expected;      // bytes of output when accepted
    const char* refusal;  // part of the error when refused
  } cases[] = {
      {"declared, at the ceiling", Frame(1000, {1000}), 1000, nullptr},
      {"declared, over the ceiling", Frame(1001, {1001}), 0, "the content would exceed 1000 bytes"},
      {"declaring a terabyte", Frame(1LL << 40, {1}), 0, "the content would exceed 1000 bytes"},
      {"holding more than declared", Frame(10, {10, 10}), 0, ""},
      {"undeclared, at the ceiling", Frame(-1, {600, 400}), 1000, nullptr},
      {"undeclared, over the ceiling", Frame(-1, {600, 401}), 0, "the content exceeds 1000 bytes"},
      {"two frames, at the ceiling", Frame(-1, {500}) + Frame(500, {500}), 1000, nullptr},
      {"two frames, over the ceiling", Frame(-1, {500}) + Frame(-1, {501}), 0, "the content exceeds 1000 bytes"},
      {"asking a window past the ceiling", WithWindow(Frame(-1, {10}), 20), 0, "too much memory"},
  };
  for (const auto& c : cases) {
    Bytes data = c.input;
    try {
      // Refusals must arrive as system_error; any other exception type escapes this catch and
      // fails the test.
      Compression(1000).Decompress(data);
      EXPECT_FALSE(c.refusal) << c.what;
      EXPECT_EQ(data, Bytes(c.expected, 'z')) << c.what;
    } catch (const std::system_error& e) {
      ASSERT_TRUE(c.refusal) << c.what << ": " << e.what();
      EXPECT_EQ(e.code().value(), 1392) << c.what;
      EXPECT_EQ(std::string(e.what()).rfind("Error during stream decompression: ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST_F(ContainerFileTest, SignedBodyThatWouldExpandPastTheCeilingIsRefused) {
  // Signed and encrypted like any container, but the body claims a terabyte.
  const std::string header = "Version: 1.0.0.0\r\n------\r\n";
  // A single RLE block claiming 2^40 bytes of content, yet only a few bytes long.
  Bytes body = Frame(1LL << 40, {1});
  SealedContainer container(keys.privateKey, keys.publicKey);
  // The body is encrypted in place, then signed with the header, so verification passes and the
  // refusal must come from decompressing the decrypted body. There is no Compression entry, yet
  // the expected error shows decompression still runs.
  container.Encrypt(body);
  Bytes file = Bytes(header.begin(), header.end()) + body;
  Bytes signature;
  container.Sign(file, signature);
  file = file + Bytes{'\r', '\n'} + signature;

  ContainerFile bomb(Put("bomb.rdf", file));
  try {
    bomb.GetData(keys.publicKey);
    ADD_FAILURE() << "a body past the ceiling was handed out";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 1392);
    EXPECT_EQ(std::string(e.what()).rfind("Error during stream decompression: the content would exceed ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(bomb.GetVersion(), "1.0.0.0");
}

// The cache files' key and IV come from the product configuration; a malformed
// value falls back to the built-in one and is never written to the log.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "caching/cache_cipher.h"
#include "caching/tests/cache_testing.h"
#include "common/json_storage.h"

namespace {

using namespace CacheTesting;
using namespace Velqa::Caching;

// Fixture over the shared cache folder with a JSON configuration whose file path is set; a test
// Sets keys in it before ReadCacheFileKeys when it wants configured values.
class CacheFileKeysSetting : public CacheFolder {
 protected:
  CacheFileKeysSetting() { config.SetFilePath(L"C:\\cache\\Tarvex.json"); }

  using Pass = void (*)(CacheCipherContext&, std::istream&, std::ostream&);
  // Each call builds a fresh cipher context from the keys, so no state carries over between an
  // Encrypt and a Decrypt; the pass reads the whole text from an in-memory stream and its output
  // comes back as one string.
  static std::string Run(Pass pass, const CacheFileKeys& keys, const std::string& text) {
    auto context = MakeCacheCipherContext(keys);
    std::istringstream in(text);
    std::ostringstream out;
    pass(*context, in, out);
    return out.str();
  }
  std::string Encrypt(const CacheFileKeys& keys, const std::string& plain) { return Run(&EncryptCacheFile, keys, plain); }
  std::string Decrypt(const CacheFileKeys& keys, const std::string& file) { return Run(&DecryptCacheFile, keys, file); }

  Velqa::JsonStorage config;
};

TEST_F(CacheFileKeysSetting, DefaultsAreTheBuiltInValues) {
  // A URL cache header with no items; Crypt(plain, true) is the helper's encryption, so equality
  // shows the keys read from an empty configuration give the same bytes, and nothing is logged
  // about them.
  const std::string plain = "0 0 0 " + Text(Identifier(kUrlGuid));
  EXPECT_EQ(Encrypt(ReadCacheFileKeys(config), plain), Crypt(plain, true));
  EXPECT_EQ(log.Count("Cache.File"), 0U);
}

TEST_F(CacheFileKeysSetting, ConfiguredValuesAreUsedAndMalformedOnesFallBackUnlogged) {
  // The key mixes upper and lower case hex and is accepted; the IV is not hex, so only it falls
  // back and is logged by its setting name.
  const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  const std::string badIv = "secret-not-hex-secret-not-hex-12";
  config.Set("Cache.FileKey", key);
  config.Set("Cache.FileIv", badIv);
  const CacheFileKeys keys = ReadCacheFileKeys(config);
  EXPECT_EQ(std::string(keys.key.begin(), keys.key.end()), FromHex(key));
  EXPECT_EQ(std::string(keys.iv.begin(), keys.iv.end()), FromHex(kIvHex));
  EXPECT_EQ(log.Count("Cache.FileIv"), 1U);
  EXPECT_EQ(log.Count("Cache.FileKey"), 0U);
  // No log line may carry any part of the rejected IV or the start of the configured key.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("00112233"), std::string::npos) << line.message;
  }
  const std::string plain = "text under another key";
  // Under a key other than the default the output must differ from the helper's encryption.
  EXPECT_NE(Encrypt(keys, plain), Crypt(plain, true));
}

// Lengths around a cipher block and around the pieces a file is read in.
TEST_F(CacheFileKeysSetting, DecryptionGivesBackThePlainTextOfEveryLength) {
  const CacheFileKeys keys = ReadCacheFileKeys(config);
  // Empty input, lengths around the 16-byte block, around one 65536-byte read, and more than two
  // reads.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 65535, 65536, 65537, 2 * 65536 + 5};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    std::string plain(length, '\0');
    // The i / 251 term shifts the pattern so it does not repeat in step with block or read
    // boundaries; for i = 251 the value is 1757 + 1, truncated to a char.
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>(i * 7 + i / 251);
    const std::string file = Crypt(plain, true);
    // Both directions are compared with the helper's one-shot crypt, so reading in pieces must
    // give the same bytes at every boundary.
    EXPECT_EQ(Decrypt(keys, file), plain);
    EXPECT_EQ(Encrypt(keys, plain), file);
  }
}

}  // namespace

#pragma once
// The cache files' cipher: AES-256-CFB128 over the whole plain text, the same
// key and IV for every cache and every write; and the integrity identifier that
// ties a file to one cache kind and one installation.

#include <array>
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <openssl/evp.h>

namespace Velqa {
class JsonStorage;
}

namespace Velqa::Caching {

struct CacheFileKeys {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
};

// "Cache.FileKey" (64 hexadecimal digits) and "Cache.FileIv" (32) of the product
// configuration; a missing value gives the built-in one, a malformed one too, with
// a Warning that names the setting but never its value.
CacheFileKeys ReadCacheFileKeys(JsonStorage& configuration);

struct CacheCipherContext {
  CacheFileKeys keys;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher{nullptr, &EVP_CIPHER_CTX_free};
};

// Keys from the product configuration; empty when the cipher state cannot be made.
std::unique_ptr<CacheCipherContext> MakeCacheCipherContext();
std::unique_ptr<CacheCipherContext> MakeCacheCipherContext(const CacheFileKeys& keys);

// "{guid}:{random id}"; an empty random id raises std::runtime_error.
std::string MakeIntegrityIdentifier(const std::string& cacheGuid, const std::string& randomId);

// Up to `count` bytes; 0 at the end. A failed read other than at the end raises
// "Can't read encrypted content from stream.".
std::size_t ReadEncryptedContent(std::istream& input, char* buffer, std::size_t count);

// The whole stream through the cipher in 16-byte pieces; each raises std::runtime_error.
void EncryptCacheFile(CacheCipherContext& context, std::istream& plainText, std::ostream& file);
void DecryptCacheFile(CacheCipherContext& context, std::istream& file, std::ostream& plainText);

}  // namespace Velqa::Caching

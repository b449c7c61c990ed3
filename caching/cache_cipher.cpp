/*
 * Encrypts and decrypts cache files with AES-256 in CFB-128 mode, using a key and IV read from
 * configuration as hexadecimal text, with built-in defaults when a setting is malformed.
 * MakeCacheCipherContext copies the keys into a context holding one OpenSSL cipher context, which
 * EncryptCacheFile and DecryptCacheFile each reset before use, so a context serves one pass at a
 * time. Encryption streams through the shared CipherPass loop in 64 KiB chunks, while decryption
 * builds the CFB key stream itself from ECB over whole blocks. Temporary copies of key bytes are
 * wiped with OPENSSL_cleanse after use.
 */
#include "caching/cache_cipher.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/json_storage.h"
#include "common/logging.h"

namespace Velqa::Caching {
namespace {

const Logging::Logger g_log("Cache", "Cipher");

// Every installation must read the files of every other build: fixed defaults.
constexpr char kDefaultKey[] = "6c1f0a9d3e7b52c84a06f1d9b2e35c7a18d04f6e9a3b7c2150e8d61fa4c93b07";
constexpr char kDefaultIv[] = "3a9e51c70b4d28f6e1a57c93d06b2f48";

// Either letter case is accepted; any other character gives -1, which ParseHex treats as failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2*N digits become N bytes, for example "3A" gives 3 << 4 | 10 = 0x3A; on any failure
// `out` keeps its old value because the bytes are built in a local array first.
template <std::size_t N>
bool ParseHex(std::string_view text, std::array<unsigned char, N>& out) {
  if (text.size() != N * 2) return false;
  std::array<unsigned char, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  out = bytes;
  // The local copy is wiped so the parsed bytes remain only in `out`.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return true;
}

template <std::size_t N>
void ReadKeySetting(JsonStorage& configuration, const char* name, const char* fallback,
                    std::array<unsigned char, N>& out) {
  std::string text = configuration.Get(name, fallback);
  // A value that is not exactly N*2 hexadecimal digits logs a warning and is replaced by the
  // fallback.
  if (!ParseHex(text, out)) {
    Logging::LogWarning(g_log, "The setting {} is not {} hexadecimal digits; the default is used", name, N * 2);
    ParseHex(std::string_view(fallback), out);
  }
  // The setting text is the key in hex form, so it is wiped as well before the string releases its
  // memory.
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

CacheFileKeys ReadCacheFileKeys(JsonStorage& configuration) {
  CacheFileKeys keys;
  // Each setting falls back on its own, so a malformed IV leaves a valid configured key in use.
  ReadKeySetting(configuration, "Cache.FileKey", kDefaultKey, keys.key);
  ReadKeySetting(configuration, "Cache.FileIv", kDefaultIv, keys.iv);
  return keys;
}

std::unique_ptr<CacheCipherContext> MakeCacheCipherContext(const CacheFileKeys& keys) {
  auto context = std::make_unique<CacheCipherContext>();
  context->keys = keys;
  context->cipher.reset(EVP_CIPHER_CTX_new());
  // If the OpenSSL context cannot be allocated, the caller gets nullptr rather than a context
  // without a cipher.
  if (!context->cipher) return nullptr;
  EVP_CIPHER_CTX_reset(context->cipher.get());
  return context;
}

std::unique_ptr<CacheCipherContext> MakeCacheCipherContext() {
  CacheFileKeys keys = ReadCacheFileKeys(GetConfigStorage());
  auto context = MakeCacheCipherContext(keys);
  // The context now holds its own copy of the keys, so this local copy is wiped.
  OPENSSL_cleanse(&keys, sizeof(keys));
  return context;
}

// The result joins the two parts as "guid:random", for example "abc" and "42" give "abc:42"; an
// empty random id throws instead.
std::string MakeIntegrityIdentifier(const std::string& cacheGuid, const std::string& randomId) {
  if (randomId.empty())
    throw std::runtime_error("random id was not initialized, creation of integrity identifier failed");
  return fmt::format("{}:{}", cacheGuid, randomId);
}

// A short last read sets both failbit and eofbit and returns the bytes read; a failure without eof
// throws, and 0 is returned only at the end, which ends the callers' loops.
std::size_t ReadEncryptedContent(std::istream& input, char* buffer, std::size_t count) {
  input.read(buffer, static_cast<std::streamsize>(count));
  if ((input.fail() || input.bad()) && !input.eof()) throw std::runtime_error("Can't read encrypted content from stream.");
  return static_cast<std::size_t>(input.gcount());
}

namespace {

// One direction of the cipher; the texts name the direction.
struct CipherPass {
  // The OpenSSL entry points for one direction, so Run serves both encryption and decryption.
  int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
  int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  int (*finish)(EVP_CIPHER_CTX*, unsigned char*, int*);
  const char* resetFailed;
  const char* initFailed;
  const char* updateFailed;
  const char* writeFailed;
  const char* finalFailed;
  const char* finalWriteFailed;
};

const CipherPass kEncrypt{&EVP_EncryptInit_ex,
                          &EVP_EncryptUpdate,
                          &EVP_EncryptFinal_ex,
                          "Can't encrypt file, context can't be resetted.",
                          "Can't encrypt file init failed.",
                          "Can't encrypt file encrypt buffer is invalid.",
                          "Can't encrypt file write failed.",
                          "Can't encrypt file final encrypt buffer is invalid.",
                          "Can't encrypt file final write failed."};

const CipherPass kDecrypt{&EVP_DecryptInit_ex,
                          &EVP_DecryptUpdate,
                          &EVP_DecryptFinal_ex,
                          "Can't decrypt file context can't be resetted.",
                          "Can't decrypt file init failed.",
                          "Can't decrypt file decrypt buffer is invalid.",
                          "Can't decrypt file write failed.",
                          "Can't decrypt file final decrypt buffer is invalid.",
                          "Can't decrypt file final write failed."};

// Run resets the context, starts it with the key and IV, feeds chunks until input ends, then
// writes whatever the final call produces.
void Run(const CipherPass& pass, CacheCipherContext& context, std::istream& input, std::ostream& output) {
  EVP_CIPHER_CTX* cipher = context.cipher.get();
  if (!cipher || EVP_CIPHER_CTX_reset(cipher) != 1) throw std::runtime_error(pass.resetFailed);
  // A failed start would otherwise pass for an empty file.
  if (pass.init(cipher, EVP_aes_256_cfb128(), nullptr, context.keys.key.data(), context.keys.iv.data()) != 1)
    throw std::runtime_error(pass.initFailed);
  // A stream cipher: the chunk size changes nothing but the number of calls.
  constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> in(kChunk);
  // The extra EVP_MAX_BLOCK_LENGTH bytes cover block modes that can output more than their input;
  // CFB outputs exactly its input.
  std::vector<unsigned char> out(kChunk + EVP_MAX_BLOCK_LENGTH);
  int produced = 0;
  // An empty input skips the loop, so only the final call runs and nothing is written.
  while (const std::size_t count = ReadEncryptedContent(input, in.data(), in.size())) {
    if (pass.update(cipher, out.data(), &produced, reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(count)) != 1)
      throw std::runtime_error(pass.updateFailed);
    if (!output.write(reinterpret_cast<const char*>(out.data()), produced)) throw std::runtime_error(pass.writeFailed);
  }
  if (pass.finish(cipher, out.data(), &produced) != 1) throw std::runtime_error(pass.finalFailed);
  if (!output.write(reinterpret_cast<const char*>(out.data()), produced)) throw std::runtime_error(pass.finalWriteFailed);
}

}  // namespace

void EncryptCacheFile(CacheCipherContext& context, std::istream& plainText, std::ostream& file) {
  Run(kEncrypt, context, plainText, file);
}

// CFB decryption needs no chaining: a plain block is its cipher block XOR the block
// cipher of the cipher block before it (the IV before the first). So the key stream
// of a whole chunk comes from one ECB pass over the cipher text shifted by a block,
// which the processor pipelines, instead of one dependent block after another.
void DecryptCacheFile(CacheCipherContext& context, std::istream& file, std::ostream& plainText) {
  // The AES block size.
  constexpr std::size_t kBlock = 16;
  EVP_CIPHER_CTX* cipher = context.cipher.get();
  if (!cipher || EVP_CIPHER_CTX_reset(cipher) != 1) throw std::runtime_error(kDecrypt.resetFailed);
  // ECB encryption without padding gives the bare block function, and CFB decryption also needs
  // the forward cipher, which is why Encrypt is called here.
  if (EVP_EncryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, context.keys.key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(cipher, 0) != 1)
    throw std::runtime_error(kDecrypt.initFailed);
  const auto blockCipher = [cipher](const unsigned char* in, std::size_t count, unsigned char* out) {
    int produced = 0;
    // Output must equal input in length; with padding off and whole blocks, ECB keeps this.
    if (count != 0 && (EVP_EncryptUpdate(cipher, out, &produced, in, static_cast<int>(count)) != 1 ||
                       static_cast<std::size_t>(produced) != count))
      throw std::runtime_error(kDecrypt.updateFailed);
  };
  const auto write = [&plainText](const unsigned char* bytes, std::size_t count) {
    if (!plainText.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count)))
      throw std::runtime_error(kDecrypt.writeFailed);
  };
  constexpr std::size_t kChunk = 64 * 1024;
  // `text` holds the bytes of an unfinished block carried over, then those read.
  std::vector<unsigned char> text(kBlock + kChunk);
  // Holds the key stream first, which is then XORed in place into plain text.
  std::vector<unsigned char> stream(kBlock + kChunk);
  unsigned char previous[kBlock];
  // Before the first block, the IV acts as the previous cipher block.
  std::memcpy(previous, context.keys.iv.data(), kBlock);
  std::size_t carried = 0;
  // New bytes land after the carried ones; carried is below 16, so the buffer of 16 + 64 KiB
  // always has room.
  while (const std::size_t count = ReadEncryptedContent(file, reinterpret_cast<char*>(text.data() + carried), kChunk)) {
    const std::size_t available = carried + count;
    // For example, 5 carried bytes plus 65536 read make 65541 available, so whole is 65536 and 5
    // bytes carry over.
    const std::size_t whole = available - available % kBlock;
    if (whole != 0) {
      // Key block j is the cipher of cipher-text block j-1: the first uses `previous`, and the
      // rest come from the text shifted by one block.
      blockCipher(previous, kBlock, stream.data());
      blockCipher(text.data(), whole - kBlock, stream.data() + kBlock);
      for (std::size_t i = 0; i < whole; ++i) stream[i] ^= text[i];
      // The last whole cipher block becomes `previous` for the next chunk.
      std::memcpy(previous, text.data() + whole - kBlock, kBlock);
      write(stream.data(), whole);
    }
    carried = available - whole;
    // When there was no whole block, source and destination coincide, which memmove allows.
    std::memmove(text.data(), text.data() + whole, carried);
  }
  // For example, a 20-byte file leaves 4 bytes here, decrypted with the first 4 bytes of the
  // cipher of its first block.
  if (carried != 0) {
    // The last, short block: the start of one more block of key stream.
    blockCipher(previous, kBlock, stream.data());
    for (std::size_t i = 0; i < carried; ++i) stream[i] ^= text[i];
    write(stream.data(), carried);
  }
}

}  // namespace Velqa::Caching

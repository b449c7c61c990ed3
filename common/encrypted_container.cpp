/*
 * Implements container cryptography over OpenSSL: in-place AES-256-GCM with a random 16-byte IV
 * prefixed and the 16-byte tag appended, and SHA-256 digest signatures with PEM keys. The cipher
 * key is 32 bytes taken from the public-key text. Each constructor initialises the library once
 * per process. OpenSSL objects live in shared pointers with their free functions. Every failure
 * throws std::runtime_error and leaves the caller's buffer untouched, because results replace it
 * only at the end. Sign needs the private key; Verify and both cipher directions use the
 * public-key text.
 */
#include "common/encrypted_container.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/checked_math.h"

namespace Velqa::EncryptedContainer {
namespace {

constexpr int kKeyLength = 32;
constexpr int kIvLength = 16;
constexpr int kTagLength = 16;
// Inputs of this many bytes or more are refused before their size is cast to int for the cipher
// calls.
constexpr size_t kMaxCipherInput = 0x3FFFFFFF;
constexpr int kSignatureAttempts = 5;

// Free is a template argument, so the deleter lambda captures nothing.
template <typename T, void (*Free)(T*)>
std::shared_ptr<T> Own(T* object) {
  return std::shared_ptr<T>(object, [](T* p) { Free(p); });
}

// Needed because BIO_free returns int while Own requires a function returning void.
void FreeBio(BIO* bio) { BIO_free(bio); }

// Takes the oldest error off the calling thread's OpenSSL queue.
std::string GetOpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "No OpenSSL error (error queue empty)";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

[[noreturn]] void Fail(const char* text) { throw std::runtime_error(text); }
// The pattern holds one "{}" that receives the OpenSSL error text; fmt::runtime is used because
// the pattern is not a compile-time string.
[[noreturn]] void FailWithSslError(const char* pattern) {
  throw std::runtime_error(fmt::format(fmt::runtime(pattern), GetOpenSslErrorText()));
}

// The mutex and flag make this run once per process, and a failure leaves the flag unset so the
// next constructor tries again. OPENSSL_INIT_NO_ATEXIT stops OpenSSL from registering its own
// cleanup, so it is registered here. If that registration fails, cleanup runs at once and the
// constructor throws.
void InitialiseLibrary() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return;
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT,
                          nullptr) != 1)
    Fail("OPENSSL_init_crypto failed");
  if (std::atexit(OPENSSL_cleanup) != 0) {
    OPENSSL_cleanup();
    Fail("Failed to register OPENSSL_cleanup via atexit");
  }
  done = true;
}

std::shared_ptr<EVP_CIPHER_CTX> GetCipher(bool encrypt) {
  // Only the algorithm and direction are chosen here; the key and IV are loaded later by
  // SetKeyAndIv.
  auto cipher = Own<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>(EVP_CIPHER_CTX_new());
  if (!cipher || EVP_CipherInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 0)
    Fail("Can't init cipher");
  return cipher;
}

void SetKeyAndIv(EVP_CIPHER_CTX* cipher, const unsigned char* key, const unsigned char* iv, bool encrypt) {
  // The key and IV lengths are set before the init call that loads them.
  if (EVP_CIPHER_CTX_set_key_length(cipher, kKeyLength) == 0) Fail("Can't set key length for cipher");
  if (EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_IVLEN, kIvLength, nullptr) == 0)
    Fail("Can't set iv length for cipher");
  if (EVP_CipherInit_ex(cipher, nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 0)
    Fail("Can't set tag length for cipher");
  int produced = 0;
  static const unsigned char none = 0;
  if (EVP_CipherUpdate(cipher, nullptr, &produced, &none, 0) == 0) Fail("Can't update zero data");
}

std::vector<unsigned char> GenerateSignatureAttempt(EVP_PKEY* key, const std::vector<unsigned char>& data) {
  auto context = Own<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new());
  if (!context) FailWithSslError("Can't allocate CTX for signature: {}");
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    FailWithSslError("Can't initialize signature: {}");
  if (EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1) FailWithSslError("Can't update signature: {}");
  size_t length = 0;
  if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) FailWithSslError("Can't get signature length: {}");
  std::vector<unsigned char> signature(length, 0);
  if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1)
    FailWithSslError("Can't finalize signature: {}");
  signature.resize(length);
  return signature;
}

// Looks for a CR immediately followed by LF; the i + 1 < size bound keeps empty and one-byte
// inputs out of the loop.
bool HasLineSeparator(const std::vector<unsigned char>& bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') return true;
  return false;
}

}  // namespace

EncryptedContainer::EncryptedContainer(std::string publicKey) : EncryptedContainer(std::string(), std::move(publicKey)) {}

EncryptedContainer::EncryptedContainer(std::string privateKey, std::string publicKey)
    : m_privateKey(std::move(privateKey)), m_publicKey(std::move(publicKey)) {
  InitialiseLibrary();
}

// The key is the 32 bytes right after the first line feed of the public-key text, and fewer than
// 32 bytes there throw. Example: a line feed at index 3 takes bytes 4 through 35.
std::vector<unsigned char> EncryptedContainer::GetSymmetricKey() const {
  const auto lineFeed = m_publicKey.find('\n');
  if (m_publicKey.empty() || lineFeed == std::string::npos) Fail("Public key format invalid: Please define public key");
  if (m_publicKey.size() - lineFeed - 1 < kKeyLength) Fail("Public key length invalid: Please define public key");
  const auto* start = reinterpret_cast<const unsigned char*>(m_publicKey.data()) + lineFeed + 1;
  return std::vector<unsigned char>(start, start + kKeyLength);
}

void EncryptedContainer::Encrypt(std::vector<unsigned char>& data) {
  unsigned char iv[kIvLength];
  // RAND_poll reseeds before a fresh IV is drawn for every call, since GCM must not reuse an IV
  // under one key.
  if (RAND_poll() != 1 || RAND_bytes(iv, kIvLength) != 1) Fail("Can't initialize seed.");
  const auto key = GetSymmetricKey();
  auto cipher = GetCipher(true);
  SetKeyAndIv(cipher.get(), key.data(), iv, true);
  if (data.size() >= kMaxCipherInput) Fail("Buffer with data too big for cipher update");

  // Room for IV, ciphertext and tag. GCM ciphertext is as long as the plaintext, so a 100-byte
  // input becomes 16 + 100 + 16 = 132 bytes.
  std::vector<unsigned char> out(CheckedAdd<size_t>(data.size(), kIvLength + kTagLength));
  std::copy(iv, iv + kIvLength, out.begin());
  int produced = 0;
  if (EVP_EncryptUpdate(cipher.get(), out.data() + kIvLength, &produced, data.data(), static_cast<int>(data.size())) == 0)
    Fail("Can't update encryption");
  int final = 0;
  if (EVP_EncryptFinal_ex(cipher.get(), out.data() + kIvLength + produced, &final) == 0) Fail("Can't final encryption");
  const int cipherLength = CheckedAdd(produced, final);
  // The tag is available only after the final call and is written right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + kIvLength + cipherLength) == 0)
    Fail("Can't get tag length for cipher");
  out.resize(static_cast<size_t>(kIvLength + cipherLength + kTagLength));
  data = std::move(out);
}

void EncryptedContainer::Decrypt(std::vector<unsigned char>& data) {
  // 32 bytes, which equals IV plus tag because both are 16. Input must be longer than that, and
  // 132 bytes leave 100 of ciphertext.
  const int overhead = CheckedMultiply(kIvLength, 2);
  if (data.size() <= static_cast<size_t>(overhead)) Fail("Invalid length if data buffer");
  const size_t cipherLength = data.size() - static_cast<size_t>(overhead);
  if (cipherLength >= kMaxCipherInput) Fail("Buffer with data too big for cipher update");
  const auto key = GetSymmetricKey();
  auto cipher = GetCipher(false);
  // The IV is read from the first 16 bytes of the data.
  SetKeyAndIv(cipher.get(), key.data(), data.data(), false);

  std::vector<unsigned char> plain(cipherLength);
  int produced = 0;
  if (EVP_DecryptUpdate(cipher.get(), plain.data(), &produced, data.data() + kIvLength,
                        static_cast<int>(cipherLength)) == 0)
    Fail("Can't update decryption");
  // The expected tag, the last 16 bytes, must be set before the final call that checks it.
  if (EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, data.data() + data.size() - kTagLength) == 0)
    Fail("Can't set tag length for cipher");
  int final = 0;
  // A non-positive result means the tag did not match, so no plaintext is returned at all.
  if (EVP_DecryptFinal_ex(cipher.get(), plain.data() + produced, &final) <= 0) Fail("Can't final decryption");
  plain.resize(static_cast<size_t>(CheckedAdd(produced, final)));
  data = std::move(plain);
}

void EncryptedContainer::Sign(const std::vector<unsigned char>& data, std::vector<unsigned char>& signature) {
  auto bio = Own<BIO, FreeBio>(BIO_new(BIO_s_mem()));
  if (!bio) FailWithSslError("Can't allocate BIO for signature: {}");
  // The PEM text is copied into a memory BIO for the parser.
  if (BIO_write(bio.get(), m_privateKey.data(), static_cast<int>(m_privateKey.size())) <= 0)
    FailWithSslError("Can't write BIO private key for signature: {}");
  auto key = Own<EVP_PKEY, EVP_PKEY_free>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) FailWithSslError("Can't read BIO private key for signature: {}");
  // Each attempt signs anew, and the first signature without a CR LF pair is kept; one shorter
  // than 2 bytes cannot contain the pair. If all five attempts contain it, Sign throws.
  for (int attempt = 0; attempt < kSignatureAttempts; ++attempt) {
    auto candidate = GenerateSignatureAttempt(key.get(), data);
    if (candidate.size() < 2 || !HasLineSeparator(candidate)) {
      signature = std::move(candidate);
      return;
    }
  }
  Fail("Failed to generate signature without LINE_SEP pattern after multiple attempts");
}

bool EncryptedContainer::Verify(const std::vector<unsigned char>& data, const std::vector<unsigned char>& signature) {
  if (data.empty()) Fail("Verify: buffer is empty");
  if (signature.empty()) Fail("Verify: signature is empty");
  auto context = Own<EVP_MD_CTX, EVP_MD_CTX_free>(EVP_MD_CTX_new());
  if (!context) FailWithSslError("Can't allocate CTX for verify signature: {}");
  // A read-only BIO over the member's bytes, which live as long as this object.
  auto bio = Own<BIO, FreeBio>(BIO_new_mem_buf(m_publicKey.data(), static_cast<int>(m_publicKey.size())));
  if (!bio) FailWithSslError("Can't allocate BIO for verify signature: {}");
  EVP_PKEY* raw = nullptr;
  if (!PEM_read_bio_PUBKEY(bio.get(), &raw, nullptr, nullptr))
    FailWithSslError("Can't read public key from BIO for verify signature: {}");
  auto key = Own<EVP_PKEY, EVP_PKEY_free>(raw);
  if (!key) Fail("Public key is null after PEM_read_bio_PUBKEY");
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    FailWithSslError("Can't initialize digest for verify signature: {}");
  if (EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1)
    FailWithSslError("Can't update digest for verify signature: {}");
  // Cleared so that an error reported below comes from the verify call itself.
  ERR_clear_error();
  const int result = EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size());
  if (result < 0) {
    const unsigned long code = ERR_peek_error();
    throw std::runtime_error(fmt::format(
        "EVP_DigestVerifyFinal returned -1. Buffer size: {}, Signature size: {}, OpenSSL error code: {:#x}, error: {}",
        data.size(), signature.size(), code, GetOpenSslErrorText()));
  }
  // 1 means a valid signature; 0 is a mismatch and returns false; negative results have already
  // thrown above.
  return result > 0;
}

}  // namespace Velqa::EncryptedContainer

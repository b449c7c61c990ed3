/*
 * Provides the library's small cryptographic helpers on OpenSSL and the Windows API. MemoryKeySlot
 * keeps one secret as AES-128-CBC cipher text under the key and IV given to Init. Each plain copy
 * made here passes through PlainBuffer, which wipes its bytes with OPENSSL_cleanse when they are
 * cut off, moved over or released. DeriveDataFileKey fills the process-wide DataFileKey array: it
 * hashes the configured template, with the volume serial number put in, through Sha256Hex and
 * turns the hex digest back into 32 bytes. The rest maps CNG status codes to error codes and makes
 * GUIDs and random bytes.
 */
#include "telemetry_sdk/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/core/environment.h"
#include "platform/core/last_error.h"
#include "platform/core/random.h"
#include "platform/files/volume.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Sha256Hex feeds the digest in slices of at most this many bytes.
constexpr std::size_t kHashPiece = 10240;

// One pass of AES-128-CBC with padding over the input.
bool Crypt(bool encrypt, const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& iv,
           const std::uint8_t* input, std::size_t length, PlainBuffer& output) {
  // EVP_CipherUpdate takes an int length, and the output can grow by one block, so the input must
  // stay well below INT_MAX.
  if (length > static_cast<std::size_t>(INT_MAX) - 32) return false;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) return false;
  // A copy of the IV: the stored one never changes.
  std::array<std::uint8_t, 16> chain = iv;
  const bool init = EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), chain.data(),
                                      encrypt ? 1 : 0) == 1;
  // EVP_CipherInit_ex has already taken the IV into the context, so the local copy is wiped at
  // once.
  OPENSSL_cleanse(chain.data(), chain.size());
  if (!init) return false;
  // CBC with padding adds at most one 16-byte block, so length + 16 always holds the result. Final
  // writes right after the bytes Update produced.
  output.Resize(length + 16);
  int first = 0;
  int last = 0;
  if (EVP_CipherUpdate(context.get(), output.Data(), &first, input, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(context.get(), output.Data() + first, &last) != 1) {
    // A failed pass, such as bad padding on decryption, leaves the output empty rather than partly
    // filled.
    output.Resize(0);
    return false;
  }
  // Trims to the bytes actually produced. For example, encrypting 11 bytes gives first 0 and last
  // 16, so the output is 16 bytes long.
  output.Resize(static_cast<std::size_t>(first + last));
  return true;
}

}  // namespace

PlainBuffer::~PlainBuffer() {
  if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

// Wipes the bytes this buffer held before taking over the other's storage. The source is cleared
// so that it has nothing left to wipe.
PlainBuffer& PlainBuffer::operator=(PlainBuffer&& other) noexcept {
  if (this != &other) {
    if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes = std::move(other.m_bytes);
    other.m_bytes.clear();
  }
  return *this;
}

// Growing never leaves a plain copy behind in freed memory.
void PlainBuffer::Resize(std::size_t size) {
  // Within capacity the vector keeps its storage, so only the tail being cut off needs wiping.
  if (size <= m_bytes.capacity()) {
    if (size < m_bytes.size()) OPENSSL_cleanse(m_bytes.data() + size, m_bytes.size() - size);
    m_bytes.resize(size);
    return;
  }
  // Beyond capacity the bytes are copied into a new vector by hand and the old storage is wiped
  // before it is freed. Letting the vector grow by itself would free the old bytes without wiping
  // them.
  std::vector<std::uint8_t> larger(size);
  std::copy(m_bytes.begin(), m_bytes.end(), larger.begin());
  if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
  m_bytes = std::move(larger);
}

bool MemoryKeySlot::Init(const std::uint8_t* secret, std::size_t secretLength, const std::uint8_t* iv) {
  // Clear runs first, so a failed Init leaves the slot not ready, with any earlier key and value
  // gone.
  Clear();
  if (!secret || secretLength != m_key.size() || !iv) return false;
  std::memcpy(m_key.data(), secret, m_key.size());
  std::memcpy(m_iv.data(), iv, m_iv.size());
  m_ready = true;
  return true;
}

bool MemoryKeySlot::Protect(const void* value, std::size_t length) {
  if (!m_ready || !value) return false;
  // The earlier value is dropped before any check below, so a failed Protect leaves the slot empty
  // rather than holding the old value.
  if (!m_cipherText.empty()) OPENSSL_cleanse(m_cipherText.data(), m_cipherText.size());
  m_cipherText.clear();
  m_holdsValue = false;
  if (length >= 0xFFFFFFFFu) return false;
  // The value and its terminating zero, from a copy: the caller's text need not end in one.
  PlainBuffer plain(length + 1);
  std::memcpy(plain.Data(), value, length);
  PlainBuffer cipher;
  if (!Crypt(true, m_key, m_iv, plain.Data(), plain.Size(), cipher)) return false;
  // The cipher text is copied out, and the PlainBuffer wipes its own copy when released. For
  // example, a 10-character value plus its zero is 11 bytes, stored as 16 bytes of cipher text.
  m_cipherText.assign(cipher.Data(), cipher.Data() + cipher.Size());
  m_holdsValue = true;
  return true;
}

PlainBuffer MemoryKeySlot::Unprotect() const {
  PlainBuffer plain;
  // Each failure gives an empty buffer, so callers test Empty() rather than a status.
  if (!m_holdsValue) return plain;
  if (!Crypt(false, m_key, m_iv, m_cipherText.data(), m_cipherText.size(), plain)) return PlainBuffer();
  return plain;
}

void MemoryKeySlot::Clear() {
  OPENSSL_cleanse(m_key.data(), m_key.size());
  OPENSSL_cleanse(m_iv.data(), m_iv.size());
  if (!m_cipherText.empty()) OPENSSL_cleanse(m_cipherText.data(), m_cipherText.size());
  m_cipherText.clear();
  m_ready = false;
  m_holdsValue = false;
}

bool GenerateRandomBytes(void* buffer, std::size_t length) {
  if (!buffer) return false;
  if (length == 0) return true;
  return Platform::KernelRandom(buffer, length);
}

// A function-local static, so every caller shares this one array until DeriveDataFileKey fills it.
std::array<std::uint8_t, 32>& DataFileKey() {
  static std::array<std::uint8_t, 32> key{};
  return key;
}

void ClearDataFileKey() { OPENSSL_cleanse(DataFileKey().data(), DataFileKey().size()); }

DWORD DeriveDataFileKey(JsonStorage& configuration) {
  // The old key is wiped first, so a failure below never leaves an earlier derivation in place.
  ClearDataFileKey();
  wchar_t windows[260] = {};
  const UINT length = GetWindowsDirectoryW(windows, 260);
  std::wstring root = L"C:\\";
  // Takes the drive root of the Windows directory, e.g. "D:\" from "D:\Windows". A failed or
  // unusual answer keeps "C:\".
  if (length >= 3 && length < 260 && windows[1] == L':') root = std::wstring(windows, 3);
  DWORD serial = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
    return ERROR_FUNCTION_FAILED;
  // The serial takes the place of "%X" in the template, as text: the setting is
  // never used as a format.
  std::string text = configuration.Get(kDataKeyTemplateSetting, kDefaultDataKeyTemplate);
  if (text.find("%X") == std::string::npos) {
    LogMessage(L"[w] [DataKey] The template has no serial placeholder; the built-in one is used");
    text = kDefaultDataKeyTemplate;
  }
  char hex[9];
  // The serial is written as upper-case hex without leading zeros, at most 8 digits, so hex[9]
  // fits it with its zero. A serial of 0x1A2B gives "1A2B".
  std::snprintf(hex, sizeof hex, "%X", serial);
  // Only the first "%X" is replaced; any later one stays as text.
  text.replace(text.find("%X"), 2, hex);
  char digest[65] = {};
  const DWORD result = Utils::Sha256Hex(text.data(), text.size(), digest);
  OPENSSL_cleanse(text.data(), text.size());
  // The key is filled only from a full 64-digit digest. The lambda handles only '0'-'9' and
  // 'a'-'f', which is what Sha256Hex writes, so "3f" becomes 0x3F.
  if (result == 0 && std::strlen(digest) == 64) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < 32; ++i)
      DataFileKey()[i] = static_cast<std::uint8_t>(value(digest[2 * i]) << 4 | value(digest[2 * i + 1]));
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return result;
}

DWORD DeriveDataFileKey() { return DeriveDataFileKey(GetConfigStorage()); }

// Known CNG failures map to their own codes. Success (0) and any unknown status give the fallback,
// and only the unknown status is logged.
ErrorCode MapStatusToErrorCode(NTSTATUS status, ErrorCode fallback, const wchar_t* context) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0: return fallback;
    case 0xC0000008: return ErrorCode::BCryptStatusInvalidHandle;
    case 0xC000000D: return ErrorCode::BCryptStatusInvalidParameter;
    case 0xC0000023: return ErrorCode::BCryptStatusBufferTooSmall;
    case 0xC00000BB: return ErrorCode::BCryptStatusNotSupported;
    case 0xC0000206: return ErrorCode::BCryptStatusInvalidBufferSize;
    case 0xC000A002: return ErrorCode::BCryptStatusAuthTagMismatch;
    default: break;
  }
  if (context && *context)
    LogMessage(L"[e] %s, ErrorCode %S, Win32 error %#010x", context, ErrorCodeName(fallback),
               static_cast<std::uint32_t>(status));
  return fallback;
}

namespace Utils {

DWORD Sha256Hex(const void* bytes, std::size_t length, char (&output)[65]) {
  // A null input is accepted only with zero length, which hashes the empty input.
  if (!bytes && length) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return ERROR_FUNCTION_FAILED;
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  for (std::size_t done = 0; done < length;) {
    const std::size_t piece = std::min(kHashPiece, length - done);
    if (EVP_DigestUpdate(context.get(), at + done, piece) != 1) return ERROR_FUNCTION_FAILED;
    done += piece;
  }
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1 || size != 32) return ERROR_FUNCTION_FAILED;
  constexpr char kDigits[] = "0123456789abcdef";
  // Each digest byte becomes two digits, high nibble first, so 0xA5 becomes "a5".
  for (std::size_t i = 0; i < 32; ++i) {
    output[2 * i] = kDigits[digest[i] >> 4];
    output[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  output[64] = '\0';
  return 0;
}

GUID GenerateGuid() {
  GUID guid{};
  if (UuidCreate(&guid) == RPC_S_OK) return guid;
  // The fallback seeds a Mersenne Twister once from std::random_device. Each field then takes the
  // low bits of one draw.
  std::random_device device;
  std::mt19937 twister(device());
  guid.Data1 = twister();
  guid.Data2 = static_cast<std::uint16_t>(twister());
  guid.Data3 = static_cast<std::uint16_t>(twister());
  for (auto& byte : guid.Data4) byte = static_cast<std::uint8_t>(twister());
  return guid;
}

}  // namespace Utils
}  // namespace Velqa::Telemetry

/*
 * Protects data with AES-256-GCM under a key that belongs to a scope: one machine key, plus one
 * key per effective user id, each kept as a file in the machine's dpapi folder and created on
 * first use. Seal writes a header, authenticates that header together with a digest of the
 * optional entropy, and appends the nonce, the ciphertext and the tag. Open parses the same
 * layout, takes the key from the scope byte stored in the blob, and checks the tag before it
 * returns anything. Results go to callers in LocalAlloc memory. CryptBinaryToString encodes base64
 * or raw hex, and CryptStringToBinaryW decodes base64 only.
 */
#include "platform/security/dpapi.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/core/random.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"

namespace {

// Leading bytes of every blob; Open refuses any input that does not start with them.
constexpr std::array<BYTE, 4> kMagic = {'T', 'V', 'D', '1'};
constexpr size_t kKeySize = 32;
// A fresh random 12-byte GCM nonce is drawn for each blob and stored in it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The scope byte travels in the blob; Open refuses any value above kScopeMachine.
constexpr BYTE kScopeUser = 0;
constexpr BYTE kScopeMachine = 1;

using Key = std::array<BYTE, kKeySize>;

// The key file of one scope, created once (first writer wins) with owner-only access.
bool LoadKey(const std::string& name, Key& key) {
  const auto folder = Platform::MachineFolder("dpapi");
  ::chmod(folder.c_str(), 0700);
  const auto path = folder / name;
  // A first read, then on failure the creation of a key, then a second read, which returns
  // whichever key won the race.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(path, std::ios::binary);
    // Succeeds only when a full 32 bytes are read.
    if (in && in.read(reinterpret_cast<char*>(key.data()), key.size()) && in.gcount() == kKeySize) return true;
    if (attempt == 1) break;
    Key fresh;
    if (BCryptGenRandom(nullptr, fresh.data(), fresh.size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    // The temp file sits in the same folder so link stays on one file system; the pid keeps
    // processes from sharing a temp name.
    auto temp = folder / (name + ".tmp." + std::to_string(::getpid()));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fsync before link, so a key file that becomes visible already has all its bytes on disk.
    const bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link() refuses to replace, so a key another process made first stays.
    if (written) (void)::link(temp.c_str(), path.c_str());
    ::unlink(temp.c_str());
  }
  return false;
}

bool ScopeKey(BYTE scope, Key& key) {
  // The user key is chosen by the effective token's uid at call time, so the same blob opened
  // under another uid meets a different key.
  return LoadKey(scope == kScopeMachine ? "machine.key" : "user-" + std::to_string(Platform::EffectiveToken()->uid) + ".key", key);
}

std::array<BYTE, SHA256_DIGEST_LENGTH> EntropyDigest(const DATA_BLOB* entropy) {
  std::array<BYTE, SHA256_DIGEST_LENGTH> digest{};
  // Hashing turns any entropy into 32 bytes of authenticated data; null entropy and empty entropy
  // give the same digest and so open each other's blobs.
  SHA256(entropy && entropy->pbData ? entropy->pbData : reinterpret_cast<const BYTE*>(""),
         entropy ? entropy->cbData : 0, digest.data());
  return digest;
}

// Lets unique_ptr free the cipher context on every early return.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Blob: magic, scope, description length (4, LE) and UTF-8 text, nonce, ciphertext, tag.
// Everything before the ciphertext and the entropy are authenticated.
bool Seal(BYTE scope, const std::string& description, const DATA_BLOB* entropy, const BYTE* data, size_t size,
          std::vector<BYTE>& blob) {
  Key key;
  if (!ScopeKey(scope, key)) return false;
  blob.assign(kMagic.begin(), kMagic.end());
  blob.push_back(scope);
  const auto length = static_cast<uint32_t>(description.size());
  // Little-endian length, for example 300 gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(length >> (8 * i)));
  blob.insert(blob.end(), description.begin(), description.end());
  std::array<BYTE, kNonceSize> nonce;
  if (BCryptGenRandom(nullptr, nonce.data(), nonce.size(), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
  // Taken before the nonce is appended, so the authenticated header runs from the magic through
  // the description.
  const size_t headerSize = blob.size();
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  const auto digest = EntropyDigest(entropy);
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  int produced = 0;
  // GCM ciphertext is as long as the data, followed by the 16-byte tag.
  std::vector<BYTE> out(size + kTagSize);
  // The two passes with null output feed authenticated data only; the order header then digest
  // must match Open.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &produced, blob.data(), static_cast<int>(headerSize)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &produced, digest.data(), static_cast<int>(digest.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &produced, data, static_cast<int>(size)) != 1)
    return false;
  int final = 0;
  // For GCM, Final adds no bytes; the tag is written at offset `size`, right after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + produced, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + size) != 1)
    return false;
  // For 5 data bytes and a 2-byte description the blob is 4+1+4+2 header, 12 nonce, 5 cipher and
  // 16 tag, 44 bytes in all.
  blob.insert(blob.end(), out.begin(), out.end());
  return true;
}

DWORD Open(const DATA_BLOB* entropy, const BYTE* blob, size_t size, std::vector<BYTE>& clear, std::string& description) {
  const size_t fixed = kMagic.size() + 1 + 4;
  // At least 37 bytes: a 9-byte header with an empty description, the nonce, an empty ciphertext
  // and the tag.
  if (size < fixed + kNonceSize + kTagSize || std::memcmp(blob, kMagic.data(), kMagic.size()) != 0)
    return ERROR_INVALID_DATA;
  const BYTE scope = blob[kMagic.size()];
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(blob[kMagic.size() + 1 + i]) << (8 * i);
  // Bounding the length keeps header, nonce and tag within the size, so cipherSize cannot wrap.
  // With the 44-byte blob above: header 0..10, nonce 11..22, cipher 23..27, tag 28..43.
  if (scope > kScopeMachine || length > size - fixed - kNonceSize - kTagSize) return ERROR_INVALID_DATA;
  const size_t headerSize = fixed + length;
  const BYTE* nonce = blob + headerSize;
  const BYTE* cipher = nonce + kNonceSize;
  const size_t cipherSize = size - headerSize - kNonceSize - kTagSize;
  Key key;
  // The key comes from the blob's scope byte, not from the caller's flags.
  if (!ScopeKey(scope, key)) return NTE_BAD_KEY_STATE;
  const auto digest = EntropyDigest(entropy);
  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
  clear.assign(cipherSize, 0);
  int produced = 0;
  int final = 0;
  // The expected tag is set before Final, and Final fails when it does not match.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &produced, blob, static_cast<int>(headerSize)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &produced, digest.data(), static_cast<int>(digest.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), clear.data(), &produced, cipher, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<BYTE*>(cipher + cipherSize)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), clear.data() + produced, &final) != 1) {
    // Drops any plaintext written before the tag check failed.
    clear.clear();
    // A wrong key (another account's blob) and damaged data look alike here.
    return ERROR_INVALID_DATA;
  }
  // The description is handed out only after authentication succeeded.
  description.assign(reinterpret_cast<const char*>(blob + fixed), length);
  return ERROR_SUCCESS;
}

BOOL ToBlob(const void* data, size_t size, DATA_BLOB* out) {
  // The caller frees the result with LocalFree; empty data still gets an allocation and a zero
  // length.
  auto* memory = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
  if (!memory) return FALSE;
  if (size) std::memcpy(memory, data, size);
  out->pbData = memory;
  out->cbData = static_cast<DWORD>(size);
  return TRUE;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                      DWORD flags, DATA_BLOB* dataOut) {
  if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData)) return Platform::Fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> blob;
  // Only CRYPTPROTECT_LOCAL_MACHINE is read from the flags; the reserved and prompt arguments are
  // ignored.
  const BYTE scope = (flags & CRYPTPROTECT_LOCAL_MACHINE) ? kScopeMachine : kScopeUser;
  // Any failure in Seal, whether of the key, the random source or the cipher, is reported as
  // NTE_BAD_KEY_STATE.
  if (!Seal(scope, description ? Platform::ToUtf8(description) : std::string(), entropy, dataIn->pbData, dataIn->cbData,
            blob))
    return Platform::Fail(NTE_BAD_KEY_STATE);
  return ToBlob(blob.data(), blob.size(), dataOut);
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                        DWORD, DATA_BLOB* dataOut) {
  if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData)) return Platform::Fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> clear;
  std::string text;
  // Open fails with ERROR_INVALID_DATA for a malformed or unauthentic blob, and NTE_BAD_KEY_STATE
  // when the key cannot be loaded.
  if (const DWORD error = Open(entropy, dataIn->pbData, dataIn->cbData, clear, text); error != ERROR_SUCCESS)
    return Platform::Fail(error);
  // The description is returned in its own LocalAlloc block, terminator included.
  if (description) {
    const std::wstring wide = Platform::FromUtf8(text);
    *description = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (wide.size() + 1) * sizeof(wchar_t)));
    if (!*description) return FALSE;
    std::memcpy(*description, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  }
  const BOOL ok = ToBlob(clear.data(), clear.size(), dataOut);
  // Wipes the local plaintext copy; the caller's copy in dataOut remains.
  OPENSSL_cleanse(clear.data(), clear.size());
  return ok;
}

namespace {

// The text of CryptBinaryToString; false for flags it does not know.
bool EncodeBinary(const BYTE* binary, DWORD binaryLength, DWORD flags, std::string& out) {
  // NOCRLF wins over NOCR; with neither flag, lines end in CRLF.
  const std::string lineEnd = (flags & CRYPT_STRING_NOCRLF) ? "" : (flags & CRYPT_STRING_NOCR) ? "\n" : "\r\n";
  // The low 16 bits select the format; the line-end flags sit above them.
  const DWORD format = flags & 0xFFFF;
  // Lower-case hex with no separators and a single line end, even for empty input.
  if (format == CRYPT_STRING_HEXRAW) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (DWORD i = 0; i < binaryLength; ++i) {
      out += kDigits[binary[i] >> 4];
      out += kDigits[binary[i] & 15];
    }
    out += lineEnd;
    return true;
  }
  if (format != CRYPT_STRING_BASE64) return false;
  size_t lineLength = 0;
  // Three bytes become four characters, with '=' for missing ones: 0x4D 0x61 gives the chunk
  // 0x4D6100, split as 19, 22, 4, giving "TWE=".
  for (DWORD i = 0; i < binaryLength; i += 3) {
    const uint32_t chunk = (static_cast<uint32_t>(binary[i]) << 16) |
                           (i + 1 < binaryLength ? static_cast<uint32_t>(binary[i + 1]) << 8 : 0) |
                           (i + 2 < binaryLength ? binary[i + 2] : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < binaryLength ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < binaryLength ? kAlphabet[chunk & 63] : '=';
    lineLength += 4;
    // A line end after every 64 characters, that is, 48 input bytes.
    if (lineLength == 64) {
      out += lineEnd;
      lineLength = 0;
    }
  }
  // Ends a last partial line; empty input yields an empty string with no line end.
  if (lineLength > 0) out += lineEnd;
  return true;
}

template <typename Char>
BOOL BinaryToString(const BYTE* binary, DWORD binaryLength, DWORD flags, Char* text, DWORD* size) {
  std::string out;
  if (!size || (binaryLength && !binary) || !EncodeBinary(binary, binaryLength, flags, out))
    return Platform::Fail(ERROR_INVALID_PARAMETER);
  // A size query reports the length with the terminator.
  if (!text) {
    *size = static_cast<DWORD>(out.size() + 1);
    return TRUE;
  }
  // A buffer that is too small gets the needed size, terminator included.
  if (*size < out.size() + 1) {
    *size = static_cast<DWORD>(out.size() + 1);
    return Platform::Fail(ERROR_MORE_DATA);
  }
  // std::copy widens each char into Char; the text is ASCII, so nothing changes in value.
  std::copy(out.begin(), out.end(), text);
  text[out.size()] = Char{};
  *size = static_cast<DWORD>(out.size());
  // On success the size excludes the terminator, unlike the query.
  return TRUE;
}

}  // namespace

BOOL CryptBinaryToStringW(const BYTE* binary, DWORD binaryLength, DWORD flags, LPWSTR text, DWORD* size) {
  return BinaryToString(binary, binaryLength, flags, text, size);
}

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binaryLength, DWORD flags, LPSTR text, DWORD* size) {
  return BinaryToString(binary, binaryLength, flags, text, size);
}

BOOL CryptStringToBinaryW(LPCWSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* size, DWORD* skipped,
                          DWORD* flagsOut) {
  // Only base64 is decoded; other formats are refused as parameter errors.
  if (!text || !size || (flags & 0xFFFF) != CRYPT_STRING_BASE64) return Platform::Fail(ERROR_INVALID_PARAMETER);
  // A length of 0 means the text is null-terminated.
  const size_t length = textLength ? textLength : std::wcslen(text);
  std::vector<BYTE> out;
  uint32_t chunk = 0;
  int bits = 0;
  int padding = 0;
  for (size_t i = 0; i < length; ++i) {
    const wchar_t c = text[i];
    if (c == L'\r' || c == L'\n' || c == L' ' || c == L'\t') continue;
    if (c == L'=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    // A data character after any '=' makes the text invalid.
    if (value < 0 || padding > 0) return Platform::Fail(ERROR_INVALID_DATA);
    // chunk keeps shifting left and its high bits fall away; only its low bits are read, through
    // the cast below.
    chunk = (chunk << 6) | static_cast<uint32_t>(value);
    bits += 6;
    // For "TWE=": T adds 6 bits; W makes 12 and emits 0x4D, leaving 4; E makes 10 and emits 0x61,
    // leaving 2.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<BYTE>(chunk >> bits));
    }
  }
  // Six or more leftover bits mean a lone trailing character; the number of '=' is not checked
  // against the length.
  if (padding > 2 || bits >= 6) return Platform::Fail(ERROR_INVALID_DATA);
  if (skipped) *skipped = 0;
  if (flagsOut) *flagsOut = CRYPT_STRING_BASE64;
  // A null buffer is a size query and receives just the byte count.
  if (binary) {
    if (*size < out.size()) {
      *size = static_cast<DWORD>(out.size());
      return Platform::Fail(ERROR_MORE_DATA);
    }
    if (!out.empty()) std::memcpy(binary, out.data(), out.size());
  }
  *size = static_cast<DWORD>(out.size());
  return TRUE;
}

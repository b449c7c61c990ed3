/*
 * Hashes a file with SHA-256 through OpenSSL's EVP interface, reading 512-byte blocks, and returns
 * 64 lowercase hex digits. Digest setup, update or finish failures log a warning and return an
 * empty string. Path conversion, open and read failures throw instead.
 */
#include "common/crypto_hash.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/logging.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"

namespace Velqa {
namespace {

const Logging::Logger g_logger("TvxShared");
constexpr std::size_t kBlockSize = 512;

}  // namespace

std::string CryptoHash::GetFileSha256(const std::wstring& path) {
  // The deleter frees the context on every return and on every throw.
  const std::shared_ptr<EVP_MD_CTX> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) {
    Logging::LogWarning(g_logger, "Can't create context, for the hash calculation");
    return {};
  }
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    Logging::LogWarning(g_logger, "Can't initialize context, for the hash calculation");
    return {};
  }
  std::filesystem::path hostPath;
  if (!Platform::ToHostPath(path, hostPath))
    throw std::ios_base::failure("GetFileSha256",
                                 std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
  std::ifstream file;
  // With exceptions enabled, a failed open throws too.
  file.exceptions(std::ios::failbit | std::ios::badbit);
  file.open(hostPath, std::ios::in | std::ios::binary);

  char block[kBlockSize];
  for (;;) {
    try {
      // A short final read sets eof and fail together and so throws; it is caught and its bytes
      // are still hashed.
      file.read(block, sizeof block);
    } catch (const std::ios_base::failure&) {
      // The end of the file ends the last, shorter block; anything else is a failure.
      if (!file.eof() || file.bad()) throw;
    }
    const auto count = static_cast<std::size_t>(file.gcount());
    // An empty file hashes no data and yields the digest of empty input.
    if (count == 0) break;
    if (EVP_DigestUpdate(context.get(), block, count) != 1) {
      Logging::LogWarning(g_logger, "Can't update context, for the hash calculation");
      return {};
    }
    if (file.eof()) break;
  }

  unsigned char digest[32];
  if (EVP_DigestFinal_ex(context.get(), digest, nullptr) != 1) {
    Logging::LogWarning(g_logger, "Can't finalize context, for the hash calculation");
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    // High nibble first, e.g. 0xA5 becomes "a5".
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace Velqa

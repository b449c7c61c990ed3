#pragma once
// SHA-256 as 64 lower-case hexadecimal digits, computed apart from the product's
// own hashing so tests check it against an independent value.

#include <openssl/sha.h>

#include <string>

namespace Platform::Testing {

inline std::string Sha256Hex(const std::string& content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

}  // namespace Platform::Testing

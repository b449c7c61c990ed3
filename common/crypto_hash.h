#pragma once
// SHA-256 of files as text.

#include <string>

namespace Velqa {

class CryptoHash {
 public:
  // 64 lower-case hexadecimal digits; empty when the digest cannot be computed.
  // A file that cannot be opened or read throws std::ios_base::failure.
  static std::string GetFileSha256(const std::wstring& path);
};

}  // namespace Velqa

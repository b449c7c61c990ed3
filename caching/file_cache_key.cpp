/*
 * Builds the 64-bit keys of the verdict caches and small helpers for file identities. A file key
 * is hashed one character at a time through a streaming FNV-1a state, so the formatted text is
 * never allocated. The GUID and file-id digits are fed in the same order and case that
 * FormatFileId128 and the UUID text form would print.
 */
#include "caching/file_cache_key.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

namespace Velqa::Caching {

namespace {

// FNV-1a fed piece by piece: the key text is never built.
class Fnv1aStream {
 public:
  void Add(char c) {
    // Each byte is widened through unsigned char so that bytes above 0x7F are not sign-extended
    // before the xor.
    m_hash ^= static_cast<unsigned char>(c);
    m_hash *= 0x100000001b3ULL;
  }
  void Add(std::string_view text) {
    for (const char c : text) Add(c);
  }
  // `digits` lower-case hexadecimal digits of `value`, most significant first.
  void AddHex(std::uint64_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // The shift counts down in nibbles: AddHex(0x2a, 4) uses shifts 12, 8, 4, 0 and feeds "002a".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) Add(kDigits[(value >> shift) & 0xF]);
  }
  std::uint64_t Value() const { return m_hash; }

 private:
  std::uint64_t m_hash = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t Fnv1a(std::string_view bytes) {
  Fnv1aStream hash;
  hash.Add(bytes);
  return hash.Value();
}

std::string FormatFileId128(const FileId128& fileId) {
  std::string text = "0x";
  for (const std::uint8_t byte : fileId.identifier) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

bool IsZero(const GUID& guid) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  return std::all_of(bytes, bytes + sizeof(GUID), [](std::uint8_t byte) { return byte == 0; });
}

bool IsZero(const FileId128& fileId) {
  return std::all_of(std::begin(fileId.identifier), std::end(fileId.identifier),
                     [](std::uint8_t byte) { return byte == 0; });
}

std::uint64_t MakeFileCacheKey(std::string_view path, const GUID& volumeGuid, const FileId128& fileId,
                               std::uint64_t number) {
  // "{guid}_{file id}_{number}_{path}", the GUID as the system's lower-case UUID text.
  Fnv1aStream key;
  key.AddHex(volumeGuid.Data1, 8);
  key.Add('-');
  key.AddHex(volumeGuid.Data2, 4);
  key.Add('-');
  key.AddHex(volumeGuid.Data3, 4);
  for (int i = 0; i < 8; ++i) {
    // Dashes go before Data4[0] and Data4[2], giving the 8-4-4-4-12 grouping.
    if (i == 0 || i == 2) key.Add('-');
    key.AddHex(volumeGuid.Data4[i], 2);
  }
  key.Add("_0x");
  for (const std::uint8_t byte : fileId.identifier) key.AddHex(byte, 2);
  key.Add('_');
  // Twenty characters hold the largest uint64 (18446744073709551615), so to_chars cannot run out
  // of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  key.Add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  key.Add('_');
  key.Add(path);
  return key.Value();
}

}  // namespace Velqa::Caching

#include "caching/file_cache_key.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace Velqa::Caching {

std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string GuidToLowerText(const GUID& guid) {
  const auto& d = guid.Data4;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", guid.Data1, guid.Data2,
                     guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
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
  const std::string guid = GuidToLowerText(volumeGuid);
  if (guid.empty()) return 0;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{}_{}_{}_{}", guid, FormatFileId128(fileId), number, path);
  return Fnv1a(std::string_view(text.data(), text.size()));
}

}  // namespace Velqa::Caching

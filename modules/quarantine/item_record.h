#pragma once
// The stand-in quarantine's item metadata file, "<item>.json" beside the
// encrypted "<item>.qua". The folder may be touched by anyone with rights on
// it, so a record is read back only when every field has its expected form
// (texts in UTF-8, so that a record is written back as it was read).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuarantineStandin {

struct ItemRecord {
  std::string originalPath;
  std::string malware;
  std::string groupId;
  std::string os;
  std::string engineVersion;
  std::string vdfVersion;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC, never before
  std::uint8_t type = 0;
  std::string sha256;  // lower-case hex of the plain bytes
};

std::string FormatItemRecord(const ItemRecord& record);
std::optional<ItemRecord> ParseItemRecord(std::string_view text);

// Item names are 32 lower-case hex digits; anything else names no item (and
// never a path outside the folder).
bool IsItemName(std::string_view name);
bool IsSha256Text(std::string_view text);

}  // namespace QuarantineStandin

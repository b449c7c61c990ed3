// The stand-in quarantine's item metadata files: anyone with rights on the
// quarantine folder can change them, so any text must read as an item or as
// nothing, and never as a name or hash of another form.

#include <string>

#include "fuzz/fuzz_target.h"
#include "modules/quarantine/item_record.h"

TARVEX_FUZZ_TARGET(quarantine_item_record) {
  const std::string_view text = Fuzz::Text(data, size);
  QuarantineStandin::IsItemName(text);
  if (const auto record = QuarantineStandin::ParseItemRecord(text)) {
    FUZZ_CHECK(QuarantineStandin::IsSha256Text(record->sha256), "a record with a malformed hash was read");
    FUZZ_CHECK(!record->originalPath.empty(), "a record without a path was read");
    const auto again = QuarantineStandin::ParseItemRecord(QuarantineStandin::FormatItemRecord(*record));
    FUZZ_CHECK(again.has_value(), "a written record does not read back");
    FUZZ_CHECK(again->originalPath == record->originalPath && again->malware == record->malware &&
                   again->groupId == record->groupId && again->os == record->os &&
                   again->engineVersion == record->engineVersion && again->vdfVersion == record->vdfVersion &&
                   again->time == record->time && again->type == record->type && again->sha256 == record->sha256,
               "a written record reads back different");
  }
  return 0;
}

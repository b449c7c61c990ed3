// The first bytes of a file in an old quarantine folder: recognised as an old
// quarantine file only with its header, whose key is what the bytes hold.

#include <cstring>

#include "fuzz/fuzz_target.h"
#include "service/quarantine_migration.h"

TARVEX_FUZZ_TARGET(old_quarantine_header) {
  const auto key = Velqa::Tarvex::OldQuarantineOrderingKey({data, size});
  if (key) {
    FUZZ_CHECK(size >= 64 && std::memcmp(data, "Tesvold Qua", 12) == 0, "a header without its text");
    std::uint32_t stored = 0;
    for (int i = 3; i >= 0; --i) stored = stored << 8 | data[60 + i];
    FUZZ_CHECK(*key == stored, "a key other than the stored one");
  }
  return 0;
}

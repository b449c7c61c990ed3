// Detection names as the closed modules hand them over, and the stored list of
// switched threat categories: the prefix table answers any name within its limits.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/core_prefix.h"
#include "fuzz/fuzz_target.h"

using Velqa::CoreSdk::Prefix::CorePrefix;

TARVEX_FUZZ_TARGET(detection_prefixes) {
  namespace Prefix = Velqa::CoreSdk::Prefix;
  static CorePrefix prefixes(nullptr);
  if (size < 1) return 0;
  // The first byte picks the form and display switches; the rest is the name.
  const std::uint32_t form = data[0] & 1;
  const std::uint64_t display = (data[0] >> 1) & 1;
  const std::string name(Fuzz::Text(data + 1, size - 1));

  Prefix::PrefixData result;
  if (prefixes.GetPrefixData(name, form, display, result))
    FUZZ_CHECK((result.flags & ~0xF3u) == 0, "flags outside the known bits");
  prefixes.GetPrefixCategory(name);
  prefixes.IsPrefixActive(name);

  try {
    for (const auto& entry : CorePrefix::ApplyPrefixOverrides(name))
      FUZZ_CHECK(!entry.name.empty(), "an override produced a nameless prefix");
  } catch (const std::runtime_error&) {
    // "Invalid prefix: ...": the stored text is refused as a whole.
  }
  return 0;
}

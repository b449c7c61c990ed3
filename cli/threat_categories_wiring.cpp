/*
 * Converts between the engine's prefix entries and the service's threat categories, and installs
 * three hooks on the host wiring that run that conversion around each engine call. Going by the
 * field reads and writes here, the engine's name, description, title and enabled flag become the
 * category's prefix, description, short description and active flag, and the apply hook maps them
 * back the same way.
 */
#include "cli/threat_categories_wiring.h"

#include <algorithm>
#include <iterator>

#include "engine/core_prefix.h"
#include "engine/threat_categories.h"

namespace Velqa::Tarvex {
namespace {

using CoreSdk::Prefix::PrefixEntry;

std::vector<ThreatCategory> ToCategories(const std::vector<PrefixEntry>& entries) {
  std::vector<ThreatCategory> categories;
  std::transform(entries.begin(), entries.end(), std::back_inserter(categories), [](const PrefixEntry& entry) {
    return ThreatCategory{entry.name, entry.description, entry.title, entry.enabled};
  });
  return categories;
}

}  // namespace

void WireThreatCategories(HostWiring& wiring) {
  wiring.getDefaultPrefixList = [] { return ToCategories(CoreSdk::Prefix::CorePrefix::GetDefaultPrefixList()); };
  wiring.loadThreatCategories = [] { return ToCategories(CoreSdk::LoadThreatCategories()); };
  wiring.applyPrefixList = [](const std::vector<ThreatCategory>& categories) {
    std::vector<PrefixEntry> entries;
    std::transform(categories.begin(), categories.end(), std::back_inserter(entries), [](const ThreatCategory& c) {
      return PrefixEntry{c.prefix, c.description, c.shortDescription, c.active};
    });
    return CoreSdk::ApplyPrefixList(entries);
  };
}

}  // namespace Velqa::Tarvex

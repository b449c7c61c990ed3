#pragma once
// The user's choice of detection-prefix categories, stored as "ThreatCategories"
// ("+NAME" on, "-NAME" off, comma-separated) in "AppSettings.json".

#include <string>
#include <vector>

#include "engine/core_prefix.h"

namespace Velqa::CoreSdk {

// The default list with the stored overrides applied (the defaults when none
// are stored); throws "Invalid prefix: ..." for a piece with another sign.
std::vector<Prefix::PrefixEntry> LoadThreatCategories();

// The stored items alone, in stored order, each with its sign (no descriptions);
// none when nothing is stored. Throws "Invalid prefix: ..." for an item that
// starts with another sign.
std::vector<Prefix::PrefixEntry> LoadStoredThreatCategories();

// Switches the running loader's prefixes (when a loader is registered) and
// returns the list as override text.
std::string ApplyPrefixList(const std::vector<Prefix::PrefixEntry>& list);

}  // namespace Velqa::CoreSdk

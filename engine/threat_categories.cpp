/*
 * Reads the "ThreatCategories" setting both as overrides applied to the default prefix list and as
 * the stored items alone, and turns an edited list back into override text while switching the
 * running loader's prefixes.
 */
#include "engine/threat_categories.h"

#include <stdexcept>
#include <utility>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::CoreSdk {

std::vector<Prefix::PrefixEntry> LoadThreatCategories() {
  return Prefix::CorePrefix::ApplyPrefixOverrides(GetAppSettingsStorage().Get("ThreatCategories", ""));
}

std::vector<Prefix::PrefixEntry> LoadStoredThreatCategories() {
  const std::string stored = GetAppSettingsStorage().Get("ThreatCategories", "");
  std::vector<Prefix::PrefixEntry> items;
  for (const std::string_view piece : Prefix::SplitPrefixOverrides(stored)) {
    // Pieces reaching here are non-empty (",+XYZ,," yields only "+XYZ"); names are kept as stored,
    // unknown or lowercase ones included.
    if (piece[0] != '+' && piece[0] != '-') throw std::runtime_error("Invalid prefix: " + std::string(piece));
    Prefix::PrefixEntry item;
    item.name = piece.substr(1);
    item.enabled = piece[0] == '+';
    items.push_back(std::move(item));
  }
  return items;
}

std::string ApplyPrefixList(const std::vector<Prefix::PrefixEntry>& list) {
  std::string text;
  const auto loader = Tarvex::DiObjects::Get<CoreSdkLoader>();
  for (const auto& entry : list) {
    if (!text.empty()) text += ',';
    text += entry.enabled ? '+' : '-';
    text += entry.name;
    // The text is built whether or not a loader or its prefix set exists; only the switching is
    // skipped.
    if (loader && loader->Prefixes()) loader->Prefixes()->SetPrefixActive(entry.name, entry.enabled);
  }
  return text;
}

}  // namespace Velqa::CoreSdk

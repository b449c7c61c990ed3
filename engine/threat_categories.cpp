#include "engine/threat_categories.h"

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "engine/core_sdk_loader.h"

namespace Velqa::CoreSdk {

std::vector<Prefix::PrefixEntry> LoadThreatCategories() {
  return Prefix::CorePrefix::ApplyPrefixOverrides(GetAppSettingsStorage().Get("ThreatCategories", ""));
}

std::string ApplyPrefixList(const std::vector<Prefix::PrefixEntry>& list) {
  std::string text;
  const auto loader = Tarvex::DiObjects::Get<CoreSdkLoader>();
  for (const auto& entry : list) {
    if (!text.empty()) text += ',';
    text += entry.enabled ? '+' : '-';
    text += entry.name;
    if (loader && loader->Prefixes()) loader->Prefixes()->SetPrefixActive(entry.name, entry.enabled);
  }
  return text;
}

}  // namespace Velqa::CoreSdk

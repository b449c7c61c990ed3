/*
 * Builds the id once, on the first call, from the registered provider; later calls return that
 * same string.
 */
#include "engine/usage_analytics_id.h"

#include "common/di_objects.h"

namespace Velqa::CoreSdk {

const std::string& GetUsageAnalyticsId() {
  static const std::string id = [] {
    const auto provider = Tarvex::DiObjects::Get<IUsageAnalyticsIdProvider>();
    return provider ? provider->GetMixpanelId() : std::string();
  }();
  return id;
}

}  // namespace Velqa::CoreSdk

#pragma once
// The installation's usage-analytics id that the loader hands to the engine,
// from the provider the usage-event subsystem registers in DiObjects.

#include <string>

namespace Velqa::CoreSdk {

class IUsageAnalyticsIdProvider {
 public:
  virtual ~IUsageAnalyticsIdProvider() = default;
  virtual std::string GetMixpanelId() = 0;
};

// Asked once per process; empty when no provider is registered then.
const std::string& GetUsageAnalyticsId();

}  // namespace Velqa::CoreSdk

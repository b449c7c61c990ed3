#pragma once
// The one-time removal of the filtering-platform providers that an earlier
// installation left under the product's provider name. The web filter's network
// drivers are stopped first, since they hold the providers while they run.

#include <memory>
#include <string>
#include <vector>

#include "common/windows_service_manager.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

class WfpProviderCleaner {
 public:
  // Runs once per installation ("WfpProvidersCleaned"); logs and swallows every failure.
  static void Cleanup(const std::shared_ptr<IWindowsServiceManager>& serviceManager);
  // Deletes every provider of that display name; errors of the engine throw.
  static void RemoveProviders(IWindowsServiceManager& serviceManager, const std::string& displayName);
  // The keys of the providers whose display name (UTF-8) equals `displayName`, in enumeration order.
  static std::vector<GUID> GetWfpProviders(HANDLE engine, const std::string& displayName);
};

// True when both network drivers are stopped or were not running (a driver that
// is not installed does not run); false as soon as one does not stop in time.
bool StopNetProtectionDrivers(IWindowsServiceManager& serviceManager);

}  // namespace Velqa::Tarvex

#pragma once
// The properties of the usage event "TVX Update Finished" that ends every
// update: its outcome, the configuration snapshot and facts of the system.

#include <cstdint>
#include <memory>
#include <string>

#include "update/update_configuration_snapshot.h"

namespace Velqa::Tarvex {

class IAcsSupportChecker;

struct UpdateTelemetryReporter {
  std::string eventName;
  std::shared_ptr<IAcsSupportChecker> acsChecker;  // may be empty

  // Windows 10 or later, then the stored "AcsSupportAvailable", then the
  // checker; any failure is reported and answers false.
  bool IsAzureCodeSigningSupported() const;
};

// "UBR" of the Windows version key; 0 after a Warning when it cannot be read.
std::uint32_t ReadOsUpdateBuildRevision();

// The usage event's properties: result, server, the given ones, the
// configuration and the system's. Names already present keep their values.
PropertyMap GatherUpdateTelemetryProperties(const UpdateTelemetryReporter& reporter, const std::string& errorCode,
                                            const std::string& downloadServer, bool includeRealTimeProtection,
                                            const PropertyMap& commonProperties);

}  // namespace Velqa::Tarvex

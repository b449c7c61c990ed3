#pragma once
// How the program plugs the exclusions into the service host and the engine loader.

#include "service/host_wiring.h"

namespace Velqa::Caching {

// Registers the provider the engine loader makes the exclusion store through,
// and the makers of the fileexclusion and scannerconfigurator services.
void WireExclusions(Tarvex::HostWiring& wiring);

}  // namespace Velqa::Caching

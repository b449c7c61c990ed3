#pragma once
// Hands the configuration service the engine's threat categories.

#include "service/host_wiring.h"

namespace Velqa::Tarvex {

// Fills the wiring's default list, stored list and apply functions from the
// engine; the engine's title is the category's short description.
void WireThreatCategories(HostWiring& wiring);

}  // namespace Velqa::Tarvex

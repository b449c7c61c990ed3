#pragma once
// The machine's telemetry identifiers in the registry: the 64-digit unique id and
// the sample id, and their move from the legacy key.

#include <string>

namespace Velqa::Telemetry {

// The stored id when it has 64 characters, else a new one (stored); "" when none could be stored.
std::string GetTelemetryUniqueId();
// Moves valid legacy values that the current key lacks, then deletes the legacy key.
void MigrateLegacyTelemetryRegistryValues();

}  // namespace Velqa::Telemetry

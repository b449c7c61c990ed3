// print_unique_id: prints the telemetry unique id of the machine of TARVEX_SYSTEM_ROOT.
#include <cstdio>

#include "telemetry_sdk/core/identifiers.h"

int main() {
  std::printf("%s\n", Velqa::Telemetry::GetTelemetryUniqueId().c_str());
  return 0;
}

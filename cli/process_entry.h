#pragma once
// The process entry: prepares the process, runs the command its first argument
// names and undoes the preparation. The subsystems above the service host
// reach the main service through `wiring`.

#include "service/host_wiring.h"

namespace Velqa::Tarvex {

// The process's exit code.
int RunProcessEntry(int argc, wchar_t** argv, const HostWiring& wiring);

}  // namespace Velqa::Tarvex

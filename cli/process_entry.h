#pragma once
// The process entry: prepares the process, runs the command its first argument
// names and undoes the preparation. The subsystems above the service host
// reach the main service through the wiring `makeWiring` builds.

#include <functional>

#include "service/host_wiring.h"

namespace Velqa::Tarvex {

// The process's exit code. The wiring is built once the process log is in
// place, since its objects copy the process log callbacks.
int RunProcessEntry(int argc, wchar_t** argv, const std::function<HostWiring()>& makeWiring);

}  // namespace Velqa::Tarvex

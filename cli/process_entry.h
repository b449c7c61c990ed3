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

// A program's main: hands `entry` the arguments as wide texts and records the
// full exit code, since the shell sees only its low 8 bits.
int RunMain(int argc, char** argv, const std::function<int(int, wchar_t**)>& entry);

}  // namespace Velqa::Tarvex

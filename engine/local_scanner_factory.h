#pragma once
// The service's local scanner over the loaded engine: its versions and dates
// are read through the published parameters record, as a closed module reads them.

#include <cstdint>
#include <memory>

#include "service/local_scanner.h"

namespace Velqa::Tarvex {

// Empty when no loader is registered or the engine answers no information.
// The result keeps the loader alive.
std::shared_ptr<LocalScanner> CreateLocalScanner(std::uint64_t value);

}  // namespace Velqa::Tarvex

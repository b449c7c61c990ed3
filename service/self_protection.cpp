/*
 * Reads the pipe name from the product configuration, falling back to a fixed default.
 */
#include "service/self_protection.h"

#include "common/json_storage.h"

namespace Velqa::Tarvex {

std::string GetPipeName() { return GetConfigStorage().Get("PipeName", "CA8C1960-9524-4BE8-8561-69275A2A7AB5"); }

}  // namespace Velqa::Tarvex

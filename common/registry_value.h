#pragma once
// Single registry string values (REG_SZ) with UTF-8 names and texts. The key is
// an open key that the caller owns and closes.

#include <string>

#include "platform/registry/registry.h"

namespace Velqa {

// Throws std::system_error with the registry's code and "Failed to read registry value".
std::string ReadRegistryValue(HKEY key, const std::string& name);
// Throws std::system_error with the registry's code and "Failed to write registry value".
void WriteRegistryValue(HKEY key, const std::string& name, const std::string& value);

}  // namespace Velqa

#pragma once
// The cloud API keys of "Tarvex.json" ("Telemetry.KpcApiKey",
// "Wardel.FpcApiKey"), stored protected as the proxy password is.

#include <string>

namespace Velqa {

// The clear key; empty when it is missing or cannot be read. Never throws.
std::string ReadCloudApiKey(const std::string& key) noexcept;

}  // namespace Velqa

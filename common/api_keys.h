#pragma once
// The cloud API keys of "Tarvex.json" ("Telemetry.KpcApiKey",
// "Telemetry.DcsApiKey", "Wardel.FpcApiKey"), stored protected in the machine
// scope (`ProtectSetting`), so that every account of the machine that writes
// them leaves a key the service can read.

#include <string>

namespace Velqa {

// The clear key; empty when it is missing or cannot be read. Never throws.
std::string ReadCloudApiKey(const std::string& key) noexcept;

}  // namespace Velqa

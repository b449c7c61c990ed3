/*
 * Reads a cloud API key from the config storage and unprotects it in machine scope, turning any
 * failure into an empty string.
 */
#include "common/api_keys.h"

#include "common/json_storage.h"
#include "common/protected_settings.h"

namespace Velqa {

std::string ReadCloudApiKey(const std::string& key) noexcept {
  try {
    const std::string stored = GetConfigStorage().Get(key, "");
    return stored.empty() ? std::string() : UnprotectSetting(stored, ProtectionScope::Machine);
  } catch (...) {
    return {};
  }
}

}  // namespace Velqa

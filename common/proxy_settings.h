#pragma once
// The product's own proxy settings, stored as "ProxySettings" in "Tarvex.json"
// with the password protected by DPAPI.

#include <cstdint>
#include <string>

#include <json/value.h>

namespace Velqa {

// What readers outside the proxy code see in place of a password.
inline constexpr char kMaskedProxyPassword[] = "***********";

struct ProxySettings {
  std::string server;
  std::int32_t port = 0;
  std::string user;
  std::string password;  // always the clear password in memory
};

// The stored settings with the clear password; empty when none are stored.
ProxySettings LoadProxySettings();
// Validates, protects the password, strips "http://" and stores.
void SaveProxySettings(ProxySettings settings);
// Throws system error 87 with the reason.
void ValidateProxySettings(const ProxySettings& settings);
// Stored password text; empty on any failure.
std::string ProtectProxyPassword(const std::string& clear);
// Clear password; empty on any failure except text that is not UTF-8 (ConversionException).
std::string UnprotectProxyPassword(const std::string& text);
void StoreProxySettingsValue(const Json::Value& value);
Json::Value ReadProxySettingsValue();
// Whether the product's own "ProxySettings" name a server; false when they cannot be read.
bool IsProductProxyServerSet();
// Start step: rewrites a machine-scope password ("***" marker) in the service's own scope.
void MigrateProxySettings();
ProxySettings ProxySettingsFromJson(const Json::Value& value);
Json::Value ProxySettingsToJson(const ProxySettings& settings);

}  // namespace Velqa

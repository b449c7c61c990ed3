#include "common/proxy_settings.h"

#include <regex>
#include <system_error>
#include <vector>

#include "common/json_storage.h"
#include "common/logging.h"
#include "common/protected_settings.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr const char* kProxySettingsKey = "ProxySettings";
constexpr const char* kMachineMarker = "***";

[[noreturn]] void Invalid(const char* text) {
  // Every validation failure is a std::system_error with ERROR_INVALID_PARAMETER in the Win32
  // category, and the message names the rule that failed.
  throw std::system_error(ERROR_INVALID_PARAMETER, Platform::Win32Category(), text);
}

std::string Unprotect(const std::string& encoded, bool machineScope) {
  return UnprotectSetting(encoded, machineScope ? ProtectionScope::Machine : ProtectionScope::User);
}

bool HasMachineMarker(const std::string& password) {
  // The check is exact and case-sensitive on the first three characters; a password shorter than
  // three characters never carries the marker.
  return password.size() >= 3 && password.compare(0, 3, kMachineMarker) == 0;
}

}  // namespace

bool IsProductProxyServerSet() {
  try {
    // Any std::exception raised while reading or converting the stored value counts as no server
    // set.
    return !ProxySettingsFromJson(ReadProxySettingsValue()).server.empty();
  } catch (const std::exception&) {
    return false;
  }
}

ProxySettings ProxySettingsFromJson(const Json::Value& value) {
  ProxySettings settings;
  settings.server = Platform::TextMember(value, "server");
  settings.user = Platform::TextMember(value, "user");
  settings.password = Platform::TextMember(value, "password");
  // A port that is absent or stored as text keeps the default 0, which ValidateProxySettings
  // rejects.
  if (value.isObject() && value["port"].isInt()) settings.port = value["port"].asInt();
  return settings;
}

Json::Value ProxySettingsToJson(const ProxySettings& settings) {
  Json::Value value(Json::objectValue);
  value["server"] = settings.server;
  value["port"] = settings.port;
  value["user"] = settings.user;
  value["password"] = settings.password;
  return value;
}

void StoreProxySettingsValue(const Json::Value& value) { GetConfigStorage().Set(kProxySettingsKey, value); }

Json::Value ReadProxySettingsValue() { return GetConfigStorage().Get(kProxySettingsKey, Json::Value()); }

ProxySettings LoadProxySettings() {
  // Without the key, default settings come back (empty server, port 0) and no DPAPI call is made.
  if (!GetConfigStorage().HasKey(kProxySettingsKey)) return {};
  ProxySettings settings = ProxySettingsFromJson(ReadProxySettingsValue());
  const bool machineScope = HasMachineMarker(settings.password);
  // For "***abc" the marker is stripped and "abc" is unprotected in machine scope; any other text
  // is unprotected whole in user scope. A failed unprotect leaves an empty password.
  settings.password = Unprotect(machineScope ? settings.password.substr(3) : settings.password, machineScope);
  return settings;
}

std::string UnprotectProxyPassword(const std::string& text) { return Unprotect(text, false); }

std::string ProtectProxyPassword(const std::string& clear) { return ProtectSetting(clear, ProtectionScope::User); }

void ValidateProxySettings(const ProxySettings& settings) {
  static const std::regex ipv4(
      "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$");
  static const std::regex numericStart("([0-9][0-9]?[0-9]?)\\.(.)*");
  static const std::regex host("(http://)?([a-zA-Z0-9-]+(\\.[a-zA-Z0-9-]+)+)");
  static const std::regex user("^[A-Za-z0-9_\\-\\.]{3,255}$");

  const std::string& server = settings.server;
  if (server.size() > 255) Invalid("Invalid proxy host name. The host name exceeds 255 characters");
  if (server.empty()) Invalid("Proxy host name can not be empty");
  if (std::regex_match(server, numericStart)) {
    if (!std::regex_match(server, ipv4)) Invalid("Invalid IPV4 address for the proxy host");
  } else if (!std::regex_match(server, host)) {
    Invalid("Only http proxies supported");
  }
  if (settings.port < 1 || settings.port > 65535) Invalid("Invalid proxy port");
  // User and password rules apply only when a user is given; a password without a user passes
  // unchecked.
  if (!settings.user.empty()) {
    if (settings.password.empty()) Invalid("Empty password for user in proxy configuration");
    if (!std::regex_match(settings.user, user))
      Invalid("Invalid user name. User name must be between 3 and 255 and should not contain special characters");
    if (settings.password.size() < 3 || settings.password.size() > 255)
      Invalid("Invalid password. The password name must be between 3 and 255 characters long");
  }
}

void SaveProxySettings(ProxySettings settings) {
  ValidateProxySettings(settings);
  // Validation runs on the clear password before protection, so the 3 to 255 length limit applies
  // to the clear text, not to the longer base64 form.
  settings.password = ProtectProxyPassword(settings.password);
  if (settings.server.size() > 7 && StringToLowerCopy(settings.server.substr(0, 7)) == "http://")
    settings.server.erase(0, 7);
  StoreProxySettingsValue(ProxySettingsToJson(settings));
}

void MigrateProxySettings() {
  ProxySettings settings = ProxySettingsFromJson(ReadProxySettingsValue());
  // Only a password carrying the machine marker is rewritten; a user-scope password leaves the
  // storage untouched, so running this at every start changes nothing after the first rewrite.
  if (!HasMachineMarker(settings.password)) return;
  const std::string encoded = settings.password.substr(3);
  const std::string clear = Unprotect(encoded, true);
  if (clear.empty() && !encoded.empty()) {
    // Writing back an empty password would lose the stored one for good.
    Logging::LogWarning(g_log, "The machine-scope proxy password cannot be read; the proxy settings stay as stored");
    return;
  }
  // The re-protected text has no marker, so the next LoadProxySettings unprotects it in user
  // scope.
  settings.password = ProtectProxyPassword(clear);
  StoreProxySettingsValue(ProxySettingsToJson(settings));
}

}  // namespace Velqa

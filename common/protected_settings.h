#pragma once
// Secrets kept in the configuration files as base64 text of a DPAPI blob bound
// to the product's entropy ("ProxyPasswordEntropy"): the proxy password in the
// service's own scope, the cloud API keys in the machine scope.

#include <string>

namespace Velqa {

enum class ProtectionScope { User, Machine };

// The stored text; empty on any failure.
std::string ProtectSetting(const std::string& clear, ProtectionScope scope);
// The clear text; empty on any failure except text that is not UTF-8 (ConversionException).
std::string UnprotectSetting(const std::string& text, ProtectionScope scope);

}  // namespace Velqa

#pragma once
// The proxy text handed to the engine's cloud plugins and to the scanner-update
// library, and its description for log lines (which never shows credentials).

#include <string>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

// "[user[:password]@]server[:port]", user and password percent-encoded; empty
// for no record or an empty server.
std::string BuildProxyString(const ProxyRecord* record);

// "<none>", or "server:port" with " with user name" and " and password" added.
std::string DescribeProxy(const ProxyRecord& record);

// A proxy text without what precedes its last "@" (user and password).
std::string ProxyTextWithoutCredentials(const std::string& proxy);

}  // namespace Velqa::CoreSdk

/*
 * Builds the proxy text with percent-encoded credentials, describes a proxy without its
 * credentials, and strips credentials from an existing proxy text. The password is held in a Wiped
 * wrapper so its encoded copy is erased once it has been appended.
 */
#include "engine/proxy_string.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "common/string_utils.h"

namespace Velqa::CoreSdk {
namespace {

// Treats a null pointer and an empty string alike.
bool IsEmpty(const char* text) { return !text || !*text; }

// Clears a secret's bytes before its memory goes back.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// Example: user "u", password "p", server "h", port 8080 gives "u:p@h:8080"; port 0 gives "u:p@h".
std::string BuildProxyString(const ProxyRecord* record) {
  if (!record || IsEmpty(record->server)) return {};
  const std::string user = IsEmpty(record->user) ? std::string() : PercentEncode(record->user);
  // A password without a user name is dropped, because it cannot be written without the "user@"
  // part.
  const Wiped password{user.empty() || IsEmpty(record->password) ? std::string() : PercentEncode(record->password)};
  const std::string_view server(record->server);
  std::string result;
  // One allocation, so no copy of the password is left behind in freed memory.
  result.reserve(user.size() + password.text.size() + server.size() + 16);
  if (!user.empty()) {
    result += user;
    if (!password.text.empty()) result.append(":").append(password.text);
    result += '@';
  }
  result += server;
  if (record->port != 0) result += fmt::format(":{}", record->port);
  return result;
}

std::string DescribeProxy(const ProxyRecord& record) {
  if (IsEmpty(record.server)) return "<none>";
  // Unlike BuildProxyString, the port is always shown, even when it is 0, as in "h:0".
  std::string text = fmt::format("{}:{}", record.server, record.port);
  if (!IsEmpty(record.user)) {
    text = fmt::format("{} with user name", text);
    if (!IsEmpty(record.password)) text = fmt::format("{} and password", text);
  }
  return text;
}

std::string ProxyTextWithoutCredentials(const std::string& proxy) {
  // The last "@" is used, so a text with several marks keeps only what follows the final one; for
  // example "u:p@h:80" gives "h:80", and a text without "@" comes back unchanged.
  const auto at = proxy.rfind('@');
  return at == std::string::npos ? proxy : proxy.substr(at + 1);
}

}  // namespace Velqa::CoreSdk

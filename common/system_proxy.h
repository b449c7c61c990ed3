#pragma once
// The proxy the service uses: the configured one, else the one the logged-on
// user would use (the user's Internet Explorer setting, else the machine's
// WinHTTP default), discovered at most every 5 seconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/proxy_settings.h"

namespace Velqa {

namespace WinHttp {
enum class ProtocolType : std::int32_t { Http = 0, Https = 1, Ftp = 2, Socks = 3 };

struct SystemProxyData {
  std::string host;  // may carry a scheme prefix, "http://b"
  std::int32_t port = 0;
};
}  // namespace WinHttp

using ProxyMap = std::map<WinHttp::ProtocolType, WinHttp::SystemProxyData>;

class SystemProxyData {
 public:
  virtual ~SystemProxyData() = default;
  std::optional<WinHttp::SystemProxyData> GetProxy(WinHttp::ProtocolType protocol);

 protected:
  // Discovers into `proxies`, impersonating the interactive user when the service
  // runs as the local system account; failures are logged and leave it empty.
  virtual void GetImpersonatedProxy(ProxyMap& proxies);
  virtual std::chrono::seconds GetRefreshInterval() { return std::chrono::seconds(5); }

 private:
  ProxyMap m_proxies;
  std::mutex m_mutex;
  std::atomic<std::int64_t> m_nextRefresh{0};  // steady clock, nanoseconds
};

struct ProxyAddress {
  std::string scheme;
  std::string host;
  std::string path;
  std::uint16_t port = 0;
};

ProxySettings GetEffectiveProxySettings(WinHttp::ProtocolType protocol);
bool IsProxyConfigured();
// Every protocol with an entry (empty host when none); throws on a failed discovery step.
ProxyMap DiscoverSystemProxy();
// "host:port" for every protocol, or "name=address" items separated by ';'. Throws on
// an unknown protocol name, an item without '=' among several, or a bad port.
void ParseProxyList(const std::string& text, ProxyMap& proxies);
ProxyAddress ParseProxyAddress(const std::string& text);

}  // namespace Velqa

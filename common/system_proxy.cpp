/*
 * Finds the proxy the service should use for each protocol. GetEffectiveProxySettings prefers the
 * configured server. Otherwise SystemProxyData::GetProxy serves a cached ProxyMap, rebuilding it
 * after the refresh interval through GetImpersonatedProxy, which impersonates the interactive user
 * when the process runs as local system and then calls DiscoverSystemProxy. Discovery loads
 * WinHTTP from the system folder and reads the user's IE setting, or else the machine default.
 * ParseProxyList then turns that text into entries per protocol through ParseProxyAddress.
 */
#include "common/system_proxy.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/auth_user.h"
#include "common/di_objects.h"
#include "common/logging.h"
#include "common/scoped.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"
#include "platform/core/memory.h"
#include "platform/files/module.h"
#include "platform/security/token.h"
#include "platform/net/winhttp.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");

// In the order discovery fills them.
constexpr WinHttp::ProtocolType kAllProtocols[] = {WinHttp::ProtocolType::Ftp, WinHttp::ProtocolType::Http,
                                                   WinHttp::ProtocolType::Https, WinHttp::ProtocolType::Socks};

// The WinHTTP entry points discovery needs, loaded for one discovery.
struct WinHttpApi {
  BOOL (*getDefaultProxyConfiguration)(WINHTTP_PROXY_INFO*) = nullptr;
  FARPROC open = nullptr;
  BOOL (*getIEProxyConfigForCurrentUser)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*) = nullptr;
  FARPROC getProxyForUrl = nullptr;
  FARPROC closeHandle = nullptr;
  FARPROC setTimeouts = nullptr;
  FARPROC detectAutoProxyConfigUrl = nullptr;
  // The library is freed when the struct is destroyed, so the typed pointers are valid only while
  // the api value lives.
  std::unique_ptr<std::remove_pointer_t<HMODULE>, BOOL (*)(HMODULE)> module{nullptr, FreeLibrary};
};

[[noreturn]] void ThrowLastError(const std::string& text) {
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), text);
}

template <typename T>
void Resolve(WinHttpApi& api, T& slot, const char* name) {
  slot = reinterpret_cast<T>(GetProcAddress(api.module.get(), name));
  if (!slot) ThrowLastError(fmt::format("Can't find function {} in winhttp", name));
}

WinHttpApi LoadWinHttpApi() {
  const std::string system = GetKnownFolderPath(CsidlSystem, nullptr, 0);
  if (system.empty()) ThrowLastError("Can't find system directory");
  WinHttpApi api;
  // The DLL is loaded by full path from the system directory, with the search limited to System32.
  api.module.reset(LoadLibraryExW(Utf8ToWide(system + "\\winhttp.dll").c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!api.module) ThrowLastError("Can't find library winhttp");
  Resolve(api, api.getDefaultProxyConfiguration, "WinHttpGetDefaultProxyConfiguration");
  Resolve(api, api.open, "WinHttpOpen");
  Resolve(api, api.getIEProxyConfigForCurrentUser, "WinHttpGetIEProxyConfigForCurrentUser");
  Resolve(api, api.getProxyForUrl, "WinHttpGetProxyForUrl");
  Resolve(api, api.closeHandle, "WinHttpCloseHandle");
  Resolve(api, api.setTimeouts, "WinHttpSetTimeouts");
  Resolve(api, api.detectAutoProxyConfigUrl, "WinHttpDetectAutoProxyConfigUrl");
  return api;
}

void FreeStrings(std::initializer_list<LPWSTR> texts) {
  for (LPWSTR text : texts)
    if (text) GlobalFree(text);
}

// Unlike Split, this cuts on a single character and drops empty pieces: "a;;b;" gives "a" and "b".
std::vector<std::string> NonEmptyPieces(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

WinHttp::SystemProxyData EntryOf(const ProxyAddress& address) {
  return {address.scheme.empty() ? address.host : fmt::format("{}://{}", address.scheme, address.host), address.port};
}

WinHttp::ProtocolType ProtocolFromName(std::string name) {
  StringToLower(name);
  if (name == "http") return WinHttp::ProtocolType::Http;
  if (name == "https") return WinHttp::ProtocolType::Https;
  if (name == "ftp") return WinHttp::ProtocolType::Ftp;
  if (name == "socks") return WinHttp::ProtocolType::Socks;
  throw std::runtime_error("Unknown protocol type");
}

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<WinHttp::SystemProxyData> SystemProxyData::GetProxy(WinHttp::ProtocolType protocol) {
  // m_nextRefresh starts at 0, so the first call always discovers. The next time is set after
  // discovery, so the interval counts from its end. A failed discovery leaves the map cleared
  // until the interval passes.
  if (SteadyNow() > m_nextRefresh.load()) {
    std::lock_guard lock(m_mutex);
    m_proxies.clear();
    try {
      GetImpersonatedProxy(m_proxies);
    } catch (const std::exception& error) {
      Logging::LogWarning(g_log, "Failed to query active user proxy settings: {}", error.what());
    }
    m_nextRefresh.exchange(SteadyNow() + std::chrono::nanoseconds(GetRefreshInterval()).count());
  }
  std::lock_guard lock(m_mutex);
  const auto it = m_proxies.find(protocol);
  // An entry is absent only when discovery filled nothing. A successful discovery gives every
  // protocol an entry, possibly with an empty host.
  if (it == m_proxies.end()) return std::nullopt;
  return it->second;
}

void SystemProxyData::GetImpersonatedProxy(ProxyMap& proxies) {
  std::shared_ptr<AuthUser> impersonated;
  bool impersonating = false;
  OnScopeExit revert([&] {
    if (impersonating) impersonated->RevertToSelf();
    impersonating = false;
  });

  // If the process user can't be read, it is treated as local system and impersonation is still
  // tried.
  bool localSystem = true;
  try {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) ThrowLastError("AuthUser: failed to open token");
    AuthUser self;
    self.SetToken(MakeWinHandle(token));
    self.GetUserTokenFromHandle();
    localSystem = self.IsLocalSystem();
  } catch (const std::exception& error) {
    Logging::LogDebug(g_log, "Error getting current process user: {}", error.what());
  }

  if (localSystem) {
    try {
      impersonated = UserFromInteractiveSession(true);
      impersonating = impersonated->Impersonate();
    } catch (const std::exception& error) {
      Logging::LogDebug(g_log, "Can't get user to impersonate: {}. Possible user isn't logged in.", error.what());
      revert.SetAction();
    }
  }

  try {
    // When impersonation succeeded this runs under that user's token, so the per-user setting
    // comes from that user.
    proxies = DiscoverSystemProxy();
  } catch (const std::exception& error) {
    Logging::LogWarning(g_log, "Error getting proxy name from system: {}", error.what());
  }
}

ProxyMap DiscoverSystemProxy() {
  const WinHttpApi api = LoadWinHttpApi();
  ProxyMap proxies;
  // Every protocol gets an empty entry first, so a machine without any proxy still returns all
  // four.
  for (auto protocol : kAllProtocols)
    proxies[protocol] = {};

  std::string text;
  {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    OnScopeExit release([&] { FreeStrings({user.lpszAutoConfigUrl, user.lpszProxy, user.lpszProxyBypass}); });
    // A failed user query is not an error; it falls through to the machine default. The strings
    // WinHTTP allocates are freed with GlobalFree when each block is left.
    if (api.getIEProxyConfigForCurrentUser(&user) && user.lpszProxy) text = WideToUtf8(user.lpszProxy);
  }
  if (text.empty()) {
    WINHTTP_PROXY_INFO machine{};
    OnScopeExit release([&] { FreeStrings({machine.lpszProxy, machine.lpszProxyBypass}); });
    if (!api.getDefaultProxyConfiguration(&machine) || !machine.lpszProxy) return proxies;
    text = WideToUtf8(machine.lpszProxy);
  }
  ParseProxyList(text, proxies);
  return proxies;
}

void ParseProxyList(const std::string& text, ProxyMap& proxies) {
  if (text.empty()) return;
  const auto items = text.find(';') == std::string::npos ? std::vector<std::string>{text} : NonEmptyPieces(text, ';');
  // A single item with fewer than two non-empty '=' pieces is one address for every protocol:
  // "p:8080" gives all four host "p", port 8080.
  if (items.size() == 1 && NonEmptyPieces(items[0], '=').size() < 2) {
    const auto entry = EntryOf(ParseProxyAddress(items[0]));
    for (auto protocol : kAllProtocols)
      proxies[protocol] = entry;
    return;
  }
  // Each item must be "name=address". "http=a:80;https=b:443" sets Http and Https and leaves the
  // other entries as they were.
  for (const auto& item : items) {
    const auto pieces = NonEmptyPieces(item, '=');
    if (pieces.size() < 2) throw std::out_of_range("Proxy list item without a protocol: " + item);
    const auto address = ParseProxyAddress(pieces[1]);
    proxies[ProtocolFromName(pieces[0])] = EntryOf(address);
  }
}

ProxyAddress ParseProxyAddress(const std::string& text) {
  ProxyAddress address;
  const size_t schemeEnd = text.size() >= 3 ? text.find("://") : std::string::npos;
  size_t hostStart = 0;
  if (schemeEnd != std::string::npos) {
    address.scheme = text.substr(0, schemeEnd);
    hostStart = schemeEnd + 3;
  }
  const size_t pathStart = text.find('/', schemeEnd != std::string::npos ? hostStart : std::min<size_t>(2, text.size()));
  const size_t hostEnd = pathStart == std::string::npos ? text.size() : pathStart;
  if (pathStart != std::string::npos) address.path = text.substr(pathStart);
  const size_t colon = text.find(':', hostStart);
  std::string portText;
  // A colon counts only inside the host part, so a ':' in the path gives no port.
  if (colon != std::string::npos && colon < hostEnd) portText = text.substr(colon + 1, hostEnd - colon - 1);
  if (!portText.empty()) {
    const int port = std::stoi(portText);  // invalid_argument without digits, out_of_range past 32 bits
    // A port outside the TCP range is an error, not cut to its low 16 bits.
    if (port < 1 || port > 65535) throw std::out_of_range("Invalid proxy port: " + portText);
    address.port = static_cast<std::uint16_t>(port);
    address.host = text.substr(hostStart, colon - hostStart);
  } else {
    address.host = text.substr(hostStart, hostEnd - hostStart);
  }
  return address;
}

bool IsProxyConfigured() { return !LoadProxySettings().server.empty(); }

ProxySettings GetEffectiveProxySettings(WinHttp::ProtocolType protocol) {
  // A configured server wins for every protocol, without consulting the system.
  if (IsProxyConfigured()) return LoadProxySettings();
  auto shared = Tarvex::DiObjects::Get<SystemProxyData>();
  // Without a registered shared object a fresh one is made on each call, and its first GetProxy
  // always discovers, so nothing is cached across calls.
  if (!shared) shared = std::make_shared<SystemProxyData>();
  ProxySettings settings;
  // An entry with an empty host yields an empty server and port 0, as if none were found.
  if (const auto entry = shared->GetProxy(protocol)) {
    settings.server = entry->host;
    settings.port = entry->port;
  }
  return settings;
}

}  // namespace Velqa

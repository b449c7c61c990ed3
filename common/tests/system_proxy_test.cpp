/*
 * Tests proxy discovery: parsing WinHTTP proxy lists and addresses, the precedence between a
 * configured proxy and the system settings, and the caching of discovered results. SystemProxyTest
 * points the JSON config storage at Tarvex.json in a temporary system root, so each test saves
 * proxy settings to a fresh file. CountingProxyData overrides the impersonated discovery step to
 * count how often GetProxy actually discovers.
 */
#include "common/system_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/json_storage.h"
#include "platform/registry/registry.h"
#include "platform/security/terminal_session.h"
#include "platform/testing/temp_root.h"
#include "platform/security/token.h"
#include "platform/net/winhttp.h"

using namespace Velqa;
using WinHttp::ProtocolType;

namespace {

void SetUserProxy(const wchar_t* server) { ASSERT_TRUE(Platform::SetWinHttpUserProxy(true, server)); }

class SystemProxyTest : public ::testing::Test {
 protected:
  SystemProxyTest() { GetConfigStorage().SetFilePath(Platform::ToWindowsPath(root.Path() / "Tarvex.json")); }
  Platform::Testing::TempSystemRoot root;
};

// Counts discoveries; the cached path must not reach it.
class CountingProxyData : public SystemProxyData {
 public:
  std::atomic<int> discoveries{0};

 protected:
  // Each discovery fills only the Https entry, so Http stays unset.
  void GetImpersonatedProxy(ProxyMap& proxies) override {
    ++discoveries;
    proxies[ProtocolType::Https] = {"cached", 1};
  }
};

}  // namespace

TEST(ProxyList, ParsesTheWinHttpForms) {
  // A bare host:port serves every protocol. Named entries are case-insensitive, empty segments are
  // skipped, and a repeated name keeps its last value. A scheme prefix stays part of the host, a
  // trailing slash is dropped, and a missing port gives 0.
  struct Case {
    std::string text;
    ProtocolType protocol;
    std::string host;
    int port;
  } cases[] = {
      {"proxy:8080", ProtocolType::Ftp, "proxy", 8080},
      {"proxy:8080", ProtocolType::Socks, "proxy", 8080},
      {"http=a:80;https=b:443", ProtocolType::Http, "a", 80},
      {"http=a:80;https=b:443", ProtocolType::Https, "b", 443},
      {"http=a:80;https=b:443", ProtocolType::Ftp, "", 0},
      {"HTTPS=b:443", ProtocolType::Https, "b", 443},
      {";;http=a:1;;http=c:2;", ProtocolType::Http, "c", 2},
      {"https=http://b:443", ProtocolType::Https, "http://b", 443},
      {"http://proxy:8080/", ProtocolType::Http, "http://proxy", 8080},
      {"plainhost", ProtocolType::Http, "plainhost", 0},
  };
  for (const auto& c : cases) {
    ProxyMap map{{ProtocolType::Ftp, {}}, {ProtocolType::Http, {}}, {ProtocolType::Https, {}}, {ProtocolType::Socks, {}}};
    ParseProxyList(c.text, map);
    EXPECT_EQ(map[c.protocol].host, c.host) << c.text;
    EXPECT_EQ(map[c.protocol].port, c.port) << c.text;
  }
  // Unknown protocol names, a bare entry mixed with named ones, and ports outside 1 to 65535 or
  // not numeric all throw.
  for (const char* bad : {"http=a:80;gopher=b:70", "http=a:80;b:70", "proxy:70000", "proxy:0", "proxy:x"}) {
    ProxyMap map;
    EXPECT_ANY_THROW(ParseProxyList(bad, map)) << bad;
  }
  const auto address = ParseProxyAddress("http://proxy:8080/path");
  EXPECT_EQ(address.scheme, "http");
  EXPECT_EQ(address.host, "proxy");
  EXPECT_EQ(address.path, "/path");
  EXPECT_EQ(address.port, 8080);
}

TEST_F(SystemProxyTest, ConfiguredProxyWinsWithItsCredentials) {
  SetUserProxy(L"system:3128");
  // Saved settings take precedence over the user's WinHTTP proxy for both protocols, credentials
  // included.
  ProxySettings configured{"proxy.example.com", 8080, "user", "secret"};
  SaveProxySettings(configured);
  for (auto protocol : {ProtocolType::Http, ProtocolType::Https}) {
    const auto effective = GetEffectiveProxySettings(protocol);
    EXPECT_EQ(effective.server, "proxy.example.com");
    EXPECT_EQ(effective.port, 8080);
    EXPECT_EQ(effective.user, "user");
    EXPECT_EQ(effective.password, "secret");
  }
}

TEST_F(SystemProxyTest, DiscoversTheInteractiveUsersSettingElseOwnElseMachine) {
  ASSERT_TRUE(Platform::SetWinHttpDefaultProxy(L"machine:8000", L""));
  EXPECT_EQ(GetEffectiveProxySettings(ProtocolType::Https).server, "machine") << "nobody logged on, no own setting";
  // The service's own user proxy then beats the machine setting. Ftp has no entry in the list and
  // stays empty.
  SetUserProxy(L"http=a:80;https=b:443");
  auto effective = GetEffectiveProxySettings(ProtocolType::Https);
  EXPECT_EQ(effective.server, "b");
  EXPECT_EQ(effective.port, 443);
  EXPECT_TRUE(GetEffectiveProxySettings(ProtocolType::Ftp).server.empty());

  // A user at the console: the service (local system) reads that user's setting.
  Platform::SessionTable table;
  table.consoleSession = 1;
  table.sessions = {{0, L"Services", WTSDisconnected, L"", std::nullopt},
                    {1, L"Console", WTSActive, L"alice", 4242u}};
  // Session 1 is the active console session, with a user token available through
  // WTSQueryUserToken.
  Platform::WriteSessionTable(table);
  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  // The proxy is written while impersonating that user, and then the thread reverts.
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  SetUserProxy(L"alice-proxy:9090");
  RevertToSelf();
  CloseHandle(token);
  // The console user's setting now wins over the service's own.
  effective = GetEffectiveProxySettings(ProtocolType::Https);
  EXPECT_EQ(effective.server, "alice-proxy");
  EXPECT_EQ(effective.port, 9090);
  EXPECT_EQ(Platform::EffectiveToken()->uid, 0u) << "the discovering thread reverted";
}

TEST_F(SystemProxyTest, TwoQueriesWithinTheIntervalDiscoverOnce) {
  CountingProxyData data;
  // The second query falls within the cache interval and is served from the first discovery. Http
  // yields no value, since the discovery filled only Https.
  EXPECT_EQ(data.GetProxy(ProtocolType::Https)->host, "cached");
  EXPECT_EQ(data.GetProxy(ProtocolType::Https)->host, "cached");
  EXPECT_FALSE(data.GetProxy(ProtocolType::Http).has_value());
  EXPECT_EQ(data.discoveries.load(), 1);
}

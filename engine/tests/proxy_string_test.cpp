/*
 * Checks how a ProxyRecord becomes proxy text and a description for logs, and how the part before
 * the server is stripped from proxy text used in messages.
 */
#include "engine/proxy_string.h"

#include <gtest/gtest.h>

namespace {

using Velqa::CoreSdk::BuildProxyString;
using Velqa::CoreSdk::DescribeProxy;
using Velqa::CoreSdk::ProxyRecord;

TEST(ProxyString, TextAndDescriptionOfARecord) {
  struct Case {
    const char* server;
    std::uint32_t port;
    const char* user;
    const char* password;
    const char* text;
    const char* description;
  } cases[] = {
      {"proxy.example", 8080, nullptr, nullptr, "proxy.example:8080", "proxy.example:8080"},
      {"p", 0, "", "", "p", "p:0"},
      {"p", 3128, "alice", nullptr, "alice@p:3128", "p:3128 with user name"},
      {"p", 3128, "alice", "s3cret", "alice:s3cret@p:3128", "p:3128 with user name and password"},
      // Credentials are encoded; the separator "@" and the server are not.
      {"10.0.0.1", 1, "dom@in:x", "p@ss:w$ rd", "dom%40in%3Ax:p%40ss%3Aw$ rd@10.0.0.1:1",
       "10.0.0.1:1 with user name and password"},
      {"p", 1, "!#%&'()*+,/:;=?@[]\"", nullptr, "%21%23%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D%22@p:1",
       "p:1 with user name"},
      // A password without a user is not written at all.
      {"p", 1, nullptr, "lost", "p:1", "p:1"},
      {"", 8080, "alice", "s3cret", "", "<none>"},
      {nullptr, 8080, "alice", "s3cret", "", "<none>"},
  };
  for (const auto& c : cases) {
    const ProxyRecord record{c.server, c.port, 0, c.user, c.password};
    EXPECT_EQ(BuildProxyString(&record), c.text) << c.text;
    EXPECT_EQ(DescribeProxy(record), c.description) << c.text;
  }
  // A null record gives empty text.
  EXPECT_EQ(BuildProxyString(nullptr), "");
}

TEST(ProxyString, MessagesDropWhatPrecedesTheServer) {
  // Everything up to and including the "@" is dropped; text without one comes back unchanged.
  EXPECT_EQ(Velqa::CoreSdk::ProxyTextWithoutCredentials("u%40x:p%3A@host:8080"), "host:8080");
  EXPECT_EQ(Velqa::CoreSdk::ProxyTextWithoutCredentials("host:8080"), "host:8080");
}

}  // namespace

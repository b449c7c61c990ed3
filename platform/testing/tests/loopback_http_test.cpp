/*
 * Tests of the loopback HTTP server: serving files from a root folder, recording every request it
 * gets, answering a chosen status or dropping connections, acting as a proxy that checks
 * credentials, and splitting multipart bodies. Each fixture test gets a fresh temporary system
 * root holding a small file with a NUL inside, so the served bytes can be compared exactly. Every
 * request goes through one raw-socket helper that sends the request once and reads until the
 * server closes the connection.
 */
#include "platform/testing/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/temp_root.h"

namespace {

using Platform::Testing::LoopbackHttpServer;

// Sends `request` to 127.0.0.1:`port` and reads until the server closes; nullopt when connecting fails.
std::optional<std::string> Exchange(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A failed connect is how the helper reports that nothing listens on the port, which the check
  // after Stop relies on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return answer;
}

class LoopbackHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_root.Path() / "www" / "pkg");
    // The five bytes include a NUL, so comparing the answer's last five bytes shows that the body
    // was sent byte for byte and not cut at the NUL.
    std::ofstream(m_root.Path() / "www" / "pkg" / "a.bin", std::ios::binary) << std::string("ab\0cd", 5);
  }
  Platform::Testing::TempSystemRoot m_root;
};

TEST_F(LoopbackHttpServerTest, ServesFilesRecordsRequestsAndAnswersWhatTheTestChose) {
  LoopbackHttpServer server(m_root.Path() / "www");
  EXPECT_EQ(server.Url("/x"), "http://127.0.0.1:" + std::to_string(server.Port()) + "/x");

  // The query string and the extra header are checked later in request 0: its path drops "?v=1",
  // its target keeps it, and the header is found under a name of different case.
  auto found = Exchange(server.Port(), "GET /pkg/a.bin?v=1 HTTP/1.1\r\nHost: h\r\nX-Extra: [1]\r\n\r\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(found->substr(found->size() - 5), std::string("ab\0cd", 5));

  // Absolute form, as a client sends it to a proxy.
  auto proxied = Exchange(server.Port(), "GET http://127.0.0.1:1/pkg/a.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(proxied->substr(0, 15), "HTTP/1.1 200 OK");

  // The three 404 cases are a missing file, a path climbing above the served folder, and a
  // directory.
  for (const char* target : {"/pkg/none", "/../etc/passwd", "/pkg"})
    EXPECT_EQ(Exchange(server.Port(), std::string("GET ") + target + " HTTP/1.1\r\n\r\n")->substr(0, 12),
              "HTTP/1.1 404")
        << target;

  server.AnswerStatus(503);
  EXPECT_EQ(Exchange(server.Port(), "GET /pkg/a.bin HTTP/1.1\r\n\r\n")->substr(0, 12), "HTTP/1.1 503");
  server.AnswerStatus(0);
  server.DropConnections(true);
  // The connection is accepted but closed without an answer, so the helper returns an empty string
  // rather than nullopt.
  EXPECT_EQ(*Exchange(server.Port(), "POST /pkg/a.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"), "");

  auto requests = server.Requests();
  // The seven requests are the first GET, the absolute-form GET, the three 404s, the 503 and the
  // dropped POST; each is recorded even when refused or dropped.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].path, "/pkg/a.bin");
  EXPECT_EQ(requests[0].target, "/pkg/a.bin?v=1");
  EXPECT_EQ(requests[0].Header("x-EXTRA"), "[1]");
  EXPECT_EQ(requests[1].path, "/pkg/a.bin");
  EXPECT_EQ(requests[6].method, "POST");
  EXPECT_EQ(requests[6].body, "xyz");

  unsigned short port = server.Port();
  server.Stop();
  // After Stop the saved port refuses connections.
  EXPECT_FALSE(Exchange(port, "GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(LoopbackHttpServerTest, AsAProxyItForwardsOnlyWithItsCredentials) {
  LoopbackHttpServer target(m_root.Path() / "www");
  LoopbackHttpServer proxy;
  proxy.ActAsConnectProxy("agent", "pa:ss");
  // The absolute URL with a Host header is the form a client sends to a proxy.
  const std::string get = "GET " + target.Url("/pkg/a.bin") + " HTTP/1.1\r\nHost: " + target.HostAndPort() + "\r\n";
  EXPECT_EQ(Exchange(proxy.Port(), get + "\r\n")->substr(0, 12), "HTTP/1.1 407");
  // Credentials other than the configured pair are refused the same way as none.
  EXPECT_EQ(Exchange(proxy.Port(), get + "Proxy-Authorization: Basic YWdlbnQ6cGFzcw==\r\n\r\n")->substr(0, 12),
            "HTTP/1.1 407");
  // "agent:pa:ss"
  auto forwarded = Exchange(proxy.Port(), get + "Proxy-Authorization: Basic YWdlbnQ6cGE6c3M=\r\n\r\n");
  EXPECT_EQ(forwarded->substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(forwarded->substr(forwarded->size() - 5), std::string("ab\0cd", 5));
  // The proxy records all three attempts; the target sees only the authorized one, in origin form
  // and without the proxy header.
  EXPECT_EQ(proxy.Requests().size(), 3u);
  ASSERT_EQ(target.Requests().size(), 1u);
  EXPECT_EQ(target.Requests()[0].target, "/pkg/a.bin");
  EXPECT_EQ(target.Requests()[0].Header("Proxy-Authorization"), "");
}

TEST(LoopbackHttpRequest, MultipartBodiesSplitIntoTheirParts) {
  Platform::Testing::HttpRequest request;
  request.headers["content-type"] = "multipart/form-data; boundary=XyZ";
  // The first part's content ends in "\r\n--X", a prefix of the delimiter, which must not end the
  // part; "--XyZ--" closes the body.
  request.body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.exe\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nMZ\r\n--X\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"params\"; filename=\"params.json\"\r\n"
      "Content-Type: application/json\r\n\r\n{}\r\n--XyZ--\r\n";
  const auto parts = request.Parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].fileName, "a.exe");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(parts[0].content, "MZ\r\n--X");
  EXPECT_EQ(parts[1].name, "params");
  EXPECT_EQ(parts[1].content, "{}");
  request.headers["content-type"] = "application/json";
  // A body that is not multipart yields no parts.
  EXPECT_TRUE(request.Parts().empty());
}

}  // namespace

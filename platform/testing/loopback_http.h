#pragma once
// A small HTTP/1.1 file server on an ephemeral 127.0.0.1 port for tests of
// clients that download: it serves the files of one folder, records every
// request, and on demand answers a chosen status or drops the connection.
// Requests in absolute form ("GET http://host/path") are served the same way,
// so the server also stands in for a forwarding proxy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, absolute form included
  std::string path;    // the target's path, without query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const {
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackHttpServer {
 public:
  // Serves the files under `root` (an empty path serves nothing: every GET is 404).
  explicit LoopbackHttpServer(std::filesystem::path root = {}) : m_root(std::move(root)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(m_listener);
      throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short Port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with '/').
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

  // Every later request is answered with this status and an empty body; 0 serves files again.
  void AnswerStatus(int status) { m_status = status; }
  // Every later connection is closed without an answer once its request is read.
  void DropConnections(bool drop) { m_drop = drop; }

  // Stops listening and ends the server thread; connecting afterwards is refused.
  void Stop() {
    if (m_stopped.exchange(true)) return;
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 protected:
  // One request read from `fd`, or nothing when the peer closed or sent garbage.
  static std::optional<HttpRequest> ReadRequest(int fd) {
    std::string data;
    char buffer[4096];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (1u << 20)) return std::nullopt;
      ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return std::nullopt;
      data.append(buffer, static_cast<size_t>(got));
    }
    HttpRequest request;
    std::istringstream head(data.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream requestLine(line);
    std::string version;
    requestLine >> request.method >> request.target >> version;
    if (request.method.empty() || request.target.empty()) return std::nullopt;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name;
      for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers[name] = value;
    }
    request.body = data.substr(headerEnd + 4);
    size_t wanted = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
      wanted = std::stoul(it->second);
    while (request.body.size() < wanted) {
      ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return std::nullopt;
      request.body.append(buffer, static_cast<size_t>(got));
    }
    std::string path = request.target;
    if (path.rfind("http://", 0) == 0) {
      auto slash = path.find('/', 7);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    request.path = path.substr(0, path.find('?'));
    return request;
  }

  static void SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  static std::string Response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + (status == 200 ? "OK" : "Status") +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  // The answer to one recorded request: the file under the root, 404 when there is none.
  std::string Answer(const HttpRequest& request) const {
    if (int status = m_status.load()) return Response(status, {});
    if (m_root.empty() || request.method != "GET" || request.path.find("..") != std::string::npos)
      return Response(404, {});
    std::filesystem::path file = m_root / std::filesystem::path(request.path).relative_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return Response(404, {});
    std::ifstream in(file, std::ios::binary);
    return Response(200, std::string(std::istreambuf_iterator<char>(in), {}));
  }

  void Serve(int fd) {
    auto request = ReadRequest(fd);
    if (request) {
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(*request);
      }
      if (!m_drop) SendAll(fd, Answer(*request));
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

 private:
  void AcceptLoop() {
    while (!m_stopped) {
      pollfd pfd{m_listener, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that never finishes its request cannot hold up Stop().
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      // One connection at a time: clients under test make one request each.
      Serve(fd);
    }
  }

  std::filesystem::path m_root;
  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<int> m_status{0};
  std::atomic<bool> m_drop{false};
  std::atomic<bool> m_stopped{false};
  mutable std::mutex m_mutex;
  std::vector<HttpRequest> m_requests;
  std::thread m_thread;
};

}  // namespace Platform::Testing

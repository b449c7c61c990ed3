#pragma once
// A small HTTP/1.1 file server on an ephemeral 127.0.0.1 port for tests of
// clients that download: it serves the files of one folder, records every
// request, and on demand answers a chosen status or drops the connection.
// Requests in absolute form ("GET http://host/path") are served the same way,
// so the server also stands in for a forwarding proxy. On demand it speaks TLS
// with a certificate of its own test CA, holds answers back, or tunnels CONNECT
// requests as a proxy that may ask for Basic credentials.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Platform::Testing {

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string content;
};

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

  // The parts of a multipart/form-data body in their order; empty for any other body.
  std::vector<MultipartPart> Parts() const {
    std::vector<MultipartPart> parts;
    const std::string type = Header("Content-Type");
    const auto at = type.find("boundary=");
    if (type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return parts;
    const std::string delimiter = "--" + type.substr(at + 9);
    size_t position = body.find(delimiter);
    while (position != std::string::npos) {
      const size_t headStart = position + delimiter.size() + 2;  // after CR LF
      if (body.compare(position + delimiter.size(), 2, "--") == 0) break;
      const size_t headEnd = body.find("\r\n\r\n", headStart);
      if (headEnd == std::string::npos) break;
      const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
      if (next == std::string::npos) break;
      MultipartPart part;
      std::istringstream head(body.substr(headStart, headEnd - headStart));
      std::string line;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto quoted = [&line](const std::string& key) {
          const auto from = line.find(key + "=\"");
          if (from == std::string::npos) return std::string();
          const auto start = from + key.size() + 2;
          return line.substr(start, line.find('"', start) - start);
        };
        if (line.rfind("Content-Disposition:", 0) == 0) {
          part.name = quoted(" name");
          part.fileName = quoted("filename");
        } else if (line.rfind("Content-Type: ", 0) == 0) {
          part.contentType = line.substr(14);
        }
      }
      part.content = body.substr(headEnd + 4, next - headEnd - 4);
      parts.push_back(std::move(part));
      position = next + 2;
    }
    return parts;
  }
};

// One accepted connection, plain or under TLS.
struct HttpChannel {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Recv(char* buffer, size_t size) const {
    if (!ssl) return ::recv(fd, buffer, size, 0);
    const int got = SSL_read(ssl, buffer, static_cast<int>(size));
    return got > 0 ? got : -1;
  }
  ssize_t Send(const char* data, size_t size) const {
    if (!ssl) return ::send(fd, data, size, MSG_NOSIGNAL);
    const int sent = SSL_write(ssl, data, static_cast<int>(size));
    return sent > 0 ? sent : -1;
  }
};

// A CA made for one test run, and a server certificate it signed for
// 127.0.0.1 and localhost.
class TestCertificateAuthority {
 public:
  TestCertificateAuthority() {
    m_caKey.reset(EVP_EC_gen("P-256"));
    m_caCert.reset(MakeCertificate(m_caKey.get(), "Tarvex Test CA", nullptr, nullptr, true));
    m_serverKey.reset(EVP_EC_gen("P-256"));
    m_serverCert.reset(MakeCertificate(m_serverKey.get(), "localhost", m_caCert.get(), m_caKey.get(), false));
    if (!m_caCert || !m_serverCert) throw std::runtime_error("test certificates could not be made");
  }

  // The CA certificate, DER-encoded, for a certificate store.
  std::vector<unsigned char> CaDer() const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(m_caCert.get(), &der);
    std::vector<unsigned char> bytes(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
  }
  X509* ServerCertificate() const { return m_serverCert.get(); }
  EVP_PKEY* ServerKey() const { return m_serverKey.get(); }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };

  static X509* MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      if (extension) X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_subject_key_identifier, "hash");
    } else {
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_authority_key_identifier, "keyid");
    }
    if (X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
      X509_free(cert);
      return nullptr;
    }
    return cert;
  }

  std::unique_ptr<EVP_PKEY, KeyFree> m_caKey;
  std::unique_ptr<X509, CertFree> m_caCert;
  std::unique_ptr<EVP_PKEY, KeyFree> m_serverKey;
  std::unique_ptr<X509, CertFree> m_serverCert;
};

// A fixed answer for one path; an empty content type sends no such header.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string contentType;
  std::string location;  // sent as "Location" when set
  bool withoutLength = false;  // the body ends with the connection, no Content-Length
};

class LoopbackHttpServer {
 public:
  enum class Stall { None, AfterHandshake, AfterHeaders };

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
  ~LoopbackHttpServer() {
    Stop();
    if (m_tls) SSL_CTX_free(m_tls);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  unsigned short Port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path` (which starts with '/').
  std::string Url(const std::string& path = "/") const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
  }

  // From now on connections speak TLS with a server certificate of a fresh test
  // CA; Url() then begins "https://". Call before the first request.
  // `version` (TLS1_2_VERSION, TLS1_3_VERSION) pins the protocol; 0 lets OpenSSL choose.
  void EnableTls(int version = 0) {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that went away must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    m_authority = std::make_unique<TestCertificateAuthority>();
    m_tls = SSL_CTX_new(TLS_server_method());
    if (!m_tls || SSL_CTX_use_certificate(m_tls, m_authority->ServerCertificate()) != 1 ||
        SSL_CTX_use_PrivateKey(m_tls, m_authority->ServerKey()) != 1)
      throw std::runtime_error("TLS set-up failed");
    if (version != 0 &&
        (SSL_CTX_set_min_proto_version(m_tls, version) != 1 || SSL_CTX_set_max_proto_version(m_tls, version) != 1))
      throw std::runtime_error("TLS version set-up failed");
  }
  // The test CA's certificate as PEM text, for a CA bundle.
  std::string CaCertificatePem() const {
    const auto der = m_authority->CaDer();
    std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der.data(),
                                       static_cast<int>(der.size()));
    encoded.resize(static_cast<size_t>(length));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < encoded.size(); at += 64) pem += encoded.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
  }
  // Holds every connection after the TLS handshake (before reading the request)
  // or after the answer's headers, until cleared, the client goes or the server stops.
  void StallAt(Stall stall) { m_stallAt = stall; }
  // Requests for `path` get this answer from now on.
  void Script(const std::string& path, ScriptedAnswer answer) {
    std::lock_guard lock(m_mutex);
    m_scripts[path] = std::move(answer);
  }
  // Requests for `path` are answered by `handler` from now on (it runs on the server thread).
  void Handle(const std::string& path, std::function<ScriptedAnswer(const HttpRequest&)> handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[path] = std::move(handler);
  }
  // The DER form of the test CA that signed the server certificate.
  std::vector<unsigned char> CaCertificateDer() const { return m_authority->CaDer(); }
  std::string HostAndPort() const { return "127.0.0.1:" + std::to_string(m_port); }

  // A recorded request is held without an answer until this is cleared, the
  // client goes away or the server stops.
  void StallAnswers(bool stall) { m_stall = stall; }

  // From now on CONNECT requests are tunnelled to their loopback target and
  // absolute-form requests ("GET http://127.0.0.1:<port>/...") forwarded to it;
  // with credentials, either without "Proxy-Authorization: Basic <user:password>"
  // is answered 407. Every such request is recorded, the refused ones included.
  void ActAsConnectProxy(const std::string& user = {}, const std::string& password = {}) {
    m_proxy = true;
    if (user.empty() && password.empty()) return;
    std::string clear = user + ":" + password;
    std::string encoded(4 * ((clear.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(clear.data()),
                                       static_cast<int>(clear.size()));
    encoded.resize(static_cast<size_t>(length));
    m_proxyAuthorization = "Basic " + encoded;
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
  static std::optional<HttpRequest> ReadRequest(int fd) { return ReadRequest(HttpChannel{fd, nullptr}); }
  static std::optional<HttpRequest> ReadRequest(const HttpChannel& channel) {
    std::string data;
    char buffer[4096];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > (1u << 20)) return std::nullopt;
      ssize_t got = channel.Recv(buffer, sizeof(buffer));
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
    // A client that announced its body waits for this before sending it.
    if (request.body.size() < wanted && request.Header("Expect") == "100-continue")
      SendAll(channel, "HTTP/1.1 100 Continue\r\n\r\n");
    while (request.body.size() < wanted) {
      ssize_t got = channel.Recv(buffer, sizeof(buffer));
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

  static void SendAll(int fd, const std::string& data) { SendAll(HttpChannel{fd, nullptr}, data); }
  static void SendAll(const HttpChannel& channel, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = channel.Send(data.data() + sent, data.size() - sent);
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
    {
      std::function<ScriptedAnswer(const HttpRequest&)> handler;
      std::optional<ScriptedAnswer> scripted;
      {
        std::lock_guard lock(m_mutex);
        if (auto it = m_handlers.find(request.path); it != m_handlers.end()) handler = it->second;
        else if (auto found = m_scripts.find(request.path); found != m_scripts.end()) scripted = found->second;
      }
      if (handler) scripted = handler(request);
      if (scripted) {
        const ScriptedAnswer& answer = *scripted;
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
        if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
        if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
        if (!answer.withoutLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        return head + "Connection: close\r\n\r\n" + answer.body;
      }
    }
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
    HttpChannel channel{fd, nullptr};
    if (m_tls) {
      channel.ssl = SSL_new(m_tls);
      SSL_set_fd(channel.ssl, fd);
      if (SSL_accept(channel.ssl) != 1) {
        ERR_clear_error();
        Close(channel);
        return;
      }
      if (m_stallAt == Stall::AfterHandshake) {
        HoldWhile(fd, [this] { return m_stallAt == Stall::AfterHandshake; });
        Close(channel);
        return;
      }
    }
    auto request = ReadRequest(channel);
    if (request) {
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(*request);
      }
      if (m_proxy && request->method == "CONNECT") {
        Tunnel(channel, *request);
      } else if (m_proxy && request->target.rfind("http://", 0) == 0) {
        Forward(channel, *request);
      } else {
        HoldWhileStalled(fd);
        const std::string answer = Answer(*request);
        if (m_stallAt == Stall::AfterHeaders) {
          const size_t headEnd = answer.find("\r\n\r\n") + 4;
          SendAll(channel, answer.substr(0, headEnd));
          HoldWhile(fd, [this] { return m_stallAt == Stall::AfterHeaders; });
          if (!m_drop) SendAll(channel, answer.substr(headEnd));
        } else if (!m_drop) {
          SendAll(channel, answer);
        }
      }
    }
    Close(channel);
  }

  static void Close(HttpChannel& channel) {
    if (channel.ssl) {
      SSL_shutdown(channel.ssl);
      SSL_free(channel.ssl);
    }
    ::shutdown(channel.fd, SHUT_RDWR);
    ::close(channel.fd);
  }

  // Waits while answers are stalled, until the peer closes or the server stops.
  void HoldWhileStalled(int fd) const {
    HoldWhile(fd, [this] { return m_stall.load(); });
  }
  template <typename Condition>
  void HoldWhile(int fd, Condition condition) const {
    while (condition() && !m_stopped) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      }
    }
  }

  // False after answering 407 to a request without the expected credentials.
  bool ProxyAuthorized(const HttpChannel& client, const HttpRequest& request) const {
    if (m_proxyAuthorization.empty() || request.Header("Proxy-Authorization") == m_proxyAuthorization) return true;
    SendAll(client,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }

  // A connected socket to "127.0.0.1:<port>" or "localhost:<port>"; after
  // answering 403 or 502 to anything else, -1.
  static int ConnectLoopback(const HttpChannel& client, const std::string& hostAndPort) {
    const auto colon = hostAndPort.rfind(':');
    const std::string host = hostAndPort.substr(0, colon);
    if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
      SendAll(client, Response(403, {}));
      return -1;
    }
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<unsigned short>(std::atoi(hostAndPort.substr(colon + 1).c_str())));
    if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(target);
      SendAll(client, Response(502, {}));
      return -1;
    }
    return target;
  }

  // Sends an absolute-form request on to its loopback target in origin form,
  // without the proxy's credentials, and relays the answer until the target closes.
  void Forward(const HttpChannel& client, const HttpRequest& request) {
    if (!ProxyAuthorized(client, request)) return;
    const auto slash = request.target.find('/', 7);
    const std::string hostAndPort = request.target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    const int target = ConnectLoopback(client, hostAndPort);
    if (target < 0) return;
    std::string forwarded = request.method + " " + (slash == std::string::npos ? "/" : request.target.substr(slash)) +
                            " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers)
      if (name != "proxy-authorization" && name != "proxy-connection") forwarded += name + ": " + value + "\r\n";
    SendAll(target, forwarded + "\r\n" + request.body);
    char buffer[16384];
    ssize_t got;
    while ((got = ::recv(target, buffer, sizeof(buffer), 0)) > 0) SendAll(client, std::string(buffer, static_cast<size_t>(got)));
    ::shutdown(target, SHUT_RDWR);
    ::close(target);
  }

  // Answers a CONNECT and relays bytes between the client and the loopback target.
  void Tunnel(const HttpChannel& client, const HttpRequest& request) {
    if (!ProxyAuthorized(client, request)) return;
    const int target = ConnectLoopback(client, request.target);
    if (target < 0) return;
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd pfds[2] = {{client.fd, POLLIN, 0}, {target, POLLIN, 0}};
    char buffer[16384];
    while (!m_stopped) {
      if (::poll(pfds, 2, 100) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t got = ::recv(pfds[i].fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
          open = false;
          break;
        }
        SendAll(pfds[1 - i].fd, std::string(buffer, static_cast<size_t>(got)));
      }
      if (!open) break;
    }
    ::shutdown(target, SHUT_RDWR);
    ::close(target);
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
  std::atomic<bool> m_stall{false};
  std::atomic<Stall> m_stallAt{Stall::None};
  std::map<std::string, ScriptedAnswer> m_scripts;
  std::map<std::string, std::function<ScriptedAnswer(const HttpRequest&)>> m_handlers;
  bool m_proxy = false;
  std::string m_proxyAuthorization;
  std::unique_ptr<TestCertificateAuthority> m_authority;
  SSL_CTX* m_tls = nullptr;
  std::atomic<bool> m_stopped{false};
  mutable std::mutex m_mutex;
  std::vector<HttpRequest> m_requests;
  std::thread m_thread;
};

}  // namespace Platform::Testing

#pragma once
// The telemetry library's HTTP engine: one libcurl request per call of
// Transfer::Run, with the headers and body of its request kind, a stop check,
// a response limit and content-type check, the proxy, and TLS verification
// against one certificate store with a single retry on the other.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win_types.h"

namespace Velqa::Telemetry {

enum class RequestKind : std::int32_t { Json = 1, Multipart = 2, Binary = 3 };

// Bytes to send: a buffer, or a reader called like libcurl's read callback.
struct DataSource {
  using Reader = std::function<std::size_t(char* buffer, std::size_t size, std::size_t count, DataSource* source)>;

  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // buffer kind only
  void* context = nullptr;   // for the reader
  const std::uint8_t* buffer = nullptr;
  Reader reader;
  std::uint8_t kind = 0;  // 0 nothing, 1 buffer, 2 reader

  static std::shared_ptr<DataSource> FromBuffer(const void* bytes, std::uint64_t length);
  static std::shared_ptr<DataSource> FromReader(std::uint64_t length, Reader reader, void* context = nullptr);
};

struct MimePart {
  MimePart(std::string partName, std::string partFileName, std::string type, std::shared_ptr<DataSource> source)
      : name(std::move(partName)),
        fileName(std::move(partFileName)),
        contentType(std::move(type)),
        data(std::move(source)) {}
  std::string name;
  std::string fileName;
  std::string contentType;
  std::shared_ptr<DataSource> data;
};

class TransferException : public std::runtime_error {
 public:
  TransferException(const std::string& message, CURLcode code) : std::runtime_error(message), m_code(code) {}
  CURLcode Code() const { return m_code; }

 private:
  CURLcode m_code;
};

// What one transfer's TLS connections showed: the server's certificates (DER)
// and the sockets they used.
struct TlsCapture {
  std::vector<std::vector<std::uint8_t>> certificates;
  std::set<std::uint64_t> sockets;
};

struct TransferContext {
  std::ostream* sink = nullptr;
  std::shared_ptr<DataSource> dataSource;
  std::string expectedContentType;
  std::uint64_t maxResponseBytes = 0;
  std::uint64_t received = 0;
  TlsCapture tls;
  // The last socket libcurl opened: OpenSSL sees libcurl's own I/O layer, not the socket.
  curl_socket_t socket = CURL_SOCKET_BAD;
};

class Transfer {
 public:
  Transfer();
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // One request; the outcome is LastCode() and HttpStatus(). Always true.
  bool Run(std::ostream& sink, RequestKind kind, const std::string& apiKey, const std::string& url,
           const std::optional<std::string>& expectedContentType, const std::optional<std::string>& body,
           const std::shared_ptr<DataSource>& dataSource, const std::optional<std::vector<MimePart>>& parts,
           const HANDLE* stopEvent, std::uint64_t maxResponseBytes, std::uint32_t timeoutMs, bool verifyTls);

  std::uint32_t LastCode() const { return m_lastCode; }
  std::uint32_t HttpStatus() const { return m_httpStatus; }

  static std::size_t WriteFunction(char* data, std::size_t size, std::size_t count, void* context);
  static std::size_t HeaderFunction(char* line, std::size_t size, std::size_t count, void* context);
  static std::size_t ReadFunction(char* buffer, std::size_t size, std::size_t count, void* dataSource);
  static int XferInfoFunction(void* stopEvent, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static CURLcode SslCtxFunction(CURL* handle, void* sslContext, void* context);
  static int SocketFunction(void* context, curl_socket_t socket, curlsocktype purpose);

 private:
  static std::shared_ptr<CURL> NewCurl();
  static std::shared_ptr<curl_mime> NewMime(CURL* curl);
  // One option step: runs only while the last code is 0.
  template <typename Value>
  void Set(CURLoption option, Value value);
  void UseStore(std::int32_t store);

  std::shared_ptr<CURL> m_curl;
  std::shared_ptr<curl_mime> m_mime;
  std::uint32_t m_lastCode = 0;
  std::uint32_t m_httpStatus = 0;
};

struct CurlCodeName {
  const char* text;
  std::size_t length;
};
// libcurl's enumerator name of 0..102 ("CURL_LAST" for 102); empty otherwise.
CurlCodeName GetCurlCodeName(std::int64_t code);
// True when the set is not empty and holds only failures to reach the server.
bool AreAllConnectErrors(const std::set<std::uint32_t>& codes);
// The first 1024 bytes, every byte outside 32..126 as '.'.
std::string MakePrintableExcerpt(std::string_view text);

// The machine's LocalMachine "Root" certificates as PEM text.
std::string MachineRootStorePem();
// The CA bundle file ("Telemetry.CaBundleFile", default "cabundle.pem" beside
// the executable), read at each request; a missing file is an empty bundle.
std::string CaBundlePem();

}  // namespace Velqa::Telemetry

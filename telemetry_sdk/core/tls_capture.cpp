/*
 * Captures TLS details and tracks sockets for transfers. Handshake is an OpenSSL message callback:
 * it copies the peer's certificates out of a TLS 1.2 Certificate message and registers the
 * connection's socket once per transfer. VerifyPeerCallback logs failed verifications without
 * changing their outcome, and FormatCertificateChain turns the captured DER certificates into CRLF
 * text for the log. SocketRegistry is a process-wide map from socket to IPv4 endpoints, guarded by
 * a mutex that every caller locks with a two-second deadline. CloseActiveSockets matches those
 * endpoints against the system TCP table and forces each established match closed, which ends a
 * stalled transfer.
 */
#include "telemetry_sdk/core/tls_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <memory>

#include "platform/net/tcp_table.h"
#include "telemetry_sdk/core/log.h"

namespace Velqa::Telemetry {
namespace {

constexpr int kHandshakeContent = 22;
constexpr std::uint8_t kCertificateMessage = 11;

// Reads a 24-bit big-endian length, as used in TLS handshake fields. For example, bytes 00 01 02
// give 258.
std::uint32_t Read24(const std::uint8_t* bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 16) | (static_cast<std::uint32_t>(bytes[1]) << 8) | bytes[2];
}

// Two seconds from now, clamped to time_point::max() so that adding the wait cannot overflow near
// the clock's maximum.
std::chrono::steady_clock::time_point LockDeadline() {
  const auto now = std::chrono::steady_clock::now();
  const auto wait = std::chrono::seconds(2);
  if (now > std::chrono::steady_clock::time_point::max() - wait) return std::chrono::steady_clock::time_point::max();
  return now + wait;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Copies out the whole contents of a memory BIO, or returns an empty string when it holds nothing.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Adds the socket to the transfer's set and, when it is an IPv4 connection, to the registry.
void RegisterSocket(TlsCapture& capture, int fd) {
  try {
    // The socket joins the transfer's own set before the address checks. An IPv6 or unnamed socket
    // is then never retried by Handshake, even though it stays out of the registry.
    capture.sockets.insert(static_cast<std::uint64_t>(fd));
    sockaddr_in peer{};
    sockaddr_in local{};
    socklen_t peerLength = sizeof(peer);
    socklen_t localLength = sizeof(local);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || peerLength > sizeof(peer) ||
        peer.sin_family != AF_INET)
      return;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || localLength > sizeof(local) ||
        local.sin_family != AF_INET)
      return;
    // Add fails only when its lock times out.
    if (!SocketRegistry::Instance().Add(static_cast<std::uint64_t>(fd), {peer.sin_port, peer.sin_addr.s_addr,
                                                                         local.sin_port, local.sin_addr.s_addr}))
      LogMessage(L"[w] [Transfer] Handshake: timeout trying to lock the mutex");
  } catch (const std::exception& e) {
    LogMessage(L"[e] [Transfer] Handshake: exception trying to lock the mutex: %S", e.what());
  } catch (...) {
    LogMessage(L"[e] [Transfer] Handshake: exception trying to lock the mutex");
  }
}

}  // namespace

bool ParseCertificateMessage(const std::uint8_t* message, std::size_t length,
                             std::vector<std::vector<std::uint8_t>>& certificates) {
  certificates.clear();
  // The layout is 1 byte of type, 3 bytes of message length, then a 3-byte certificate-list length
  // that must equal the bytes after the 7-byte header. Each entry is a 3-byte length followed by
  // that many DER bytes. For example, length 17 with a list length of 10 holds one entry of 3 + 7
  // bytes.
  if (!message || length <= 7 || message[0] != kCertificateMessage || Read24(message + 4) != length - 7) return false;
  const std::uint8_t* at = message + 7;
  std::int64_t remaining = static_cast<std::int64_t>(length - 7);
  while (remaining > 0) {
    remaining -= 3;
    // Fewer than 3 bytes for a length field drives remaining negative, and the check after the
    // loop then rejects the message.
    if (remaining < 1) break;
    const std::uint32_t entry = Read24(at);
    if (remaining < static_cast<std::int64_t>(entry)) break;
    certificates.emplace_back(at + 3, at + 3 + entry);
    remaining -= entry;
    at += 3 + entry;
  }
  // Anything left over, or short, discards every certificate parsed so far, so the caller gets all
  // of them or none.
  if (remaining != 0) {
    certificates.clear();
    return false;
  }
  return true;
}

// The parameters follow OpenSSL's message callback: direction, version, content type, the raw
// message, the SSL object and the TransferContext passed as its argument. Every exception is
// swallowed, because none may escape into OpenSSL.
void Handshake(int, int, int contentType, const void* buffer, std::size_t length, SSL* ssl, void* argument) {
  try {
    auto* context = static_cast<TransferContext*>(argument);
    if (!context || contentType != kHandshakeContent || !buffer) return;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Certificates come from the TLS 1.2 layout only; the socket is taken from the first
    // handshake message of any version, so a TLS 1.3 connection can be closed at stop too.
    if (length > 4 && bytes[0] == kCertificateMessage && Read24(bytes + 4) == length - 7 && length > 7)
      ParseCertificateMessage(bytes, length, context->tls.certificates);
    int fd = ssl ? SSL_get_fd(ssl) : -1;
    // When OpenSSL reports no file descriptor, the socket stored in the context is used instead.
    if (fd == -1 && ssl) fd = context->socket;
    if (fd != -1 && !context->tls.sockets.contains(static_cast<std::uint64_t>(fd)))
      RegisterSocket(context->tls, fd);
  } catch (...) {
  }
}

int VerifyPeerCallback(int preverifyOk, X509_STORE_CTX* storeContext) {
  // A successful check returns at once. On failure, the chain is logged and the same value is
  // returned, so this callback never overrides a verification result.
  if (preverifyOk != 0) return preverifyOk;
  try {
    const int error = X509_STORE_CTX_get_error(storeContext);
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeContext);
    const int count = chain ? sk_X509_num(chain) : 0;
    std::string issuer;
    std::string subject;
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && count > 0) {
      // Issuer and subject are taken from the last certificate in the chain built so far.
      X509* last = sk_X509_value(chain, count - 1);
      X509_NAME_print_ex(bio.get(), X509_get_subject_name(last), 0, XN_FLAG_ONELINE);
      subject = BioText(bio.get());
      BIO_reset(bio.get());
      X509_NAME_print_ex(bio.get(), X509_get_issuer_name(last), 0, XN_FLAG_ONELINE);
      issuer = BioText(bio.get());
    }
    LogMessage(L"[w] [Transfer] SSL_VERIFY_PEER callback error: %d [certificates: %d] [issuer: %S] [subject: %S]",
               error, count, issuer.c_str(), subject.c_str());
  } catch (...) {
  }
  return preverifyOk;
}

std::string FormatCertificateChain(const std::vector<std::vector<std::uint8_t>>& certificates) {
  std::string text;
  for (const auto& der : certificates) {
    // Certificates whose DER does not parse are skipped. Each one that parses contributes its
    // readable dump followed by its PEM block.
    BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!in) continue;
    X509* certificate = d2i_X509_bio(in.get(), nullptr);
    if (!certificate) continue;
    BioPtr out(BIO_new(BIO_s_mem()));
    if (out && X509_print(out.get(), certificate) == 1 && PEM_write_bio_X509(out.get(), certificate) == 1)
      text += BioText(out.get());
    X509_free(certificate);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  std::string result;
  result.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

SocketRegistry& SocketRegistry::Instance() {
  static SocketRegistry registry;
  return registry;
}

bool SocketRegistry::Add(std::uint64_t socket, const SocketEndpoints& endpoints) {
  // Every registry operation gives up after the two-second deadline instead of blocking. Add and
  // RemoveSockets then return false, and Entries returns an empty map.
  std::unique_lock lock(m_lock, std::defer_lock);
  if (!lock.try_lock_until(LockDeadline())) return false;
  m_entries[socket] = endpoints;
  return true;
}

bool SocketRegistry::RemoveSockets(const std::set<std::uint64_t>& sockets) {
  std::unique_lock lock(m_lock, std::defer_lock);
  if (!lock.try_lock_until(LockDeadline())) return false;
  for (std::uint64_t socket : sockets) m_entries.erase(socket);
  return true;
}

std::map<std::uint64_t, SocketEndpoints> SocketRegistry::Entries() {
  std::unique_lock lock(m_lock, std::defer_lock);
  if (!lock.try_lock_until(LockDeadline())) return {};
  return m_entries;
}

std::uint64_t CloseActiveSockets() {
  std::uint64_t closed = 0;
  try {
    // The registry lock is held for the whole table scan, so entries cannot change while their
    // sockets are being closed.
    std::unique_lock lock(SocketRegistry::Instance().Lock(), std::defer_lock);
    if (!lock.try_lock_until(LockDeadline())) {
      LogMessage(L"[w] [Transfer] CloseActiveSockets timeout trying to lock the mutex ");
      return 0;
    }
    const auto& entries = SocketRegistry::Instance().EntriesLocked();
    if (entries.empty()) return 0;
    // Starts with a 1-byte buffer. Each time the table does not fit, the reported size plus 1024
    // bytes is tried, up to 10 attempts, after which 0 is returned.
    std::vector<std::uint8_t> buffer(1);
    DWORD size = 1;
    for (int attempt = 0; attempt < 10; ++attempt) {
      const DWORD result = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_CONNECTIONS, 0);
      if (result == ERROR_INSUFFICIENT_BUFFER) {
        size += 1024;
        buffer.resize(size, 0);
        continue;
      }
      if (result != NO_ERROR) return 0;
      const auto* table = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
      for (const auto& [socket, endpoints] : entries) {
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
          const MIB_TCPROW& row = table->table[i];
          // Only an established connection whose local and remote addresses and ports all equal a
          // registered entry is closed.
          if (row.dwState != MIB_TCP_STATE_ESTAB || row.dwLocalAddr != endpoints.localAddress ||
              row.dwLocalPort != endpoints.localPort || row.dwRemoteAddr != endpoints.remoteAddress ||
              row.dwRemotePort != endpoints.remotePort)
            continue;
          // Setting the row's state to DELETE_TCB makes the system drop the connection, which
          // breaks any blocking call on it. Only successful resets are counted.
          MIB_TCPROW target{MIB_TCP_STATE_DELETE_TCB, row.dwLocalAddr, row.dwLocalPort, row.dwRemoteAddr,
                            row.dwRemotePort};
          if (SetTcpEntry(&target) == NO_ERROR) ++closed;
          break;
        }
      }
      // Closing does not remove registry entries; the owning transfer removes them when it ends.
      return closed;
    }
    return 0;
  } catch (const std::exception& e) {
    LogMessage(L"[e] [Transfer] CloseActiveSockets exception: %S", e.what());
  } catch (...) {
    LogMessage(L"[e] [Transfer] CloseActiveSockets exception");
  }
  return closed;
}

}  // namespace Velqa::Telemetry

#pragma once
// What the transfer engine hooks into OpenSSL: the capture of the server's
// certificate chain for the error log, the registry of the sockets that open
// transfers use, and the forced close of those connections at stop.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "telemetry_sdk/core/transfer.h"

namespace Velqa::Telemetry {

// OpenSSL message callback; `argument` is the transfer's TransferContext.
void Handshake(int writeP, int version, int contentType, const void* buffer, std::size_t length, SSL* ssl,
               void* argument);
// The certificates of a TLS 1.2 Certificate message body (handshake header
// included); false when the entry lengths do not add up to the list.
bool ParseCertificateMessage(const std::uint8_t* message, std::size_t length,
                             std::vector<std::vector<std::uint8_t>>& certificates);
// OpenSSL verify callback: logs a failure, never changes the verdict.
int VerifyPeerCallback(int preverifyOk, X509_STORE_CTX* storeContext);
// Text and PEM form of each certificate, CR LF inside, no line break at the end.
std::string FormatCertificateChain(const std::vector<std::vector<std::uint8_t>>& certificates);

struct SocketEndpoints {
  std::uint32_t remotePort = 0;  // network byte order, widened
  std::uint32_t remoteAddress = 0;
  std::uint32_t localPort = 0;
  std::uint32_t localAddress = 0;
};

class SocketRegistry {
 public:
  static SocketRegistry& Instance();
  // Each user waits at most 2 s for the lock; false when it timed out.
  bool Add(std::uint64_t socket, const SocketEndpoints& endpoints);
  bool RemoveSockets(const std::set<std::uint64_t>& sockets);
  std::map<std::uint64_t, SocketEndpoints> Entries();
  std::timed_mutex& Lock() { return m_lock; }
  // For a holder of Lock().
  const std::map<std::uint64_t, SocketEndpoints>& EntriesLocked() const { return m_entries; }

 private:
  std::timed_mutex m_lock;
  std::map<std::uint64_t, SocketEndpoints> m_entries;
};

// Ends the registry's still-established connections, so that transfers blocked
// in the network return at once; the number closed. Entries stay registered.
std::uint64_t CloseActiveSockets();

}  // namespace Velqa::Telemetry

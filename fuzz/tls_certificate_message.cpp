// The server's TLS Certificate handshake message as the transfer engine walks it
// to keep the chain for its error log: 4-byte handshake header, 24-bit list
// length, then 24-bit-length entries.

#include <vector>

#include "fuzz/fuzz_target.h"
#include "telemetry_sdk/core/tls_capture.h"

TARVEX_FUZZ_TARGET(tls_certificate_message) {
  std::vector<std::vector<std::uint8_t>> certificates;
  const bool parsed = Velqa::Telemetry::ParseCertificateMessage(data, size, certificates);
  std::size_t total = 0;
  for (const auto& certificate : certificates) total += 3 + certificate.size();
  FUZZ_CHECK(parsed ? total + 7 == size : certificates.empty(), "a clean walk covers the list, a bad one keeps nothing");
  // The message callback takes the same bytes without a connection.
  Velqa::Telemetry::TransferContext context;
  Velqa::Telemetry::Handshake(0, 0, 22, data, size, nullptr, &context);
  FUZZ_CHECK(context.tls.sockets.empty(), "no socket without a connection");
  return 0;
}

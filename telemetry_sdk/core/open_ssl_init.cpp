#include "telemetry_sdk/core/open_ssl_init.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace Velqa::Telemetry {
namespace {

void CleanupOpenSsl() { OPENSSL_cleanup(); }

}  // namespace

void InitializeOpenSsl() {
  static std::once_flag once;
  // An exception leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    if (OPENSSL_init_crypto(kOpenSslInitFlags, nullptr) != 1) throw std::runtime_error("OPENSSL_init_crypto failed");
    if (std::atexit(&CleanupOpenSsl) != 0) {
      OPENSSL_cleanup();
      throw std::runtime_error("Failed to register OPENSSL_cleanup via atexit");
    }
  });
}

}  // namespace Velqa::Telemetry

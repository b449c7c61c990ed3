#pragma once
// The cryptography library's start-up, done once per process before anything
// uses it: by the program's entry point and again by the telemetry start.

#include <cstdint>

#include <openssl/crypto.h>

namespace Velqa::Telemetry {

// Error strings loaded, no configuration file read, and the clean-up
// registered by us rather than by OpenSSL.
inline constexpr std::uint64_t kOpenSslInitFlags =
    OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT;

// Initialises OpenSSL and registers OPENSSL_cleanup for process exit; later
// calls do nothing. Throws std::runtime_error "OPENSSL_init_crypto failed" or
// "Failed to register OPENSSL_cleanup via atexit"; a failed call is retried by the next.
void InitializeOpenSsl();

// Frees the calling thread's OpenSSL state (it is made again when next needed).
// Pool threads call it after each callback: a closed pool's threads end on their
// own, possibly after the clean-up at exit, which would leave their state behind.
inline void ReleaseThreadOpenSslState() { OPENSSL_thread_stop(); }

}  // namespace Velqa::Telemetry

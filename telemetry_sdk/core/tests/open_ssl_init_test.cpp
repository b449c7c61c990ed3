#include "telemetry_sdk/core/open_ssl_init.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Velqa::Telemetry {
namespace {

// Each test case runs in a fresh process, so this is the process's first initialisation.
TEST(OpenSslInit, IgnoresTheConfigurationFileAndRunsOnce) {
  // A configuration that would ask every algorithm for FIPS, which no provider here offers.
  const auto config = std::filesystem::temp_directory_path() / ("openssl-" + std::to_string(::getpid()) + ".cnf");
  std::ofstream(config) << "openssl_conf = init\n[init]\nalg_section = evp\n[evp]\ndefault_properties = fips=yes\n";
  ::setenv("OPENSSL_CONF", config.c_str(), 1);

  EXPECT_EQ(kOpenSslInitFlags, 0x80082u);
  ASSERT_NO_THROW(InitializeOpenSsl());
  ASSERT_NO_THROW(InitializeOpenSsl());
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_NE(sha256, nullptr) << "the configuration file was read";
  EVP_MD_free(sha256);

  ::unsetenv("OPENSSL_CONF");
  std::filesystem::remove(config);
}

}  // namespace
}  // namespace Velqa::Telemetry

#pragma once
// A loopback HTTPS track endpoint whose test CA the machine trusts, named as
// "Mixpanel.Host" in the configuration of an installed copy of the tests.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/testing/certificates.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/loopback_http.h"

namespace Velqa::Tarvex::Testing {

inline void TrustCertificate(const std::vector<unsigned char>& der) {
  ASSERT_TRUE(Platform::Testing::TrustInMachineRoot(der));
}

class TrackEndpointTest : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    curl_global_init(CURL_GLOBAL_ALL);
    endpoint = std::make_unique<Platform::Testing::LoopbackHttpServer>();
    endpoint->EnableTls();
    endpoint->AnswerStatus(200);
    TrustCertificate(endpoint->CaCertificateDer());
    WriteConfig(R"({"Mixpanel.Host": ")" + endpoint->HostAndPort() + R"("})");
  }
  void TearDown() override {
    endpoint.reset();
    InstalledCopyTest::TearDown();
  }

  std::unique_ptr<Platform::Testing::LoopbackHttpServer> endpoint;
};

}  // namespace Velqa::Tarvex::Testing

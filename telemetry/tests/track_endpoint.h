#pragma once
// A loopback HTTPS track endpoint whose test CA the machine trusts, named as
// "Mixpanel.Host" in the configuration of an installed copy of the tests.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/security/cert_store.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/loopback_http.h"

namespace Velqa::Tarvex::Testing {

inline void TrustCertificate(const std::vector<unsigned char>& der) {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(store, 0);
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

/*
 * Tests CrtStoreAccessor against the Root certificate stores inside a temporary system root. The
 * fixture adds generated certificates through the plain store API and lists the subjects left,
 * while the tests drive OpenRoot, DeleteBySubject and Close in order.
 */
#include "common/crt_store_accessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/testing/certificates.h"
#include "platform/testing/temp_root.h"

using namespace Velqa;

namespace {

class CrtStoreAccessorTest : public ::testing::Test {
 protected:
  // An ASSERT failure here returns only from this helper, so the calling test carries on.
  void Add(DWORD location, const std::string& commonName) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, location, "Root");
    const auto der = Platform::Testing::MakeCertificate(commonName);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(store, 0);
  }
  std::vector<std::string> Subjects(DWORD location) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, location, "Root");
    std::vector<std::string> names;
    // Passing the previous context back to CertEnumCertificatesInStore frees it, and sorting makes
    // the comparison independent of store order.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
      names.push_back(GetCertificateSubject(c));
    CertCloseStore(store, 0);
    std::sort(names.begin(), names.end());
    return names;
  }
  Platform::Testing::TempSystemRoot root;
};

}  // namespace

TEST_F(CrtStoreAccessorTest, RemovesEveryCertificateWhoseSubjectContainsTheText) {
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, "Velqa Network Protection Root");
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, "Velqa Network Protection Root 2");
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, "velqa network protection root");
  Add(CERT_SYSTEM_STORE_LOCAL_MACHINE, "Another CA");
  Add(CERT_SYSTEM_STORE_CURRENT_USER, "Velqa Network Protection Root");

  CrtStoreAccessor accessor;
  accessor.OpenRoot(CrtStoreRoot::LocalMachine);
  accessor.OpenRoot(CrtStoreRoot::CurrentUser);  // ignored: a store is open
  // Of the five certificates, only the two local-machine ones holding this exact-case text go; the
  // lowercase copy, the other CA and the current-user copy stay.
  accessor.DeleteBySubject("Network Protection Root");
  EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE),
            (std::vector<std::string>{"Another CA", "velqa network protection root"}))
      << "case-sensitive, anywhere in the name";
  accessor.DeleteBySubject("no such subject");
  accessor.DeleteBySubject("");
  EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_LOCAL_MACHINE).size(), 2u) << "an empty subject removes nothing";
  EXPECT_EQ(Subjects(CERT_SYSTEM_STORE_CURRENT_USER).size(), 1u) << "the user's store was not touched";

  accessor.Close();
  // After Close the accessor acts as unopened again, and it can then open a different root.
  EXPECT_THROW(accessor.DeleteBySubject("Another"), std::exception);
  accessor.OpenRoot(CrtStoreRoot::CurrentUser);
  accessor.DeleteBySubject("Velqa");
  EXPECT_TRUE(Subjects(CERT_SYSTEM_STORE_CURRENT_USER).empty());
}

TEST_F(CrtStoreAccessorTest, BadRootAndUnopenedStore) {
  CrtStoreAccessor accessor;
  try {
    accessor.OpenRoot(static_cast<CrtStoreRoot>(2));
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid cert store id");
  }
  try {
    accessor.DeleteBySubject("x");
    FAIL();
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Crt store is not opened");
  }
  CrtStoreAccessor neverOpened;  // its destruction does nothing
}

/*
 * Checks the certificate store calls on the machine and user Root stores. Certificates made by the
 * testing helper are added, enumerated by display name, deleted through a second handle and looked
 * for in the user's store. Bad locations, names and encodings are refused. Each test runs inside
 * its own TempSystemRoot, so every store starts empty.
 */
#include "platform/security/cert_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/testing/certificates.h"
#include "platform/testing/temp_root.h"

namespace {

// The first call asks for the size, which counts the terminating null, so the string is cut by one
// after the second call. Passing the previous context to the next enumeration call releases it.
std::vector<std::wstring> Subjects(HCERTSTORE store) {
  std::vector<std::wstring> names;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    const DWORD size = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::wstring name(size, L'\0');
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size);
    name.resize(size - 1);
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(CertStore, AddEnumerateAndDelete) {
  Platform::Testing::TempSystemRoot root;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  ASSERT_NE(store, nullptr);
  for (const char* cn : {"Velqa Root CA", "Other Root", "Grüße CA"}) {
    auto der = Platform::Testing::MakeCertificate(cn);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    // Cleared so the code checked below can only come from the refused duplicate add.
    SetLastError(0);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  }
  auto names = Subjects(store);
  // Sorted so the comparison does not depend on enumeration order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Grüße CA", L"Other Root", L"Velqa Root CA"}));

  // Another handle on the same store sees the same certificates; deleting through
  // an enumerated duplicate removes exactly that one.
  HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  std::vector<PCCERT_CONTEXT> doomed;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(again, nullptr); c; c = CertEnumCertificatesInStore(again, c)) {
    wchar_t name[64];
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    // The next enumeration call releases the enumerated context, so a match is kept through a
    // duplicate, and the delete then consumes that duplicate.
    if (std::wstring(name).find(L"Velqa") != std::wstring::npos) doomed.push_back(CertDuplicateCertificateContext(c));
  }
  ASSERT_EQ(doomed.size(), 1u);
  EXPECT_TRUE(CertDeleteCertificateFromStore(doomed[0]));
  names = Subjects(store);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(CertCloseStore(again, 0));
  EXPECT_TRUE(CertCloseStore(store, 0));

  HCERTSTORE user = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
  // Only the local-machine store was filled, so the current-user Root store must be empty.
  EXPECT_TRUE(Subjects(user).empty()) << "the user's store is its own";
  CertCloseStore(user, 0);
}

TEST(CertStore, RefusesBadInput) {
  Platform::Testing::TempSystemRoot root;
  // Both an unrecognized location value and a store name with a parent-directory step make the
  // open fail.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, 0x30000, "Root"), nullptr);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "../x"), nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  const BYTE garbage[] = {1, 2, 3, 4};
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, garbage, 4, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  // The refused add leaves the store empty.
  EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
  CertCloseStore(store, 0);
}

/*
 * Tests of the certificate store: adding DER-encoded certificates, refusing duplicates and
 * malformed input, listing subject names, deleting through a second handle, and keeping the
 * machine and user stores apart. Each test runs in a fresh temporary system root, so every store
 * starts empty. The certificates are built in memory with OpenSSL, each self-signed with a new
 * P-256 key.
 */
#include "platform/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/testing/temp_root.h"

namespace {

// A self-signed certificate with the given common name, DER-encoded.
std::vector<BYTE> MakeCertificate(const std::string& commonName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The serial comes from a hash of the common name, masked to 31 bits so it is non-negative and
  // fits a 32-bit long.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::hash<std::string>{}(commonName) & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // The certificate is valid from now for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject, and signing with the certificate's own key, make it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free.
  const int length = i2d_X509(cert, &der);
  std::vector<BYTE> bytes(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

std::vector<std::wstring> Subjects(HCERTSTORE store) {
  std::vector<std::wstring> names;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
    // With no buffer the call returns the length including the terminating NUL, and the resize
    // below drops it; for "Other Root" it returns 11, and the name becomes 10 characters.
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
  // The non-ASCII name is added as UTF-8 and must come back unchanged as wide text.
  for (const char* cn : {"Velqa Root CA", "Other Root", "Grüße CA"}) {
    auto der = MakeCertificate(cn);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_NEW, nullptr));
    // Clearing the error first means that CRYPT_E_EXISTS can only come from the second add of the
    // same bytes.
    SetLastError(0);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                  CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  }
  auto names = Subjects(store);
  // Sorting removes any dependence on enumeration order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Grüße CA", L"Other Root", L"Velqa Root CA"}));

  // Another handle on the same store sees the same certificates; deleting through
  // an enumerated duplicate removes exactly that one.
  HCERTSTORE again = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  std::vector<PCCERT_CONTEXT> doomed;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(again, nullptr); c; c = CertEnumCertificatesInStore(again, c)) {
    wchar_t name[64];
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    // Enumeration releases the previous context on each step, so the match is duplicated to stay
    // valid after the loop.
    if (std::wstring(name).find(L"Velqa") != std::wstring::npos) doomed.push_back(CertDuplicateCertificateContext(c));
  }
  ASSERT_EQ(doomed.size(), 1u);
  EXPECT_TRUE(CertDeleteCertificateFromStore(doomed[0]));
  // The deletion through the second handle shows through the first one.
  names = Subjects(store);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(CertCloseStore(again, 0));
  EXPECT_TRUE(CertCloseStore(store, 0));

  HCERTSTORE user = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, "Root");
  EXPECT_TRUE(Subjects(user).empty()) << "the user's store is its own";
  CertCloseStore(user, 0);
}

TEST(CertStore, RefusesBadInput) {
  Platform::Testing::TempSystemRoot root;
  // An unrecognized location value is refused.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, 0x30000, "Root"), nullptr);
  // A store name that climbs out of its folder is refused.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "../x"), nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  const BYTE garbage[] = {1, 2, 3, 4};
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, garbage, 4, CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  // The rejected bytes leave the store empty.
  EXPECT_EQ(CertEnumCertificatesInStore(store, nullptr), nullptr);
  CertCloseStore(store, 0);
}

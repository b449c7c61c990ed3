/*
 * MakeCertificate uses OpenSSL to build a self-signed certificate and returns its DER bytes.
 * TrustInMachineRoot adds such bytes to the local machine's Root store through the platform's
 * certificate-store functions, so a test can create a certificate and then make it trusted.
 */
#pragma once
// Self-signed certificates for tests of the certificate stores.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "platform/security/cert_store.h"

namespace Platform::Testing {

// A self-signed certificate with the given common name, DER-encoded.
inline std::vector<BYTE> MakeCertificate(const std::string& commonName) {
  // A new P-256 key is made on each call, so two certificates with the same name still differ in
  // key and signature.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The serial comes from the name's hash, masked to 31 bits so it fits a positive long; within
  // one process, equal names give equal serials.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::hash<std::string>{}(commonName) & 0x7fffffff));
  // Valid from now for 3600 seconds, that is one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The issuer is set to the subject and the certificate is signed with its own key, which makes
  // it self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // With a null buffer pointer, i2d_X509 allocates the buffer itself; OPENSSL_free releases it
  // once the bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::vector<BYTE> bytes(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

// Adds a DER certificate to the local machine's "Root" store; false on failure.
inline bool TrustInMachineRoot(const std::vector<unsigned char>& der) {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
  if (!store) return false;
  // CERT_STORE_ADD_REPLACE_EXISTING lets the same certificate be added again without failing.
  const bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                      static_cast<DWORD>(der.size()),
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return added;
}

}  // namespace Platform::Testing

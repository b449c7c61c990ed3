/*
 * Each MakeKeyPair call generates a new key and copies both halves out as PEM before freeing it,
 * so tests never share keys.
 */
#pragma once
// Fresh EC P-256 key pairs in PEM text for container tests.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace ContainerKeys {

struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

inline KeyPair MakeKeyPair() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // Writes through the given callback into a memory BIO and copies its bytes into a string before
  // BIO_free releases that buffer.
  auto text = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(size));
    BIO_free(bio);
    return out;
  };
  KeyPair pair{text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); }),
               text([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); })};
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace ContainerKeys

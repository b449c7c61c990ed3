/*
 * PackageKey owns a freshly generated EC key, exports its public half as PEM and signs text.
 * ManifestText builds the JSON manifest with each file's SHA-256 and size. WritePackage writes
 * that manifest, a signature over the same bytes, and every file under the module folder. A test
 * that changes a file after WritePackage breaks the hash check without touching the signature.
 */
#pragma once
// Signed update packages for tests: a P-256 key made at set-up (no key is kept
// anywhere) and the package layout the stand-in update libraries read.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <json/value.h>
#include <json/writer.h>

#include "platform/testing/sha256.h"

namespace UpdatePackageTesting {

class PackageKey {
 public:
  // The curve name goes to EVP_EC_gen, so a test can make a key on another curve such as P-384; a
  // failed generation throws instead of leaving a null key.
  explicit PackageKey(const char* curve = "P-256") : m_key(EVP_EC_gen(curve), &EVP_PKEY_free) {
    if (!m_key) throw std::runtime_error("EC key generation failed");
  }

  // Writes the public key as a PEM PUBLIC KEY block into a memory BIO and copies it out, since the
  // BIO and its buffer are freed on return.
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), m_key.get());
    char* data = nullptr;
    // BIO_get_mem_data gives a pointer into the BIO's own buffer plus its length, so the string is
    // built from both rather than read as terminated text.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
  }

  // DER ECDSA signature over SHA-256(`manifest`).
  std::string Sign(std::string_view manifest) const {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The raw digest is what gets signed, so a verifier must hash the manifest with SHA-256
    // itself.
    SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(m_key.get(), nullptr),
                                                                       &EVP_PKEY_CTX_free);
    // The first EVP_PKEY_sign call, with a null buffer, only reports the maximum signature length.
    size_t length = 0;
    if (EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, digest, sizeof(digest)) != 1)
      throw std::runtime_error("signing failed");
    std::string signature(length, '\0');
    if (EVP_PKEY_sign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, digest,
                      sizeof(digest)) != 1)
      throw std::runtime_error("signing failed");
    // DER signatures vary in length, so the buffer is shrunk to the length the second call wrote.
    signature.resize(length);
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// Creates missing parent folders and truncates any existing file; binary mode writes the bytes
// unchanged.
inline void WriteBytes(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The manifest text of a package with these files (path -> content).
inline std::string ManifestText(const std::string& module, const std::string& version,
                                const std::map<std::string, std::string>& files) {
  Json::Value root;
  root["module"] = module;
  root["version"] = version;
  root["files"] = Json::Value(Json::arrayValue);
  // std::map iterates in path order, so the files array comes out sorted by path.
  for (const auto& [path, content] : files) {
    Json::Value file;
    file["path"] = path;
    file["sha256"] = Platform::Testing::Sha256Hex(content);
    // The size is written as an unsigned 64-bit JSON number, the form the parser accepts.
    file["size"] = static_cast<Json::UInt64>(content.size());
    root["files"].append(file);
  }
  // The builder's default settings indent the output; the exact text returned is what gets signed,
  // so any reformatting would break the signature.
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// Lays out <folder>/<module>/{manifest.json, manifest.sig, files/...}, signed with `key`.
inline void WritePackage(const std::filesystem::path& folder, const std::string& module, const std::string& version,
                         const std::map<std::string, std::string>& files, const PackageKey& key) {
  // The manifest text is built once and used for both manifest.json and the signature, so the two
  // match byte for byte.
  const std::string manifest = ManifestText(module, version, files);
  WriteBytes(folder / module / "manifest.json", manifest);
  WriteBytes(folder / module / "manifest.sig", key.Sign(manifest));
  for (const auto& [path, content] : files) {
    // Backslashes in manifest paths become '/', so such a path makes nested folders instead of one
    // name containing backslashes.
    std::string host = path;
    for (char& c : host)
      if (c == '\\') c = '/';
    WriteBytes(folder / module / "files" / host, content);
  }
}

}  // namespace UpdatePackageTesting

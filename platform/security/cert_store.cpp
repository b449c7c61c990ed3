/*
 * Maps CryptoAPI system stores onto folders of .cer files on the emulated machine, and
 * certificates onto heap records that hold their own copy of the encoded bytes and a reference
 * count. A store handle points to a Store that keeps only its folder. Enumeration keeps no cursor
 * in the store: each call finds the next file after the previous context's file name, so files
 * added or removed between calls are tolerated. Added certificates are written under their SHA-1
 * thumbprint. Deletion works through the file a context came from.
 */
#include "platform/security/cert_store.h"

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/machine_file.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/security/token.h"

namespace fs = std::filesystem;

namespace {

// The only state of an open store is its folder, resolved once in CertOpenStore.
struct Store {
  fs::path folder;
};

// The public CERT_CONTEXT comes first, so a context pointer is its record.
struct Context {
  CERT_CONTEXT cert;
  // The bytes pbCertEncoded points into, so they live exactly as long as the record.
  std::vector<BYTE> encoded;
  // The file the context was read from or written to; enumeration resumes after its name and
  // deletion removes it.
  fs::path file;
  // Starts at 1 for the caller that receives the context; the record is deleted when the count
  // reaches zero.
  std::atomic<int> references{1};
};

Context* Record(PCCERT_CONTEXT context) {
  return reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(context));
}

Context* MakeContext(HCERTSTORE store, const fs::path& file, std::vector<BYTE> encoded) {
  auto* context = new Context;
  context->encoded = std::move(encoded);
  context->file = file;
  // pCertInfo stays null, so callers of these functions can use only the encoded bytes and the
  // store handle.
  context->cert = {X509_ASN_ENCODING, context->encoded.data(), static_cast<DWORD>(context->encoded.size()), nullptr,
                   store};
  return context;
}

bool ReadFile(const fs::path& file, std::vector<BYTE>& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  // Reads the whole file; false only when it cannot be opened, which lets the caller skip a file
  // removed after it was listed.
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

std::string Thumbprint(const BYTE* data, size_t size) {
  BYTE digest[SHA_DIGEST_LENGTH];
  SHA1(data, size, digest);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Two upper-case hex digits per digest byte, high nibble first (0x3A gives "3A"), so the result
  // is always 40 characters.
  for (BYTE b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// The first certificate file of `folder` after `after` in name order.
bool NextFile(const fs::path& folder, const fs::path& after, fs::path& next) {
  // With an error_code, a missing or unreadable folder ends the loop at once and acts as empty
  // instead of throwing.
  std::error_code ec;
  bool found = false;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto& path = entry.path();
    if (path.extension() != ".cer") continue;
    if (!after.empty() && path.filename() <= after.filename()) continue;
    // Keeps the smallest name that is still left, so the order does not depend on directory order;
    // each call scans the whole folder.
    if (!found || path.filename() < next.filename()) next = path, found = true;
  }
  return found;
}

}  // namespace

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void* parameter) {
  // Providers are compared by pointer value against the two system-store macros.
  if ((provider != CERT_STORE_PROV_SYSTEM_A && provider != CERT_STORE_PROV_SYSTEM_W) || !parameter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string name = provider == CERT_STORE_PROV_SYSTEM_A ? std::string(static_cast<const char*>(parameter))
                                                                 : Platform::ToUtf8(static_cast<const wchar_t*>(parameter));
  // Refusing any slash or ".." keeps the store inside its location folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string location;
  // Only the store-location bits of the flags are compared; a current-user store is kept per
  // effective uid of the calling token.
  switch (flags & 0x00FF0000) {
    case CERT_SYSTEM_STORE_LOCAL_MACHINE: location = "certstores/LocalMachine/" + name; break;
    case CERT_SYSTEM_STORE_CURRENT_USER: location = "certstores/users/" + std::to_string(Platform::EffectiveToken()->uid) + "/" + name; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
  }
  return new Store{Platform::MachineFolder(location)};
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  // Open contexts hold their own bytes and path, so closing the store does not free them.
  delete static_cast<Store*>(store);
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  fs::path after;
  if (previous) {
    after = Record(previous)->file;
    // The file name is copied before the free, because the free may delete the record it belongs
    // to.
    CertFreeCertificateContext(previous);
  }
  auto* owner = static_cast<Store*>(store);
  fs::path file;
  while (NextFile(owner->folder, after, file)) {
    std::vector<BYTE> bytes;
    if (ReadFile(file, bytes)) return &MakeContext(store, file, std::move(bytes))->cert;
    after = file;  // removed meanwhile: go on with the next
  }
  // Also reached on the first call when the folder is empty or missing.
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  // The same record is returned, so each pointer handed out needs its own free.
  if (context) ++Record(context)->references;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  // Null is accepted and ignored; the last free deletes the record and its bytes.
  if (context && --Record(context)->references == 0) delete Record(context);
  return TRUE;
}

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context) {
  if (!context) return Platform::Fail(ERROR_INVALID_PARAMETER);
  std::error_code ec;
  // Removes only the file; other contexts for the same certificate keep their own copies of the
  // bytes.
  const bool removed = fs::remove(Record(context)->file, ec);
  CertFreeCertificateContext(context);
  // A set error code is mapped from errno; no error with nothing removed means the file was
  // already gone.
  if (!removed) return Platform::Fail(ec ? Platform::Win32ErrorFromErrno(ec.value()) : CRYPT_E_NOT_FOUND);
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD, const BYTE* encoded, DWORD length, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
  if (!store || !encoded) return Platform::Fail(ERROR_INVALID_PARAMETER);
  const BYTE* cursor = encoded;
  // The parse only checks that the bytes begin with an X.509 certificate. The parsed object is
  // dropped, and all `length` bytes are stored as given.
  X509* certificate = d2i_X509(nullptr, &cursor, length);
  if (!certificate) return Platform::Fail(CRYPT_E_ASN1_BADTAG);
  X509_free(certificate);
  auto* owner = static_cast<Store*>(store);
  const fs::path file = owner->folder / (Thumbprint(encoded, length) + ".cer");
  std::error_code ec;
  // Only CERT_STORE_ADD_NEW refuses an existing file; any other disposition overwrites it, since
  // the same bytes give the same name.
  if (fs::exists(file, ec) && disposition == CERT_STORE_ADD_NEW) return Platform::Fail(CRYPT_E_EXISTS);
  if (!Platform::WriteMachineFile(file, std::string(reinterpret_cast<const char*>(encoded), length))) return FALSE;
  // The caller owns the single reference of the returned context and must free it.
  if (added) *added = &MakeContext(store, file, std::vector<BYTE>(encoded, encoded + length))->cert;
  return TRUE;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD, void*, LPWSTR name, DWORD size) {
  std::wstring text;
  // A null context or any other name type leaves the text empty, so only the terminator is
  // counted.
  if (context && type == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
    const BYTE* cursor = context->pbCertEncoded;
    if (X509* certificate = d2i_X509(nullptr, &cursor, context->cbCertEncoded)) {
      // The simple display name: common name, else organisational unit, else organisation.
      const X509_NAME* subject = X509_get_subject_name(certificate);
      // The first of these attributes that is present wins; the loop stops there even if the UTF-8
      // conversion fails.
      for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
        if (index < 0) continue;
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        if (length >= 0) text = Platform::FromUtf8(std::string(reinterpret_cast<char*>(utf8), length));
        OPENSSL_free(utf8);
        break;
      }
      X509_free(certificate);
    }
  }
  // A size query: a 10-character name returns 11.
  if (!name || size == 0) return static_cast<DWORD>(text.size() + 1);
  // Truncates to size - 1 characters; with size 5 and a 10-character name, 4 characters and a null
  // are written and 5 is returned.
  const size_t copied = std::min<size_t>(text.size(), size - 1);
  std::memcpy(name, text.data(), copied * sizeof(wchar_t));
  name[copied] = L'\0';
  return static_cast<DWORD>(copied + 1);
}

/*
 * Removes certificates from the "Root" system store of the local machine or the current user.
 * OpenRoot must come before DeleteBySubject. Deletion first collects duplicated contexts of every
 * match, then deletes them one by one, so the store is not changed during enumeration. Failures
 * throw std::system_error with the thread's last Windows error. The destructor closes the store
 * and logs a failure instead of throwing.
 */
#include "common/crt_store_accessor.h"

#include <stdexcept>
#include <utility>
#include <system_error>
#include <vector>

#include "common/logging.h"
#include "common/string_utils.h"
#include "platform/core/last_error.h"

namespace Velqa {
namespace {

const Logging::Logger g_log("Tarvex");

[[noreturn]] void ThrowStoreError(const char* text) {
  // GetLastError is read here, so this must run immediately after the failing call.
  throw std::system_error(static_cast<int>(GetLastError()), Platform::Win32Category(), text);
}

}  // namespace

CrtStoreAccessor::~CrtStoreAccessor() {
  try {
    Close();
  } catch (const std::exception& error) {
    Logging::LogError(g_log, "Failed to close WindowsCrtStore! Error <{}>", error.what());
  }
}

void CrtStoreAccessor::OpenRoot(CrtStoreRoot root) {
  // A second call keeps the first store even when a different root is requested.
  if (m_store) return;
  DWORD location = 0;
  switch (root) {
    case CrtStoreRoot::LocalMachine: location = CERT_SYSTEM_STORE_LOCAL_MACHINE; break;
    case CrtStoreRoot::CurrentUser: location = CERT_SYSTEM_STORE_CURRENT_USER; break;
    default: throw std::invalid_argument("Invalid cert store id");
  }
  m_store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, X509_ASN_ENCODING, 0, location, "Root");
  if (!m_store) ThrowStoreError("Could not open crt root store");
}

void CrtStoreAccessor::DeleteBySubject(const std::string& subject) {
  if (!m_store) throw std::runtime_error("Crt store is not opened");
  if (subject.empty()) {
    // An empty text is contained in every subject: it would remove every trusted root.
    Logging::LogWarning(g_log, "No certificate subject given; no root certificate is removed");
    return;
  }
  std::vector<PCCERT_CONTEXT> matches;
  try {
    // Passing the previous context makes the enumeration free it, so each match is duplicated to
    // outlive the loop.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(m_store, nullptr); c; c = CertEnumCertificatesInStore(m_store, c))
      if (GetCertificateSubject(c).find(subject) != std::string::npos) matches.push_back(CertDuplicateCertificateContext(c));
  } catch (...) {
    // A failure such as an unreadable subject releases every duplicate taken so far.
    for (auto match : matches) CertFreeCertificateContext(match);
    throw;
  }
  for (size_t i = 0; i < matches.size(); ++i) {
    try {
      DeleteCertificate(matches[i]);  // frees the reference
    } catch (...) {
      // Only the contexts not yet handed to DeleteCertificate are released.
      for (size_t j = i + 1; j < matches.size(); ++j) CertFreeCertificateContext(matches[j]);
      throw;
    }
  }
}

// Virtual so that deletion can be replaced, while DeleteBySubject keeps the matching.
void CrtStoreAccessor::DeleteCertificate(PCCERT_CONTEXT certificate) {
  if (!CertDeleteCertificateFromStore(certificate)) ThrowStoreError("Could not delete Velqa root crt from store");
}

void CrtStoreAccessor::Close() {
  // The handle is cleared before closing, so a failed close is not retried by the destructor.
  HCERTSTORE store = std::exchange(m_store, nullptr);
  if (store && !CertCloseStore(store, 0)) ThrowStoreError("Could not close crt root store");
}

std::string GetCertificateSubject(PCCERT_CONTEXT certificate) {
  // The first call returns the buffer size in characters, including the terminator.
  const DWORD size = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size == 0) ThrowStoreError("Could not get crt subject string size");
  std::wstring name(size, L'\0');
  if (CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), size) == 0)
    ThrowStoreError("Could not get crt subject string");
  // The string is cut at the terminator so it is not carried into the UTF-8 text.
  name.resize(std::wcslen(name.c_str()));
  return WideToUtf8(name);
}

}  // namespace Velqa

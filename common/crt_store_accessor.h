#pragma once
// Access to the "Root" certificate store of the machine or of the current user,
// to remove the product's root certificate.

#include <string>

#include "platform/security/cert_store.h"

namespace Velqa {

enum class CrtStoreRoot { LocalMachine = 0, CurrentUser = 1 };

class CrtStoreAccessor {
 public:
  CrtStoreAccessor() = default;
  CrtStoreAccessor(const CrtStoreAccessor&) = delete;
  CrtStoreAccessor& operator=(const CrtStoreAccessor&) = delete;
  // Closes the store; a failure is logged, never thrown.
  virtual ~CrtStoreAccessor();

  // Does nothing while a store is open; throws std::invalid_argument for a bad root.
  void OpenRoot(CrtStoreRoot root);
  // Removes every certificate whose subject contains the text (case-sensitive).
  void DeleteBySubject(const std::string& subject);
  virtual void DeleteCertificate(PCCERT_CONTEXT certificate);
  void Close();

 private:
  HCERTSTORE m_store = nullptr;
};

std::string GetCertificateSubject(PCCERT_CONTEXT certificate);

}  // namespace Velqa

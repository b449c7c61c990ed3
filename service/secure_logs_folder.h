#pragma once
// Read access for every signed-in user to the service's "logs" folder, so
// that support tools running as the user can collect the logs.

#include <memory>
#include <string>

#include "platform/security/named_security_info.h"

namespace Velqa::Tarvex {

// Security attributes over a descriptor that holds a new DACL; the holder
// owns the descriptor and frees the DACL when it goes.
class SecurityAttributesHolder {
 public:
  explicit SecurityAttributesHolder(PACL dacl);
  ~SecurityAttributesHolder();
  SecurityAttributesHolder(const SecurityAttributesHolder&) = delete;
  SecurityAttributesHolder& operator=(const SecurityAttributesHolder&) = delete;

  PACL Dacl() const { return m_dacl; }
  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

 private:
  PACL m_dacl;
  SECURITY_DESCRIPTOR m_descriptor{};
  SECURITY_ATTRIBUTES m_attributes{};
};

// The object's current DACL with Authenticated Users given GENERIC_READ,
// inherited by sub-folders and files. Throws std::system_error or std::runtime_error.
std::unique_ptr<SecurityAttributesHolder> ModifyAccessWithAuthenticatedUserRead(const std::wstring& objectName,
                                                                                SE_OBJECT_TYPE objectType);

// True when a small heap allocation and its release fail; errors show up
// here as a crash, so the probe only answers false.
bool ProbeHeapCorruption();

// Sets the read access on the logs folder as its protected DACL; logs every failure.
void SecureLogsFolder();

}  // namespace Velqa::Tarvex

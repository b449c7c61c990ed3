#pragma once
// The per-request permission check that services run before state-changing methods.
// Each check returns when the caller may proceed and throws a system error 5 when not.

#include <cstdint>
#include <string>

namespace Messaging {

class IRequestSecurityChecker {
 public:
  virtual ~IRequestSecurityChecker() = default;
  virtual void CheckSecureAction(std::uint32_t clientPid, const std::string& operation) = 0;
  virtual void CheckUninstallRequest(std::uint32_t clientPid, const std::string& operation,
                                     const std::string& extraParameter) = 0;
  virtual void CheckAdminAction(std::uint32_t clientPid, const std::string& operation) = 0;
  virtual void RequireAdministrator(std::uint32_t clientPid, const std::string& operation) = 0;
  virtual void RequireTrustedProcess(std::uint32_t clientPid, const std::string& operation) = 0;
};

}  // namespace Messaging

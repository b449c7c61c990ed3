#pragma once
// A request security checker for the tests of the services above it: records
// every check and refuses with system error 5 while `refuse` is set.

#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "messaging/request_security_checker.h"
#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"

namespace Velqa::Tarvex::Testing {

class RecordingChecker : public Messaging::IRequestSecurityChecker {
 public:
  struct Call {
    std::string check;
    std::uint32_t clientPid;
    std::string operation;
    bool operator==(const Call&) const = default;
  };

  void CheckSecureAction(std::uint32_t pid, const std::string& operation) override { Record("Secure", pid, operation); }
  void CheckUninstallRequest(std::uint32_t pid, const std::string& operation, const std::string&) override {
    Record("Uninstall", pid, operation);
  }
  void CheckAdminAction(std::uint32_t pid, const std::string& operation) override { Record("Admin", pid, operation); }
  void RequireAdministrator(std::uint32_t pid, const std::string& operation) override {
    Record("Administrator", pid, operation);
  }
  void RequireTrustedProcess(std::uint32_t pid, const std::string& operation) override {
    Record("Trusted", pid, operation);
  }

  std::vector<Call> calls;
  bool refuse = false;

 private:
  void Record(const char* check, std::uint32_t pid, const std::string& operation) {
    // Requests of several connections may check at once.
    std::lock_guard guard(m_lock);
    calls.push_back({check, pid, operation});
    if (refuse)
      throw std::system_error(std::error_code(ERROR_ACCESS_DENIED, Platform::Win32Category()), "refused by the test");
  }

  std::mutex m_lock;
};

}  // namespace Velqa::Tarvex::Testing

#include "service/request_check.h"

#include <system_error>

#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"

namespace Velqa::Tarvex {

void RunRequestCheck(const std::shared_ptr<Messaging::IRequestSecurityChecker>& checker, RequestCheck check,
                     std::uint32_t clientPid, const std::string& operation, bool replayed) {
  if (replayed) return;
  if (!checker)
    throw std::system_error(std::error_code(ERROR_ACCESS_DENIED, Platform::Win32Category()),
                            "Administrator rights required");
  ((*checker).*check)(clientPid, operation);
}

}  // namespace Velqa::Tarvex

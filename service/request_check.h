#pragma once
// The one permission step every internal service runs before a guarded request.

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/request_security_checker.h"

namespace Velqa::Tarvex {

// One of the checker's checks that take (client pid, operation).
using RequestCheck = void (Messaging::IRequestSecurityChecker::*)(std::uint32_t clientPid, const std::string& operation);

// Runs `check` of `checker` with the client's pid and the operation, unless the
// request was replayed by the message recorder. Without a checker a request
// that was not replayed is refused with system error 5: an unset checker never
// opens a guarded method.
void RunRequestCheck(const std::shared_ptr<Messaging::IRequestSecurityChecker>& checker, RequestCheck check,
                     std::uint32_t clientPid, const std::string& operation, bool replayed);

}  // namespace Velqa::Tarvex

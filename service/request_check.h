#pragma once
// The one permission step every internal service runs before a guarded request,
// and the rule for the calls the message recorder replays.

#include <cstdint>
#include <memory>
#include <string>

#include "messaging/request_security_checker.h"

namespace Velqa::Tarvex {

// One of the checker's checks that take (client pid, operation).
using RequestCheck = void (Messaging::IRequestSecurityChecker::*)(std::uint32_t clientPid, const std::string& operation);

// How strong a check is. A replayed call skips its own check only when the
// check its batch passed is at least as strong; RequireTrustedProcess is never skipped.
enum class CheckStrength : int {
  None = 0,
  RequireAdministrator = 1,
  CheckAdminAction = 2,
  CheckSecureAction = 3,
  CheckUninstallRequest = 4,
};

// What the message recorder sets on its own thread for each call it replays.
struct ReplayContext {
  CheckStrength batchCheck = CheckStrength::None;
  std::uint32_t clientPid = 0;  // of the client that sent the outermost batch
  int depth = 0;                // 1 for the calls of a batch a client sent
};

// Replays nest at most this deep.
inline constexpr int kMaxReplayDepth = 8;

// The innermost call being replayed on this thread; null when none is.
const ReplayContext* CurrentReplay();

// Marks the calls of one replayed batch on the calling thread.
class ReplayScope {
 public:
  explicit ReplayScope(const ReplayContext& context);
  ~ReplayScope();
  ReplayScope(const ReplayScope&) = delete;
  ReplayScope& operator=(const ReplayScope&) = delete;

 private:
  ReplayContext m_context;
  const ReplayContext* m_previous;
};

CheckStrength StrengthOf(RequestCheck check);

// Runs `check` of `checker` with the client's pid and the operation. A
// replayed request skips it when its batch passed a check at least as strong;
// otherwise it runs with the pid of the client that sent the batch. Without a
// checker a request that runs its check is refused with system error 5: an
// unset checker never opens a guarded method.
void RunRequestCheck(const std::shared_ptr<Messaging::IRequestSecurityChecker>& checker, RequestCheck check,
                     std::uint32_t clientPid, const std::string& operation, bool replayed);
// The same for CheckUninstallRequest with its extra parameter.
void RunUninstallRequestCheck(const std::shared_ptr<Messaging::IRequestSecurityChecker>& checker,
                              std::uint32_t clientPid, const std::string& operation, const std::string& parameter,
                              bool replayed);

}  // namespace Velqa::Tarvex

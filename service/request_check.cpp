/*
 * Runs the permission check a guarded request names, with a rule for calls the message recorder
 * replays. A thread-local pointer holds the innermost ReplayContext. ReplayScope sets it and
 * restores the previous one, so nested batches unwind in order. MustRun compares the strength of
 * the check with the check the batch already passed, and skips the check or swaps in the batch
 * client's pid. Only a check that still runs needs a checker, and a null checker refuses it.
 */
#include "service/request_check.h"

#include <system_error>

#include "platform/core/last_error.h"
#include "platform/core/win_errors.h"

namespace Velqa::Tarvex {
namespace {

// Per thread, so replays on different threads never see each other's batch; null outside any
// ReplayScope.
thread_local const ReplayContext* t_replay = nullptr;

using Checker = Messaging::IRequestSecurityChecker;

// Whether the check must run, and with which client's pid.
bool MustRun(CheckStrength strength, std::uint32_t& clientPid, bool replayed) {
  // A call a client sent directly always runs its check with its own pid.
  if (!replayed) return true;
  const ReplayContext* replay = t_replay;
  // A replay outside a batch has no client to speak for: its check runs for nobody.
  if (replay && strength != CheckStrength::None && strength <= replay->batchCheck) return false;
  // A check that runs for a replayed call uses the pid of the client that sent the batch, not the
  // pid the recorder passed in.
  clientPid = replay ? replay->clientPid : 0;
  return true;
}

// Called only after MustRun decided the check runs, so a skipped check never needs a checker.
void RequireChecker(const std::shared_ptr<Checker>& checker) {
  if (!checker)
    throw std::system_error(std::error_code(ERROR_ACCESS_DENIED, Platform::Win32Category()),
                            "Administrator rights required");
}

}  // namespace

const ReplayContext* CurrentReplay() { return t_replay; }

// The context is copied into the scope, so the thread-local pointer stays valid for the scope's
// whole life whatever happens to the caller's object.
ReplayScope::ReplayScope(const ReplayContext& context) : m_context(context), m_previous(t_replay) {
  t_replay = &m_context;
}

// Restoring the saved pointer needs scopes to end in reverse order of creation, as automatic
// objects on one thread do.
ReplayScope::~ReplayScope() { t_replay = m_previous; }

// Compares member-function pointers against the checker's known checks; any other pointer maps to
// None.
CheckStrength StrengthOf(RequestCheck check) {
  if (check == &Checker::RequireAdministrator) return CheckStrength::RequireAdministrator;
  if (check == &Checker::CheckAdminAction) return CheckStrength::CheckAdminAction;
  if (check == &Checker::CheckSecureAction) return CheckStrength::CheckSecureAction;
  return CheckStrength::None;  // RequireTrustedProcess: not comparable, never skipped
}

void RunRequestCheck(const std::shared_ptr<Checker>& checker, RequestCheck check, std::uint32_t clientPid,
                     const std::string& operation, bool replayed) {
  if (!MustRun(StrengthOf(check), clientPid, replayed)) return;
  RequireChecker(checker);
  ((*checker).*check)(clientPid, operation);
}

void RunUninstallRequestCheck(const std::shared_ptr<Checker>& checker, std::uint32_t clientPid,
                              const std::string& operation, const std::string& parameter, bool replayed) {
  if (!MustRun(CheckStrength::CheckUninstallRequest, clientPid, replayed)) return;
  RequireChecker(checker);
  checker->CheckUninstallRequest(clientPid, operation, parameter);
}

}  // namespace Velqa::Tarvex

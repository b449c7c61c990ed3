/*
 * Runs a batch of recorded calls. HandleMessage looks up the method and checks the client once,
 * with that method's strength. It then hands the calls and a ReplayContext to ReplayCalls, which
 * passes each call to the service dispatcher. A call that arrives as a replay from an outer batch
 * goes one level deeper. Its context keeps the outer client's pid and the larger of the two
 * strengths in enum order. Nesting stops at kMaxReplayDepth.
 */
#include "service/message_recorder_service.h"

#include <algorithm>
#include <system_error>

#include "common/di_objects.h"
#include "common/product_settings.h"
#include "messaging/message.h"
#include "messaging/service_dispatcher.h"
#include "platform/core/last_error.h"

namespace Velqa::Tarvex {
namespace {

const std::string kName = "messagerecorder";
const std::string kChangeOperation = "configuration.change";

using Checker = Messaging::IRequestSecurityChecker;

[[noreturn]] void Fail(DWORD code, const std::string& text) {
  throw std::system_error(std::error_code(static_cast<int>(code), Platform::Win32Category()), text);
}

}  // namespace

const std::string& MessageRecorderService::GetName() const { return kName; }

Json::Value MessageRecorderService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                  std::uint32_t clientPid, bool replayed) {
  using Typed = bool (MessageRecorderService::*)(const Json::Value&, const ReplayContext&);
  struct Method {
    const char* name;
    CheckStrength strength;
    Typed run;
  };
  // Each method maps to the check that runs before its batch; the four differ only in that check
  // and in the obsolete-use report.
  static const Method methods[] = {
      {"SendCallsWithoutUacForTrustedClients", CheckStrength::CheckUninstallRequest,
       &MessageRecorderService::SendCallsWithoutUacForTrustedClients},
      {"SendCallsWithOnlyOneUac", CheckStrength::CheckSecureAction, &MessageRecorderService::SendCallsWithOnlyOneUac},
      {"RunAsTrusted", CheckStrength::RequireAdministrator, &MessageRecorderService::RunAsTrusted},
      {"RunAsAdmin", CheckStrength::CheckSecureAction, &MessageRecorderService::RunAsAdmin},
  };
  const auto found = std::find_if(std::begin(methods), std::end(methods),
                                  [&](const Method& m) { return method == m.name; });
  // An unknown name fails with a Win32-category system_error before any check runs.
  if (found == std::end(methods)) Fail(ERROR_PROC_NOT_FOUND, "Method not found (" + method + ").");

  // Only a replayed request looks at the replay in progress; a fresh request starts its own
  // context at depth 1.
  const ReplayContext* outer = replayed ? CurrentReplay() : nullptr;
  // Each level holds a frame of the listening thread's stack.
  if (outer && outer->depth >= kMaxReplayDepth) Fail(ERROR_INVALID_PARAMETER, "Recorded calls nest too deeply");

  if (found->strength == CheckStrength::CheckUninstallRequest) {
    // The uninstall-request check gets the client's "yocParameter" text; a missing member reads as
    // an empty text.
    const std::string parameter = parameters["yocParameter"].asString();
    RunUninstallRequestCheck(securityChecker, clientPid, kChangeOperation, parameter, replayed);
  } else {
    RunRequestCheck(securityChecker,
                    found->strength == CheckStrength::RequireAdministrator ? &Checker::RequireAdministrator
                                                                           : &Checker::CheckSecureAction,
                    clientPid, kChangeOperation, replayed);
  }
  // A nested batch whose own check was skipped keeps the outer batch's strength.
  ReplayContext batch{found->strength, clientPid, 1};
  // Example: an outer batch at depth 2 makes this one depth 3, checked with the later-declared of
  // the two strengths and still as the outer client.
  if (outer) batch = {std::max(found->strength, outer->batchCheck), outer->clientPid, outer->depth + 1};

  Json::Value result(Json::objectValue);
  // Only parameters["obj"] is replayed, and the reply's result is always true.
  result["result"] = (this->*found->run)(parameters["obj"], batch);
  return result;
}

bool MessageRecorderService::SendCallsWithoutUacForTrustedClients(const Json::Value& calls,
                                                                  const ReplayContext& batch) {
  return ReplayCalls(calls, batch);
}

bool MessageRecorderService::SendCallsWithOnlyOneUac(const Json::Value& calls, const ReplayContext& batch) {
  return ReplayCalls(calls, batch);
}

bool MessageRecorderService::RunAsTrusted(const Json::Value& calls, const ReplayContext& batch) {
  ReportObsoleteInterfaceUsage("MessageRecorderService", "RunAsTrusted");
  return ReplayCalls(calls, batch);
}

bool MessageRecorderService::RunAsAdmin(const Json::Value& calls, const ReplayContext& batch) {
  ReportObsoleteInterfaceUsage("MessageRecorderService", "RunAsAdmin");
  return ReplayCalls(calls, batch);
}

bool MessageRecorderService::ReplayCalls(const Json::Value& calls, const ReplayContext& batch) {
  // The dispatcher is fetched once per batch; without one every call is skipped and the batch
  // still reports true.
  auto dispatcher = DiObjects::Get<Messaging::ServiceDispatcher>();
  for (Json::ArrayIndex i = 0; i < calls.size(); ++i) {
    const Json::Value call = calls[i];
    Messaging::Message message;
    message.service = call["service"].asString();
    message.method = call["method"].asString();
    message.payload = call["parameters"];
    if (!dispatcher) continue;
    // The scope wraps exactly one dispatch and ends before the next call is built.
    ReplayScope scope(batch);
    try {
      // Only std::exception is swallowed; anything else leaves the loop and the rest of the batch
      // does not run.
      dispatcher->ProcessRequest(nullptr, message, true);
    } catch (const std::exception&) {
      // The dispatcher has logged it; the batch goes on.
    }
  }
  return true;
}

}  // namespace Velqa::Tarvex

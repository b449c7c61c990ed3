/*
 * Handles three request methods: a trust query, an admin-checked withdrawal of trust, and a launch
 * of a program through the real-time protection module under a token duplicated out of the
 * requesting process. HandleMessage reads typed fields from the JSON parameters and turns missing
 * or mistyped ones into 0 or an empty string. Withdrawn ids sit in a bounded, mutex-guarded deque
 * that IsTrustedProcess checks before it asks the module. Failures are thrown, mostly as system
 * errors that carry a Win32 code.
 */
#include "fileprotection/trusted_process_launcher_service.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "common/di_objects.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "common/tvx_category.h"
#include "fileprotection/abi/rtp_abi.h"
#include "fileprotection/path_exists.h"
#include "service/realtime_protection_sdk.h"
#include "platform/core/last_error.h"
#include "platform/ipc/handle_duplication.h"
#include "platform/processes/process.h"
#include "service/request_check.h"

namespace Velqa::Tarvex {
namespace {

// Looked up through its interface, under which the module factory registers it too.
using Module = IRealtimeProtectionSDK;

const Logging::Logger g_log("Tarvex");
const std::string kName = "trustedprocesslauncher";

// Wraps the code in the Win32 error category, so callers see a system error with that number.
[[noreturn]] void ThrowSystemError(const std::string& text, DWORD code) {
  ThrowSystemErrorWithCode(text, Platform::Win32Category(), static_cast<int>(code));
}

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(void* handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The client's token, taken out of the client's own process. The owner is
// opened with the two rights the duplication needs, not inheritable.
OwnedHandle DuplicateClientToken(std::int64_t token, DWORD ownerPid) {
  Logging::LogDebug(g_log, "Token owner pid{}", ownerPid);
  OwnedHandle owner(OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ownerPid));
  if (!owner) {
    Logging::LogWarning(g_log, "Client handle is invalid ");
    // Launching without the client's token would run the program as nobody the
    // client named: refuse instead.
    ThrowSystemError("Client handle is invalid", ERROR_NO_TOKEN);
  }
  HANDLE duplicate = nullptr;
  // The 64-bit token is cut to its low 32 bits and sign-extended to pointer width: 0x1000002C4
  // becomes handle 0x2C4, and 0xFFFFFFFF becomes an all-ones handle.
  const auto value = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(static_cast<std::int32_t>(token)));
  if (!DuplicateHandle(owner.get(), value, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    const DWORD error = GetLastError();
    const std::string text = fmt::format("Error while duplicating handle. Error: {}", error);
    Logging::LogWarning(g_log, text);
    ThrowSystemError(text, error);
  }
  return OwnedHandle(duplicate);
}

}  // namespace

const std::string& TrustedProcessLauncherService::GetName() const { return kName; }

Json::Value TrustedProcessLauncherService::HandleMessage(const std::string& method, const Json::Value& parameters,
                                                        std::uint32_t clientPid, bool replayed) {
  // Evaluated where it is used; a pid that is missing, negative or not an integer becomes 0.
  const auto pid = [&] { return parameters["pid"].isUInt() ? parameters["pid"].asUInt() : 0u; };
  if (method == "IsTrustedProcess") {
    Json::Value result(Json::objectValue);
    result["result"] = IsTrustedProcess(pid());
    return result;
  }
  if (method == "UntrustProcess") {
    // Only withdrawal is gated by the admin check; queries and launches go straight to their
    // methods.
    RunRequestCheck(securityChecker, &Messaging::IRequestSecurityChecker::CheckAdminAction, clientPid,
                    "sdk.untrustprocess", replayed);
    UntrustProcess(pid());
    return Json::Value();
  }
  if (method == "LaunchTrustedProcess") {
    const auto text = [&](const char* key) {
      return parameters[key].isString() ? parameters[key].asString() : std::string();
    };
    // Accepts signed or unsigned 64-bit numbers; an unsigned value above the signed range wraps to
    // a negative number, and anything else gives 0.
    const auto number = [&](const char* key) -> std::int64_t {
      return parameters[key].isInt64() ? parameters[key].asInt64()
                                       : (parameters[key].isUInt64() ? static_cast<std::int64_t>(parameters[key].asUInt64()) : 0);
    };
    Json::Value result(Json::objectValue);
    result["result"] = LaunchTrustedProcess(text("path"), text("parameters"), number("token"),
                                            static_cast<DWORD>(number("tokenOwnerPid")), clientPid);
    return result;
  }
  ThrowSystemError(fmt::format("Method not found ({}).", method), ERROR_PROC_NOT_FOUND);
}

bool TrustedProcessLauncherService::IsTrustedProcess(DWORD processId) {
  {
    // The lock covers only the list check; the module call below runs unlocked.
    std::lock_guard lock(m_listLock);
    if (std::find(m_untrusted.begin(), m_untrusted.end(), processId) != m_untrusted.end()) return false;
  }
  auto module = DiObjects::Get<Module>();
  if (!module) return false;
  DWORD status = 0;
  // A process counts as trusted only when the query succeeds with status 0 and the trusted bit is
  // set; a failing query reads as untrusted.
  return module->GetProcessProtectedStatus(processId, status) == 0 &&
         (status & RealtimeProtection::kProcessStatusTrusted) != 0;
}

void TrustedProcessLauncherService::UntrustProcess(DWORD processId) {
  // Checked before the lock is taken, because IsTrustedProcess takes the same mutex; an id already
  // listed reads as untrusted, so it is never added twice.
  if (!IsTrustedProcess(processId)) return;
  std::lock_guard lock(m_listLock);
  // Bounded at kMaxUntrusted: the 1001st withdrawal drops the oldest id, which then reads as
  // trusted again if the module still says so.
  if (m_untrusted.size() >= kMaxUntrusted) m_untrusted.pop_front();
  m_untrusted.push_back(processId);
}

DWORD TrustedProcessLauncherService::LaunchTrustedProcess(const std::string& path, const std::string& parameters,
                                                          std::int64_t token, DWORD tokenOwnerPid, DWORD clientPid) {
  auto module = DiObjects::Get<Module>();
  if (!module) throw std::runtime_error("Error rtp client is not available");
  const std::wstring program = Utf8ToWide(path);
  if (!PathExists(program)) {
    Logging::LogWarning(g_log, "File doesn't exists, can't run it as trusted: {}", path);
    throw std::runtime_error("File doesn't exists, can't run it as trusted");
  }
  // Only the client's own token may be borrowed.
  if (tokenOwnerPid != clientPid) ThrowSystemError("Access is denied.", ERROR_ACCESS_DENIED);
  OwnedHandle userToken = DuplicateClientToken(token, tokenOwnerPid);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Client launching trusted process (utf8): {}", path);
  DWORD processId = 0;
  HANDLE process = INVALID_HANDLE_VALUE;
  const DWORD status = module->LaunchTrustedProcess(program, parameters, userToken.get(), processId, process);
  if (status != 0) {
    const std::string text = fmt::format("Launching trusted process failed: {}", status);
    Logging::LogWarning(g_log, text);
    ThrowSystemError(text, status);
  }
  // Closes the returned process handle at once; HandleCloser skips it if the module left it null
  // or INVALID_HANDLE_VALUE.
  OwnedHandle(process).reset();
  return processId;
}

}  // namespace Velqa::Tarvex

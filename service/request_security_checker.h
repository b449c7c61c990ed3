#pragma once
// The permission check of the requests that change protection, configuration
// or the installation: the client's elevation and trusted status, and the
// console user's confirmation through the configured confirmation application.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/scoped.h"
#include "messaging/request_security_checker.h"
#include "platform/core/win_types.h"
#include "service/realtime_protection_sdk.h"

namespace Velqa::Tarvex {

// Whether the client process is elevated.
using ElevationTest = std::function<bool(std::uint32_t clientPid)>;

inline constexpr DWORD kYocTimeoutMs = 200000;
inline constexpr DWORD kYocSecureUninstallTimeoutMs = 80000;

class RequestSecurityChecker : public Messaging::IRequestSecurityChecker {
 public:
  RequestSecurityChecker(std::shared_ptr<IRealtimeProtectionSDK> realtimeProtection, ElevationTest elevationTest);
  // The real-time module's wrapper registered at this moment; the elevation
  // the client's live connection was made with.
  RequestSecurityChecker();

  void CheckSecureAction(std::uint32_t clientPid, const std::string& operation) override;
  void CheckUninstallRequest(std::uint32_t clientPid, const std::string& operation,
                             const std::string& extraParameter) override;
  void CheckAdminAction(std::uint32_t clientPid, const std::string& operation) override;
  void RequireAdministrator(std::uint32_t clientPid, const std::string& operation) override;
  void RequireTrustedProcess(std::uint32_t clientPid, const std::string& operation) override;

  bool IsClientElevated(std::uint32_t clientPid);
  bool IsTrustedProcess(std::uint32_t clientPid);

  // Has the console user confirm the operation through the starter beside the
  // program; returns on consent, throws a system error otherwise.
  virtual void RunYocApp(const std::string& operation, const std::string& parameter, DWORD timeoutMs);
  // 0, or the module's status or the Win32 error.
  DWORD LaunchProcessAsUser(const std::wstring& executable, const std::string& commandLine, HANDLE token, DWORD& pid,
                            std::shared_ptr<WinHandle>& process);
  // RunYocApp during a secure uninstall: a launch failure is reported, and
  // dropped when the application's folder is protected and the file is gone.
  void RunPredefinedCommand(const std::string& command, const std::string& parameter, DWORD timeoutMs);
  bool IsYocAppProtected();

 private:
  std::shared_ptr<IRealtimeProtectionSDK> m_realtimeProtection;
  ElevationTest m_elevationTest;
};

// Ends a starter that outlived its time-out with exit code 1.
void CancelYocApp(DWORD pid);
// Whether the configured application is valid; `reason` gets its status.
bool CheckYocApp(std::uint8_t& reason);
bool IsFolderProtectedFromModification(const std::wstring& path);
// Posts "TVX Uninstallation Yoc Diagnostic"; never throws.
void ReportYocDiagnostics(int code, const std::string& reason, const std::wstring& path);

}  // namespace Velqa::Tarvex

#pragma once
// The internal service "uninstaller": takes the product apart while the
// service still runs, starts the uninstaller program and stops the service;
// and writes dumps of the service process on request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/process_helper.h"
#include "messaging/service.h"
#include "platform/core/win_types.h"

namespace Velqa::Tarvex {

// The request side: method names, their permission checks and the replies.
class UninstallerStub : public Messaging::IService {
 public:
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_sink = std::move(sink); }

  virtual std::int32_t InvokeUninstall() = 0;
  // The parameter only reaches the permission check.
  virtual std::int32_t InvokeUninstallWithYocParameter(const std::string& yocParameter) = 0;
  virtual std::uint32_t SaveDump() = 0;
  virtual std::uint32_t SaveFullDump() = 0;

 private:
  Messaging::EventSink m_sink;
};

// What the uninstall reaches outside the objects in DiObjects. Every member
// may be empty; an empty member is a subsystem that is not there.
struct UninstallerEnvironment {
  // The main service's asynchronous stop.
  std::function<void()> stopService;
  // (reporter name, session name, session GUID, ETL file path)
  std::function<void(const std::string&, const std::wstring&, const GUID&, const std::wstring&)> cleanupEtlTrace;
  std::function<void()> stopSelfProtection;
  // Unloads the real-time module's filters when the module is not loaded.
  std::function<void()> deactivateWithoutRtp;
  // Empty: a ProcessHelper.
  std::shared_ptr<IProcessHelper> processHelper;
};

inline constexpr std::uint64_t kUninstallLockWaitSeconds = 600;
inline constexpr DWORD kSecurityCenterWaitMs = 240000;
inline constexpr DWORD kSecurityCenterPollMs = 250;
// Full memory, handle data, unloaded modules, full memory information, thread
// information, token information.
inline constexpr DWORD kFullDumpType = 0x41826;

class UninstallerService : public UninstallerStub {
 public:
  explicit UninstallerService(UninstallerEnvironment environment);

  std::int32_t InvokeUninstall() override;
  std::int32_t InvokeUninstallWithYocParameter(const std::string& yocParameter) override;
  std::uint32_t SaveDump() override;
  std::uint32_t SaveFullDump() override;

 private:
  void CleanupTraceSessions();
  void WaitForSecurityCenter();
  void UninstallRealtimeProtection();
  void RemoveRootCertificate();

  UninstallerEnvironment m_environment;
};

}  // namespace Velqa::Tarvex

#pragma once
// The binding of the firewall module "firewall.dll": loads it with a reference
// count, initialises it with the start record and start text, sends it JSON
// method requests through "Call", takes its notifications through
// FirewallNotifyCallback, and hands status changes and alerts to the firewall
// service's callbacks. One per process, registered as the IFirewallEngine.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "netprotection/abi/firewall_abi.h"
#include "netprotection/firewall_records.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

namespace FirewallSdk {

// A failed module call: its message and Win32 error code.
class callout_error : public std::runtime_error {
 public:
  callout_error(const std::string& message, std::uint32_t code) : std::runtime_error(message), m_code(code) {}
  std::uint32_t code() const noexcept { return m_code; }

 private:
  std::uint32_t m_code;
};

}  // namespace FirewallSdk

// 1 started or active, 0 stopped, inactive or failed.
using ProtectionStatus = std::int32_t;

// The loaded module: load count, handle, context and exports.
class FirewallModule {
 public:
  FirewallModule() = default;
  FirewallModule(const FirewallModule&) = delete;
  FirewallModule& operator=(const FirewallModule&) = delete;

  // Takes a reference, loading the library on the first; a Win32 code.
  std::uint32_t Acquire();
  void Release();

  // A null `params` sends no parameters. The reply's "error" object becomes a
  // FirewallSdk::callout_error; a reply that is not JSON, std::runtime_error.
  void CallVoid(const char* method, const std::string* params = nullptr);
  // The reply as it came, without the error check.
  std::string CallText(const char* method, const std::string* params = nullptr);
  // A null or empty reply is the JSON null value.
  Json::Value CallJson(const char* method, const std::string* params = nullptr);

  bool SendStart();
  bool SendStop(std::int32_t stopFlags);

  // Takes the start's reference (once) and calls "Initialize2"; a Win32 code.
  std::uint32_t AcquireForStart();
  std::uint32_t Initialize(const FirewallSdk::FirewallInitParams& params);
  // "Uninitialize" (std::system_error on a failure, everything kept), then
  // drops the start's reference, if held.
  void Teardown();
  std::uint32_t RunSetupCommand(bool install, const std::wstring& driverPath);

  bool HasContext() const { return m_context.load() != nullptr; }

 private:
  std::string Invoke(const char* method, const std::string* params);

  std::recursive_mutex m_lock;
  std::int32_t m_count = 0;
  HMODULE m_module = nullptr;
  std::atomic<void*> m_context{nullptr};
  FirewallSdk::Initialize2Function m_initialize = nullptr;
  FirewallSdk::UninitializeFunction m_uninitialize = nullptr;
  FirewallSdk::CallFunction m_call = nullptr;
  FirewallSdk::InvokeFunction m_invoke = nullptr;
  // The one reference that Start holds until the teardown.
  bool m_startReference = false;
};

class FirewallEngine final : public IFirewallEngine {
 public:
  using StatusCallback = std::function<int(ProtectionStatus)>;
  using AlertCallback = std::function<int(const FirewallAlert&)>;
  using ConnectionCallback = std::function<int(const ConnectionAlert&)>;
  using IdsAlertCallback = std::function<int(const IdsAlert&)>;

  explicit FirewallEngine(std::wstring serviceName);
  ~FirewallEngine() override;

  void SetStatusCallback(StatusCallback callback) { m_onStatus = std::move(callback); }
  void SetAppInspectCallback(AlertCallback callback) { m_onAppInspect = std::move(callback); }
  void SetNetMessageCallback(AlertCallback callback) { m_onNetMessage = std::move(callback); }
  void SetConnectionInspectCallback(ConnectionCallback callback) { m_onConnectionInspect = std::move(callback); }
  void SetIdsAlertCallback(IdsAlertCallback callback) { m_onIdsAlert = std::move(callback); }

  // Throws std::system_error with the Win32 code when the module cannot be
  // loaded or initialised.
  void Start(bool restart) override;
  // Never throws for module failures.
  void Stop(bool tryLock, std::uint32_t stopFlags) override;
  void UninstallDriver() override;
  bool IsRunning() override { return m_running.load(); }
  // "Firewall.Enabled" is false.
  static bool IsPassiveMode();
  void NotifyStatus(ProtectionStatus status);

  // The module's requests.
  void SetOptions(std::optional<bool> autoAllowKnownApps, std::optional<bool> reinspect,
                  std::optional<TelemetryOptions> telemetry);
  void SetRules(const std::vector<FirewallRule>& rules);
  void UpdateRules(const std::vector<FirewallRule>& rules);
  void RemoveRules(const std::vector<std::string>& ruleIds);
  void ClearRules();
  void ClearStatistics();
  std::vector<FirewallRule> GetRules();
  std::string GetRuleDetails(const std::string& ruleId);
  void IdsSetOptions(const IdsOptions& options);
  void IdsAddRules(const std::vector<IdsRule>& rules);
  void IdsRemoveRules(const std::vector<std::string>& ruleIds);
  void IdsClearRules();
  std::vector<IdsRule> IdsGetRules();
  std::string IdsGetRuleDetails(const std::string& ruleId);
  bool IdsValidateRemoteAddr(const std::string& address);
  void AppInspectReply(const InspectAnswer& answer);
  void ConnectionInspectReply(const std::string& inspectId, std::int32_t action);
  void ConnectionInspectEnable(bool enable);
  void ConnectionInspectSetRules(const std::vector<ConnectionRule>& allow, const std::vector<ConnectionRule>& block);
  void ConnectionInspectSetTimeout(std::uint64_t timeout, std::int32_t action);
  std::uint32_t SensorStartMonitorAll();
  std::uint32_t SensorStopMonitorAll();
  std::uint32_t SensorExcludeProcess(std::uint32_t processId, const wchar_t* processPath, std::uint32_t parentId);
  void WardelSetProcessInfo(std::uint32_t processId, const wchar_t* processPath, std::uint32_t parentId,
                            const wchar_t* parentPath, std::int32_t infoType, const char* details);
  void WardelSetTrustedInstaller(std::uint32_t processId, std::uint32_t parentId, const wchar_t* processPath,
                                 bool processEnded);
  std::string TrafficLogBeginEnum(const std::string& filter);
  bool TrafficLogGetNext(const std::string& enumId, std::int32_t maxItems, std::vector<std::string>& items);
  bool TrafficLogSeek(const std::string& enumId, std::int32_t skip);
  void TrafficLogEndEnum(const std::string& enumId);
  FirewallRuntimeInfo GetRuntimeInfo();
  bool CoreSdkReload() override;
  std::string GetConnectionName();
  void DumpFilters(const std::wstring& path);

  // A notification of the module; the reply text, empty for none.
  std::string OnModuleNotification(const std::string& method, const std::string& params);

  // The start text as the next start sends it.
  std::string BuildStartJson() const;
  FirewallModule& Module() { return m_module; }

 private:
  // The configurator's stored options, or the defaults without one.
  void PushStoredOptions();

  // The module's notifications; each throws on bad parameters.
  void OnTrafficFeed(const std::string& params);
  void OnAppEvent(const Json::Value& params);
  std::string OnAppInspect(const Json::Value& params);
  std::string OnConnectionInspect(const Json::Value& params);
  void OnSendTelemetry(const Json::Value& params);
  void OnEngineStatus(const Json::Value& params);
  void OnIdsAlert(const std::string& params);

  std::atomic<bool> m_running{false};
  StatusCallback m_onStatus;
  AlertCallback m_onAppInspect;
  AlertCallback m_onNetMessage;
  ConnectionCallback m_onConnectionInspect;
  IdsAlertCallback m_onIdsAlert;
  FirewallModule m_module;
  std::wstring m_serviceName;
  std::mutex m_stopLock;
  std::mutex m_startLock;
};

// The module's notification entry (context: the FirewallEngine). Never throws.
char* FirewallNotifyCallback(const char* method, const char* params, std::uint64_t length, void* context);

// The module's notification records; texts missing from `params` are empty.
// An application alert needs "inspect_context"."inspect_id" in the unsigned
// 32-bit range and a "file" object (std::runtime_error otherwise).
FirewallAlert ParseFirewallAlert(const Json::Value& params);
ConnectionAlert ParseConnectionAlert(const Json::Value& params);
IdsAlert ParseIdsAlert(const Json::Value& params);

// The text of an inspection action: "None", "Permit", "Block", "PermitOnce",
// "BlockOnce", else empty.
std::string InspectActionName(std::int32_t action);

}  // namespace Velqa::Tarvex

#pragma once
// The internal service "wardelprotection" and owner of the behaviour-protection
// module: loads and initialises it at construction, starts and stops it, keeps
// the permanent switch and the alert action, decides and publishes the
// module's alerts, submits its reports and relays its process sensor to the
// firewall, web-filter, real-time and system-events parts.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "behaviour/wardel_protection_cpp.h"
#include "common/telemetry_report.h"
#include "common/wardel_value_setter.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// One alert as clients see it.
struct WardelAlert {
  std::string id;  // "WardelAlert:<alert id>"
  std::string malwareName;
  std::int32_t pid = 0;
  std::string filePath;
  std::int32_t parentProcessId = 0;
  std::string parentProcessPath;  // always empty
  std::int32_t alertAction = 0;
  std::string sha256;  // lower case
  std::string quarantineGroupId;
};
Json::Value WardelAlertToJson(const WardelAlert& alert);

// A new GUID as 36 lower-case characters; throws a system error "Failed to
// create GUID" when none can be made.
std::string MakeQuarantineGroupId();

class WardelProtectionService : public IWardelProtectionService {
 public:
  // Loads, creates and initialises the module; throws on any failure.
  explicit WardelProtectionService(const std::wstring& serviceName);
  ~WardelProtectionService() override;
  WardelProtectionService(const WardelProtectionService&) = delete;
  WardelProtectionService& operator=(const WardelProtectionService&) = delete;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  void Start() override;
  void Stop() override;
  bool IsActive() override { return m_running; }
  void DisableProtectionPermanently();
  void EnableProtectionPermanently();
  bool IsProtectionPermanentlyDisabled() override;
  std::int32_t GetAlertAction();
  void SetAlertAction(std::int32_t action);
  void SignalStopEvent() override;
  void SetValue(std::uint32_t valueId, std::uint32_t value);

  // Around an update run; none throws.
  bool InitUpdate();
  bool DoUpdate();
  bool Resume();

  std::shared_ptr<IWardelProtectionCpp> GetProtectionCpp() override { return m_binding; }
  const std::shared_ptr<WardelProtection::WardelProtectionCpp>& Binding() const { return m_binding; }
  const std::error_category& ErrorCategory() const override { return WardelProtection::GetWardelErrorCategory(); }

  void StartFirewallSensor() override;
  void StopFirewallSensor() override;

  DWORD DeleteAlert(std::uint32_t alertId) override;
  DWORD RollbackAlert(std::uint32_t alertId) override;
  DWORD GetQuarantineItems(std::vector<WardelAlertItem>& items) override;

  std::string GetInfo(const std::string& request) override;

  // Publishes "OnWardelAlert"; null details leave the alert's fields empty.
  void SendAlertEvent(const WardelProtection::AlertDetails* details, std::int32_t action,
                      const std::string& groupId);
  int Publish(const std::string& eventName, const Json::Value& payload);

  // The alert report table: reports prepared before the module acts.
  void StoreAlertReport(std::uint32_t alertId, std::unique_ptr<Telemetry::ITelemetryReport> report);
  // Takes the report out of the table; null when there is none.
  std::unique_ptr<Telemetry::ITelemetryReport> TakeAlertReport(std::uint32_t alertId);
  bool HasAlertReport(std::uint32_t alertId);

 private:
  void StartLocked();
  void StopLocked();

  std::mutex m_sinkLock;
  Messaging::EventSink m_sink;
  // Start and Stop (and the switches that call them) run one at a time.
  std::mutex m_stateLock;
  std::atomic<bool> m_running{false};
  std::mutex m_tableLock;
  std::map<std::uint32_t, std::unique_ptr<Telemetry::ITelemetryReport>> m_alertReports;
  std::atomic<bool> m_firewallSensor{false};
  std::shared_ptr<WardelProtection::WardelProtectionCpp> m_binding;
};

// The service as the host wires it, with the value setter of the log level
// registered, holding the service weakly.
std::shared_ptr<WardelProtectionService> MakeWardelProtectionService(const std::wstring& serviceName);

// The module callbacks the service installs; the context is the service. None
// throws: each answers its default on any failure.
WardelProtection::ActionOnAlert OnPreAlertCallback(std::uint32_t alertId, void* context) noexcept;
void OnPostAlertCallback(std::uint32_t alertId, WardelProtection::AlertState state,
                         WardelProtection::AlertStatus status, void* context) noexcept;
bool ExclusionQueryCallback(const wchar_t* path, std::uint32_t processId, void* context) noexcept;
bool OnTelemetryReportCallback(const char* json, std::uint32_t alertId, const wchar_t* path,
                               const wchar_t* secondPath, WardelProtection::CallbackDefinition::ReportType type,
                               void* context) noexcept;
void ProcessSensorCallback(std::uint32_t processId, std::uint32_t parentId, const wchar_t* processPath,
                           const wchar_t* parentPath, const char* details,
                           WardelProtection::CallbackDefinition::InfoType type, void* context) noexcept;
void TrustedInstallerCallback(std::uint32_t processId, std::uint32_t parentId, const wchar_t* processPath,
                              bool ended, void* context) noexcept;

bool IsAlertHashExcluded(const WardelProtection::AlertDetails* details);
void SendBehaviorDetectionUsageEvent(const WardelProtection::AlertDetails* details, WardelProtection::AlertState state,
                                     WardelProtection::AlertStatus status);
// Fills the report with the activity JSON, the service's logs and the alert's
// activity log, and submits it synchronously. Never throws.
void SubmitAlert(Telemetry::ITelemetryReport& report, const char* json, std::uint32_t alertId,
                 WardelProtection::CallbackDefinition::ReportType type) noexcept;
// "WardelError" ... "CleanActivity" by the low 8 bits, else empty.
std::string ReportTypeName(WardelProtection::CallbackDefinition::ReportType type);

// A process start or exit text of the module's process sensor.
struct ProcessEventText {
  bool created = false;
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
  std::string path;
  std::string sid;
};
// Reads what parses; `error` gets the reader's text when the text is not JSON.
ProcessEventText ReadProcessEventText(const char* text, std::string& error);
// The module information request {"getInfoType", "payload"}: the type and the
// payload as compact JSON ("null" when missing). Throws for a text that is not
// a JSON object or a type that does not convert.
std::pair<std::uint32_t, std::string> ReadInfoRequest(const std::string& request);

}  // namespace Velqa::Tarvex

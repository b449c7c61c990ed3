#pragma once
// "configuration": reads and changes the product-wide settings for the pipe's
// clients. Every change is written at once and announced with the event
// "ConfigurationChanged"; a stored change of the proxy restarts the service.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/process_helper.h"
#include "common/proxy_settings.h"
#include "messaging/service.h"
#include "service/host_wiring.h"

namespace Velqa::Tarvex {

class ConfigurationService : public Messaging::IService {
 public:
  // `engine` gives the threat-category functions (empty: no engine). `stop`
  // may be empty.
  ConfigurationService(std::function<void()> stop, const HostWiring& engine,
                       std::shared_ptr<IProcessHelper> processHelper = std::make_shared<ProcessHelper>());

  // A getter answers {"result": value}, a setter null. Setters run their check
  // before any parameter is read.
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override { m_eventSink = std::move(sink); }

  bool GetErrorTelemetryEnabled();
  int SetErrorTelemetryEnabled(bool enabled);
  bool GetCrashTelemetryEnabled();
  int SetCrashTelemetryEnabled(bool enabled);
  std::string OemCustomerUiPath();
  std::string GetDefaultUpdateUrl();
  int SetDefaultUpdateUrl(const std::string& url);
  bool GetDebugLogEnabled();
  int SetDebugLogEnabled(bool enabled);
  int GetEnabledLogLevel();
  int SetEnabledLogLevel(int level);
  std::uint64_t GetLogMaxFileSize();
  int SetLogMaxFileSize(std::uint64_t size);
  std::string GetProductType();
  int SetProductType(const std::string& type);
  std::vector<ThreatCategory> PrefixList_Get();
  std::vector<ThreatCategory> DefaultPrefixList_Get();
  int PrefixList_Set(const std::vector<ThreatCategory>& list);
  // The password is masked.
  ProxySettings GetProxySettings();
  int SetProxySettings(const ProxySettings& settings);
  int ClearProxy();
  bool GetSkipUpdateRevocationCheckFailures();
  void SetSkipUpdateRevocationCheckFailures(bool skip);

  int FireConfigurationChanged();
  // Starts "tarvex.exe restart", stops this instance and announces; a failed
  // start throws and nothing is stopped or announced.
  int TriggerRestart();

 private:
  int SetTelemetrySwitch(const char* key, bool enabled);
  int ApplyLogLevelName(const std::string& name);

  Messaging::EventSink m_eventSink;
  std::function<void()> m_stop;
  std::shared_ptr<IProcessHelper> m_processHelper;
  std::function<std::vector<ThreatCategory>()> m_getDefaultPrefixList;
  std::function<std::vector<ThreatCategory>()> m_loadThreatCategories;
  std::function<std::string(const std::vector<ThreatCategory>&)> m_applyPrefixList;
};

// Level names and their numbers; names compare exactly.
int LogLevelNumber(const std::string& name);

// The normalised form of an http or https URL of at most 2000 UTF-16 units.
// Invalid input throws std::invalid_argument, other failures std::runtime_error.
std::wstring ValidateUpdateUrl(const std::wstring& url);

Json::Value ThreatCategoryToJson(const ThreatCategory& category);
// Missing members read as "" and false; members of another type throw.
ThreatCategory ThreatCategoryFromJson(const Json::Value& value);

}  // namespace Velqa::Tarvex

#pragma once
// The internal service "firewallconfigurator": the firewall's switches in
// "AppSettings.json", the module's firewall and intrusion-detection rules
// (kept in the module, reached through the registered FirewallEngine), the
// answers to application inspections, and the stored options that every
// module start receives. Nothing is cached: each request reads the store.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "netprotection/firewall_records.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class FirewallEngine;

class FirewallConfiguratorService final : public IFirewallConfiguratorService {
 public:
  static constexpr char kName[] = "firewallconfigurator";

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  bool GetEnabled();
  // Stores first: the engine's start reads the mode from the store.
  void SetEnabled(bool value);
  TelemetryOptions GetTelemetryOptions();
  void SetTelemetryOptions(const TelemetryOptions& options);
  void ClearStatistics();
  void ClearRules();
  void UpdateRules(const std::vector<FirewallRule>& rules);
  void AddRules(const std::vector<FirewallRule>& rules);
  std::vector<FirewallRule> GetRules();
  std::string GetRuleDetails(const std::string& ruleId);
  void RemoveRules(const std::vector<std::string>& ruleIds);
  void DumpWfpFilters(const std::wstring& path);
  void ApplyInspectAnswer(std::int32_t inspectId, std::int32_t action);
  std::string GetConnectionName();
  bool GetAutoAllowKnownApps();
  void SetAutoAllowKnownApps(bool value);
  bool GetReinspect();
  void SetReinspect(bool value);
  IdsOptions GetIdsOptions();
  void SetIdsOptions(const IdsOptions& options);
  std::vector<IdsRule> IdsGetRules();
  std::string IdsGetRuleDetails(const std::string& ruleId);
  void IdsAddRules(const std::vector<IdsRule>& rules);
  void IdsRemoveRules(const std::vector<std::string>& ruleIds);
  void IdsClearRules();
  bool IdsValidateRemoteAddr(const std::string& address);

  // At every module start, in this order; errors of the first reach the start.
  void ApplyOptionsToEngine();
  void ReapplyIdsOptions();

  // "ConfigurationChanged" or "IdsChanged" with a null payload.
  int PublishEvent(const char* event);

 private:
  Json::Value Dispatch(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                       bool replayed);

  Messaging::EventSink m_sink;
  // SetEnabled's read of the old value and its store.
  std::mutex m_enabledLock;
};

// The registered engine, or null.
std::shared_ptr<FirewallEngine> FindFirewallEngine();

}  // namespace Velqa::Tarvex

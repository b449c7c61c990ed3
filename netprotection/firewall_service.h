#pragma once
// The internal service "firewall": switches the firewall module on and off,
// drives its network sensor and connection inspection, enumerates its event
// log, and publishes five kinds of module notifications as pipe events. It
// keeps no firewall state: each request finds the registered FirewallEngine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "netprotection/firewall_engine.h"
#include "netprotection/firewall_records.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class FirewallService final : public IFirewallService {
 public:
  static constexpr char kName[] = "firewall";

  // Sets the engine's five callbacks when an engine is registered.
  FirewallService();

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  void Start();
  void Stop();
  bool IsActive();
  FirewallRuntimeInfo RuntimeInfo();
  void StartNetworkSensor();
  void StopNetworkSensor();
  void SetConnectionInspectEnabled(bool enable);
  void SetConnectionInspectRules(const std::vector<ConnectionRule>& allow, const std::vector<ConnectionRule>& block);
  void SetConnectionInspectTimeout(std::uint64_t timeout, std::int32_t action);
  void SetConnectionInspectResult2(const std::string& inspectId, std::int32_t action);
  std::string FirewallEventsStartEnumeration(const std::string& filter);
  std::vector<std::string> FirewallEventsNext(const std::string& enumToken, std::int32_t maxItems);
  bool FirewallEventsSeek(const std::string& enumToken, std::int32_t skip);
  void FirewallEventsStopEnumeration(const std::string& enumToken);
  void SetConnectionInspectResult(const std::string& inspectId, std::int32_t action);

  // The sink, shared with the engine's callbacks, which hold it weakly: the
  // engine may outlive the service.
  struct Events {
    std::mutex lock;
    Messaging::EventSink sink;
    // The sink's count; throws while no sink is set.
    int Publish(const char* event, Json::Value data);
  };

 private:
  std::shared_ptr<Events> m_events = std::make_shared<Events>();
};

}  // namespace Velqa::Tarvex

#pragma once
// The pipe service "amsi": switches AMSI protection on and off, answers whether
// it runs, and publishes the engine's status changes and alerts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "amsi/amsi_alert.h"
#include "messaging/service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class AmsiService final : public IAmsiService {
 public:
  // Hands the registered engine its status and alert callbacks.
  AmsiService();
  ~AmsiService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  void Start() { SetProtectionEnabled(true); }
  void Stop() { SetProtectionEnabled(false); }
  bool IsActive() override;
  // Starts or stops the engine and stores the switch; an engine that is
  // already in that state changes nothing.
  void SetProtectionEnabled(bool enable);
  // "Amsi.Enabled", by default true.
  static bool IsEnabledSetting();

  // The events' sink, shared with the engine's callbacks so they outlive nothing.
  struct Publisher {
    std::mutex lock;
    Messaging::EventSink sink;
    void Publish(const std::string& event, const Json::Value& payload);
  };

 private:
  std::shared_ptr<Publisher> m_publisher = std::make_shared<Publisher>();
};

// At the host's start: starts the engine when "Amsi.Enabled" is set; an engine
// that real-time protection started already gets the stored settings pushed.
void StartAmsiEngineIfEnabled(const std::shared_ptr<IAmsiService>& service);

}  // namespace Velqa::Tarvex

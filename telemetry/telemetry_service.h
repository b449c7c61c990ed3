#pragma once
// Start and stop of the service's telemetry: the internal service
// "telemetry" that starts the telemetry library when it is made and stops it
// when it goes, the error-telemetry objects, and the usage-event tracker.

#include <cstdint>
#include <string>

#include "messaging/service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

// Answers no pipe method and is not registered with the dispatcher; its
// presence under ITelemetryService is a gate of every error report.
class TelemetryService final : public ITelemetryService, public Messaging::IService {
 public:
  TelemetryService();
  // Stops the library.
  ~TelemetryService() override;

  // Fills the start configuration and starts the library; a failed start is logged.
  void Start(const std::wstring& runName);

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override { return m_name; }

 private:
  const std::string m_name = "telemetry";
};

// Never throw.
void InitializeTelemetry(const std::wstring& runName, ISdkObjectFactory& factory);
void UninitializeTelemetry();
// `startTime` in 100 ns of unbiased interrupt time, 0 when unknown.
void InitializeMixpanel(std::uint64_t startTime);
void UninitializeMixpanel();

}  // namespace Velqa::Tarvex

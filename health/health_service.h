#pragma once
// The health monitor: points the system's error reporting at the product's
// dump folder, reports application crash dumps and kernel minidumps to
// telemetry at start and then on a timer, and removes its traces at uninstall.
// Never registered with the dispatcher, so pipe clients cannot reach it.

#include <cstdint>
#include <memory>
#include <string>

#include "common/threadpool_timer.h"
#include "health/crash_reports.h"
#include "health/kernel_dump.h"
#include "messaging/service.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

class HealthService : public Messaging::IService, public IHealthService {
 public:
  HealthService();
  ~HealthService() override;
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // Fails with system error 127 for every method.
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override { return m_name; }

  // Writes the LocalDumps entries; failures end in a warning.
  void ConfigureHealthMonitor();
  // One pass each; `sync` submits each report before the next.
  void ReportAllCrashes(bool sync);
  void ReportAllBsods(bool sync);
  void ReportCrash(const Health::AppDumps::Dump& dump, bool sync);
  void ReportBsod(const Health::Kernel::DumpSummary& summary, bool sync);

  // First pass 30 minutes after the start, then every hour; a busy tick is skipped.
  void Start() override;
  // Waits for a running pass.
  void Stop() override;
  void UninstallHealthMonitor() override;

 private:
  std::string m_name = "health";
  std::unique_ptr<ThreadpoolTimer, ThreadpoolTimerDeleter> m_timer;
};

}  // namespace Velqa::Tarvex

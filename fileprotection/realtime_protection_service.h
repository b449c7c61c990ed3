#pragma once
// The internal service "realtimeprotection": initialises the real-time module,
// starts and stops on-access filtering with the behaviour and AMSI protections,
// keeps the permanent switch, counts scans, registers the product with the
// Security Center, installs the early-launch driver and repairs the module.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/process_helper.h"
#include "fileprotection/pending_behavior_detections.h"
#include "fileprotection/rtp_records.h"
#include "service/host_services.h"

namespace Velqa::RealtimeProtection::CppLoader {
class RealtimeProtectionSDK;
}

namespace Velqa::Tarvex {

struct ScanCounters {
  std::uint64_t localScanCount = 0;
  std::uint64_t cloudScanCount = 0;
  std::uint64_t detectionCount = 0;
};

using ProcessHelperFactory = std::function<std::shared_ptr<IProcessHelper>()>;

class RealTimeProtectionService : public IRealTimeProtectionService {
 public:
  using Module = RealtimeProtection::CppLoader::RealtimeProtectionSDK;

  // The host's form: the binding from DiObjects; none is system error 0x2110001.
  RealTimeProtectionService();
  // Initialises the module; a failure is a failed construction.
  RealTimeProtectionService(std::shared_ptr<Module> module, ProcessHelperFactory processHelperFactory);
  ~RealTimeProtectionService() override;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;

  bool IsInitialized() override { return m_initialized; }
  void StartFiltering() override;
  void StopFiltering() override;
  void StopProtection() override;
  bool IsActive() override { return m_active; }
  bool IsRebootNeeded() override { return m_rebootNeeded; }
  void WscRegister() override;
  void WscContinueReporting() override;
  void WscPauseReporting() override;
  void WscUnregister() override;
  void Uninitialize() override;
  void ReleaseAllPendingBehaviorDetections() override;
  void WaitUntilNoPendingBehaviorDetections() override;

  void DisableProtectionPermanently();
  void EnableProtectionPermanently();
  ScanCounters GetScanCounters();
  void ResetScanCounters();
  std::map<std::string, std::string> GetStatistics();
  std::vector<std::string> GetTempFiles();
  void SetTrustedInstallerInfo(DWORD processId, DWORD parentProcessId, const std::string& programPath,
                               bool stopped);
  // Sets the reboot-needed flag, logs, posts the usage event, reports to
  // telemetry and publishes "RebootNeeded".
  void OnRebootNeeded(std::int32_t reason, std::int32_t code);
  // Never throws: the caller simply tries to initialise once more.
  void RepairModule();

  // Publishers of the module's reports: each wraps its record as "data" and
  // returns the number of receivers (0 before the host set the sink).
  int OnMalwareDetected(const Json::Value& detection);
  int OnFileAccessBlocked(const Json::Value& blocked);
  int OnBehaviorDetection(const BehaviorDetection& detection);
  int OnRemediationFinished(const RemediationResult& result);
  int Publish(const std::string& eventName, const Json::Value& payload);

  PendingBehaviorDetections& PendingDetections() { return m_pending; }

 private:
  void Initialize();
  void PublishStatus();
  void StoreCounters();

  // The module's threads publish from the moment it is initialised, which is
  // before the host hands over the sink.
  std::mutex m_sinkLock;
  Messaging::EventSink m_sink;
  std::atomic<bool> m_active{false};
  std::atomic<bool> m_rebootNeeded{false};
  bool m_initialized = false;
  std::shared_ptr<Module> m_module;
  PendingBehaviorDetections m_pending;
  std::recursive_mutex m_stateLock;
  ProcessHelperFactory m_processHelperFactory;
};

// "Rtp.IsPermanentEnabled", default true.
bool IsRtpPermanentEnabled();
// Installs the module's early-launch driver when AM-PPL is supported; throws on failure.
void InstallSpecificElamDriver(const std::wstring& driverPath, std::uint32_t value);
// 0 supported, 316 not, 127 module or export missing, else the module's error.
std::int32_t IsRtpAmPplSupported(const std::wstring& folder);

}  // namespace Velqa::Tarvex

#pragma once
// The internal service "scanner": on-demand scans of files, folders and
// predefined profiles through the on-demand scan module. A client asks for an
// instance ("scanner-<id>"); each instance id owns at most one scan session,
// which owns one module instance. Progress arrives on the module's threads and
// leaves as events under the session's service name.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fileprotection/abi/manualscan_abi.h"
#include "fileprotection/on_demand_scan_wrapper.h"
#include "fileprotection/scan_configuration.h"
#include "messaging/service.h"
#include "service/scanner_interface.h"

namespace Velqa::Tarvex {

struct ScanSessionInfo {
  std::string sessionId;
  std::int32_t status = 1;
  bool isCurrentSession = false;
  ScanSummary counters;  // the nine counters; flags and end status unused
  std::vector<std::int32_t> profiles;
};
Json::Value ScanSessionInfoToJson(const ScanSessionInfo& info);

class ScannerStub : public Messaging::IService {
 public:
  virtual std::string RequestInstance() = 0;
  virtual bool ReleaseInstance(const std::string& instanceId) = 0;
  virtual void Start(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                     const std::vector<std::string>& paths) = 0;
  virtual void StartCustomized(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                               const std::vector<std::string>& paths, const ScanConfiguration& configuration) = 0;
  virtual void Stop(const std::string& instanceId) = 0;
  virtual void Pause(const std::string& instanceId) = 0;
  virtual void Resume(const std::string& instanceId) = 0;
  // Nothing when there is no session.
  virtual std::optional<std::vector<ScanSessionInfo>> GetOpenScanSessions(const std::string& instanceId) = 0;
  virtual ScanSessionInfo GetCurrentScanSession(const std::string& instanceId) = 0;
  virtual ScanConfiguration GetDefaultConfiguration() = 0;
};

class Scanner : public ScannerStub, public IScanner {
 public:
  struct ScanContext;

  // Copies the host's file-operations table; `sdkBinaryDirectory` holds
  // "manualscan.dll". Looks up the registered remediation wrapper for the
  // module's remediation callbacks.
  Scanner(const FileOperations::FileOperationsTableV2& fileOperations, std::wstring sdkBinaryDirectory);
  ~Scanner() override;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override;
  const std::string& GetName() const override;
  void SetEventCallback(Messaging::EventSink sink) override;
  // Only the account that requested the instance, or an administrator, hears its events.
  void OnInstanceSubscribe(std::uint32_t clientPid, const std::string& instanceId,
                           const std::string& eventName) override;

  std::string RequestInstance() override;
  bool ReleaseInstance(const std::string& instanceId) override;
  void Start(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
             const std::vector<std::string>& paths) override;
  void StartCustomized(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                       const std::vector<std::string>& paths, const ScanConfiguration& configuration) override;
  void Stop(const std::string& instanceId) override;
  void Pause(const std::string& instanceId) override;
  void Resume(const std::string& instanceId) override;
  std::optional<std::vector<ScanSessionInfo>> GetOpenScanSessions(const std::string& instanceId) override;
  ScanSessionInfo GetCurrentScanSession(const std::string& instanceId) override;
  ScanConfiguration GetDefaultConfiguration() override;

  bool HasActiveScan() override;
  void StopAllInstances() override;
  void RemoveFinishedInstances();
  void ReinitializeInstances();

  // Pushes the options into a module instance in the module's order; answers
  // 0 or the first setter's code.
  static OnDemandScan::OnDemandScanCode ApplyConfiguration(OnDemandScan::RuntimeChangeableOptionsWrapper& wrapper,
                                                           const OnDemandScanOptions& options);
  // The defaults with the stored threat categories joined and the module's default archive list.
  ScanConfiguration MakeDefaultScanConfiguration();
  static void WriteScanSummary(const ScanSummary& summary);

 private:
  enum class Control { Pause, Resume, Stop };

  void StartScan(const std::string& instanceId, const std::vector<std::int32_t>& profiles,
                 const std::vector<std::string>& paths, OnDemandScanOptions options);
  std::shared_ptr<ScanContext> GetOrCreateScanContext(const std::string& instanceId,
                                                      const OnDemandScanOptions& options);
  void RunControl(const std::string& instanceId, Control control);
  // An instance belongs to the account that requested it; another client
  // needs an administrator's rights (the checker's refusal otherwise).
  void RequireInstanceAccess(const std::string& instanceId, std::uint32_t clientPid, bool replayed);
  // A client's scan names only what its own account may read or list.
  void RequirePathAccess(const std::vector<std::string>& paths, std::uint32_t clientPid, bool replayed);
  ScanSessionInfo Info(const ScanContext& session, const std::string& requestId) const;

  // The control calls still running on their own threads.
  struct Tasks {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
  };
  std::future<OnDemandScan::OnDemandScanCode> RunAsync(
      std::shared_ptr<ScanContext> session,
      OnDemandScan::OnDemandScanCode (OnDemandScan::OnDemandScanWrapper::*operation)());

  friend struct SessionCallbacks;
  void Publish(const std::string& serviceName, const std::string& event, Json::Value data);

  std::shared_ptr<Tasks> m_tasks = std::make_shared<Tasks>();
  std::mutex m_sinkLock;
  Messaging::EventSink m_sink;
  std::shared_mutex m_instanceLock;
  std::map<std::string, std::shared_ptr<ScanContext>> m_instances;
  std::atomic<std::int64_t> m_nextInstance{1000};
  std::mutex m_ownersLock;
  std::map<std::string, std::uint32_t> m_owners;  // instance id -> user id of the client that requested it
  void* m_logContext = nullptr;
  void* m_logWrite = nullptr;
  void* m_remediationGenericContext = nullptr;
  Remediation::Callbacks::RemediateGeneric m_remediationGeneric = nullptr;
  void* m_remediationMalwareContext = nullptr;
  Remediation::Callbacks::RemediateMalware m_remediationMalware = nullptr;
  FileOperations::FileOperationsTableV2 m_fileOperations;
  std::wstring m_directory;
};

}  // namespace Velqa::Tarvex

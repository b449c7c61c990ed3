#pragma once
// The service-side remediation object: remediates detections and generic
// findings through the remediation module under the remediation lock, keeps
// what the module can only finish after a restart of the system in
// "remediation.store", and replays it on a thread of its own at the next
// service start after that restart.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <json/value.h>

#include "fileprotection/abi/remediation_abi.h"
#include "fileprotection/file_operations.h"
#include "service/update_uninstall_sync.h"

namespace Velqa::Remediation {
class RemediationWrapper;
}

namespace Velqa::Tarvex {

// The records of the store. A record also carries the boot it was written in.
struct GenericRemediationRecord {
  std::uint64_t systemUpTime = 0;
  std::string bootId;  // empty in records written without it
  std::string engineVersion;
  std::string quarantineGroupId;
  std::string vdfVersion;
  std::map<std::string, std::string> additionalTelemetryInformationProperties;
};

struct MalwareDetectionRecord : GenericRemediationRecord {
  std::string detectionName;
  bool quarantineInfectedFileBeforeDeletion = false;
  bool deleteInfectedFile = false;
  bool performSystemCleanup = false;
  std::string filePath;
};

// The members of a generic record, written into `object`.
void WriteGenericDetectionJson(Json::Value& object, const GenericRemediationRecord& record);
Json::Value MalwareDetectionToJson(const MalwareDetectionRecord& record);
// Read back; std::runtime_error (or a JSON error) for a member of the wrong
// kind or a missing text. Missing booleans read false, a missing path empty.
GenericRemediationRecord GenericRemediationFromJson(const Json::Value& value);
MalwareDetectionRecord MalwareDetectionFromJson(const Json::Value& value);

// Where the wrapper learns the uptime and the boot; tests build the wrapper
// again with another answer to stand for a restart.
struct BootState {
  std::uint64_t uptimeSeconds = 0;
  std::string bootId;
};
using BootStateSource = std::function<BootState()>;
BootState CurrentBootState();

class RemediationWrapper {
 public:
  // Starts the replay of the store at once; `fileOperations` is the factory's table.
  RemediationWrapper(std::shared_ptr<Remediation::RemediationWrapper> binding,
                     const FileOperationsTableV2* fileOperations, BootStateSource bootState = CurrentBootState);
  // Waits for the replay.
  ~RemediationWrapper();
  RemediationWrapper(const RemediationWrapper&) = delete;
  RemediationWrapper& operator=(const RemediationWrapper&) = delete;

  // 24 when another remediation, an update or an uninstall holds the lock; 1
  // without a module. A result with the restart flag is stored for the replay.
  Remediation::RemediationCallResult RemediateDetection(const Remediation::RemediationDetectionParameters& parameters);
  Remediation::RemediationCallResult RemediateGeneric(const Remediation::RemediationGenericParameters& parameters);

  // Tries share modes 7, 3 and 1 while the file is in use (32); false without
  // a table or an open entry, the error then left alone.
  bool OpenFileWithMinimalShareMode(const std::wstring& path, FileContextPtr& context,
                                    FileOperations::OpenMode openMode, std::uint32_t& error);

  const std::wstring& StorePath() const { return m_storePath; }

 private:
  template <typename Parameters, typename Call, typename Store>
  Remediation::RemediationCallResult Remediate(const Parameters& parameters, Call remediate, Store store);
  void StoreDetection(const Remediation::RemediationDetectionParameters& parameters);
  void StoreGeneric(const Remediation::RemediationGenericParameters& parameters);
  void Replay();
  void RestartRemediation(const std::string& name, const Json::Value& record, const FileContextPtr& context);
  bool OpenStoredFile(const std::string& path, FileContextPtr& context);

  std::shared_ptr<Remediation::RemediationWrapper> m_binding;
  std::wstring m_storePath;
  std::thread m_replay;
  const FileOperationsTableV2* m_fileOperations;
  BootStateSource m_bootState;
  // Stands in for the remediation lock while no UpdateUninstallSync is registered.
  std::shared_ptr<PollingMutex> m_ownLock = std::make_shared<PollingMutex>();
};

}  // namespace Velqa::Tarvex

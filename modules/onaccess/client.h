#pragma once
// The stand-in real-time module's client: its persistent state, its journal,
// the folder watcher that scans through the engine record, the trigger folder
// and the machine models (file-protection filter, Security Center, early launch).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "fileprotection/abi/rtp_abi.h"
#include "modules/support/triggers.h"

namespace Onaccess {

using namespace Velqa::RealtimeProtection;

// Files of the module's data folder C:\ProgramData\Onaccess\ (owner only).
std::string DataFolder();  // Windows path with trailing backslash
void EnsureDataFolder();
// One JSON object a line in journal.jsonl.
void Journal(const Json::Value& line);
// A status forced by config.json for the export, if any.
std::optional<std::uint32_t> ForcedStatus(const char* exportName);
// The features the module starts with.
std::map<std::uint32_t, bool> DefaultFeatures();

// The module's own open files, as its file exports hand them out and take them back.
using OpenModuleFile = RtpStatus (*)(const std::string& path, FileOperationsContextV2** context);
using CloseModuleFile = RtpStatus (*)(FileOperationsContextV2* context);

class Client {
 public:
  Client();
  ~Client();
  // A detection is remediated on a file opened through these.
  void SetFileFunctions(OpenModuleFile open, CloseModuleFile close) {
    m_openFile = open;
    m_closeFile = close;
  }

  RtpStatus Initialize(const char* path, const RtpInitializationRecord* record);
  RtpStatus UnInitialize();
  RtpStatus Start();
  RtpStatus Stop();

  // Persistent state, guarded by the client's lock.
  bool IsFeatureOn(std::uint32_t id);
  void SetFeatures(const std::vector<RtpFeatureSwitch>& switches);
  RtpStatus SetDetectionMode(std::uint32_t mode);
  std::uint32_t DetectionMode();
  void SetList(const char* key, std::vector<std::string> values);
  std::vector<std::string> List(const char* key);
  // Adds (true) or removes; 1168 when a removed value is absent, 0 otherwise.
  RtpStatus Edit(const char* key, const std::string& value, bool add);
  bool Contains(const char* key, const std::string& value);
  void SetValue(const char* key, const Json::Value& value);
  Json::Value Value(const char* key);

  RtpStatus ProtectPath(std::int32_t kind, const std::string& path, const std::string& second, std::uint8_t rights);
  RtpStatus UnprotectPath(std::int32_t kind, const std::string& path, const std::string& second);
  RtpStatus IsPathProtected(std::int32_t kind, const std::string& path, const std::string& second);
  std::vector<Json::Value> ProtectedPaths(std::int32_t kind);

  RtpStatus ProtectProcess(std::uint32_t pid, bool add);
  std::uint32_t ProcessStatus(std::uint32_t pid);
  RtpStatus LaunchTrusted(const char* path, const char* commandLine, HANDLE token, std::uint32_t* pid,
                          HANDLE* process);

  void Counters(std::uint32_t& local, std::uint32_t& cloud, std::uint32_t& detections, bool reset);

 private:
  void Save();
  void WriteFilter();
  void ScanFile(const std::string& windowsPath);
  void ReportDetection(const std::string& windowsPath, const std::string& name);
  // Through the service's remediation callback when it gave one: the status and flags to report.
  std::int32_t Remediate(const std::string& windowsPath, const std::string& name, const std::string& group,
                         RemediationFlags& flags, Json::Value& line);
  void RunTrigger(const std::string& hostPath);
  // What the service handed over; the texts and pairs a test looks for.
  void JournalRecord(const RtpInitializationRecord& record);
  // Behaviour exclusions are read once, at initialisation.
  void ReadBehaviorExclusions();
  std::vector<std::string> WatchedFolders();

  std::recursive_mutex m_lock;
  Json::Value m_state;
  std::string m_savedState;  // the text last put into "state.json"
  std::set<std::uint32_t> m_protectedPids;
  std::map<std::uint32_t, std::uint64_t> m_launched;  // pid -> start time

  // Callbacks and engine record of the initialisation, valid until it is undone.
  RtpInitializationRecord m_record{};
  std::atomic<bool> m_initialized{false};
  std::atomic<bool> m_started{false};
  std::atomic<std::uint32_t> m_localScans{0}, m_cloudScans{0}, m_detections{0};
  // Its watches are in place before Initialize returns, so no file written after it is missed.
  Standin::FolderWatcher m_watcher;
  OpenModuleFile m_openFile = nullptr;
  CloseModuleFile m_closeFile = nullptr;
};

}  // namespace Onaccess

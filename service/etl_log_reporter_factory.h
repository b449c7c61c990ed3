#pragma once
// The configurations of the two event-trace reporters the service runs when
// the machine is in their rollout cohort, and their creation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/win_types.h"
#include "service/host_services.h"

namespace Velqa::Tarvex {

struct EtlLogReporterConfig {
  using Provider = EtlTraceProvider;

  std::string name;
  std::string campaignBaseName;
  std::function<std::uint32_t()> cohortLimit;
  std::wstring sessionName;
  GUID sessionGuid{};
  std::wstring etlFilePath;
  std::uint32_t fileMode = 1;         // circular
  std::uint32_t maximumFileSizeMb = 5;
  std::uint32_t flushTimerSeconds = 5;
  std::uint32_t bufferSizeKb = 64;
  std::uint32_t minimumBuffers = 4;
  std::uint32_t maximumBuffers = 16;
  std::uint64_t minimumEventsForUpload = 10;
  std::uint64_t uploadIntervalSeconds = 86400;
  bool persistent = true;
  std::uint32_t autoLoggerConfigVersion = 1;
  std::vector<Provider> providers;
};

// What the health subsystem gives the factory; an empty member makes no reporter.
struct EtlLogReporterServices {
  // (campaign name, cohort maximum) -> whether this machine is in the cohort.
  std::function<bool(const std::string&, std::uint32_t)> isInCohort;
  // (campaign name, cohort maximum) -> this machine's cohort in the campaign.
  std::function<std::uint32_t(const std::string&, std::uint32_t)> cohortId;
  std::function<std::shared_ptr<IEtlLogReporter>(const EtlLogReporterConfig&)> makeReporter;
  // (reporter name, session name, session GUID, ETL file path)
  std::function<void(const std::string&, const std::wstring&, const GUID&, const std::wstring&)> cleanupEtlTrace;
  // (session name, session GUID) -> 0 when stopped or not running, else the failing status.
  std::function<ULONG(const std::wstring&, const GUID&)> stopTraceSession;
  // The update's hand-over trace; empty: none is recorded.
  std::function<std::shared_ptr<IEtlTrace>(const EtlTraceConfig&)> makeUpdateTrace;
  // Deletes a trace's log file and its rolled copies.
  std::function<void(const std::wstring& path)> removeTraceSessionFiles;
};

class EtlLogReporterFactory {
 public:
  // Throws std::filesystem::filesystem_error "temp_directory_path" without a temporary directory.
  static EtlLogReporterConfig CreateBaseConfig(const std::string& name, const std::wstring& sessionName,
                                               const GUID& sessionGuid, const std::wstring& fileName);
  static EtlLogReporterConfig CreateSystemProcessValidationConfig();
  static EtlLogReporterConfig CreateLuaCrashConfig();
  // Empty when the machine is not in the reporter's cohort; what an earlier
  // run left is then cleaned up.
  static std::shared_ptr<IEtlLogReporter> CreateReporter(const EtlLogReporterConfig& config, const std::string& name,
                                                         const EtlLogReporterServices& services);
};

}  // namespace Velqa::Tarvex

/*
 * Builds the configurations of the two event-trace reporters and decides whether to create each
 * one. The two Create…Config functions start from CreateBaseConfig, which sets the names, the
 * session and an ETL file in the temporary directory, and then add each reporter's cohort limit,
 * upload interval and trace provider. CreateReporter takes one of these configurations and the
 * health subsystem's services. It asks whether the machine is in the reporter's cohort, and either
 * has the services make the reporter or cleans up the trace an earlier run left.
 */
#include "service/etl_log_reporter_factory.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr GUID kSystemProcessValidationSession{
    0x7B2C8F4A, 0xE1D3, 0x4A5B, {0x9C, 0x6E, 0x8F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
constexpr GUID kSystemProcessValidationProvider{
    0xACB3D9BC, 0x3E5F, 0x4732, {0x98, 0xA3, 0xBC, 0x54, 0x6F, 0xD5, 0x6E, 0xDD}};
constexpr GUID kLuaCrashSession{0x75FE3017, 0xEC86, 0x4446, {0xBF, 0xB8, 0xE9, 0x93, 0x8B, 0xA7, 0x45, 0x00}};
constexpr GUID kLuaCrashProvider{0x32033A95, 0x3A5F, 0x496F, {0x44, 0x79, 0xB6, 0x0B, 0x6E, 0x6E, 0x6D, 0x2E}};

// The stored upload interval is raised to at least this: a stored 10 becomes 30, while the default
// 86400 stays as it is.
constexpr std::uint64_t kMinimumUploadIntervalSeconds = 30;

// The folder the uninstall's clean-up looks in too: for the local system
// "SystemTemp", not the Windows folder GetTempPathW gives it without TMP.
std::wstring TempDirectory() {
  // On success the returned count excludes the terminating null. A count above MAX_PATH is the
  // size that was needed, so the path did not fit and is treated as a failure, just like 0.
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPath2W(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH)
    throw std::filesystem::filesystem_error("temp_directory_path",
                                            std::error_code(static_cast<int>(GetLastError()), Platform::Win32Category()));
  return std::wstring(buffer, length);
}

}  // namespace

EtlLogReporterConfig EtlLogReporterFactory::CreateBaseConfig(const std::string& name, const std::wstring& sessionName,
                                                             const GUID& sessionGuid, const std::wstring& fileName) {
  EtlLogReporterConfig config;
  config.name = name;
  config.campaignBaseName = name;
  config.sessionName = sessionName;
  config.sessionGuid = sessionGuid;
  // The temporary directory is resolved here, so a missing one throws while the configuration is
  // being built.
  config.etlFilePath = JoinPath(TempDirectory(), fileName);
  return config;
}

EtlLogReporterConfig EtlLogReporterFactory::CreateSystemProcessValidationConfig() {
  auto config = CreateBaseConfig("SystemProcessValidation",
                                 L"TvxSystemProcessValidation_7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E",
                                 kSystemProcessValidationSession, L"TvxSystemProcessValidation.etl");
  // A lambda, so the cohort maximum (default 100) is read from storage each time CreateReporter
  // runs, whereas the upload interval below is read only once, when the configuration is built.
  config.cohortLimit = [] { return GetConfigStorage().Get("SystemProcessValidation.CohortMax", std::uint32_t{100}); };
  config.uploadIntervalSeconds =
      std::max<std::uint64_t>(GetConfigStorage().Get("SystemProcessValidation.UploadIntervalSec", std::uint32_t{86400}),
                              kMinimumUploadIntervalSeconds);
  config.autoLoggerConfigVersion = 2;
  config.providers.push_back({kSystemProcessValidationProvider, 3, 0x800000});
  return config;
}

// Keeps the base upload interval of 86400 seconds and autoLoggerConfigVersion 1.
EtlLogReporterConfig EtlLogReporterFactory::CreateLuaCrashConfig() {
  auto config = CreateBaseConfig("LuaCrash", L"TvxLuaCrash_75FE3017-EC86-4446-BFB8-E9938BA74500", kLuaCrashSession,
                                 L"TvxLuaCrash.etl");
  config.cohortLimit = [] { return GetConfigStorage().Get("LuaCrash.CohortMax", std::uint32_t{100}); };
  config.providers.push_back({kLuaCrashProvider, 2, 0x2});
  return config;
}

std::shared_ptr<IEtlLogReporter> EtlLogReporterFactory::CreateReporter(const EtlLogReporterConfig& config,
                                                                       const std::string& name,
                                                                       const EtlLogReporterServices& services) {
  // A configuration without a cohort limit is rejected before any service is called.
  if (!config.cohortLimit) throw std::invalid_argument("The reporter configuration has no cohort limit");
  const std::uint32_t maximum = config.cohortLimit();
  // An empty isInCohort counts as not in the cohort, so the clean-up path runs. In the cohort with
  // an empty makeReporter, the result is empty and nothing is cleaned up.
  if (services.isInCohort && services.isInCohort(config.campaignBaseName, maximum)) {
    Logging::Log(g_log, Logging::LogSeverity::Information,
                 "ETL {}: Creating reporter (persistent, circular, maxSize={}MB, providers={})", name,
                 config.maximumFileSizeMb, config.providers.size());
    return services.makeReporter ? services.makeReporter(config) : nullptr;
  }
  // A maximum of 0 only changes the log text; both cases go on to the clean-up.
  if (maximum != 0)
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL {}: Machine not in cohort (max={})", name, maximum);
  else
    Logging::Log(g_log, Logging::LogSeverity::Information, "ETL {}: Feature disabled (CohortMax=0)", name);
  if (services.cleanupEtlTrace) services.cleanupEtlTrace(name, config.sessionName, config.sessionGuid, config.etlFilePath);
  return nullptr;
}

}  // namespace Velqa::Tarvex

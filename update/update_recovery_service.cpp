/*
 * Decides at start whether a cut-off update must be recovered and, if so, performs that recovery
 * as a short-lived service. IsUpdateRecoveryNeeded reads the in-progress mark, the backup folder
 * beside the executable and whether any service instance runs. UpdateRecoveryService reports
 * running, then on its own thread starts telemetry, restores the backup, clears the mark, hands
 * over to the twin and reports stopped. A Cleanup object stops telemetry and OpenSSL thread state
 * on every exit from that thread.
 */
#include "update/update_recovery_service.h"

#include <filesystem>
#include <system_error>

#include <openssl/crypto.h>

#include "common/data_folders.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "common/os_info.h"
#include "common/string_utils.h"
#include "common/telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "common/windows_service_manager.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "service/service_swapper.h"
#include "service/tvx_service_utilities.h"
#include "update/update_backup.h"
#include "update/updater.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

constexpr DWORD kNetNameDeleted = 64;

// Status-query errors that mean nothing is there.
bool IsAbsentError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case kNetNameDeleted:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

// Any entry counts: folder, file, link or junction.
bool EntryExists(const std::wstring& path) {
  // Readable attributes mean the entry is present, and only the listed codes mean it is absent.
  // Any other failure, such as access denied, is thrown as filesystem_error.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (IsAbsentError(error)) return false;
  throw std::filesystem::filesystem_error("exists", std::filesystem::path(WideToUtf8(path)),
                                          std::error_code(static_cast<int>(error), Platform::Win32Category()));
}

const char* Text(bool value) { return value ? "true" : "false"; }

void PostRecoveryEvent(const std::string& name, UsageEventProperties properties) {
  PostUsageEvent(name, std::move(properties), false, true, false);
}

}  // namespace

bool IsUpdateRecoveryNeeded(std::shared_ptr<ITvxServiceUtilities> utilities) {
  auto& state = GetAppSettingsStorage();
  const bool inProgress = state.Get("Update.InProgress", false);
  // The folder name is appended without adding a separator.
  const std::wstring backup = GetModuleDirectory(nullptr) + L"updateBackup";
  Logging::LogDebug(g_log, "Backup folder name {}", WideToUtf8(backup));
  // EntryExists may throw, and that exception leaves this function.
  const bool backupPresent = !backup.empty() && EntryExists(backup);
  // The settings need restoring only when a backup exists and the last load of the state storage
  // failed.
  const bool restoreSettings = backupPresent && state.LastLoadFailed();
  Logging::LogDebug(g_log, "Is backup folder present? {}", Text(backupPresent));
  Logging::LogDebug(g_log, "Should restore AppSettings? {}", Text(restoreSettings));
  // When there is neither reason, no service query is made.
  if (!inProgress && !restoreSettings) {
    Logging::LogDebug(g_log, "No recovery needed");
    return false;
  }
  // A recovery is needed only when no TVX service is running.
  if (!utilities) utilities = std::make_shared<TvxServiceUtilities>();
  const bool running = utilities->IsAnyServiceRunning();
  Logging::LogDebug(g_log, "Is any TVX service running? {}", Text(running));
  return !running;
}

void RestoreBackupAndSwap(const std::wstring& serviceName, Service* service,
                          const std::shared_ptr<IUpdateBackup>& backup,
                          const std::shared_ptr<IServiceSwapper>& swapper) {
  // A failed restore has logged its error; the recovery goes on.
  backup->Restore();
  // The marks are written whether or not the restore succeeded, so Update.InProgress no longer
  // asks for a recovery at the next start.
  auto& state = GetAppSettingsStorage();
  state.Set("Update.RestoreWasNeeded", true);
  state.Set("Update.InProgress", false);
  SwapToTwinService(serviceName, service, swapper);
}

UpdateRecoveryService::UpdateRecoveryService(std::wstring serviceName, UpdateRecoveryTelemetry telemetry)
    : Service(std::move(serviceName)), m_telemetry(std::move(telemetry)) {}

UpdateRecoveryService::~UpdateRecoveryService() {
  // Joining here keeps the thread, which uses this object, from outliving it.
  if (m_thread.joinable()) m_thread.join();
}

void UpdateRecoveryService::OnStart(DWORD, LPWSTR*) {
  // Running is reported before the thread starts, so the service manager sees the start complete
  // at once.
  SetState(SERVICE_RUNNING, 0);
  try {
    m_thread = std::thread([this] { RunRecovery(); });
  } catch (const std::system_error&) {
    // A failed thread creation is rethrown as resource_unavailable_try_again, after running has
    // already been reported.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

std::shared_ptr<IUpdateBackup> UpdateRecoveryService::MakeBackup() {
  return std::make_shared<UpdateBackup>(GetModuleDirectory(nullptr));
}

std::shared_ptr<IServiceSwapper> UpdateRecoveryService::MakeSwapper() {
  return std::make_shared<ServiceSwapper>(std::make_shared<WindowsServiceManager>());
}

void UpdateRecoveryService::RunRecovery() {
  // Runs on every exit from RunRecovery, including one by exception. Each telemetry stop is tried
  // separately, so a failing stop does not skip the other, and then OpenSSL's per-thread state is
  // released.
  struct Cleanup {
    const UpdateRecoveryTelemetry& telemetry;
    ~Cleanup() {
      for (const auto* stop : {&telemetry.uninitializeTelemetry, &telemetry.uninitializeMixpanel}) {
        try {
          if (*stop) (*stop)();
        } catch (const std::exception& e) {
          Logging::LogError(g_log, "Error in recovery after failed update: {}", e.what());
        }
      }
      OPENSSL_thread_stop();
    }
  } cleanup{m_telemetry};

  Logging::Log(g_log, Logging::LogSeverity::Information, "Deferred recovery had to be performed");
  const std::string version = GetOwnVersion("0.0.0.0");
  try {
    if (m_telemetry.initializeTelemetry) m_telemetry.initializeTelemetry(ServiceName());
    if (m_telemetry.initializeMixpanel) {
      ULONGLONG now = 0;
      // The start time is the unbiased interrupt time in 100-nanosecond units, not wall-clock
      // time.
      QueryUnbiasedInterruptTime(&now);
      m_telemetry.initializeMixpanel(now);
    }
    // The swapper and backup come from virtual factories, so a derived class can substitute them.
    const auto swapper = MakeSwapper();
    const auto backup = MakeBackup();
    PostRecoveryEvent("TVX Deferred Recovery Start", {{"Tvx Version", version}});
    RestoreBackupAndSwap(ServiceName(), this, backup, swapper);
    PostRecoveryEvent("TVX Deferred Recovery Finished", {{"Tvx Version", version}, {"Error Code", "Success"}});
  } catch (const std::exception& e) {
    // A failure is logged, reported and posted as an InternalError event, and it does not leave
    // the thread.
    Logging::LogError(g_log, "Error in recovery after failed update: {}", e.what());
    ReportTelemetryError("Error in recovery after failed update", {{"exception", e.what()}});
    PostRecoveryEvent("TVX Deferred Recovery Finished",
                      {{"Tvx Version", version}, {"Error Code", "InternalError"}, {"Error Message", e.what()}});
  }
  // The exit codes stay 0, also after a failure.
  SetState(SERVICE_STOPPED, 0);
}

}  // namespace Velqa::Tarvex

#pragma once
// Recovery after an update that was cut off (a crash or a power loss while the
// program's files were replaced): instead of the main service, the process
// puts the backup taken before the update back, clears the mark, hands over to
// the twin instance, which starts normally on the restored files, and stops.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service/host_services.h"
#include "service/service.h"

namespace Velqa::Tarvex {

class ITvxServiceUtilities;
class IServiceSwapper;

// Whether the start must recover: "Update.InProgress", or a backup beside an
// unreadable state file, while no instance runs. An empty pointer makes the
// service manager's utilities for the question. A file-system error of the
// backup's existence test other than "absent" is thrown.
bool IsUpdateRecoveryNeeded(std::shared_ptr<ITvxServiceUtilities> utilities);

// Restores, records that a restore was needed, clears the mark and starts the twin.
void RestoreBackupAndSwap(const std::wstring& serviceName, Service* service,
                          const std::shared_ptr<IUpdateBackup>& backup,
                          const std::shared_ptr<IServiceSwapper>& swapper);

// The telemetry and usage-event start and stop of the process; empty ones are skipped.
struct UpdateRecoveryTelemetry {
  std::function<void(const std::wstring& componentName)> initializeTelemetry;
  std::function<void(std::uint64_t startTime)> initializeMixpanel;
  std::function<void()> uninitializeTelemetry;
  std::function<void()> uninitializeMixpanel;
};

class UpdateRecoveryService : public Service {
 public:
  UpdateRecoveryService(std::wstring serviceName, UpdateRecoveryTelemetry telemetry);
  // Waits for the recovery thread.
  ~UpdateRecoveryService() override;

  // Reports running at once and recovers on a thread of its own.
  void OnStart(DWORD argc, LPWSTR* argv) override;

 protected:
  // The backup of the executable's folder and the hand-over to the twin.
  virtual std::shared_ptr<IUpdateBackup> MakeBackup();
  virtual std::shared_ptr<IServiceSwapper> MakeSwapper();

 private:
  void RunRecovery();

  UpdateRecoveryTelemetry m_telemetry;
  std::thread m_thread;
};

}  // namespace Velqa::Tarvex

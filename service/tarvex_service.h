#pragma once
// The product's Windows service object: its ordered start (internal services,
// pipe server), its ordered stop and its device events.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/event.h"
#include "messaging/messenger.h"
#include "messaging/server.h"
#include "messaging/service_dispatcher.h"
#include "service/host_wiring.h"
#include "service/install_configurator.h"
#include "service/service.h"
#include "service/tvx_service_utilities.h"

namespace Velqa::Tarvex {

// The dispatcher's worker count for a machine with `hardwareThreads`: 2 to 4.
std::size_t ClampWorkerCount(unsigned hardwareThreads);

class TarvexService : public Service {
 public:
  TarvexService(std::wstring serviceName, HostWiring wiring);
  ~TarvexService() override;

  void OnStart(DWORD argc, LPWSTR* argv) override;
  void OnStop(DWORD exitCode) override;
  void OnOsShutdown() override;
  DWORD OnDeviceEvent(DWORD eventType, LPVOID eventData) override;

  void SetConsoleMode(bool consoleMode) { m_consoleMode = consoleMode; }
  const std::shared_ptr<ITvxServiceUtilities>& ServiceUtilities() const { return m_serviceUtilities; }
  // Stops the service from inside a request: new requests get 1115, the stop
  // runs 500 ms later on its own thread; a console run ends at once.
  void StopAsync();

  // Starts the twin with a one-time token; true when this instance must stop.
  bool PerformServiceSwap(const std::wstring& ownName, const std::shared_ptr<ITvxServiceUtilities>& utilities);
  // After a hand-over: waits for the old instance (ending it when it does not
  // stop), then finishes the update; otherwise only resets a flag. Never throws.
  void PerformPostUpdate();
  // True when the updater repaired (and, without a running twin, cleaned) the
  // engine module folders.
  bool RepairLocalEngineModules(bool force);
  // The stop watchdog: at `limitSeconds` it reports the stop as failed and ends the process.
  // `cause` names the stop the watchdog guards ("OnStop" or "OnOsShutdown").
  void RunStopWatchdog(std::uint32_t limitSeconds, bool makeDump, const char* cause);

 private:
  // The start status thread: start-pending about once a second while the start holds its lock.
  void PulseStartPending();
  void OnStartFailed(int code, const std::string& text, bool systemError);
  void RegisterVolumeNotification();

  void CreateAndStartSdkServices();
  void CreateSdks();
  void CreateRealtimeProtectionServices(Messaging::ServiceDispatcher& dispatcher, bool updateInProgress);
  void CreateWardelProtectionService(Messaging::ServiceDispatcher& dispatcher);
  void CreateAmsiServices(Messaging::ServiceDispatcher& dispatcher);
  void CreateNetProtectionServices(Messaging::ServiceDispatcher& dispatcher, bool updateInProgress);
  void CreateFirewallServices(Messaging::ServiceDispatcher& dispatcher);
  void CreateRemainingServices(Messaging::ServiceDispatcher& dispatcher);
  bool IsRtpPermanentEnabled() const;

  void RunIpcServer();
  // Retries every 2 s; gives up with the last error after 96 hours or when a stop is asked for.
  void StartPipeServer(const std::shared_ptr<Messaging::Server>& server);
  void StartEtlLogReporters();

  // Holds the start/stop lock through a stop, with the watchdog beside it.
  class StopGuard;
  void CheckAndFixServiceConfiguration();
  void DisableProtectionAfterFailedStart();

  void MarkStopRequested();
  // The pipe server as other threads see it; the stop resets it.
  std::shared_ptr<Messaging::Server> CurrentServer();

  void StopSdkServices();
  void StopAuxiliaryServices();
  void StopRealtimeProtection(const std::shared_ptr<Messaging::ServiceDispatcher>& dispatcher, bool& result);

  const HostWiring m_wiring;
  // Before the server, which refers to it until the server is gone.
  Messaging::Event<std::shared_ptr<Messaging::Messenger>>::Handler m_newConnectionHandler;
  std::mutex m_serverLock;
  std::shared_ptr<Messaging::Server> m_server;
  std::timed_mutex m_startStopLock;
  std::shared_ptr<IUpdater> m_updater;
  std::shared_ptr<IFallbackUpdateCheckerAsync> m_fallbackUpdateChecker;
  std::shared_ptr<IUpdateBackup> m_updateBackup;
  // The install configuration beside the program; dropped once its second phase ran.
  std::shared_ptr<InstallConfigurator> m_installConfigurator;
  std::shared_ptr<ITvxServiceUtilities> m_serviceUtilities;
  std::mutex m_stopTaskLock;
  std::future<void> m_stopTask;
  std::atomic<bool> m_consoleMode{false};
  std::shared_ptr<ICoreSdkLoader> m_coreSdk;
  bool m_firstStart = false;
  DWORD m_startPhaseCode = 0;
  std::atomic<bool> m_systemShutdown{false};
  std::shared_ptr<void> m_volumeNotification;
  std::shared_ptr<IEtlLogReporter> m_systemProcessValidationReporter;
  std::shared_ptr<IEtlLogReporter> m_luaCrashReporter;

  // Set by a stop before it waits for the start/stop lock, so that a start
  // retrying its pipe gives up instead of holding the lock for days.
  std::mutex m_stopMutex;
  std::condition_variable m_stopSignal;
  bool m_stopRequested = false;
};

// Runs `coreStart`; when it throws, repairs the engine files once and runs it
// again. A second failure throws a system error 1392.
void StartCoreWithRepair(TarvexService& service, const std::function<void()>& coreStart);

}  // namespace Velqa::Tarvex

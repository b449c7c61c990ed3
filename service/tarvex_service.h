#pragma once
// The product's Windows service object: its ordered start (internal services,
// pipe server), its ordered stop and its device events.

#include <atomic>
#include <condition_variable>
#include <cstdint>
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

namespace Velqa::Tarvex {

// The dispatcher's worker count for a machine with `hardwareThreads`: 2 to 4.
std::size_t ClampWorkerCount(unsigned hardwareThreads);

class TarvexService : public Service {
 public:
  TarvexService(std::wstring serviceName, HostWiring wiring);
  ~TarvexService() override;

  void OnStart(DWORD argc, LPWSTR* argv) override;
  void OnStop(DWORD exitCode) override;
  DWORD OnDeviceEvent(DWORD eventType, LPVOID eventData) override;

  void SetConsoleMode(bool consoleMode) { m_consoleMode = consoleMode; }
  // Stops the service from inside a request: new requests get 1115, the stop
  // runs 500 ms later on its own thread; a console run ends at once.
  void StopAsync();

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

  void StopSdkServices();
  void StopAuxiliaryServices();
  void StopRealtimeProtection(const std::shared_ptr<Messaging::ServiceDispatcher>& dispatcher, bool& result);

  const HostWiring m_wiring;
  // Before the server, which refers to it until the server is gone.
  Messaging::Event<std::shared_ptr<Messaging::Messenger>>::Handler m_newConnectionHandler;
  std::shared_ptr<Messaging::Server> m_server;
  std::timed_mutex m_startStopLock;
  std::shared_ptr<IUpdater> m_updater;
  std::shared_ptr<IFallbackUpdateCheckerAsync> m_fallbackUpdateChecker;
  std::shared_ptr<IUpdateBackup> m_updateBackup;
  // The install configuration beside the program; dropped once its second phase ran.
  std::shared_ptr<InstallConfigurator> m_installConfigurator;
  std::future<void> m_stopTask;
  bool m_consoleMode = false;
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

}  // namespace Velqa::Tarvex

#pragma once
// The client library "tarvexclient.dll": its one export and the interfaces it
// hands out. The program and the library are built from this one header, so
// both agree on every slot. Every operation that answers an integer answers 0
// on success and a Win32 error number otherwise. Texts are UTF-8.

#include <cstdint>

namespace Velqa::TarvexSdk {

// Levels: 0 debug, 1 information, 2 error. Called on the library's threads.
using LogCallback = void (*)(int level, const char* text);
// An event's payload (UpdateStatus or UpdateResult) and the subscribed context.
using EventCallback = void (*)(const void* payload, void* context);

struct UpdateStatus {
  std::uint32_t currentStep;
  std::uint32_t stepCount;
};

enum class UpdateResult : std::uint32_t {
  Success = 0,
  SuccessReloadNeeded = 1,  // the service hands over to its twin instance
  DownloadError = 2,
  UpdateAlreadyRunning = 3,
  TarvexServiceBusy = 4,
  InternalError = 5,
  NoSpaceOnDevice = 6,
  EngineVdfDownloadError = 7,
  EngineVdfInternalError = 8,
};

// The destructors are protected: objects end through Release, inside the library.
class IEventSource {
 public:
  // The callback runs on a library thread until it is unsubscribed.
  virtual void Subscribe(EventCallback callback, void* context) = 0;
  virtual void Unsubscribe(EventCallback callback, void* context) = 0;

 protected:
  ~IEventSource() = default;
};

class ITvxClient {
 public:
  // Stops the library's threads for this client and closes its connection.
  virtual void Release() = 0;
  // 0, 2 (no pipe), 1236 (refused, or cut during the handshake) or 1460 (silent).
  virtual int Connect(std::uint32_t timeoutMs) = 0;
  // False once the service has closed the connection.
  virtual bool IsConnected() = 0;

 protected:
  ~ITvxClient() = default;
};

class IUninstaller {
 public:
  virtual void Release() = 0;
  // `processId` receives the started uninstaller's process id.
  virtual int Uninstall(const char* confirmationParameter, std::uint32_t* processId) = 0;
  // `dumpResult` receives the service's result of the dump (0 or a Win32 error).
  virtual int SaveDump(std::int32_t* dumpResult) = 0;
  virtual int SaveFullDump(std::int32_t* dumpResult) = 0;

 protected:
  ~IUninstaller() = default;
};

class ITrustedProcessLauncher {
 public:
  virtual void Release() = 0;
  virtual int GetTrustedStatus(std::uint32_t processId, bool* trusted) = 0;
  // Non-zero on success, 0 on failure.
  virtual int SetUninstallSecurityLevel(std::uint32_t processId) = 0;

 protected:
  ~ITrustedProcessLauncher() = default;
};

class IUpdater {
 public:
  virtual void Release() = 0;
  virtual int IsUpdateRunning(bool* running) = 0;
  virtual int StartUpdate(const char* downloadServer, bool force, bool* started) = 0;
  // Payload UpdateStatus.
  virtual IEventSource* StatusEvents() = 0;
  // Payload UpdateResult.
  virtual IEventSource* ResultEvents() = 0;

 protected:
  ~IUpdater() = default;
};

// One per loaded library; never released.
class IFactory {
 public:
  virtual int CreateClient(ITvxClient** client, int argument) = 0;
  virtual int CreateTrustedProcessLauncher(ITrustedProcessLauncher** launcher, ITvxClient* client) = 0;
  virtual int CreateUpdater(IUpdater** updater, ITvxClient* client) = 0;
  virtual int CreateUninstaller(IUninstaller** uninstaller, ITvxClient* client) = 0;
  virtual void SetLogCallback(LogCallback callback) = 0;

 protected:
  ~IFactory() = default;
};

inline constexpr char kFactoryExportName[] = "GetTarvexClientFactory";
using GetTarvexClientFactoryFunction = IFactory* (*)();

}  // namespace Velqa::TarvexSdk

extern "C" Velqa::TarvexSdk::IFactory* GetTarvexClientFactory();

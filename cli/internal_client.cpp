/*
 * Drives the running service through the client library for the maintenance commands: uninstall,
 * dumps, reachability and trust checks, and updates. Each command opens its own client, and
 * library objects live in shared pointers, so releasing the last one frees the library. An update
 * subscribes two handler objects to the updater's events and then polls atomic flags that the
 * result handler sets on a library thread. When the result asks for a reload, it waits for the old
 * service to drop the connection, reconnects and waits for a second result. Failures inside are
 * thrown and become numeric results at the public entry points.
 */
#include "cli/internal_client.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "cli/client_library.h"
#include "common/logging.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/handles.h"

namespace Velqa::InternalClient {
namespace {

using TarvexSdk::IEventSource;
using TarvexSdk::ITvxClient;
using TarvexSdk::IUpdater;
using TarvexSdk::Sdk;
using TarvexSdk::UpdateResult;
using TarvexSdk::UpdateStatus;
using Tarvex::ClientLogCallback;

const Logging::Logger g_log("Tarvex");

// The transport scales the connect time-outs itself.
constexpr DWORD kConnectTimeoutMs = 10000;
// With this short connect limit, a missing service is reported quickly.
constexpr DWORD kProbeTimeoutMs = 1000;
constexpr DWORD kUpdateTimeoutMs = 240000;
constexpr DWORD kDisconnectTimeoutMs = 120000;
constexpr DWORD kReconnectTimeoutMs = 120000;
constexpr DWORD kDeferredUpdateTimeoutMs = 120000;
constexpr DWORD kPollMs = 50;
// The Win32 code thrown by Reconnect when the service does not come back.
constexpr int kBrokenPipe = 109;

void LogInformation(const std::string& text) { Logging::Log(g_log, Logging::LogSeverity::Information, text); }

// With the Win32 category, e.code().value() is the raw answer, which the public entry points
// return as their result.
[[noreturn]] void ThrowSystemError(int code, const std::string& text) {
  throw std::system_error(code, Platform::Win32Category(), text);
}

// Logs the text with a full stop through the client log, then throws it.
[[noreturn]] void Fail(const std::string& text) {
  // Level 1 is information in the command log; Update writes the same failure again at level 2
  // when it rethrows.
  ClientLogCallback(1, (text + ".").c_str());
  throw std::runtime_error(text);
}

// Set the log callback, create a client and connect it; `result` gets the
// failure's code when there is no connected client.
std::shared_ptr<ITvxClient> OpenConnection(int& result) {
  // From here on the library's own log goes through ClientLogCallback, including anything it logs
  // while the client is created.
  Sdk::SetLogCallback(ClientLogCallback);
  auto client = Sdk::CreateClient(0);
  if (!client) {
    result = Sdk::GetLastError();
    return {};
  }
  // A nonzero answer becomes the result and no client is returned; the created client is released
  // on return.
  result = client->Connect(kConnectTimeoutMs);
  if (result != 0) return {};
  return client;
}

// The update's flags: written by the result handler on a library thread,
// read by the waiting thread.
struct UpdateFlags {
  std::atomic<bool> finished{false};
  std::atomic<bool> reloadNeeded{false};
  // Starts true and only a result of 0 or 1 clears it, so any other result makes Update return -1.
  std::atomic<bool> failed{true};
};

struct ResultName {
  const char* status;
  const char* word;
};

ResultName NameOf(std::uint32_t value) {
  static const ResultName names[] = {
      {"Success", "Success"},
      {"SuccessReloadNeeded", "Success"},
      {"DownloadError", "DownloadError"},
      {"UpdateAlreadyRunning", "Error"},
      {"TarvexServiceBusy", "Error"},
      {"InternalError", "Error"},
      {"NoSpaceOnDevice", "Error"},
      {"EngineVdfDownloadError", "Error"},
      {"EngineVdfInternalError", "Error"},
      {"", ""},
  };
  // Values past the table, such as 12, name "Unknown". Results 0 and 1 both give "Success" as the
  // word.
  return value < std::size(names) ? names[value] : ResultName{"Unknown", "Unknown"};
}

// Handler objects the library calls through InvokeSdkCallback with their address.
struct StatusHandler {
  void operator()(const void* payload) const {
    const auto* status = static_cast<const UpdateStatus*>(payload);
    LogInformation(fmt::format("Update step {}/{}", status->currentStep, status->stepCount));
  }
};

struct ResultHandler {
  UpdateFlags* flags;
  void operator()(const void* payload) const {
    const auto value = static_cast<std::uint32_t>(*static_cast<const UpdateResult*>(payload));
    // By the table in NameOf, 0 is Success and 1 is SuccessReloadNeeded.
    if (value == 0 || value == 1) flags->failed.store(false, std::memory_order_release);
    if (value == 1) flags->reloadNeeded.exchange(true, std::memory_order_acq_rel);
    const ResultName name = NameOf(value);
    LogInformation(fmt::format("Return status: {}", name.status));
    LogInformation(fmt::format("Update result: {}", name.word));
    // Set last with acq_rel, so the thread that sees finished also sees failed and reloadNeeded.
    flags->finished.exchange(true, std::memory_order_acq_rel);
  }
};

template <typename Handler>
void InvokeSdkCallback(const void* payload, void* context) {
  (*static_cast<Handler*>(context))(payload);
}

// Both handlers subscribed to one updater; unsubscribed on every way out, so
// that no late event reaches a handler that is gone.
class Subscription {
 public:
  Subscription(IUpdater& updater, StatusHandler& status, ResultHandler& result)
      : m_statusSource(updater.StatusEvents()), m_resultSource(updater.ResultEvents()), m_status(status),
        m_result(result) {
    // A null event source is skipped; the same function and context pair is used again to
    // unsubscribe.
    if (m_statusSource) m_statusSource->Subscribe(&InvokeSdkCallback<StatusHandler>, &m_status);
    if (m_resultSource) m_resultSource->Subscribe(&InvokeSdkCallback<ResultHandler>, &m_result);
  }
  ~Subscription() { Cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void Cancel() {
    if (m_statusSource) m_statusSource->Unsubscribe(&InvokeSdkCallback<StatusHandler>, &m_status);
    if (m_resultSource) m_resultSource->Unsubscribe(&InvokeSdkCallback<ResultHandler>, &m_result);
    // Nulling the sources makes a second Cancel, such as the destructor's, do nothing.
    m_statusSource = nullptr;
    m_resultSource = nullptr;
  }

 private:
  IEventSource* m_statusSource;
  IEventSource* m_resultSource;
  // These are references: the handlers live in Update's frame and outlive every Subscription made
  // there.
  StatusHandler& m_status;
  ResultHandler& m_result;
};

// Polls every 50 ms; the flag is checked once more after the limit is reached.
void WaitForFinished(const UpdateFlags& flags, DWORD limitMs, const char* failure) {
  // Example: with a scaled limit of 240000 ms, the failure comes once waited reaches 240050, after
  // 4801 sleeps. A flag set before that is seen first.
  const DWORD limit = Platform::ScaledMilliseconds(limitMs);
  DWORD waited = 0;
  while (!flags.finished.load(std::memory_order_acquire)) {
    if (waited > limit) Fail(failure);
    Sleep(kPollMs);
    waited += kPollMs;
  }
}

// The uninstaller over a connected client; the client is kept for as long.
struct UninstallerConnection {
  std::shared_ptr<ITvxClient> client;
  std::shared_ptr<TarvexSdk::IUninstaller> uninstaller;
};

// The common opening, then the uninstaller; `result` gets the failure's code.
UninstallerConnection OpenUninstaller(int& result) {
  // When the client fails, the pair is empty. When only the uninstaller fails, the client is still
  // returned and is released by the caller.
  UninstallerConnection connection;
  connection.client = OpenConnection(result);
  if (!connection.client) return {};
  connection.uninstaller = Sdk::CreateUninstaller(connection.client);
  if (!connection.uninstaller) result = Sdk::GetLastError();
  return connection;
}

std::shared_ptr<IUpdater> CreateUpdaterOrFail(const std::shared_ptr<ITvxClient>& client) {
  auto updater = Sdk::CreateUpdater(client);
  if (!updater) Fail("Can't create updater");
  return updater;
}

}  // namespace

int Uninstall(const std::string& confirmationParameter, std::uint32_t& processId) {
  try {
    int result = 0;
    const auto connection = OpenUninstaller(result);
    // Here result holds OpenUninstaller's code: the connect answer, the library's refusal or its
    // load error.
    if (!connection.uninstaller) return result;
    LogInformation("Invoke uninstallation");
    // The connection is held until the call returns, so the client outlives the uninstaller's use
    // of it.
    return connection.uninstaller->Uninstall(confirmationParameter.c_str(), &processId);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

bool IsServiceReachable() {
  const auto client = Sdk::CreateClient(0);
  if (!client) return false;
  // Both must hold: a zero Connect answer and a connection still reported as open.
  return client->Connect(kProbeTimeoutMs) == 0 && client->IsConnected();
}

bool SetUninstallSecurityLevel(std::uint32_t processId) {
  const auto client = Sdk::CreateClient(0);
  if (!client) {
    Logging::LogError(g_log, "Can't create connection for the checking trusted status");
    return false;
  }
  if (client->Connect(kProbeTimeoutMs) != 0) {
    Logging::LogError(g_log, "Can't connect to the RTP for checking trusted status");
    return false;
  }
  const auto launcher = Sdk::CreateTrustedProcessLauncher(client);
  if (!launcher) {
    Logging::LogError(g_log, "Can't create RTP interface for checking trusted status");
    return false;
  }
  bool trusted = false;
  // A nonzero answer means the status could not be read; trusted is not consulted then.
  if (launcher->GetTrustedStatus(processId, &trusted) != 0) {
    Logging::LogError(g_log, "Can't get the trusted status");
    return false;
  }
  if (trusted) return true;
  // The level is asked for this process (GetCurrentProcessId), not for processId.
  if (launcher->SetUninstallSecurityLevel(GetCurrentProcessId()) == 0) {
    Logging::LogError(g_log, "Can't set security level for uninstallation");
    return false;
  }
  return true;
}

namespace {

int SaveDump(bool full) {
  try {
    int result = 0;
    const auto connection = OpenUninstaller(result);
    if (!connection.uninstaller) return result;
    std::int32_t dumpResult = 0;
    // The function returns the dump call's own answer.
    return full ? connection.uninstaller->SaveFullDump(&dumpResult) : connection.uninstaller->SaveDump(&dumpResult);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

}  // namespace

int MakeDump() { return SaveDump(false); }
int MakeFullDump() { return SaveDump(true); }

int UpdateFromSource(const std::string& source) {
  try {
    int result = 0;
    auto client = OpenConnection(result);
    if (!client) return result;
    // Update logs and rethrows; a std::system_error from it becomes its code here.
    return Update(client, source);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

int Update(std::shared_ptr<ITvxClient>& client, const std::string& source) {
  try {
    LogInformation("Running updater");
    LogInformation("Connect to service ...");
    Sdk::SetLogCallback(ClientLogCallback);
    LogInformation("Create updater ...");
    // When the library refuses an updater, this throws through Fail.
    auto updater = CreateUpdaterOrFail(client);
    bool running = false;
    if (updater->IsUpdateRunning(&running) != 0) Fail("Check if update is running failed");
    if (running) Fail("Update is already running");

    UpdateFlags flags;
    StatusHandler statusHandler;
    ResultHandler resultHandler{&flags};
    {
      Subscription subscription(*updater, statusHandler, resultHandler);
      LogInformation(fmt::format("Trigger updater from <{}> ...", source));
      bool started = false;
      // `started` is not read afterwards; the result event alone decides the outcome.
      const int answer = updater->StartUpdate(source.c_str(), true, &started);
      if (answer != 0) ThrowSystemError(answer, "Start update failed");
      WaitForFinished(flags, kUpdateTimeoutMs, "Update did not finish in time");
    }

    // Result 1: the service hands over and drops this client's connection, which the loop below
    // waits for.
    if (flags.reloadNeeded.load(std::memory_order_acquire)) {
      const DWORD limit = Platform::ScaledMilliseconds(kDisconnectTimeoutMs);
      DWORD waited = 0;
      while (client->IsConnected()) {
        if (waited > limit) Fail("Client was not disconnected from old service in time");
        Sleep(kPollMs);
        waited += kPollMs;
      }
      LogInformation("Disconnected from old service");
      // The updater goes first, then the client it was made from. If these were the last live
      // library objects, the library is freed here and Reconnect loads it again.
      updater.reset();
      client.reset();
      // Reset so the deferred result, not the first one, ends the wait and decides the return
      // value.
      flags.finished.store(false, std::memory_order_release);
      flags.failed.store(true, std::memory_order_release);
      client = Reconnect();
      updater = CreateUpdaterOrFail(client);
      {
        Subscription subscription(*updater, statusHandler, resultHandler);
        // New updater, same handlers; the result handler still points at the same flags.
        WaitForFinished(flags, kDeferredUpdateTimeoutMs, "Deferred engine/vdf update did not finish in time");
      }
      LogInformation("Deferred engine/vdf update done");
    }
    // -1 when the last result received was neither 0 nor 1.
    return flags.failed.load(std::memory_order_acquire) ? -1 : 0;
  } catch (const std::system_error& e) {
    ClientLogCallback(2, fmt::format("System Error: id = {}; message = {}\n\n", e.code().value(), e.what()).c_str());
    std::cout.flush();
    throw;
  } catch (const std::exception& e) {
    ClientLogCallback(2, fmt::format("Error: {}\n\n", e.what()).c_str());
    throw;
  }
}

std::shared_ptr<ITvxClient> Reconnect() {
  LogInformation("Trying to reconnect ...");
  Sdk::SetLogCallback(ClientLogCallback);
  auto client = Sdk::CreateClient(0);
  if (!client) ThrowSystemError(Sdk::GetLastError(), "Could not create client");
  const DWORD limit = Platform::ScaledMilliseconds(kReconnectTimeoutMs);
  DWORD waited = 0;
  // The Connect answers are not checked; IsConnected decides, with a fresh Connect after each 50
  // ms sleep.
  client->Connect(kConnectTimeoutMs);
  while (!client->IsConnected()) {
    Sleep(kPollMs);
    waited += kPollMs;
    // The check comes after the sleep, so with a scaled limit of 120000 ms the throw comes when
    // waited reaches 120050.
    if (waited > limit) {
      ClientLogCallback(1, "Could not reconnect to server");
      ThrowSystemError(kBrokenPipe, "Could not reconnect to server");
    }
    client->Connect(kConnectTimeoutMs);
  }
  LogInformation("Reconnected to server");
  return client;
}

}  // namespace Velqa::InternalClient

// The stand-in client library "tarvexclient.dll": a pipe client of the running
// service over the project's messaging layer. The pipe is "PipeName" of the
// "Tarvex.json" beside the library; the client version is the library's own
// file version.
//
// SetUninstallSecurityLevel sends nothing: the service offers no request for
// it. It answers non-zero, so an uninstall goes on and the service's own check
// of the uninstall request decides.

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/data_folders.h"
#include "common/json_text.h"
#include "common/string_utils.h"
#include "common/last_error_exception.h"
#include "common/os_info.h"
#include "messaging/client_connection.h"
#include "modules/tarvexclient/replies.h"
#include "modules/tarvexclient/tarvex_client_sdk.h"
#include "platform/core/clock.h"
#include "platform/core/last_error.h"
#include "platform/core/system_root.h"
#include "platform/core/win_errors.h"
#include "platform/files/module.h"

using namespace Velqa::TarvexSdk;

namespace TarvexClient {
namespace {

// Used whenever "Tarvex.json" is missing, unreadable or damaged, or has no string "PipeName".
constexpr char kDefaultPipeName[] = "CA8C1960-9524-4BE8-8561-69275A2A7AB5";
// Answered for any exception that Guarded catches and for a reply whose "result" has the wrong
// shape.
constexpr int kError = static_cast<int>(ERROR_INTERNAL_ERROR);
// A refused start: the service answered false and logged why.
constexpr int kStartRefused = 4320;  // ERROR_REQUEST_REFUSED
// The uninstall waits in the service for up to 600 s for its lock.
constexpr DWORD kUninstallTimeoutMs = 900000;
// Require throws this as a std::system_error and Request turns it into the return value, so any
// request made before a successful Connect answers 2250.
constexpr int kNotConnected = 2250;  // ERROR_NOT_CONNECTED

// Written by SetLogCallback on the program's thread and read on the library's threads, hence
// atomic; null means log lines are dropped.
std::atomic<LogCallback> g_log{nullptr};

// The callback is loaded once, so a concurrent SetLogCallback cannot change it between the null
// test and the call.
void Log(int level, const std::string& text) {
  if (const LogCallback callback = g_log.load()) callback(level, text.c_str());
}

// No exception leaves the library: it is logged and answered with 1359.
template <typename Body>
int Guarded(const char* operation, Body body) {
  // Catches everything, so the return value is either what the body returns or kError. A caller
  // that compares the result with a success value, such as IsConnected, therefore reads a thrown
  // exception as failure.
  try {
    return body();
  } catch (const std::exception& e) {
    Log(2, fmt::format("tarvexclient: {} failed: {}", operation, e.what()));
  } catch (...) {
    Log(2, fmt::format("tarvexclient: {} failed", operation));
  }
  return kError;
}

// An error reply answers its code; a broken or silent connection its error.
template <typename Body>
int Request(const char* operation, Body body) {
  // The inner handler sees only std::system_error and answers its Win32 code, mapping a zero code
  // to kError; any other exception falls through to Guarded. For example, Require's "Not
  // connected" throw comes back as 2250 rather than 1359.
  return Guarded(operation, [&]() -> int {
    try {
      return body();
    } catch (const std::system_error& e) {
      Log(2, fmt::format("tarvexclient: {}: {}", operation, e.what()));
      return e.code().value() != 0 ? e.code().value() : kError;
    }
  });
}

// Finds the folder of the loaded "tarvexclient.dll" by its module handle, so the setting is read
// beside the library and not beside the program.
std::wstring LibraryFolder() {
  return Velqa::GetModuleDirectory(GetModuleHandleW(L"tarvexclient.dll"));
}

// "PipeName" of the "Tarvex.json" beside the library, else the default. Read
// without the settings store's lock, which only administrators may open: any
// account reaches the service, whose own checks then decide.
std::string ConfiguredPipeName() {
  std::filesystem::path host;
  // A path that cannot be mapped to a host path falls back to the default name.
  if (!Platform::ToHostPath(LibraryFolder() + L"Tarvex.json", host)) return kDefaultPipeName;
  std::ifstream file(host, std::ios::binary);
  if (!file) return kDefaultPipeName;
  std::ostringstream text;
  text << file.rdbuf();
  try {
    // A "PipeName" that is present but not a string, for example a number, also falls back to the
    // default.
    const Json::Value config = Velqa::ParseJson(text.str(), Velqa::JsonKind::Object);
    if (config["PipeName"].isString()) return config["PipeName"].asString();
  } catch (const std::exception&) {
    // A damaged file reads as no setting.
  }
  return kDefaultPipeName;
}

// The setting is read on every call, so each Connect picks up the current file. A "PipeName" of
// "abc" gives \\.\pipe\abc.
std::wstring PipePath() { return L"\\\\.\\pipe\\" + Velqa::Utf8ToWide(ConfiguredPipeName()); }

// One connection, shared by the client and the objects made from it, so it
// lasts while any of them does; its end stops and joins the listening thread.
class Connection {
 public:
  // Take clears the pointer under the lock, so Stop runs once even if Set runs at the same time.
  ~Connection() {
    if (auto messenger = Take()) messenger->Stop();
  }

  // Connecting again replaces the messenger. The old one is stopped after the lock is released, so
  // its Stop, which joins the listening thread, never holds the mutex that Get and Keep need.
  void Set(std::shared_ptr<Messaging::Messenger> messenger) {
    std::shared_ptr<Messaging::Messenger> old;
    {
      std::lock_guard lock(m_mutex);
      old = std::exchange(m_messenger, std::move(messenger));
    }
    if (old) old->Stop();
  }
  // Null until Connect has succeeded once.
  std::shared_ptr<Messaging::Messenger> Get() {
    std::lock_guard lock(m_mutex);
    return m_messenger;
  }
  std::shared_ptr<Messaging::Messenger> Require() {
    auto messenger = Get();
    if (!messenger) throw std::system_error(kNotConnected, Platform::Win32Category(), "Not connected");
    return messenger;
  }
  // The messenger may still be calling a callback when it is unsubscribed:
  // callbacks live as long as the connection.
  void Keep(std::shared_ptr<Messaging::EventCallback> callback) {
    std::lock_guard lock(m_mutex);
    m_callbacks.push_back(std::move(callback));
  }

 private:
  std::shared_ptr<Messaging::Messenger> Take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_messenger, nullptr);
  }

  std::mutex m_mutex;
  std::shared_ptr<Messaging::Messenger> m_messenger;
  std::vector<std::shared_ptr<Messaging::EventCallback>> m_callbacks;
};

class Client final : public ITvxClient {
 public:
  // Deleting the client drops only its own share of the Connection. Updaters, uninstallers and
  // launchers made from it keep the connection open until they are released too.
  void Release() override {
    Guarded("Release", [this] {
      delete this;
      return 0;
    });
  }

  // Maps failures to the codes in the interface: file or path not found gives 2, a timeout gives
  // 1460, and any other last_error_exception or a std::system_error gives 1236. Other exceptions
  // reach Guarded and answer 1359.
  int Connect(std::uint32_t timeoutMs) override {
    return Guarded("Connect", [&]() -> int {
      try {
        const std::string version = Velqa::GetModuleFileVersion(GetModuleHandleW(L"tarvexclient.dll"));
        // Set stops any messenger from an earlier Connect, so a second successful Connect leaves
        // one live connection.
        m_connection->Set(Messaging::ConnectToServer(PipePath(), version, static_cast<int>(timeoutMs)));
        return 0;
      } catch (const Velqa::last_error_exception& e) {
        Log(1, fmt::format("tarvexclient: Connect: {}", e.what()));
        if (e.error() == ERROR_FILE_NOT_FOUND || e.error() == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
        if (e.error() == ERROR_TIMEOUT) return ERROR_TIMEOUT;
        return ERROR_CONNECTION_ABORTED;
      } catch (const std::system_error& e) {
        // The service went away in the middle of the handshake.
        Log(1, fmt::format("tarvexclient: Connect: {}", e.what()));
        return ERROR_CONNECTION_ABORTED;
      }
    });
  }

  // Guarded answers 1, 0 or kError. Only 1 counts as connected, so a thrown exception reads as not
  // connected.
  bool IsConnected() override {
    return Guarded("IsConnected", [this] {
             const auto messenger = m_connection->Get();
             return messenger && messenger->IsConnected() ? 1 : 0;
           }) == 1;
  }

  // Factory::Make uses this to hand the same Connection to every object made from this client.
  std::shared_ptr<Connection> connection() const { return m_connection; }

 private:
  ~Client() = default;
  // Each client owns its own Connection, made before any Connect.
  std::shared_ptr<Connection> m_connection = std::make_shared<Connection>();
};

// The program's subscribers of one event, fed by one messenger subscription.
class EventSource final : public IEventSource {
 public:
  using Decode = void (*)(const Json::Value& event, EventCallback callback, void* context);

  // The state sits behind a shared_ptr that the forwarding lambda copies, so the subscriber list
  // and decoder outlive this object for as long as the messenger may still call the lambda.
  EventSource(std::shared_ptr<Connection> connection, const char* event, Decode decode)
      : m_connection(std::move(connection)), m_event(event), m_state(std::make_shared<State>()) {
    m_state->decode = decode;
  }
  // Copies the list under the lock and then unsubscribes each entry outside it, because
  // Unsubscribe takes the same mutex. The last removal also drops the messenger subscription.
  ~EventSource() {
    std::vector<Subscriber> left;
    {
      std::lock_guard lock(m_state->mutex);
      left = m_state->subscribers;
    }
    for (const auto& subscriber : left) Unsubscribe(subscriber.callback, subscriber.context);
  }

  // Only the first subscriber creates the forwarding callback and registers it with the messenger;
  // later ones are only appended. Subscribing the same pair twice makes it called twice per event.
  void Subscribe(EventCallback callback, void* context) override {
    Guarded("Subscribe", [&] {
      bool first;
      {
        std::lock_guard lock(m_state->mutex);
        first = m_state->subscribers.empty();
        m_state->subscribers.push_back({callback, context});
      }
      if (first) {
        auto state = m_state;
        // The mutex is held while subscribers run. This is what lets Unsubscribe promise that no
        // call is in progress once it returns. A subscriber must not call Subscribe or Unsubscribe
        // on the same source from inside its callback.
        m_forward = std::make_shared<Messaging::EventCallback>([state](const Json::Value& event) {
          std::lock_guard lock(state->mutex);
          for (const auto& subscriber : state->subscribers) state->decode(event, subscriber.callback, subscriber.context);
        });
        // Keep comes before SubscribeEvent so the callback is already held when the messenger can
        // first call it. If Require throws because there is no connection, Guarded logs it and the
        // subscriber stays listed without an event feed.
        m_connection->Keep(m_forward);
        m_connection->Require()->SubscribeEvent("updater", m_event, m_forward.get());
      }
      return 0;
    });
  }

  // Once it returns, the callback is not running and will not be called again.
  void Unsubscribe(EventCallback callback, void* context) override {
    // Removes every entry with the same callback and context. An unknown pair changes nothing.
    Guarded("Unsubscribe", [&] {
      bool last;
      {
        std::lock_guard lock(m_state->mutex);
        auto& subscribers = m_state->subscribers;
        std::erase_if(subscribers, [&](const Subscriber& s) { return s.callback == callback && s.context == context; });
        last = subscribers.empty();
      }
      // The messenger subscription ends only when the list becomes empty. Without a messenger the
      // call is skipped, and the forward stays alive in the Connection's kept list.
      if (last && m_forward) {
        const auto forward = std::exchange(m_forward, nullptr);
        if (const auto messenger = m_connection->Get()) messenger->UnsubscribeEvent("updater", m_event, forward.get());
      }
      return 0;
    });
  }

 private:
  struct Subscriber {
    EventCallback callback;
    void* context;
  };
  struct State {
    std::mutex mutex;  // held while subscribers are called
    std::vector<Subscriber> subscribers;
    Decode decode = nullptr;
  };

  std::shared_ptr<Connection> m_connection;
  std::string m_event;
  std::shared_ptr<State> m_state;
  // Non-null from the first Subscribe until the last Unsubscribe.
  std::shared_ptr<Messaging::EventCallback> m_forward;
};

// Runs once per subscriber, decoding the event anew each time. The payload points at a local, so
// it is valid only during the callback.
void DeliverStatus(const Json::Value& event, EventCallback callback, void* context) {
  if (const auto status = DecodeUpdateStatus(event)) callback(&*status, context);
  else Log(2, "tarvexclient: StatusChanged event without a status");
}

// Same pattern as DeliverStatus, with a decoded UpdateResult as the payload.
void DeliverResult(const Json::Value& event, EventCallback callback, void* context) {
  if (const auto result = DecodeUpdateResult(event)) callback(&*result, context);
  else Log(2, "tarvexclient: UpdateFinished event without a result");
}

class Updater final : public IUpdater {
 public:
  // The parameter is copied rather than moved because three members need it. m_status and m_result
  // listen for "StatusChanged" and "UpdateFinished" of the "updater" module on the client's
  // connection.
  explicit Updater(std::shared_ptr<Connection> connection)
      : m_connection(connection), m_status(connection, "StatusChanged", DeliverStatus),
        m_result(connection, "UpdateFinished", DeliverResult) {}

  void Release() override {
    Guarded("Release", [this] {
      delete this;
      return 0;
    });
  }

  // A null `running` is allowed: the request is still sent and only the answer is discarded. A
  // reply without a boolean "result" answers 1359.
  int IsUpdateRunning(bool* running) override {
    return Request("IsUpdateRunning", [&]() -> int {
      const auto reply = m_connection->Require()->SendRequest("updater", "IsUpdateRunning", Json::objectValue);
      const auto result = BooleanResult(reply);
      if (!result) return kError;
      if (running) *running = *result;
      return 0;
    });
  }

  // A null server is sent as "". A service answer of false stores false in `started` and returns
  // 4320, so callers can check either one.
  int StartUpdate(const char* downloadServer, bool force, bool* started) override {
    return Request("StartUpdate", [&]() -> int {
      Json::Value payload(Json::objectValue);
      payload["forceUpdate"] = force;
      payload["downloadServer"] = downloadServer ? downloadServer : "";
      const auto result = BooleanResult(m_connection->Require()->SendRequest("updater", "StartUpdate", payload));
      if (!result) return kError;
      if (started) *started = *result;
      return *result ? 0 : kStartRefused;
    });
  }

  // Both pointers are valid only until Release, because the sources are members of this object.
  IEventSource* StatusEvents() override { return &m_status; }
  IEventSource* ResultEvents() override { return &m_result; }

 private:
  // Destruction runs the EventSource destructors, which unsubscribe anyone still listed.
  ~Updater() = default;
  std::shared_ptr<Connection> m_connection;
  EventSource m_status;
  EventSource m_result;
};

class Uninstaller final : public IUninstaller {
 public:
  explicit Uninstaller(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

  void Release() override {
    Guarded("Release", [this] {
      delete this;
      return 0;
    });
  }

  // A null confirmation text is sent as "". The call waits for the reply for kUninstallTimeoutMs
  // passed through Platform::ScaledMilliseconds, and the integer "result" is stored as the process
  // id.
  int Uninstall(const char* confirmationParameter, std::uint32_t* processId) override {
    return Request("Uninstall", [&]() -> int {
      Json::Value payload(Json::objectValue);
      payload["yocParameter"] = confirmationParameter ? confirmationParameter : "";
      const auto reply = m_connection->Require()->SendRequest(
          "uninstaller", "InvokeUninstallWithYocParameter", payload,
          static_cast<int>(Platform::ScaledMilliseconds(kUninstallTimeoutMs)));
      const auto result = IntegerResult(reply);
      if (!result) return kError;
      if (processId) *processId = static_cast<std::uint32_t>(*result);
      return 0;
    });
  }

  // Both share Dump. The method name is both the request name and the label in log lines.
  int SaveDump(std::int32_t* dumpResult) override { return Dump("SaveDump", dumpResult); }
  int SaveFullDump(std::int32_t* dumpResult) override { return Dump("SaveFullDump", dumpResult); }

 private:
  ~Uninstaller() = default;

  // A dump the service could not write answers the service's error.
  int Dump(const char* method, std::int32_t* dumpResult) {
    // The service's value is also the return value. For example, an answer of 5 returns 5 and
    // stores 5 in `dumpResult`, while 0 is success.
    return Request(method, [&]() -> int {
      const auto result =
          IntegerResult(m_connection->Require()->SendRequest("uninstaller", method, Json::objectValue));
      if (!result) return kError;
      const auto value = static_cast<std::int32_t>(*result);
      if (dumpResult) *dumpResult = value;
      return value;
    });
  }

  std::shared_ptr<Connection> m_connection;
};

class TrustedProcessLauncher final : public ITrustedProcessLauncher {
 public:
  explicit TrustedProcessLauncher(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

  void Release() override {
    Guarded("Release", [this] {
      delete this;
      return 0;
    });
  }

  // The process id is sent as "pid" to the "trustedprocesslauncher" module. A non-boolean result
  // answers 1359.
  int GetTrustedStatus(std::uint32_t processId, bool* trusted) override {
    return Request("GetTrustedStatus", [&]() -> int {
      Json::Value payload(Json::objectValue);
      payload["pid"] = processId;
      const auto result = BooleanResult(
          m_connection->Require()->SendRequest("trustedprocesslauncher", "IsTrustedProcess", payload));
      if (!result) return kError;
      if (trusted) *trusted = *result;
      return 0;
    });
  }

  // Answers 1 without touching the connection, so it works even when not connected.
  int SetUninstallSecurityLevel(std::uint32_t /*processId*/) override { return 1; }

 private:
  ~TrustedProcessLauncher() = default;
  std::shared_ptr<Connection> m_connection;
};

class Factory final : public IFactory {
 public:
  // The integer argument is ignored. A null out-pointer answers ERROR_INVALID_PARAMETER.
  int CreateClient(ITvxClient** client, int /*argument*/) override {
    return Guarded("CreateClient", [&]() -> int {
      if (!client) return ERROR_INVALID_PARAMETER;
      *client = new Client;
      return 0;
    });
  }
  int CreateTrustedProcessLauncher(ITrustedProcessLauncher** launcher, ITvxClient* client) override {
    return Make<TrustedProcessLauncher>("CreateTrustedProcessLauncher", launcher, client);
  }
  int CreateUpdater(IUpdater** updater, ITvxClient* client) override {
    return Make<Updater>("CreateUpdater", updater, client);
  }
  int CreateUninstaller(IUninstaller** uninstaller, ITvxClient* client) override {
    return Make<Uninstaller>("CreateUninstaller", uninstaller, client);
  }
  // A null callback turns logging off.
  void SetLogCallback(LogCallback callback) override { g_log = callback; }

 private:
  template <typename Object, typename Interface>
  static int Make(const char* operation, Interface** out, ITvxClient* client) {
    return Guarded(operation, [&]() -> int {
      if (!out || !client) return ERROR_INVALID_PARAMETER;
      *out = new Object(static_cast<Client*>(client)->connection());
      return 0;
    });
  }
};

}  // namespace
}  // namespace TarvexClient

// One factory per loaded library, built on first call; a function-local static is initialised once
// even under concurrent calls.
extern "C" __attribute__((visibility("default"))) IFactory* GetTarvexClientFactory() {
  static TarvexClient::Factory factory;
  return &factory;
}

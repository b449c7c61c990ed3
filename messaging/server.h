#pragma once
// The service's pipe server: one accept thread creates one pipe instance at a
// time, waits for a client and checks it; each connected instance then gets a
// thread of its own for the connection proof and token handshake, which turns
// it into a Messenger and raises the new-connection event. So a silent client
// holds up only its own set-up, never the next client. A set-up thread that is
// done waits for the next connection: starting a thread costs far more than
// waking one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/event.h"
#include "messaging/messenger.h"
#include "messaging/named_pipe_security.h"
#include "messaging/service_dispatcher.h"

namespace Messaging {

enum class ServerStatus : std::uint32_t { Starting = 0, Running = 1, Stopped = 2, Failed = 3 };

// Where the connection set-up calls the server's interceptor, in this order.
enum class InterceptId { AfterOpenProcess = 0, AfterChannels = 1, AfterAttach = 2 };

// (event name, properties, three flags): the host's usage-event poster.
using UsageEventCallback =
    std::function<void(const std::string&, std::map<std::string, std::string>&&, bool, bool, bool)>;
using Interceptor = std::function<void(InterceptId)>;

inline constexpr int kHandshakeTimeoutMs = 10000;
// Connections in set-up at once, shared out among the accounts that have
// some: one more of an account past its share is closed at once, so that no
// client can tie up threads or memory by opening connections and keeping
// silent, nor keep another account's clients out.
inline constexpr size_t kMaxConnectionsInSetUp = 256;
inline constexpr char kProtocolVersion[] = "1.0";

class Server {
 public:
  // `pipeName` is the full path, "\\.\pipe\" and the name. The client check and
  // the usage-event callback may be empty; the interceptor must be present.
  Server(std::string pipeName, std::shared_ptr<INamedPipeSecurity> clientCheck, UsageEventCallback usageEvent,
         Interceptor interceptor = [](InterceptId) {});
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accept thread and waits until it serves; throws std::runtime_error
  // "Server could not be started. Last error: N" when no instance could be made.
  void Run();
  // Ends the accept thread, every connection and the dispatcher's worker pool;
  // the server can run again afterwards.
  void Stop();
  void SetShuttingDown();
  // Wakes an accept thread waiting for a client; whether the pipe name could be
  // marked for deletion.
  bool ReleasePendingConnect();
  // Posts "TVX MessageRpc error" with the text through the usage-event callback.
  void ReportError(const std::string& text);

  ServerStatus Status() const { return m_status; }
  std::uint32_t LastError() const { return m_lastError; }

  // Assigned by the host before Run; every accepted connection is attached to it.
  std::shared_ptr<ServiceDispatcher> dispatcher;
  // Raised with each new connection, after "Accept" was sent, on the thread of
  // that connection's set-up: handlers may run for several connections at once.
  Event<std::shared_ptr<Messenger>> connectedEvent;

 private:
  // One connection in set-up.
  struct SetUp {
    // The connected instance, which the set-up takes over.
    HANDLE pipe = nullptr;
    // Our own handle to the connection's instance, by which Stop disconnects
    // it whatever step the set-up is at; closed when the set-up ends.
    HANDLE instance = nullptr;
    bool done = false;
    // The client's account, and whether the set-up still counts against it.
    std::string account;
    bool counted = false;
  };
  // A thread that runs set-ups one after another.
  struct SetUpThread {
    std::thread thread;
    bool ended = false;
  };

  void AcceptLoop();
  // Starts the set-up of a connected, trusted instance on a thread of its own,
  // which works on duplicates: the caller keeps `instance`, so the name lives on
  // until the next instance exists, however fast the set-up fails.
  void HandOn(HANDLE instance, const std::string& account);
  // Whether a connection of the account may start its set-up; when the bound
  // is full, the account holding the most gives up its oldest.
  bool AdmitSetUp(const std::string& account);
  // Under m_setUpsLock.
  void Uncount(SetUp& setUp);
  void SetUpLoop(SetUpThread& self);
  void RunSetUp(SetUp& setUp, HANDLE instance);
  // Forgets the set-ups that have ended and joins the set-up threads that left.
  void ReapSetUps();
  void Keep(std::shared_ptr<Messenger> messenger);
  void WaitUntilStarted();
  // Sets the status and wakes the start waiting on it.
  void SignalStatus(ServerStatus status);
  HANDLE CreatePipeInstance(DWORD firstPipeFlag, SECURITY_ATTRIBUTES* security);
  // The connection proof and handshake over a connected instance; takes the
  // instance over (clears `pipe`) once its reading channel exists.
  std::shared_ptr<Messenger> CreateMessenger(HANDLE& pipe);
  std::shared_ptr<Messenger> Handshake(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing,
                                       std::shared_ptr<Velqa::WinHandle> clientProcess, std::uint32_t clientPid,
                                       bool clientElevated);

  const std::string m_pipeName;
  const std::shared_ptr<INamedPipeSecurity> m_clientCheck;
  const UsageEventCallback m_usageEvent;
  const Interceptor m_interceptor;
  const bool m_everyoneAccess = true;
  const int m_handshakeTimeoutMs = kHandshakeTimeoutMs;

  std::mutex m_setUpsLock;
  std::condition_variable m_stopSignal;  // wakes a set-up pausing after a failure
  std::list<SetUp> m_setUps;
  size_t m_setUpsRunning = 0;
  std::map<std::string, size_t> m_setUpsByAccount;
  std::condition_variable m_setUpQueued;  // wakes an idle set-up thread
  std::deque<SetUp*> m_setUpQueue;        // handed on, not yet taken by a thread
  std::list<SetUpThread> m_setUpThreads;
  size_t m_idleSetUpThreads = 0;
  std::mutex m_messengersLock;
  std::vector<std::shared_ptr<Messenger>> m_messengers;
  std::atomic<bool> m_stop{false};
  std::atomic<ServerStatus> m_status{ServerStatus::Stopped};
  std::mutex m_startLock;
  std::condition_variable m_startChanged;  // the accept thread's status or the stop flag changed
  std::atomic<std::uint32_t> m_lastError{0};
  std::thread m_acceptThread;
};

}  // namespace Messaging

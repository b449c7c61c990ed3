/*
 * Routes each request from an attached pipe connection to a registered service and sends back its
 * reply or an error. Attach installs a request handler on each messenger. HandleRequest sends
 * methods ending in "Async" to the worker pool when one exists, bounded per connection by slots;
 * every other request runs inline on the reading thread. ProcessRequest splits a "base-instance"
 * service name, checks the async gate and the shutdown flag, looks up the service and either
 * records a subscription or calls HandleMessage. Services publish events back through
 * PublishEvent, which RegisterService installs as their event callback.
 */
#include "messaging/service_dispatcher.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/log_text.h"
#include "common/logging.h"
#include "platform/core/last_error.h"

namespace Messaging {

namespace {

const Logging::Logger g_log("Tarvex", "Msg");

bool IsAsyncMethod(const std::string& method) {
  // "EchoAsync" matches and "Echo" does not; only these requests may use the worker pool and the
  // async gate.
  return method.size() >= 5 && method.ends_with("Async");
}

// Codes are read as Win32 errors, so a replayed caller that catches this sees the same number a
// connected client would get in its error reply.
std::system_error RequestError(int code, const std::string& text) {
  return std::system_error(std::error_code(code, Platform::Win32Category()), text);
}

// A payload that is not an object, or an "eventName" that is not a string, yields an empty name,
// and the subscription goes ahead with it.
std::string EventName(const Json::Value& payload) {
  if (!payload.isObject()) return {};
  const auto& name = payload["eventName"];
  return name.isString() ? name.asString() : std::string();
}

}  // namespace

ServiceDispatcher::ServiceDispatcher(std::shared_ptr<IRequestSecurityChecker> securityChecker)
    : m_securityChecker(std::move(securityChecker)) {}

ServiceDispatcher::~ServiceDispatcher() {
  StopAsyncDispatch();
}

void ServiceDispatcher::RegisterService(const std::string& name, std::shared_ptr<IService> service) {
  if (!service || name.empty()) return;
  // Ready before it can be routed to.
  service->SetEventCallback([this](const std::string& serviceName, const std::string& event, const Json::Value& data) {
    return PublishEvent(serviceName, event, data);
  });
  service->securityChecker = m_securityChecker;
  std::shared_ptr<IService> previous;
  {
    std::unique_lock lock(m_servicesLock);
    // The replaced service is held in `previous` until after the lock is released, so if this was
    // its last reference it is destroyed outside m_servicesLock.
    previous = std::exchange(m_services[name], std::move(service));
  }
}

void ServiceDispatcher::UnregisterService(const std::string& name) {
  std::shared_ptr<IService> previous;
  {
    std::unique_lock lock(m_servicesLock);
    // The entry is kept with a null service rather than erased; GetService returns that null, and
    // ProcessRequest treats it the same as an unknown name.
    previous = std::exchange(m_services[name], nullptr);
  }
}

std::shared_ptr<IService> ServiceDispatcher::GetService(const std::string& name) const {
  std::shared_lock lock(m_servicesLock);
  auto found = m_services.find(name);
  return found == m_services.end() ? nullptr : found->second;
}

void ServiceDispatcher::EnableAsyncDispatch(size_t workerCount, ThreadPool::Task startHook, ThreadPool::Task exitHook) {
  std::lock_guard lock(m_poolLock);
  if (m_workerPool)
    throw RequestError(ERROR_ALREADY_INITIALIZED,
                       "ServiceDispatcher::EnableAsyncDispatch already enabled; call once during setup");
  auto pool = std::make_shared<ThreadPool>();
  // The pool is started before it is published, so if Start throws, m_workerPool stays empty and a
  // later call may try again.
  pool->Start(workerCount, std::move(startHook), std::move(exitHook));
  m_workerPool = std::move(pool);
}

void ServiceDispatcher::StopAsyncDispatch() {
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard lock(m_poolLock);
    // The pointer is moved out under the lock and the pool is stopped outside it. Later requests
    // find no pool and run inline, while a handler that already copied the pointer keeps the pool
    // alive.
    pool = std::move(m_workerPool);
  }
  if (pool) pool->Stop();
}

void ServiceDispatcher::Attach(std::shared_ptr<Messenger> connection) {
  {
    std::lock_guard lock(m_connectionsLock);
    // Closed connections are pruned only here, when another connection attaches.
    std::erase_if(m_connections, [](const auto& known) { return !known->IsConnected(); });
    m_connections.push_back(connection);
  }
  // The messenger drops its handlers when it disconnects, which releases this reference.
  connection->AddRequestHandler([this, connection](const Message& request) { HandleRequest(connection, request); });
}

bool ServiceDispatcher::IsClientElevated(std::uint32_t clientPid) {
  if (clientPid == 0) return false;
  std::lock_guard lock(m_connectionsLock);
  // The first live connection with a matching pid gives the answer.
  for (const auto& connection : m_connections)
    if (connection->ClientPid() == clientPid && connection->IsConnected()) return connection->IsClientElevated();
  return false;
}

void ServiceDispatcher::HandleRequest(const std::shared_ptr<Messenger>& connection, const Message& request) {
  std::shared_ptr<ThreadPool> pool;
  if (IsAsyncMethod(request.method)) {
    std::lock_guard lock(m_poolLock);
    // The copy taken under the lock keeps the pool alive even if StopAsyncDispatch runs before
    // Enqueue.
    pool = m_workerPool;
  }
  if (pool) {
    // This blocks the connection's reading thread while four of its requests are queued. A fifth
    // "EchoAsync" waits until one of them calls ReleaseAsyncSlot.
    TakeAsyncSlot(connection);
    try {
      pool->Enqueue(
          [this, connection, request] {
            try {
              ProcessRequest(connection, request, false);
            } catch (...) {
              // The reply could not be written; the connection notices on its own.
            }
            ReleaseAsyncSlot(connection.get());
          },
          connection.get());
      return;
    } catch (const std::exception& e) {
      // When Enqueue throws, the slot is given back and the request runs inline, so it is still
      // answered.
      ReleaseAsyncSlot(connection.get());
      Logging::LogWarning(g_log, "Async dispatch enqueue failed, handling inline: {}", e.what());
    }
  }
  DispatchSync(connection, request);
}

void ServiceDispatcher::TakeAsyncSlot(const std::shared_ptr<Messenger>& connection) {
  std::unique_lock lock(m_asyncSlotsLock);
  // A connection that stops is not woken; it looks again now and then.
  while (m_asyncSlotsTaken[connection.get()] >= MaxAsyncRequestsPerConnection && connection->IsConnected())
    m_asyncSlotFreed.wait_for(lock, std::chrono::milliseconds(100));
  // operator[] creates the entry on a connection's first request, and ReleaseAsyncSlot erases it
  // at zero, so the map does not keep entries for connections that have gone.
  ++m_asyncSlotsTaken[connection.get()];
}

void ServiceDispatcher::ReleaseAsyncSlot(const Messenger* connection) {
  {
    std::lock_guard lock(m_asyncSlotsLock);
    auto found = m_asyncSlotsTaken.find(connection);
    if (found != m_asyncSlotsTaken.end() && --found->second <= 0) m_asyncSlotsTaken.erase(found);
  }
  // notify_all wakes every waiting connection, because each waiter checks only its own count.
  m_asyncSlotFreed.notify_all();
}

void ServiceDispatcher::DispatchSync(const std::shared_ptr<Messenger>& connection, const Message& request) {
  // The destructor of Leave decrements the count even when ProcessRequest throws, so
  // SyncRequestsInFlight stays accurate.
  ++m_syncRequestsInFlight;
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{m_syncRequestsInFlight};
  ProcessRequest(connection, request, false);
}

bool ServiceDispatcher::EnterAsyncGate() {
  std::lock_guard lock(m_gateMutex);
  if (m_blockAsync) return false;
  // The count and the block flag share one mutex. Once BlockAsyncRequests returns, no new request
  // gets in, and WaitForAsyncRequests waits only for those already admitted.
  ++m_asyncRequestsInFlight;
  return true;
}

void ServiceDispatcher::LeaveAsyncGate() {
  std::lock_guard lock(m_gateMutex);
  if (--m_asyncRequestsInFlight == 0) m_gateSignal.notify_all();
}

void ServiceDispatcher::ProcessRequest(const std::shared_ptr<Messenger>& connection, const Message& request,
                                       bool replayed) {
  const std::string& service = request.service;
  const std::string& method = request.method;
  // The client chose these texts: logged escaped, so they cannot forge a log line.
  const auto logged = [](std::string_view text) { return Velqa::EscapeControlCharacters(text); };
  const auto failedPrefix = [&] {
    return "Request for service <" + logged(service) + "> method <" + logged(method) + "> ";
  };

  // The ticket leaves the gate on every return or throw, but only if entry succeeded and set
  // `dispatcher`.
  struct GateTicket {
    ServiceDispatcher* dispatcher = nullptr;
    ~GateTicket() {
      if (dispatcher) dispatcher->LeaveAsyncGate();
    }
  } ticket;
  if (IsAsyncMethod(method)) {
    if (!EnterAsyncGate()) {
      Logging::LogWarning(g_log, failedPrefix() + "deferred. The server is preparing for a service swap.");
      if (connection) SendErrorReply(connection, request, ERROR_RETRY, "The server is updating. Please retry.");
      return;
    }
    ticket.dispatcher = this;
  }

  // The name is split at its first dash only: "scanner-1000" gives "scanner" and "1000", "a-b-c"
  // gives "a" and "b-c", and a name with no dash gives itself and an empty instance id.
  const auto dash = service.find('-');
  const std::string baseName = service.substr(0, dash);
  const std::string instanceId = dash == std::string::npos ? std::string() : service.substr(dash + 1);

  // This check comes after the gate is entered, so a refused request still leaves the gate through
  // its ticket.
  if (m_shuttingDown) {
    Logging::LogWarning(g_log, failedPrefix() + "failed. The server is shutting down");
    SendErrorReply(connection, request, ERROR_SHUTDOWN_IN_PROGRESS, "The server is shutting down.");
    return;
  }
  auto target = GetService(baseName);
  if (!target) {
    Logging::LogWarning(g_log, failedPrefix() + "failed. The service could not be found");
    SendErrorReply(connection, request, ERROR_INVALID_PARAMETER, "The service could not be found ('" + service + "').");
    return;
  }

  try {
    Json::Value result;
    if (method == SubscribeTag || method == UnsubscribeTag) {
      // A subscription lives in its connection; a replayed one has none to live in.
      if (!connection) throw RequestError(ERROR_NOT_SUPPORTED, "A subscription needs a client connection");
      const std::string eventName = EventName(request.payload);
      if (method == SubscribeTag) {
        target->OnSubscribe(request.clientPid, eventName);
        // If OnSubscribe or OnInstanceSubscribe throws, the connection records nothing and the
        // client gets the error reply. The service is not told about unsubscribes.
        if (!instanceId.empty()) target->OnInstanceSubscribe(request.clientPid, instanceId, eventName);
        connection->OnSubscribeRequest(request, eventName);
      } else {
        connection->OnUnsubscribeRequest(request, eventName);
      }
    } else {
      Json::Value withInstance;
      if (!instanceId.empty()) {
        // The instance id is added to a copy, so request.payload itself stays unchanged.
        withInstance = request.payload;
        withInstance["instanceId"] = instanceId;
      }
      result = target->HandleMessage(method, instanceId.empty() ? request.payload : withInstance, request.clientPid,
                                     replayed);
    }
    // A replayed call has no connection, so its result is dropped and success is silent.
    if (connection) {
      Message reply;
      reply.id = request.id;
      reply.service = service;
      reply.method = method;
      reply.payload = std::move(result);
      connection->SendMessage(reply);
    }
  } catch (const std::system_error& e) {
    Logging::LogWarning(g_log, "Request for service <{}> method <{}> failed. Error: {}, ErrorCode: {}",
                        logged(service), logged(method), logged(e.what()), e.code().value());
    SendErrorReply(connection, request, e.code().value(), e.what());
  } catch (const std::exception& e) {
    // The thread's last Win32 error is read first, before logging can change it, and becomes the
    // reply code. When it is 0, SendErrorReply replaces it with UnknownExceptionCode.
    const DWORD lastError = GetLastError();
    Logging::LogWarning(g_log, "Request for service <{}> method <{}> failed. Error: {}, LastError: {}",
                        logged(service), logged(method), logged(e.what()), lastError);
    SendErrorReply(connection, request, static_cast<int>(lastError), e.what());
  }
}

void ServiceDispatcher::SendErrorReply(const std::shared_ptr<Messenger>& connection, const Message& request, int code,
                                       const std::string& text) {
  // Code 0 would read as success to the client, so it is replaced.
  if (code == 0) code = UnknownExceptionCode;
  // Without a connection (a replayed call), the failure is thrown back to the caller as a system
  // error.
  if (!connection) throw RequestError(code, text);
  connection->SendMessage(Messenger::CreateErrorResponse(request, text, code));
}

int ServiceDispatcher::PublishEvent(const std::string& service, const std::string& event, const Json::Value& data) {
  EventPublication publication(service, event, data);
  // Written outside the lock: a client that reads slowly must not hold up new connections.
  std::vector<std::shared_ptr<Messenger>> connections;
  {
    std::lock_guard lock(m_connectionsLock);
    connections = m_connections;
  }
  int count = 0;
  for (const auto& connection : connections) {
    try {
      // Only connections that actually sent the event are counted. A throw from one connection is
      // logged and does not stop delivery to the rest.
      if (connection->SendEventIfSubscribed(publication)) ++count;
    } catch (const std::exception& e) {
      Logging::LogWarning(g_log, std::string("Failed to send notification. Error: ") + e.what());
    }
  }
  return count;
}

void ServiceDispatcher::BlockAsyncRequests() {
  std::lock_guard lock(m_gateMutex);
  m_blockAsync = true;
}

void ServiceDispatcher::UnblockAsyncRequests() {
  std::lock_guard lock(m_gateMutex);
  m_blockAsync = false;
}

bool ServiceDispatcher::WaitForAsyncRequests(std::int64_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(m_gateMutex);
  const auto now = Clock::now();
  // Saturates instead of overflowing the clock for huge time-outs.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  // A zero or negative time-out checks once without waiting, and returns true only if nothing is
  // in flight at that moment.
  const auto deadline = timeoutMs <= 0      ? now
                        : timeoutMs >= limit ? Clock::time_point::max()
                                             : now + std::chrono::milliseconds(timeoutMs);
  // The predicate form re-checks after spurious wakeups and returns its own value at the deadline.
  return m_gateSignal.wait_until(lock, deadline, [this] { return m_asyncRequestsInFlight == 0; });
}

}  // namespace Messaging

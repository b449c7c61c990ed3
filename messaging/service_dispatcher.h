#pragma once
// Routes the requests of every pipe connection to the internal service they
// name, and carries the services' events to the connections that subscribed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "messaging/messenger.h"
#include "messaging/request_security_checker.h"
#include "messaging/service.h"
#include "messaging/thread_pool.h"

namespace Messaging {

// "Async" requests of one connection in the worker pool at once; past it the
// connection's reading waits, as it does for a synchronous request.
inline constexpr int MaxAsyncRequestsPerConnection = 4;

class ServiceDispatcher {
 public:
  explicit ServiceDispatcher(std::shared_ptr<IRequestSecurityChecker> securityChecker);
  virtual ~ServiceDispatcher();
  ServiceDispatcher(const ServiceDispatcher&) = delete;
  ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

  // The gate for "Async" requests that an update closes, drains and reopens.
  virtual void BlockAsyncRequests();
  virtual void UnblockAsyncRequests();
  // True when no accepted "Async" request runs within the time-out.
  virtual bool WaitForAsyncRequests(std::int64_t timeoutMs);

  // An empty name or service changes nothing; a taken name is replaced.
  void RegisterService(const std::string& name, std::shared_ptr<IService> service);
  // Empties the entry: later requests for the name get error 87.
  void UnregisterService(const std::string& name);
  std::shared_ptr<IService> GetService(const std::string& name) const;

  // Throws system error 1247 when a worker pool exists already.
  void EnableAsyncDispatch(size_t workerCount, ThreadPool::Task startHook, ThreadPool::Task exitHook);
  // Afterwards every request runs on its connection's listening thread.
  void StopAsyncDispatch();

  void Attach(std::shared_ptr<Messenger> connection);
  // Whether the live connection of that client process was elevated when it
  // connected; a process without a live connection is not.
  bool IsClientElevated(std::uint32_t clientPid);

  // Routes one request; `connection` is empty for a replayed call, which then
  // gets every refusal and failure thrown as a system error.
  void ProcessRequest(const std::shared_ptr<Messenger>& connection, const Message& request, bool replayed);

  // Offers the event to every attached connection; the number that sent it.
  int PublishEvent(const std::string& service, const std::string& event, const Json::Value& data);

  // From now on every request is answered with 1115.
  void SetShuttingDown() { m_shuttingDown = true; }
  // Requests running on the connections' listening threads at this moment.
  int SyncRequestsInFlight() const { return m_syncRequestsInFlight; }

 protected:
  void DispatchSync(const std::shared_ptr<Messenger>& connection, const Message& request);
  static void SendErrorReply(const std::shared_ptr<Messenger>& connection, const Message& request, int code,
                             const std::string& text);

 private:
  void HandleRequest(const std::shared_ptr<Messenger>& connection, const Message& request);
  // Counts an accepted "Async" request; false while the gate is closed.
  bool EnterAsyncGate();
  void LeaveAsyncGate();
  // Waits until the connection may have one more request in the pool.
  void TakeAsyncSlot(const std::shared_ptr<Messenger>& connection);
  void ReleaseAsyncSlot(const Messenger* connection);

  mutable std::shared_mutex m_servicesLock;
  std::unordered_map<std::string, std::shared_ptr<IService>> m_services;
  std::mutex m_connectionsLock;
  std::vector<std::shared_ptr<Messenger>> m_connections;
  std::shared_ptr<IRequestSecurityChecker> m_securityChecker;
  std::atomic<bool> m_shuttingDown{false};
  std::atomic<int> m_syncRequestsInFlight{0};

  // Handlers take their own reference, so a stop never pulls the pool from under an enqueue.
  std::mutex m_poolLock;
  std::shared_ptr<ThreadPool> m_workerPool;

  std::mutex m_asyncSlotsLock;
  std::condition_variable m_asyncSlotFreed;
  std::unordered_map<const Messenger*, int> m_asyncSlotsTaken;

  std::mutex m_gateMutex;
  std::condition_variable m_gateSignal;
  int m_asyncRequestsInFlight = 0;
  bool m_blockAsync = false;
};

}  // namespace Messaging

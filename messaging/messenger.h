#pragma once
// One live pipe connection seen from one side: requests with replies, plain
// messages, events and subscriptions in both directions.

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/scoped.h"
#include "messaging/channel.h"
#include "messaging/json_message_serializer.h"
#include "messaging/message.h"

namespace Messaging {

// Method tags of the subscription requests; the trailing blank belongs to the tag.
inline constexpr std::string_view SubscribeTag = "8B472F524BB645EE9A48CE8A1C7C71EC ";
inline constexpr std::string_view UnsubscribeTag = "EB7AD2CFDBCD46F5BFE86AA57DDD1D02 ";

inline constexpr int DefaultRequestTimeoutMs = 360000;
inline constexpr int MaxSubscriptionsPerKey = 1024;
// Distinct events one connection may subscribe to.
inline constexpr size_t MaxSubscribedEventsPerConnection = 1024;
// What may wait to be sent to a peer that reads slowly; past it the peer is
// taken for one that stopped reading and the connection is dropped.
inline constexpr size_t MaxOutgoingBacklog = size_t{4} << 20;
// Stands in for code 0 in an error reply, which would read as success.
inline constexpr int UnknownExceptionCode = 40009;

using RequestHandler = std::function<void(const Message&)>;
using EventCallback = std::function<void(const Json::Value&)>;

// What a caller of SendRequestAsync hands in; recorded against the request id
// when `callback` is set.
struct AsyncCompletion {
  void* context = nullptr;
  void* callback = nullptr;
};

// One publication of an event, offered to every connection: its subscription
// key is made once, and its text at most once, when a first connection takes it.
class EventPublication {
 public:
  EventPublication(const std::string& service, const std::string& event, const Json::Value& data);
  const std::string& Key() const { return m_key; }
  const std::string& Text();

 private:
  Message m_event;
  std::string m_key;
  std::optional<std::string> m_text;
};

class IMessenger {
 public:
  virtual ~IMessenger() = default;
  // The callback is identified by its address; keep it alive until unsubscribed.
  virtual void SubscribeEvent(const std::string& service, const std::string& event, const EventCallback* callback) = 0;
  virtual void UnsubscribeEvent(const std::string& service, const std::string& event,
                                const EventCallback* callback) = 0;
  virtual Json::Value SendRequest(const std::string& service, const std::string& method, const Json::Value& payload,
                                  int timeoutMs) = 0;
  virtual Json::Value SendRequest(const std::string& service, const std::string& method,
                                  const Json::Value& payload) = 0;
  virtual std::uint64_t SendRequestAsync(const std::string& service, const std::string& method,
                                         const Json::Value& payload, AsyncCompletion completion) = 0;
  virtual void SendMessage(const Message& message) = 0;
  virtual void AddRequestHandler(RequestHandler handler) = 0;
  virtual void Stop() = 0;
  virtual bool IsConnected() = 0;
  virtual bool SendEventIfSubscribed(const Message& event) = 0;
};

class Messenger : public IMessenger {
 public:
  // Starts listening at once. `disconnectReport` receives the DISCONNECT line.
  Messenger(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing,
            std::function<void()> disconnectListener = nullptr,
            std::function<void(const std::string&)> disconnectReport = nullptr);
  ~Messenger() override;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  void SubscribeEvent(const std::string& service, const std::string& event, const EventCallback* callback) override;
  void UnsubscribeEvent(const std::string& service, const std::string& event, const EventCallback* callback) override;
  // Must not run on this messenger's own listening thread: its reply would never be read.
  Json::Value SendRequest(const std::string& service, const std::string& method, const Json::Value& payload,
                          int timeoutMs) override;
  Json::Value SendRequest(const std::string& service, const std::string& method, const Json::Value& payload) override;
  std::uint64_t SendRequestAsync(const std::string& service, const std::string& method, const Json::Value& payload,
                                 AsyncCompletion completion) override;
  void SendMessage(const Message& message) override;
  void AddRequestHandler(RequestHandler handler) override;
  void Stop() override;
  bool IsConnected() override;
  bool SendEventIfSubscribed(const Message& event) override;
  // The same for an event published to many connections, whose text is shared.
  bool SendEventIfSubscribed(EventPublication& event);

  // Restarts a stopped messenger over new channels.
  void Start(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing);
  // False only for the EOF control message. The awaited reply's contents are
  // moved to its caller.
  bool HandleMessage(Message& message);
  // The answering side of the subscription requests; the key is the request's
  // service text as received, a full stop and the event name.
  void OnSubscribeRequest(const Message& request, const std::string& eventName);
  void OnUnsubscribeRequest(const Message& request, const std::string& eventName);
  void StopReading();
  // The first half of StopReading: the listening thread is told to end, but
  // not waited for, so that a stop of many connections wakes them all at once.
  void CancelReading();
  void StopWriting();

  static Message CreateErrorResponse(const Message& request, const std::string& text, int code);

  void SetClientSdkVersion(std::string version) { m_clientSdkVersion = std::move(version); }
  const std::string& ClientSdkVersion() const { return m_clientSdkVersion; }
  // The client's process, kept open for the connection's life.
  void SetClientProcess(std::shared_ptr<Velqa::WinHandle> process) { m_clientProcess = std::move(process); }
  // Who the client is, as the server found at connect: its process id and
  // whether its account was elevated then.
  void SetClientIdentity(std::uint32_t pid, bool elevated) {
    m_clientPid = pid;
    m_clientElevated = elevated;
  }
  std::uint32_t ClientPid() const { return m_clientPid; }
  bool IsClientElevated() const { return m_clientElevated; }

 private:
  // A channel pointer that any thread may load or replace.
  class ChannelSlot {
   public:
    std::shared_ptr<IChannel> Load() const {
      std::lock_guard lock(m_mutex);
      return m_channel;
    }
    void Store(std::shared_ptr<IChannel> channel) {
      std::lock_guard lock(m_mutex);
      m_channel.swap(channel);
    }

   private:
    mutable std::mutex m_mutex;
    std::shared_ptr<IChannel> m_channel;
  };

  void ListenThread();
  void ReadMessageLoop();
  // Hands a text to the writing channel without waiting; what has to wait is
  // sent by this connection's own writer thread.
  void Post(IChannel& writing, const std::string& text);
  void WakeWriter();
  void WriterLoop();
  // Ends the writer's work: a flush that waits on the peer is cancelled.
  void EndWriter();
  // Closes both channels of a peer that cannot be served; the listening thread
  // then ends as for a peer that went away.
  void Drop(const std::string& reason);
  void DeliverEvent(const Message& event);
  // The message's text as trace message `number`, when a trace session wants it.
  void TraceText(USHORT number, const Message& message);
  bool PeerSubscribed(const std::string& key);
  void ReportDisconnect(const std::string& reason, int code, const std::string& text);
  // Hands back the removed request handlers, so the caller decides where they
  // (and whatever they captured, this messenger included) are released.
  std::vector<RequestHandler> MarkDisconnected();

  std::shared_mutex m_handlersLock;
  std::vector<RequestHandler> m_handlers;
  std::atomic<bool> m_stopped{true};
  ChannelSlot m_writing;
  ChannelSlot m_reading;
  std::mutex m_traceMutex;
  JsonMessageSerializer m_serializer;  // for the trace text only
  std::function<void()> m_disconnectListener;
  std::function<void(const std::string&)> m_disconnectReport;
  std::thread m_listener;
  std::string m_clientSdkVersion;

  // The writer, started when a first text has to wait for the peer.
  std::thread m_writer;
  std::mutex m_writerMutex;
  std::condition_variable m_writerSignal;
  bool m_flushWanted = false;
  bool m_flushing = false;
  bool m_writerStop = false;
  std::atomic<bool> m_dropped{false};

  std::mutex m_responseMutex;
  std::condition_variable m_responseSignal;
  std::uint64_t m_pendingRequestId = 0;
  Message m_response;
  std::mutex m_requestMutex;

  // Serialises SubscribeEvent/UnsubscribeEvent across their requests; the tables
  // have their own lock, held only briefly, so the listening thread never waits
  // on a subscription request in flight.
  std::mutex m_subscribeCallMutex;
  std::shared_mutex m_subscriptionsLock;
  std::map<std::string, std::vector<const EventCallback*>> m_localSubscriptions;
  std::unordered_map<std::string, int> m_peerSubscriptions;

  std::atomic<std::uint32_t> m_messengerNumber{0};
  std::chrono::steady_clock::time_point m_startTime;
  std::atomic<std::uint64_t> m_messagesProcessed{0};

  std::mutex m_asyncLock;
  std::unordered_map<std::uint64_t, AsyncCompletion> m_asyncRequests;
  std::shared_ptr<Velqa::WinHandle> m_clientProcess;
  std::uint32_t m_clientPid = 0;
  bool m_clientElevated = false;
};

}  // namespace Messaging

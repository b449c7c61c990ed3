/*
 * A messenger runs one listening thread over the reading channel. An EOF ends it; a reply whose id
 * matches the one pending synchronous request wakes SendRequest; any other nonzero id goes to the
 * request handlers; an id-0 message goes to the local event subscriptions. Outgoing texts go
 * through Post, and a backlog wakes a lazily started writer thread that calls Flush.
 * MarkDisconnected sets m_stopped once, fails any waiting request and releases the handlers. Stop
 * reads down before it writes down, so the EOF it sends comes after the listener has been
 * cancelled.
 */
#include "messaging/messenger.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/logging.h"
#include "common/proxy_settings.h"
#include "common/trace_provider.h"
#include "platform/core/last_error.h"

namespace Messaging {

namespace {

const Logging::Logger g_log("Tarvex", "Msg");

// The system error a subscribe request gets once its key already has MaxSubscriptionsPerKey
// subscribers.
constexpr int TooManySubscribersError = 347;
constexpr USHORT TraceMessageReceived = 10;
constexpr USHORT TraceMessageSent = 11;

// Ids are unique across every connection of the process.
std::atomic<std::uint64_t> g_nextRequestId{999};
// Numbers messengers for the logs; each Start takes the next number, so the first is 1.
std::atomic<std::uint32_t> g_messengerCount{0};

std::system_error SystemError(int code, const std::string& text) {
  return std::system_error(std::error_code(code, Platform::Win32Category()), text);
}

// The configuration service carries proxy passwords in the clear; a trace
// file must never hold one.
void MaskPasswords(Json::Value& value) {
  if (value.isArray()) {
    for (auto& element : value) MaskPasswords(element);
  } else if (value.isObject()) {
    for (const auto& name : value.getMemberNames()) {
      if (name == "password")
        value[name] = Velqa::kMaskedProxyPassword;
      else
        MaskPasswords(value[name]);
    }
  }
}

std::string SubscriptionKey(const std::string& service, const std::string& event) {
  return service + "." + event;
}

Message MakeRequest(const std::string& service, const std::string& method, const Json::Value& payload) {
  Message request;
  // The counter starts at 999, so ids are never 0, the value that marks events, control messages
  // and "no pending request".
  request.id = g_nextRequestId.fetch_add(1);
  request.service = service;
  request.method = method;
  request.payload = payload;
  return request;
}

// Serializing only reads the serializer's settings, so every thread may share it.
JsonMessageSerializer& WireSerializer() {
  static JsonMessageSerializer serializer;
  return serializer;
}

// Errors meaning the pipe is closed or the read was cancelled; these end the listening loop
// instead of being answered.
bool IsPipeGone(int code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_OPERATION_ABORTED;
}

}  // namespace

// One event meant for many connections: its key is built once, and its text is built once by Text
// and reused for each messenger it is posted to.
EventPublication::EventPublication(const std::string& service, const std::string& event, const Json::Value& data)
    : m_key(SubscriptionKey(service, event)) {
  m_event.service = service;
  m_event.method = event;
  m_event.payload = data;
}

const std::string& EventPublication::Text() {
  if (!m_text) m_text = WireSerializer().Serialize(m_event);
  return *m_text;
}

Messenger::Messenger(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing,
                     std::function<void()> disconnectListener,
                     std::function<void(const std::string&)> disconnectReport)
    : m_disconnectListener(std::move(disconnectListener)), m_disconnectReport(std::move(disconnectReport)) {
  Start(std::move(reading), std::move(writing));
}

Messenger::~Messenger() {
  Stop();
  Logging::LogDebug(g_log, "Destroying messenger {}", m_messengerNumber.load());
}

void Messenger::Start(std::shared_ptr<IChannel> reading, std::shared_ptr<IChannel> writing) {
  // Start requires a stopped messenger, then joins the threads of the previous run before any
  // state is reset.
  if (!m_stopped) throw std::runtime_error("Can't start a running messenger");
  if (m_listener.joinable()) m_listener.join();
  if (m_writer.joinable()) m_writer.join();
  {
    std::lock_guard lock(m_writerMutex);
    m_writerStop = false;
    m_flushWanted = false;
  }
  m_dropped = false;
  // The channels and counters are set before m_stopped is cleared and the thread starts, so the
  // listener never sees the previous run's state.
  m_reading.Store(std::move(reading));
  m_writing.Store(std::move(writing));
  m_stopped = false;
  m_messengerNumber = g_messengerCount.fetch_add(1) + 1;
  m_startTime = std::chrono::steady_clock::now();
  m_messagesProcessed = 0;
  m_listener = std::thread([this] { ListenThread(); });
  Logging::LogDebug(g_log, "Messenger {} started", m_messengerNumber.load());
}

void Messenger::ListenThread() {
  const std::uint32_t number = m_messengerNumber;
  Logging::Log(g_log, Logging::LogSeverity::Information, "Messenger {} starts listening for requests ...", number);
  ReadMessageLoop();
  Logging::Log(g_log, Logging::LogSeverity::Information, "Messenger {} stops listening for requests ...", number);
  // Still not stopped means the read ended on the peer's side (EOF or a broken pipe), not through
  // Stop.
  const bool peerLeft = !m_stopped;
  auto released = MarkDisconnected();
  if (peerLeft) {
    // The connection's handles go now, not when the messenger does: a server
    // out of handles gets them back for its next client.
    EndWriter();
    if (auto writing = m_writing.Load()) writing->Close();
    if (auto reading = m_reading.Load()) reading->Close();
  }
  // `released` may hold the last reference to this messenger; nothing touches `this` after it goes.
}

// A pipe-gone error is rethrown to the outer catch, which ends the loop; any other system_error is
// answered with an error reply and reading goes on.
void Messenger::ReadMessageLoop() {
  try {
    while (!m_stopped) {
      Message message;
      auto reading = m_reading.Load();
      if (!reading) break;
      try {
        message = reading->Read();
        TraceText(TraceMessageReceived, message);
        if (!HandleMessage(message)) break;
      } catch (const std::system_error& e) {
        const int code = e.code().value();
        if (IsPipeGone(code)) {
          if (!m_stopped) {
            // The writing channel is closed and the listener told at once; the outer catch then
            // only logs.
            ReportDisconnect("Read failed (pipe error)", code, e.what());
            if (auto writing = m_writing.Load()) writing->Close();
            if (m_disconnectListener) m_disconnectListener();
          }
          throw;
        }
        Logging::LogWarning(g_log, "Messenger {}: Failed to handle message. Error: {}", m_messengerNumber.load(),
                            e.what());
        SendMessage(CreateErrorResponse(message, e.what(), code));
      }
    }
    if (!m_stopped && m_disconnectListener) {
      Logging::LogDebug(g_log, "Messenger {}: peer disconnected (EOF), notifying disconnect listener",
                        m_messengerNumber.load());
      m_disconnectListener();
    }
    // After the peer's EOF, an EOF is sent back so the peer's own reading ends too.
    if (!m_stopped) SendMessage(MakeEofMessage());
  } catch (const std::exception& e) {
    Logging::LogWarning(g_log, "Messenger {}: ReadMessageLoop exception: {}", m_messengerNumber.load(), e.what());
  }
}

bool Messenger::HandleMessage(Message& message) {
  // A Hello after the handshake is ignored; an EOF stops the loop.
  if (IsEofMessage(message)) return false;
  if (IsHelloMessage(message)) return true;
  ++m_messagesProcessed;
  bool answered = false;
  {
    std::lock_guard lock(m_responseMutex);
    // Only one synchronous request waits at a time, so a single pending id is enough to match its
    // reply.
    if (m_pendingRequestId != 0 && m_pendingRequestId == message.id) {
      m_response = std::move(message);
      answered = true;
    }
  }
  if (answered) {
    // After the unlock, so the woken caller does not block again on the lock still held here.
    m_responseSignal.notify_all();
    return true;
  }
  // A nonzero id that is not the awaited reply is passed to every handler, under a shared lock so
  // handlers can run while other readers look.
  if (message.id != 0) {
    std::shared_lock lock(m_handlersLock);
    for (const auto& handler : m_handlers) handler(message);
    return true;
  }
  DeliverEvent(message);
  return true;
}

void Messenger::DeliverEvent(const Message& event) {
  // The callbacks are copied under the lock and called after it, so a callback may subscribe or
  // unsubscribe without deadlocking; each pointer must stay valid until it is unsubscribed.
  std::vector<const EventCallback*> callbacks;
  {
    std::shared_lock lock(m_subscriptionsLock);
    auto found = m_localSubscriptions.find(SubscriptionKey(event.service, event.method));
    if (found == m_localSubscriptions.end()) return;
    callbacks = found->second;
  }
  for (const auto* callback : callbacks) (*callback)(event.payload);
}

Json::Value Messenger::SendRequest(const std::string& service, const std::string& method, const Json::Value& payload) {
  return SendRequest(service, method, payload, DefaultRequestTimeoutMs);
}

Json::Value Messenger::SendRequest(const std::string& service, const std::string& method, const Json::Value& payload,
                                   int timeoutMs) {
  // Serialises synchronous requests: with one pending id, a second request must wait until the
  // first ends.
  std::lock_guard requestLock(m_requestMutex);
  if (m_stopped) throw SystemError(ERROR_CONNECTION_ABORTED, "Connection already closed");
  Message request = MakeRequest(service, method, payload);
  {
    std::lock_guard lock(m_responseMutex);
    // A disconnection that came before the id was set would never wake this request.
    if (m_stopped) throw SystemError(ERROR_CONNECTION_ABORTED, "Connection already closed");
    m_pendingRequestId = request.id;
  }
  SendMessage(request);

  std::unique_lock lock(m_responseMutex);
  // A timeout of 0 or less gives a deadline of now, so the predicate is checked once and an
  // unanswered request times out at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  // The wait ends when MarkDisconnected clears the pending id or when the stored reply carries the
  // pending id.
  auto answered = [this] { return m_pendingRequestId == 0 || m_pendingRequestId == m_response.id; };
  if (!m_responseSignal.wait_until(lock, deadline, answered)) throw SystemError(ERROR_TIMEOUT, "Request timed out");
  if (m_response.error.isNull()) return std::move(m_response.payload);
  const auto& error = m_response.error;
  // The peer's error becomes the exception: {"message":"x","code":5} throws system error 5 with
  // text "x"; a missing or non-integer code gives 0.
  const int code = error.isObject() && error["code"].isInt() ? error["code"].asInt() : 0;
  const std::string text = error.isObject() && error["message"].isString() ? error["message"].asString() : "";
  throw SystemError(code, text);
}

std::uint64_t Messenger::SendRequestAsync(const std::string& service, const std::string& method,
                                          const Json::Value& payload, AsyncCompletion completion) {
  Message request = MakeRequest(service, method, payload);
  // Only a request with a callback is recorded.
  if (completion.callback) {
    std::lock_guard lock(m_asyncLock);
    m_asyncRequests[request.id] = completion;
  }
  SendMessage(request);
  return request.id;
}

void Messenger::SendMessage(const Message& message) {
  auto writing = m_writing.Load();
  if (!writing) return;
  Post(*writing, WireSerializer().Serialize(message));
  TraceText(TraceMessageSent, message);
}

void Messenger::Post(IChannel& writing, const std::string& text) {
  bool backlogged = false;
  try {
    // A backlog that would grow past MaxOutgoingBacklog fails with ERROR_NOT_ENOUGH_QUOTA; the
    // connection is dropped and the error rethrown to the sender.
    backlogged = writing.Post(text, MaxOutgoingBacklog);
  } catch (const std::system_error& e) {
    if (e.code().value() == static_cast<int>(ERROR_NOT_ENOUGH_QUOTA))
      Drop(fmt::format("the client does not read; more than {} bytes wait to be sent", MaxOutgoingBacklog));
    throw;
  }
  if (backlogged) WakeWriter();
}

void Messenger::WakeWriter() {
  {
    std::lock_guard lock(m_writerMutex);
    // Once EndWriter has run, no flush is asked for and no writer thread is started.
    if (m_writerStop) return;
    m_flushWanted = true;
    // The writer thread is started on the first backlog only; later backlogs just wake it.
    if (m_writer.joinable()) {
      m_writerSignal.notify_one();
      return;
    }
    try {
      m_writer = std::thread([this] { WriterLoop(); });
      return;
    } catch (const std::system_error&) {
    }
  }
  // Outside the lock, because Drop calls EndWriter, which takes m_writerMutex again.
  Drop("no thread could be started to write to it");
}

void Messenger::WriterLoop() {
  std::unique_lock lock(m_writerMutex);
  for (;;) {
    // A post during a flush sets m_flushWanted again, so the loop flushes once more and its text
    // is not left behind.
    m_writerSignal.wait(lock, [this] { return m_flushWanted || m_writerStop; });
    if (m_writerStop) break;
    m_flushWanted = false;
    // Tells EndWriter that a Flush may be blocked on the peer and needs cancelling.
    m_flushing = true;
    // Unlocked during Flush so WakeWriter and EndWriter are not held up by a slow peer.
    lock.unlock();
    try {
      if (auto writing = m_writing.Load()) writing->Flush();
    } catch (const std::exception&) {
      // The peer went away; the listening thread sees it on its side.
    }
    lock.lock();
    m_flushing = false;
    m_writerSignal.notify_all();
  }
}

void Messenger::EndWriter() {
  // Stops the writer without joining it: it sets the stop flag, then cancels the flush every
  // millisecond until the writer reports it is no longer flushing.
  std::unique_lock lock(m_writerMutex);
  m_writerStop = true;
  m_writerSignal.notify_all();
  auto writing = m_writing.Load();
  // A cancel that comes before the flush waits misses it: repeat until it is out.
  while (m_flushing) {
    lock.unlock();
    if (writing) writing->CancelFlush();
    lock.lock();
    m_writerSignal.wait_for(lock, std::chrono::milliseconds(1), [this] { return !m_flushing; });
  }
}

void Messenger::Drop(const std::string& reason) {
  // Only the first drop acts; later reasons are ignored.
  if (m_dropped.exchange(true)) return;
  Logging::LogWarning(g_log, "Messenger {}: Connection dropped: {}", m_messengerNumber.load(), reason);
  EndWriter();
  if (auto writing = m_writing.Load()) writing->Close();
  // Cancelling the read makes the listening thread end, and it then marks the messenger
  // disconnected.
  if (auto reading = m_reading.Load()) reading->CancelReadOperation();
}

void Messenger::TraceText(USHORT number, const Message& message) {
  // Nothing is serialised while tracing is off.
  if (!Velqa::IsTraceEnabled(Velqa::kTraceLevelInformation, 0)) return;
  std::string text;
  {
    // The messenger's own serializer is guarded by m_traceMutex; a configuration message is copied
    // and masked so the message being sent keeps its passwords.
    std::lock_guard lock(m_traceMutex);
    if (message.service == "configuration" && !message.payload.isNull()) {
      Message masked = message;
      MaskPasswords(masked.payload);
      text = m_serializer.Serialize(masked);
    } else {
      text = m_serializer.Serialize(message);
    }
  }
  Velqa::WriteTraceMessage(Velqa::kMessengerTraceGuid, number, text);
}

void Messenger::AddRequestHandler(RequestHandler handler) {
  std::unique_lock lock(m_handlersLock);
  m_handlers.push_back(std::move(handler));
}

bool Messenger::IsConnected() {
  return !m_stopped;
}

bool Messenger::PeerSubscribed(const std::string& key) {
  std::shared_lock lock(m_subscriptionsLock);
  auto found = m_peerSubscriptions.find(key);
  return found != m_peerSubscriptions.end() && found->second > 0;
}

bool Messenger::SendEventIfSubscribed(const Message& event) {
  // An event goes out only while the peer holds at least one subscription to its "service.event"
  // key.
  if (m_stopped || !PeerSubscribed(SubscriptionKey(event.service, event.method))) return false;
  SendMessage(event);
  return true;
}

bool Messenger::SendEventIfSubscribed(EventPublication& event) {
  if (m_stopped || !PeerSubscribed(event.Key())) return false;
  auto writing = m_writing.Load();
  // With the writing channel already gone, this returns true without writing anything.
  if (!writing) return true;
  Post(*writing, event.Text());
  if (Velqa::IsTraceEnabled(Velqa::kTraceLevelInformation, 0))
    Velqa::WriteTraceMessage(Velqa::kMessengerTraceGuid, TraceMessageSent, event.Text());
  return true;
}

void Messenger::SubscribeEvent(const std::string& service, const std::string& event, const EventCallback* callback) {
  // Serialises subscribe and unsubscribe calls, so the first-callback and last-callback requests
  // to the peer never interleave.
  std::lock_guard call(m_subscribeCallMutex);
  const auto key = SubscriptionKey(service, event);
  bool first;
  {
    // Recorded before the request goes out, so an event that overtakes the reply is delivered.
    std::unique_lock lock(m_subscriptionsLock);
    auto& callbacks = m_localSubscriptions[key];
    first = callbacks.empty();
    callbacks.push_back(callback);
  }
  // Only the first callback for a key sends the subscribe request; a second callback for the same
  // key just joins the list.
  if (!first) return;
  Json::Value payload(Json::objectValue);
  payload["eventName"] = event;
  try {
    SendRequest(service, std::string(SubscribeTag), payload);
  } catch (...) {
    std::unique_lock lock(m_subscriptionsLock);
    // Since this was the first callback, erasing the key removes only it, and the failure goes on
    // to the caller.
    m_localSubscriptions.erase(key);
    throw;
  }
}

void Messenger::UnsubscribeEvent(const std::string& service, const std::string& event, const EventCallback* callback) {
  std::lock_guard call(m_subscribeCallMutex);
  const auto key = SubscriptionKey(service, event);
  {
    std::unique_lock lock(m_subscriptionsLock);
    auto found = m_localSubscriptions.find(key);
    if (found == m_localSubscriptions.end()) return;
    auto& callbacks = found->second;
    auto position = std::find(callbacks.begin(), callbacks.end(), callback);
    if (position == callbacks.end()) return;
    callbacks.erase(position);
    // The unsubscribe request goes out only when the last callback for the key is removed.
    if (!callbacks.empty()) return;
    m_localSubscriptions.erase(found);
  }
  Json::Value payload(Json::objectValue);
  payload["eventName"] = event;
  SendRequest(service, std::string(UnsubscribeTag), payload);
}

void Messenger::OnSubscribeRequest(const Message& request, const std::string& eventName) {
  std::unique_lock lock(m_subscriptionsLock);
  const auto key = SubscriptionKey(request.service, eventName);
  // Caps the distinct keys a peer may subscribe to; a key already present does not count again.
  if (m_peerSubscriptions.size() >= MaxSubscribedEventsPerConnection && !m_peerSubscriptions.contains(key))
    throw SystemError(ERROR_INVALID_PARAMETER,
                      fmt::format("Too many events subscribed on this connection (at most {})",
                                  MaxSubscribedEventsPerConnection));
  int& count = m_peerSubscriptions[key];
  // Each subscribe request for a key raises its count, up to MaxSubscriptionsPerKey.
  if (count >= MaxSubscriptionsPerKey) throw SystemError(TooManySubscribersError, "Too many subscribers");
  ++count;
  Logging::LogDebug(g_log, "Subscribed to {}.{}. Count: {}", request.service, eventName, count);
}

void Messenger::OnUnsubscribeRequest(const Message& request, const std::string& eventName) {
  std::unique_lock lock(m_subscriptionsLock);
  auto found = m_peerSubscriptions.find(SubscriptionKey(request.service, eventName));
  // Unsubscribing from an unknown key, or one whose count is already 0, is ignored.
  if (found == m_peerSubscriptions.end() || found->second <= 0) return;
  const int count = --found->second;
  Logging::LogDebug(g_log, "Unsubscribed from {}.{}. Count: {}", request.service, eventName, count);
  if (count == 0) m_peerSubscriptions.erase(found);
}

Message Messenger::CreateErrorResponse(const Message& request, const std::string& text, int code) {
  Message response;
  response.id = request.id;
  response.service = request.service;
  response.method = request.method;
  response.error = Json::Value(Json::objectValue);
  response.error["message"] = text;
  // A code of 0 becomes UnknownExceptionCode, so the peer always sees a nonzero code.
  response.error["code"] = code != 0 ? code : UnknownExceptionCode;
  return response;
}

void Messenger::ReportDisconnect(const std::string& reason, int code, const std::string& text) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_startTime).count();
  const std::string line =
      fmt::format("Messenger {}: DISCONNECT - Reason: {}, Error: {} ({}), UptimeMs: {}, MessagesProcessed: {}",
                  m_messengerNumber.load(), reason, code, text, uptime, m_messagesProcessed.load());
  Logging::LogWarning(g_log, line);
  if (m_disconnectReport) m_disconnectReport(line);
}

std::vector<RequestHandler> Messenger::MarkDisconnected() {
  std::vector<RequestHandler> released;
  // Does nothing once stopped or when there is no writing channel (before Start or after
  // StopWriting).
  if (m_stopped || !m_writing.Load()) return released;
  // The exchange lets only one caller through when the listener and Stop race here.
  if (m_stopped.exchange(true)) return released;
  {
    std::unique_lock lock(m_handlersLock);
    // The handlers are moved out so they are destroyed by the caller, away from the lock, and no
    // later request reaches them.
    released.swap(m_handlers);
  }
  std::lock_guard lock(m_responseMutex);
  // A waiting SendRequest is failed with ERROR_CONNECTION_ABORTED and woken, instead of waiting
  // out its timeout.
  if (m_pendingRequestId != 0) {
    m_response.error = Json::Value(Json::objectValue);
    m_response.error["message"] = "Connection closed while waiting for response.";
    m_response.error["code"] = ERROR_CONNECTION_ABORTED;
    m_pendingRequestId = 0;
    m_responseSignal.notify_one();
  }
  return released;
}

void Messenger::CancelReading() {
  MarkDisconnected();
  // The listener is never cancelled from its own thread.
  if (m_listener.joinable() && m_listener.get_id() != std::this_thread::get_id())
    if (auto reading = m_reading.Load()) reading->CancelReadOperation();
}

void Messenger::StopReading() {
  MarkDisconnected();
  if (m_listener.joinable()) {
    if (m_listener.get_id() == std::this_thread::get_id()) {
      // The last reference went on the listening thread itself; it ends on its own.
      m_listener.detach();
    } else {
      if (auto reading = m_reading.Load()) reading->CancelReadOperation();
      m_listener.join();
    }
  }
  {
    std::lock_guard lock(m_asyncLock);
    Logging::LogDebug(g_log, "Unresolved async requests: {}", m_asyncRequests.size());
  }
  // Cleared only after the listener has ended or been detached.
  m_reading.Store(nullptr);
}

void Messenger::StopWriting() {
  try {
    // The EOF is sent on a best-effort basis; a failed write is ignored so the stop goes on.
    SendMessage(MakeEofMessage());
  } catch (const std::exception&) {
  }
  // What the peer has not taken yet is given up: a stop never waits on a client.
  EndWriter();
  if (m_writer.joinable()) {
    // A stop on the writer thread itself detaches it, since a thread cannot join itself.
    if (m_writer.get_id() == std::this_thread::get_id())
      m_writer.detach();
    else
      m_writer.join();
  }
  m_writing.Store(nullptr);
  Logging::Log(g_log, Logging::LogSeverity::Information, "Messenger {} stopped", m_messengerNumber.load());
}

// Reading stops first, so the listener sees m_stopped and does not close the channels itself
// before StopWriting sends its EOF.
void Messenger::Stop() {
  StopReading();
  StopWriting();
}

}  // namespace Messaging

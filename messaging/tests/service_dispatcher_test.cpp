/*
 * Tests ServiceDispatcher over in-memory and named-pipe links. Each test registers a TestService,
 * connects client Messengers whose server halves are attached to the dispatcher, and sends
 * requests through them. It then checks replies, system_error codes and texts, captured log lines,
 * and the calls and subscriptions the service recorded. The tests cover routing by base name with
 * an instance suffix, registration, shutdown, the async gate and worker pool, per-connection
 * fairness, error replies, event subscription and delivery, replayed requests, and dropping a
 * subscriber that stops reading.
 */
#include "messaging/service_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/testing/log_capture.h"
#include "messaging/named_pipe_channel.h"
#include "messaging/tests/link.h"
#include "platform/core/last_error.h"
#include "platform/testing/temp_root.h"

using namespace Messaging;
using Messaging::Testing::Eventually;
using Messaging::Testing::Link;
using Messaging::Testing::MakeLink;
using Messaging::Testing::Transport;

namespace {

// Pid that every link reports for its client; tests check that it reaches the service's recorded
// calls and subscriptions.
constexpr std::uint32_t ClientPid = 4242;

// A checker whose every check returns without throwing, so no request is refused for security. The
// first test also checks that the dispatcher hands this same instance to each registered service.
struct NoChecks : IRequestSecurityChecker {
  void CheckSecureAction(std::uint32_t, const std::string&) override {}
  void CheckUninstallRequest(std::uint32_t, const std::string&, const std::string&) override {}
  void CheckAdminAction(std::uint32_t, const std::string&) override {}
  void RequireAdministrator(std::uint32_t, const std::string&) override {}
  void RequireTrustedProcess(std::uint32_t, const std::string&) override {}
};

// Echoes its parameters; a few methods fail, block or meet on request.
class TestService : public IService {
 public:
  // One record per HandleMessage entry, stored before the method runs, so a call that throws or
  // blocks is still listed.
  struct Call {
    std::string method;
    Json::Value parameters;
    std::uint32_t clientPid;
    bool replayed;
  };

  explicit TestService(std::string name) : m_name(std::move(name)) {}

  // The call is recorded and m_running is raised under the lock before any blocking branch, so
  // WaitUntilRunning sees a request that is held. The method name picks the behaviour; otherwise
  // the payload is returned as the reply.
  Json::Value HandleMessage(const std::string& method, const Json::Value& parameters, std::uint32_t clientPid,
                            bool replayed) override {
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back({method, parameters, clientPid, replayed});
      ++m_running;
      m_changed.notify_all();
    }
    // The guard lowers m_running on every exit, including the throwing branches, so m_running
    // counts only calls still inside.
    struct Done {
      TestService& self;
      ~Done() {
        std::lock_guard lock(self.m_mutex);
        --self.m_running;
      }
    } done{*this};
    // The reply code comes from the payload, so a test can choose the exact code the client should
    // see, such as 5.
    if (method == "Throw")
      throw std::system_error(std::error_code(parameters["code"].asInt(), Platform::Win32Category()),
                              parameters["text"].asString());
    if (method == "ThrowPlain") {
      // The last error is set before throwing a plain exception, so the dispatcher can use it as
      // the reply code: a lastError of 1234 reaches the client as 1234.
      SetLastError(parameters["lastError"].asUInt());
      throw std::runtime_error(parameters["text"].asString());
    }
    // m_released is never reset, so after one Release every later HoldAsync returns at once; tests
    // rely on this to drain queued holds.
    if (method == "HoldAsync") {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_released; });
    }
    // Succeeds only if a second Meet arrives while this one waits. If two requests were served one
    // after the other, the first would time out after 10 seconds and fail.
    if (method == "Meet") {
      std::unique_lock lock(m_mutex);
      ++m_met;
      m_changed.notify_all();
      if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_met >= 2; }))
        throw std::runtime_error("requests of two connections did not run at the same time");
    }
    return parameters;
  }
  const std::string& GetName() const override { return m_name; }
  // Called once for each accepted subscription. The subscription test shows that an unsubscribe
  // does not reach it.
  void OnSubscribe(std::uint32_t clientPid, const std::string& eventName) override {
    std::lock_guard lock(m_mutex);
    m_subscribes.emplace_back(clientPid, eventName);
  }
  void SetEventCallback(EventSink sink) override { m_sink = std::move(sink); }

  // Sends through the sink the dispatcher installed via SetEventCallback. The tests read the
  // result as the number of connections the event reached.
  int Publish(const std::string& service, const std::string& event, const Json::Value& data) {
    return m_sink(service, event, data);
  }
  // Returns a copy taken under the lock, so tests can inspect it while workers keep recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  std::vector<std::pair<std::uint32_t, std::string>> Subscribes() {
    std::lock_guard lock(m_mutex);
    return m_subscribes;
  }
  // Returns false if fewer than count calls are inside HandleMessage within 10 seconds.
  bool WaitUntilRunning(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_running >= count; });
  }
  // Wakes every waiting HoldAsync. The fixture destructor also calls it, so no held request keeps
  // a worker blocked at teardown.
  void Release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::string m_name;
  EventSink m_sink;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Call> m_calls;
  std::vector<std::pair<std::uint32_t, std::string>> m_subscribes;
  // Calls currently inside HandleMessage; raised on entry and lowered by the Done guard.
  int m_running = 0;
  // Meet calls that have arrived; never lowered.
  int m_met = 0;
  bool m_released = false;
};

// Code 0 with empty text means the call returned without a system_error.
struct Failure {
  int code = 0;
  std::string text;
};

// Only std::system_error is caught; any other exception propagates and fails the test. Dispatcher
// refusals reach the client as system_error, so their code and text can be compared here.
Failure FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  }
  return {};
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // With start position 0, rfind can match only at the beginning: "abc".rfind("ab", 0) gives 0,
  // "xab".rfind("ab", 0) gives npos.
  return text.rfind(prefix, 0) == 0;
}

// Builds a bare Message for tests that call ProcessRequest or OnSubscribeRequest directly, without
// a client.
Message Request(const std::string& service, const std::string& method, Json::Value payload = Json::Value()) {
  Message request;
  request.service = service;
  request.method = method;
  request.payload = std::move(payload);
  return request;
}

// A subscribe or unsubscribe request carries the event name under "eventName".
Json::Value EventPayload(const std::string& eventName) {
  Json::Value payload;
  payload["eventName"] = eventName;
  return payload;
}

class ServiceDispatcherTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Held requests are released first so no worker stays blocked in HandleMessage. Then clients
  // stop, then server halves, and only then is the dispatcher dropped.
  ~ServiceDispatcherTest() override {
    service->Release();
    for (auto& client : m_clients) client->Stop();
    for (auto& server : m_servers) server->Stop();
    dispatcher.reset();
  }

  // A client messenger whose server side is attached to the dispatcher.
  Messenger& Connect() {
    // MakeLink returns both ends. The server half (reading/writing) is attached to the dispatcher
    // and the client half (peerReading/peerWriting) is returned. The returned reference is to the
    // Messenger itself, not a vector slot, so it stays valid as more connections are added.
    Link link = MakeLink(GetParam(), ClientPid);
    m_links.push_back(link);
    auto server = std::make_shared<Messenger>(link.reading, link.writing);
    dispatcher->Attach(server);
    m_servers.push_back(server);
    m_clients.push_back(std::make_shared<Messenger>(link.peerReading, link.peerWriting));
    return *m_clients.back();
  }
  // at() throws std::out_of_range for a connection index that was never created.
  Link& LinkOf(size_t connection) { return m_links.at(connection); }

  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<NoChecks> checker = std::make_shared<NoChecks>();
  // Built with the test's checker, so RegisterService can pass that same pointer on to services.
  std::shared_ptr<ServiceDispatcher> dispatcher = std::make_shared<ServiceDispatcher>(checker);
  std::shared_ptr<TestService> service = std::make_shared<TestService>("echo");

 private:
  std::vector<Link> m_links;
  std::vector<std::shared_ptr<Messenger>> m_servers, m_clients;
};

}  // namespace

TEST_P(ServiceDispatcherTest, RoutesByBaseNameAndPassesTheInstance) {
  dispatcher->RegisterService("echo", service);
  EXPECT_EQ(service->securityChecker, checker);
  auto& client = Connect();

  // Routing splits the name at '-'. "echo-2" reaches echo with instanceId "2", "echo-" has an
  // empty suffix and reaches echo with no instanceId, and "-x" has an empty base name and fails
  // like an unknown service.
  struct Case {
    std::string service;
    int code;  // 0: answered by the service
    Json::Value instanceId;
  } cases[] = {
      {"echo", 0, Json::Value()},
      {"echo-2", 0, "2"},  // replaces the client's own "instanceId"
      {"echo-", 0, Json::Value()},
      {"nosuch", 87, Json::Value()},
      {"-x", 87, Json::Value()},
  };
  for (const auto& c : cases) {
    Json::Value payload;
    payload["v"] = 1;
    // Only the instance case sends its own instanceId "9", to show the dispatcher overwrites it
    // with the suffix.
    if (c.service == "echo-2") payload["instanceId"] = "9";
    Json::Value result;
    const auto failure = FailureOf([&] { result = client.SendRequest(c.service, "Get", payload); });
    EXPECT_EQ(failure.code, c.code) << c.service;
    if (c.code != 0) {
      EXPECT_TRUE(StartsWith(failure.text, "The service could not be found ('" + c.service + "').")) << failure.text;
      continue;
    }
    EXPECT_EQ(result["v"], 1) << c.service;
    // get() with a null default lets the cases without an instance compare equal to a null
    // expectation.
    EXPECT_EQ(result.get("instanceId", Json::Value()), c.instanceId) << c.service;
  }
  const auto calls = service->Calls();
  ASSERT_FALSE(calls.empty());
  // The last answered case ("echo-") shows the link's pid reaches the service and a live request
  // is not marked replayed.
  EXPECT_EQ(calls.back().clientPid, ClientPid);
  EXPECT_FALSE(calls.back().replayed);
}

TEST_P(ServiceDispatcherTest, RegistrationReplacesAndRemovalEmpties) {
  auto& client = Connect();
  // Neither an empty name nor a null service makes "nothing" answerable; it fails as unknown.
  dispatcher->RegisterService("", service);
  dispatcher->RegisterService("nothing", nullptr);
  EXPECT_EQ(FailureOf([&] { client.SendRequest("nothing", "Get", Json::Value()); }).code, 87);

  dispatcher->RegisterService("echo", service);
  auto successor = std::make_shared<TestService>("echo");
  // A second registration under the same name replaces the first: only the successor records the
  // Get.
  dispatcher->RegisterService("echo", successor);
  client.SendRequest("echo", "Get", Json::Value());
  EXPECT_TRUE(service->Calls().empty());
  EXPECT_EQ(successor->Calls().size(), 1u);

  dispatcher->UnregisterService("echo");
  EXPECT_EQ(dispatcher->GetService("echo"), nullptr);
  EXPECT_EQ(FailureOf([&] { client.SendRequest("echo", "Get", Json::Value()); }).code, 87);
}

TEST_P(ServiceDispatcherTest, ShutdownRefusesEveryRequest) {
  dispatcher->RegisterService("echo", service);
  auto& client = Connect();
  dispatcher->SetShuttingDown();
  // The shutdown refusal comes before name lookup, so even the unknown "nosuch" gets the shutdown
  // code, and the service records nothing.
  for (const char* name : {"echo", "echo-2", "nosuch"}) {
    const auto failure = FailureOf([&] { client.SendRequest(name, "Get", Json::Value()); });
    EXPECT_EQ(failure.code, 1115) << name;
    EXPECT_TRUE(StartsWith(failure.text, "The server is shutting down.")) << failure.text;
  }
  EXPECT_TRUE(service->Calls().empty());
}

TEST_P(ServiceDispatcherTest, ClosedGateRefusesOnlyAsyncMethods) {
  dispatcher->RegisterService("echo", service);
  dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
  auto& client = Connect();
  dispatcher->BlockAsyncRequests();
  struct Case {
    std::string method;
    int code;
  } cases[] = {{"ScanAsync", 1237}, {"Async", 1237}, {"Scan", 0}, {"async", 0}, {"ScanAsyncNow", 0}};
  for (const auto& c : cases) {
    const auto failure = FailureOf([&] { client.SendRequest("echo", c.method, Json::Value()); });
    EXPECT_EQ(failure.code, c.code) << c.method;
    if (c.code) {
      EXPECT_TRUE(StartsWith(failure.text, "The server is updating. Please retry.")) << failure.text;
    }
  }
  // Nothing async ran while the gate was closed, so waiting with a zero timeout reports true at
  // once.
  EXPECT_TRUE(dispatcher->WaitForAsyncRequests(0));
  dispatcher->UnblockAsyncRequests();
  EXPECT_EQ(FailureOf([&] { client.SendRequest("echo", "ScanAsync", Json::Value()); }).code, 0);
}

TEST_P(ServiceDispatcherTest, WaitForAsyncRequestsWaitsForTheRunningOnes) {
  dispatcher->RegisterService("echo", service);
  dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
  auto& client = Connect();
  // Sent without awaiting the reply, so the held request occupies a worker while the test
  // continues.
  client.SendRequestAsync("echo", "HoldAsync", Json::Value(), {});
  ASSERT_TRUE(service->WaitUntilRunning(1));

  dispatcher->BlockAsyncRequests();
  // Returns false while the held request runs, both with no wait and after 20 ms.
  EXPECT_FALSE(dispatcher->WaitForAsyncRequests(0));
  EXPECT_FALSE(dispatcher->WaitForAsyncRequests(20));
  // The held request keeps its worker; the connection still serves other requests.
  EXPECT_EQ(client.SendRequest("echo", "Get", "still served"), "still served");

  // Started before Release so the wait is seen to end when the held request finishes, well within
  // the 60000 limit.
  auto waited = std::async(std::launch::async, [&] { return dispatcher->WaitForAsyncRequests(60000); });
  service->Release();
  EXPECT_TRUE(waited.get());
}

TEST_P(ServiceDispatcherTest, AsyncRequestsAreBoundedPerConnectionAndConnectionsTakeTurns) {
  dispatcher->RegisterService("echo", service);
  dispatcher->EnableAsyncDispatch(1, nullptr, nullptr);
  auto& hog = Connect();
  auto& other = Connect();
  // Three times the per-connection bound, so the hog has far more pending than one worker can
  // take.
  constexpr int kSent = 3 * MaxAsyncRequestsPerConnection;
  for (int i = 0; i < kSent; ++i) hog.SendRequestAsync("echo", "HoldAsync", Json::Value(), {});
  ASSERT_TRUE(service->WaitUntilRunning(1));
  // Past its bound the hog's reading waits, its synchronous requests included.
  auto hogGet = std::async(std::launch::async, [&] { return hog.SendRequest("echo", "Get", "hog"); });
  auto otherAsync = std::async(std::launch::async, [&] { return other.SendRequest("echo", "GetAsync", "other"); });
  // Past the bound the hog's reader stops taking input, so its synchronous Get is still unanswered
  // after 300 ms.
  EXPECT_EQ(hogGet.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  service->Release();
  EXPECT_EQ(otherAsync.get(), "other");
  EXPECT_EQ(hogGet.get(), "hog");
  // Every hog hold, the hog's Get and the other's GetAsync are all eventually handled: kSent + 2
  // calls.
  ASSERT_TRUE(Eventually([&] { return service->Calls().size() == kSent + 2u; }));
  const auto calls = service->Calls();
  const auto turn = std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.method == "GetAsync"; });
  // The other connection's request ran within the first MaxAsyncRequestsPerConnection + 1 calls,
  // not after all of the hog's queued holds.
  EXPECT_LE(turn - calls.begin(), MaxAsyncRequestsPerConnection) << "waited behind the hog's requests";
}

TEST_P(ServiceDispatcherTest, AsyncDispatchIsEnabledOnce) {
  dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
  // A second enable throws system_error 1247 instead of replacing the pool.
  const auto failure = FailureOf([&] { dispatcher->EnableAsyncDispatch(2, nullptr, nullptr); });
  EXPECT_EQ(failure.code, 1247);
  EXPECT_TRUE(StartsWith(failure.text, "ServiceDispatcher::EnableAsyncDispatch already enabled; call once during setup"))
      << failure.text;
}

TEST_P(ServiceDispatcherTest, RefusedAsyncRequestRunsInline) {
  Logging::Testing::LogCapture log;
  dispatcher->RegisterService("echo", service);
  dispatcher->EnableAsyncDispatch(0, nullptr, nullptr);  // a pool without workers refuses every task
  auto& client = Connect();
  // The refused task is handled on the reading side and still answered; the enqueue failure is
  // logged once with the pool's own message.
  EXPECT_EQ(client.SendRequest("echo", "PingAsync", "inline"), "inline");
  EXPECT_EQ(log.Count("Async dispatch enqueue failed, handling inline: ThreadPool was not initialized yet"), 1u);
}

TEST_P(ServiceDispatcherTest, AsyncRequestsStayAnsweredWhileThePoolStops) {
  dispatcher->RegisterService("echo", service);
  dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
  auto& holder = Connect();
  auto& other = Connect();
  holder.SendRequestAsync("echo", "HoldAsync", Json::Value(), {});
  ASSERT_TRUE(service->WaitUntilRunning(1));

  // StopAsyncDispatch runs on its own thread while a held request occupies a worker.
  auto stopping = std::async(std::launch::async, [&] { dispatcher->StopAsyncDispatch(); });
  // Async requests from another connection are answered both during the stop and after it.
  EXPECT_EQ(other.SendRequest("echo", "PingAsync", "during", 10000), "during");
  service->Release();
  stopping.get();
  EXPECT_EQ(other.SendRequest("echo", "PingAsync", "after", 10000), "after");
}

TEST_P(ServiceDispatcherTest, ServiceFailuresBecomeErrorReplies) {
  Logging::Testing::LogCapture log;
  dispatcher->RegisterService("echo", service);
  auto& client = Connect();
  struct Case {
    std::string method;
    int code;
    unsigned lastError;
    int expected;
    std::string logged;
  } cases[] = {
      {"Throw", 5, 0, 5, "Request for service <echo> method <Throw> failed. Error: Administrator rights required"},
      {"ThrowPlain", 0, 1234, 1234, "Request for service <echo> method <ThrowPlain> failed. Error: no luck, LastError: 1234"},
      {"ThrowPlain", 0, 0, UnknownExceptionCode, "failed. Error: no luck, LastError: 0"},  // 0 would read as success
  };
  for (const auto& c : cases) {
    Json::Value payload;
    payload["code"] = c.code;
    payload["text"] = c.code ? "Administrator rights required" : "no luck";
    payload["lastError"] = c.lastError;
    const auto failure = FailureOf([&] { client.SendRequest("echo", c.method, payload); });
    EXPECT_EQ(failure.code, c.expected) << c.method;
    // In each case the reply text begins with the exception's message.
    EXPECT_TRUE(StartsWith(failure.text, payload["text"].asString())) << failure.text;
    EXPECT_EQ(log.Count(c.logged), 1u) << c.logged;
  }
  // Only the system_error case appends its code to the log line.
  EXPECT_EQ(log.Count(", ErrorCode: 5"), 1u);
}

TEST_P(ServiceDispatcherTest, EventsReachSubscribedConnectionsOnly) {
  dispatcher->RegisterService("echo", service);
  auto& subscriber = Connect();
  auto& instanceSubscriber = Connect();
  // A third connection that never subscribes; the publish counts below show it receives nothing.
  Connect();  // never subscribes

  std::mutex mutex;
  std::vector<std::string> got, instanceGot;
  // Callbacks run on a messenger thread, so the lists are guarded by the mutex.
  const EventCallback onEvent = [&](const Json::Value& data) {
    std::lock_guard lock(mutex);
    got.push_back(data.asString());
  };
  const EventCallback onInstanceEvent = [&](const Json::Value& data) {
    std::lock_guard lock(mutex);
    instanceGot.push_back(data.asString());
  };
  // Returns a copy taken under the lock, for comparison outside it.
  auto snapshot = [&](const std::vector<std::string>& list) {
    std::lock_guard lock(mutex);
    return list;
  };
  // Callbacks are passed by address, so they must stay alive until their events are delivered.
  subscriber.SubscribeEvent("echo", "Changed", &onEvent);
  instanceSubscriber.SubscribeEvent("echo-2", "Changed", &onInstanceEvent);
  // Both links report ClientPid, so the two recorded subscriptions are identical.
  EXPECT_EQ(service->Subscribes(), (std::vector<std::pair<std::uint32_t, std::string>>{{ClientPid, "Changed"},
                                                                                    {ClientPid, "Changed"}}));

  // Subscriptions are keyed by the full name: "echo" reaches only the plain subscriber, "echo-2"
  // only the instance subscriber, and an unsubscribed event name reaches none.
  EXPECT_EQ(service->Publish("echo", "Changed", "first"), 1);
  EXPECT_EQ(service->Publish("echo", "Other", "unwanted"), 0);
  EXPECT_EQ(service->Publish("echo-2", "Changed", "second"), 1);
  ASSERT_TRUE(Eventually([&] { return snapshot(instanceGot).size() == 1; }));
  EXPECT_EQ(snapshot(instanceGot), std::vector<std::string>{"second"});
  ASSERT_TRUE(Eventually([&] { return snapshot(got).size() == 1; }));
  EXPECT_EQ(snapshot(got), std::vector<std::string>{"first"});

  subscriber.UnsubscribeEvent("echo", "Changed", &onEvent);
  EXPECT_EQ(service->Subscribes().size(), 2u);  // the service hears of subscriptions only
  EXPECT_EQ(dispatcher->PublishEvent("echo", "Changed", "third"), 0);
}

// A service may refuse a subscription to one of its instances: the
// connection then holds none, and the refusal is the service's error.
TEST_P(ServiceDispatcherTest, AServiceMayRefuseASubscriptionToOneOfItsInstances) {
  class Guarded : public TestService {
   public:
    using TestService::TestService;
    // Throwing here refuses the subscription, and the throw's code becomes the client's error.
    void OnInstanceSubscribe(std::uint32_t, const std::string& instanceId, const std::string& eventName) override {
      if (instanceId == "locked")
        throw std::system_error(std::error_code(5, Platform::Win32Category()), "Administrator rights required");
      std::lock_guard lock(mutex);
      seen.push_back(instanceId + "." + eventName);
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  };
  auto guarded = std::make_shared<Guarded>("echo");
  dispatcher->RegisterService("echo", guarded);
  auto& client = Connect();
  std::atomic<int> received{0};
  const EventCallback count = [&](const Json::Value&) { ++received; };
  // The refused subscription reaches the client as code 5.
  EXPECT_EQ(FailureOf([&] { client.SubscribeEvent("echo-locked", "Changed", &count); }).code, 5);
  client.SubscribeEvent("echo-open", "Changed", &count);
  client.SubscribeEvent("echo", "Changed", &count);
  {
    std::lock_guard lock(guarded->mutex);
    // The plain "echo" subscription does not consult OnInstanceSubscribe.
    EXPECT_EQ(guarded->seen, std::vector<std::string>{"open.Changed"}) << "asked only for instances";
  }
  EXPECT_EQ(guarded->Publish("echo-locked", "Changed", "x"), 0) << "the refused subscription holds nothing";
  EXPECT_EQ(guarded->Publish("echo-open", "Changed", "y"), 1);
  // Delivered before the callback goes out of scope.
  EXPECT_TRUE(Eventually([&] { return received == 1; }));
}

// Service and method names are the client's text: a failure line repeats them
// escaped, so they cannot end the line and forge another.
TEST_P(ServiceDispatcherTest, ClientTextInAFailureLineCannotStartALine) {
  Logging::Testing::LogCapture log;
  auto& client = Connect();
  // A newline in the service name and a carriage return in the method would each end a log line if
  // written raw.
  EXPECT_EQ(FailureOf([&] { client.SendRequest("nosuch\n[error] forged", "Get\r", Json::Value()); }).code, 87);
  // Both characters appear escaped as \x0a and \x0d, and no captured line holds a raw newline.
  EXPECT_EQ(log.Count("Request for service <nosuch\\x0a[error] forged> method <Get\\x0d> failed."), 1u);
  EXPECT_EQ(log.Count("\n"), 0u);
}

TEST_P(ServiceDispatcherTest, ConnectionThatCannotTakeAnEventIsSkipped) {
  // A write channel that fails as a pipe does whose peer is gone but not yet noticed.
  struct Unwritable : IChannel {
    // Every write path ends in WriteText, which always throws code 232.
    void Write(const Message&) override { WriteText(""); }
    void WriteText(const std::string&) override {
      throw std::system_error(std::error_code(232, Platform::Win32Category()), "The connection was broken.");
    }
    // The blocking Read waits until CancelReadOperation, so the messenger's reader stays idle
    // until Stop, then sees end of file.
    Message Read() override {
      std::unique_lock lock(mutex);
      woken.wait(lock, [this] { return cancelled; });
      return MakeEofMessage();
    }
    Message Read(int) override { return MakeEofMessage(); }
    void Close() override {}
    void CancelReadOperation() override {
      std::lock_guard lock(mutex);
      cancelled = true;
      woken.notify_all();
    }
    std::mutex mutex;
    std::condition_variable woken;
    bool cancelled = false;
  };
  Logging::Testing::LogCapture log;
  dispatcher->RegisterService("echo", service);
  auto& healthy = Connect();
  // The healthy connection subscribes through a real request; the broken one subscribes directly
  // on its messenger, since it cannot answer.
  healthy.SendRequest("echo", std::string(SubscribeTag), EventPayload("E"));
  auto unwritable = std::make_shared<Unwritable>();
  auto broken = std::make_shared<Messenger>(unwritable, unwritable);
  dispatcher->Attach(broken);
  broken->OnSubscribeRequest(Request("echo", std::string(SubscribeTag)), "E");

  // The connection whose write fails is left out of the count and logged once; the healthy one
  // still gets the event.
  EXPECT_EQ(dispatcher->PublishEvent("echo", "E", Json::Value()), 1);
  EXPECT_EQ(log.Count("Failed to send notification. Error: The connection was broken."), 1u);
  broken->Stop();
}

TEST_P(ServiceDispatcherTest, SubscriptionsPerKeyAndConnectionAreLimited) {
  dispatcher->RegisterService("echo", service);
  auto& client = Connect();
  auto& other = Connect();
  // Each of MaxSubscriptionsPerKey subscriptions to the same key from one connection succeeds with
  // a null reply.
  for (int i = 0; i < MaxSubscriptionsPerKey; ++i)
    ASSERT_TRUE(client.SendRequest("echo", std::string(SubscribeTag), EventPayload("E")).isNull());
  const auto failure = FailureOf([&] { client.SendRequest("echo", std::string(SubscribeTag), EventPayload("E")); });
  // One more on that key and connection is refused with 347.
  EXPECT_EQ(failure.code, 347);
  EXPECT_TRUE(StartsWith(failure.text, "Too many subscribers")) << failure.text;
  // The limit is per connection: another connection can still subscribe to the same key.
  EXPECT_TRUE(other.SendRequest("echo", std::string(SubscribeTag), EventPayload("E")).isNull());
  // The count is two, one per connection, however many subscriptions the first connection holds.
  EXPECT_EQ(dispatcher->PublishEvent("echo", "E", Json::Value()), 2);
}

TEST_P(ServiceDispatcherTest, ReplayedCallsThrowWhatAClientWouldBeAnswered) {
  dispatcher->RegisterService("echo", service);
  // A replay has no connection. The instance suffix is still applied to an empty object payload,
  // and the call is marked replayed.
  dispatcher->ProcessRequest(nullptr, Request("echo-3", "Set", Json::Value(Json::objectValue)), true);
  const auto calls = service->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].replayed);
  EXPECT_EQ(calls[0].parameters["instanceId"], "3");

  struct Case {
    Message request;
    int code;
  } cases[] = {
      {Request("nosuch", "Set"), 87},
      {Request("echo", "Throw", [] {
         Json::Value p;
         p["code"] = 5;
         p["text"] = "Administrator rights required";
         return p;
       }()), 5},
      {Request("echo", std::string(SubscribeTag), EventPayload("E")), 50},  // no connection to hold it
      {Request("echo", std::string(UnsubscribeTag), EventPayload("E")), 50},
  };
  // A replayed request's failure is thrown to the caller as the code a client would get in its
  // reply.
  for (const auto& c : cases)
    EXPECT_EQ(FailureOf([&] { dispatcher->ProcessRequest(nullptr, c.request, true); }).code, c.code) << c.request.method;
  // Neither refused subscription reached the service.
  EXPECT_TRUE(service->Subscribes().empty());

  dispatcher->BlockAsyncRequests();  // a refused replay is only logged
  EXPECT_EQ(FailureOf([&] { dispatcher->ProcessRequest(nullptr, Request("echo", "SetAsync"), true); }).code, 0);
  dispatcher->SetShuttingDown();
  // Shutdown still refuses a replay, with a thrown 1115.
  EXPECT_EQ(FailureOf([&] { dispatcher->ProcessRequest(nullptr, Request("echo", "Set"), true); }).code, 1115);
}

TEST_P(ServiceDispatcherTest, ConnectionsAreServedInParallel) {
  dispatcher->RegisterService("echo", service);
  auto& first = Connect();
  auto& second = Connect();
  // The Meet from the first connection waits for the second, so both must be handled at once.
  auto meeting = std::async(std::launch::async, [&] { return first.SendRequest("echo", "Meet", "first"); });
  EXPECT_EQ(second.SendRequest("echo", "Meet", "second"), "second");
  EXPECT_EQ(meeting.get(), "first");
}

// A subscriber that stops reading fills its pipe; what does not fit waits for
// its own writer, so nobody waits on it, the publisher included. Once more
// than the bound would wait, the subscriber is dropped.
TEST(ServiceDispatcherPublish, SubscriberThatDoesNotReadHoldsUpNobodyAndIsDroppedPastTheBound) {
  // Uses real named pipes, not the fixture, so one pipe's reading end can be left unread.
  Platform::Testing::TempSystemRoot root;
  Logging::Testing::LogCapture log;
  auto dispatcher = std::make_shared<ServiceDispatcher>(std::make_shared<NoChecks>());
  auto channel = [](HANDLE pipe) {
    return std::make_shared<NamedPipeChannel>(pipe, ClientPid, nullptr, std::make_unique<JsonMessageSerializer>());
  };
  auto [requestsServer, requestsClient] = Messaging::Testing::ConnectedPipe();
  auto [eventsServer, eventsClient] = Messaging::Testing::ConnectedPipe();  // eventsServer is never read
  // Requests arrive on one pipe while events go out on another whose far end is never read.
  auto stalled = std::make_shared<Messenger>(channel(requestsServer), channel(eventsClient));
  dispatcher->Attach(stalled);
  stalled->OnSubscribeRequest(Request("echo", std::string(SubscribeTag)), "Big");

  const std::string big(MaxOutgoingBacklog, 'x');  // more than the pipe holds
  // The payload is larger than the pipe holds, yet the publisher must not wait for the subscriber
  // to read.
  auto publisher = std::async(std::launch::async, [&] { return dispatcher->PublishEvent("echo", "Big", big); });
  ASSERT_EQ(publisher.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the publisher waited";
  // The event counts as delivered once it is taken into the subscriber's backlog.
  EXPECT_EQ(publisher.get(), 1) << "taken, to be sent as the subscriber reads";
  ASSERT_TRUE(Eventually([&] {
    int queued = 0;  // looked at on the socket, as a peek would take the bytes in and free the writer
    return ::ioctl(Platform::FdFromHandle(eventsServer), FIONREAD, &queued) == 0 && queued > 0;
  }));

  Link link = MakeLink(Transport::NamedPipe, ClientPid);
  auto fresh = std::make_shared<Messenger>(link.reading, link.writing);
  // Attaching a new connection must not wait on the stalled one either.
  auto attaching = std::async(std::launch::async, [&] { dispatcher->Attach(fresh); });
  EXPECT_EQ(attaching.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Attach waited";
  attaching.get();

  // One more would make the backlog grow past its bound.
  EXPECT_EQ(dispatcher->PublishEvent("echo", "Big", big), 0);
  // A second big event would push the backlog past its bound, so the stalled connection is
  // dropped, with one drop line and one send failure logged.
  EXPECT_EQ(log.Count("Connection dropped: the client does not read"), 1u);
  EXPECT_EQ(log.Count("Failed to send notification. Error: "), 1u);
  EXPECT_TRUE(Eventually([&] { return !stalled->IsConnected(); }));
  // After the drop the connection holds no subscription, so even a small event reaches no one.
  EXPECT_EQ(dispatcher->PublishEvent("echo", "Big", "small"), 0) << "a dropped subscriber takes nothing more";
  fresh->Stop();
  stalled->Stop();
  // The fixture does not own these raw pipe ends, so the test closes them itself.
  CloseHandle(eventsServer);
  CloseHandle(requestsClient);
}

// Each parameterised test runs once over the in-memory transport and once over named pipes, named
// by TransportName.
INSTANTIATE_TEST_SUITE_P(Transports, ServiceDispatcherTest, ::testing::Values(Transport::Memory, Transport::NamedPipe),
                         Messaging::Testing::TransportName);

/*
 * Checks Messenger over each transport the test parameter names, with a server Messenger on a
 * link's reading and writing ends and a client on its peer ends. The tests cover several areas:
 * request and reply matching, ids shared across connections, error replies turned into
 * std::system_error, time-outs, closing and EOF, text that is not a message, and subscriptions
 * counted per key. The remaining tests cover disconnect reports, restarting, and the event trace
 * with its password masking. Most tests wait with Eventually, because each Messenger reads on its
 * own thread.
 */
#include "messaging/messenger.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/trace_provider.h"
#include "messaging/tests/link.h"
#include "platform/testing/temp_root.h"

using namespace Messaging;
using Messaging::Testing::Eventually;
using Messaging::Testing::Link;
using Messaging::Testing::MakeLink;
using Messaging::Testing::Transport;

namespace {

// Answers every request with its payload plus what the request looked like on arrival.
void AddEcho(Messenger& server) {
  // The handler captures the server by reference and replies on it. Copying the request keeps its
  // id, service and method, so the client receives the reply as the answer to that request.
  server.AddRequestHandler([&server](const Message& request) {
    Message reply = request;
    // The id is stored as UInt64 so the test can read it back with asUInt64 and compare ids across
    // connections.
    reply.payload["id"] = Json::UInt64(request.id);
    // This is the client pid the receiving side stamped on the request; the first test expects
    // 4242 here.
    reply.payload["pid"] = request.clientPid;
    reply.payload["service"] = request.service;
    reply.payload["method"] = request.method;
    server.SendMessage(reply);
  });
}

// Runs the call and returns the code of the std::system_error it throws, copying what() into text
// when one is given. It returns an empty code (value 0) when nothing is thrown. Any other
// exception type passes through to the test.
std::error_code ErrorOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const std::system_error& e) {
    if (text) *text = e.what();
    return e.code();
  }
  return {};
}

// Builds a message with a null payload; it serves both as a raw request written to a peer and,
// with id 0, as an event.
Message Request(std::uint64_t id, const std::string& service, const std::string& method) {
  Message request;
  request.id = id;
  request.service = service;
  request.method = method;
  return request;
}

// Members are built in declaration order, so the temporary system root exists before the link is
// made and is removed after it. Messengers declared inside a test body are destroyed before either
// member.
class MessengerTest : public ::testing::TestWithParam<Transport> {
 protected:
  Platform::Testing::TempSystemRoot root;
  Link link = MakeLink(GetParam());
};

}  // namespace

TEST_P(MessengerTest, RequestsGetTheirRepliesAndIdsAreUniqueAcrossConnections) {
  Link second = MakeLink(GetParam());
  Messenger server1(link.reading, link.writing), client1(link.peerReading, link.peerWriting);
  Messenger server2(second.reading, second.writing), client2(second.peerReading, second.peerWriting);
  AddEcho(server1);
  AddEcho(server2);

  Json::Value payload;
  // The backslashes and quotes check that the serializer's escaping survives the round trip.
  payload["path"] = "C:\\Temp\\a \"b\".txt";
  const auto first = client1.SendRequest("fileexclusion", "AddExcludedPath", payload);
  EXPECT_EQ(first["path"], payload["path"]);
  EXPECT_EQ(first["service"], "fileexclusion");
  EXPECT_EQ(first["method"], "AddExcludedPath");
  EXPECT_EQ(first["pid"], 4242);
  EXPECT_GE(first["id"].asUInt64(), 999u);

  const auto other = client2.SendRequest("x", "Y", Json::Value());
  const auto third = client1.SendRequest("x", "Y", Json::Value());
  // Ids come from one counter shared by every Messenger, not one per connection. For example, if
  // the first request got N, the request on the other link gets N+1 and the next one on the first
  // link gets N+2.
  EXPECT_EQ(other["id"].asUInt64(), first["id"].asUInt64() + 1);
  EXPECT_EQ(third["id"].asUInt64(), first["id"].asUInt64() + 2);
}

TEST_P(MessengerTest, ErrorRepliesBecomeSystemErrorsOfTheirCode) {
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  server.AddRequestHandler([&server](const Message& request) {
    // The error reply is built from the code and text the client put in its payload, so each case
    // chooses what comes back.
    server.SendMessage(Messenger::CreateErrorResponse(request, request.payload["text"].asString(),
                                                      request.payload["code"].asInt()));
  });
  struct Case {
    int code;
    std::string text;
    int expected;
  } cases[] = {
      {5, "Administrator rights required", 5},
      {1115, "The server is shutting down.", 1115},
      {0, "no number behind this failure", UnknownExceptionCode},  // 0 would read as success
  };
  // rfind with position 0 tests a prefix, so what() may carry more text after the error text.
  for (const auto& c : cases) {
    Json::Value payload;
    payload["code"] = c.code;
    payload["text"] = c.text;
    std::string text;
    // The code 0 case expects UnknownExceptionCode instead, because a zero error code would not
    // read as a failure.
    EXPECT_EQ(ErrorOf([&] { client.SendRequest("s", "M", payload); }, &text).value(), c.expected) << c.text;
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
  }
}

TEST_P(MessengerTest, TimedOutRequestLeavesTheConnectionUsable) {
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  std::mutex mutex;
  std::vector<Message> unanswered;
  // Slow requests are kept and never answered; any other request is echoed unchanged.
  server.AddRequestHandler([&](const Message& request) {
    if (request.method == "Slow") {
      std::lock_guard lock(mutex);
      unanswered.push_back(request);
      return;
    }
    server.SendMessage(request);
  });

  // Each of the three time-outs ends in the same time-out error, so 0 and -1 also return instead
  // of blocking forever.
  for (int timeout : {50, 0, -1}) {
    std::string text;
    EXPECT_EQ(ErrorOf([&] { client.SendRequest("s", "Slow", Json::Value(), timeout); }, &text).value(), 1460);
    EXPECT_EQ(text.rfind("Request timed out", 0), 0u) << text;
  }
  // This waits until the server holds all three Slow requests, so the late reply below is sent
  // after every one of them arrived.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return unanswered.size() == 3;
  }));
  // A late reply must not pass for the answer to the next request.
  Message late = unanswered.front();
  late.payload = "late";
  // The late reply carries the id of the first Slow request, which the client no longer waits for;
  // the next request must still get its own answer.
  server.SendMessage(late);
  EXPECT_EQ(client.SendRequest("s", "Fast", "fresh", 5000), "fresh");
  EXPECT_TRUE(client.IsConnected());
}

TEST_P(MessengerTest, ClosedConnectionRefusesAndFailsWaitingRequests) {
  auto server = std::make_unique<Messenger>(link.reading, link.writing);
  Messenger client(link.peerReading, link.peerWriting);
  std::promise<void> arrived;
  // The handler only signals that the request arrived and never replies, so the client can end
  // only through the close.
  server->AddRequestHandler([&](const Message&) { arrived.set_value(); });

  // With no time-out given, the request blocks until the connection ends, so it runs on its own
  // thread.
  auto waiting = std::async(std::launch::async, [&] {
    std::string text;
    auto code = ErrorOf([&] { client.SendRequest("s", "NeverAnswered", Json::Value()); }, &text);
    return std::make_pair(code.value(), text);
  });
  // Waiting for arrival first makes the error come from a close during the wait, not from a
  // refusal before sending.
  arrived.get_future().wait();
  server->Stop();
  const auto [code, text] = waiting.get();
  EXPECT_EQ(code, 1236);
  EXPECT_EQ(text.rfind("Connection closed while waiting for response.", 0), 0u) << text;

  // After the client has seen the disconnect, new requests are refused at once with the same code
  // but a different text.
  EXPECT_TRUE(Eventually([&] { return !client.IsConnected(); }));
  std::string refused;
  EXPECT_EQ(ErrorOf([&] { client.SendRequest("s", "M", Json::Value()); }, &refused).value(), 1236);
  EXPECT_EQ(refused.rfind("Connection already closed", 0), 0u) << refused;
}

TEST_P(MessengerTest, PeerEofEndsTheConnectionAndIsAnswered) {
  Messenger messenger(link.reading, link.writing);
  // An EOF message sent into the messenger is answered with an EOF back to the peer, and the
  // messenger then disconnects.
  link.peerWriting->Write(MakeEofMessage());
  EXPECT_TRUE(IsEofMessage(link.peerReading->Read()));
  EXPECT_TRUE(Eventually([&] { return !messenger.IsConnected(); }));
}

TEST_P(MessengerTest, TextThatIsNoMessage) {
  struct Case {
    std::string text;
    bool readingGoesOn;
  } cases[] = {
      {"{}", true},      // no service: error reply 87, next message still read
      {"[1]", false},    // not an object: reading ends
  };
  for (const auto& c : cases) {
    // Each case gets a fresh link, because a case that ends reading would leave the shared link
    // closed.
    Link fresh = MakeLink(GetParam());
    Messenger messenger(fresh.reading, fresh.writing);
    std::promise<std::uint64_t> handled;
    messenger.AddRequestHandler([&](const Message& request) { handled.set_value(request.id); });
    // inject puts raw text on the link past the serializer, so a text that is not a valid message
    // can arrive.
    fresh.inject(c.text);
    if (!c.readingGoesOn) {
      EXPECT_TRUE(Eventually([&] { return !messenger.IsConnected(); })) << c.text;
      continue;
    }
    // The error reply has id 0 and an empty service because nothing usable was parsed from "{}".
    const Message answer = fresh.peerReading->Read();
    EXPECT_EQ(answer.id, 0u);
    EXPECT_EQ(answer.service, "");
    EXPECT_EQ(answer.error["code"], 87) << c.text;
    // A real request is handled after the bad text, which shows that the reader kept going.
    fresh.peerWriting->Write(Request(77, "s", "M"));
    EXPECT_EQ(handled.get_future().get(), 77u);
  }
}

TEST_P(MessengerTest, SubscriptionsOfOneKeyShareOneRequest) {
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  std::atomic<int> subscribes{0}, unsubscribes{0};
  // The handler counts subscribe and unsubscribe requests and records them in the server's per-key
  // subscription table. It then replies with a null payload so the client's SubscribeEvent and
  // UnsubscribeEvent calls return.
  server.AddRequestHandler([&](const Message& request) {
    const auto event = request.payload["eventName"].asString();
    if (request.method == SubscribeTag) {
      ++subscribes;
      server.OnSubscribeRequest(request, event);
    } else if (request.method == UnsubscribeTag) {
      ++unsubscribes;
      server.OnUnsubscribeRequest(request, event);
    }
    Message reply = request;
    reply.payload = Json::Value();
    server.SendMessage(reply);
  });
  std::mutex mutex;
  std::vector<int> firstSeen, secondSeen;
  // Callbacks are registered by address, so first and second must outlive their subscriptions;
  // each one appends the event's n to its own list under the mutex.
  auto recorder = [&](std::vector<int>& seen) {
    return EventCallback([&](const Json::Value& data) {
      std::lock_guard lock(mutex);
      seen.push_back(data["n"].asInt());
    });
  };
  const EventCallback first = recorder(firstSeen), second = recorder(secondSeen);
  // The return value tells whether the server had any subscriber for the service and event.
  auto publish = [&](int n) {
    Message event = Request(0, "fileexclusion", "ConfigurationChanged");
    event.payload["n"] = n;
    return server.SendEventIfSubscribed(event);
  };
  // Returns a copy taken under the lock, so the test never reads a list while a callback appends
  // to it.
  auto seen = [&](const std::vector<int>& list) {
    std::lock_guard lock(mutex);
    return list;
  };

  client.SubscribeEvent("fileexclusion", "ConfigurationChanged", &first);
  client.SubscribeEvent("fileexclusion", "ConfigurationChanged", &second);
  // The second callback on the same key sends no request of its own, so the server sees one
  // subscribe.
  EXPECT_EQ(subscribes, 1);
  ASSERT_TRUE(publish(1));
  ASSERT_TRUE(Eventually([&] { return seen(secondSeen).size() == 1; }));
  EXPECT_EQ(seen(firstSeen), std::vector<int>{1});

  client.UnsubscribeEvent("fileexclusion", "ConfigurationChanged", &first);
  // One callback is still registered, so removing the other sends no unsubscribe, and publish(2)
  // reaches only the second callback.
  EXPECT_EQ(unsubscribes, 0);
  ASSERT_TRUE(publish(2));
  ASSERT_TRUE(Eventually([&] { return seen(secondSeen).size() == 2; }));
  EXPECT_EQ(seen(firstSeen), std::vector<int>{1});

  client.UnsubscribeEvent("fileexclusion", "ConfigurationChanged", &second);
  // Removing the last callback sends the one unsubscribe, after which the server has no subscriber
  // and publish returns false.
  EXPECT_EQ(unsubscribes, 1);
  EXPECT_FALSE(publish(3));
}

TEST_P(MessengerTest, PeerSubscriptionsAreCountedPerKeyUpToTheLimit) {
  Messenger messenger(link.reading, link.writing);
  auto subscribed = [&](const std::string& service) {
    // SendEventIfSubscribed looks up the event's service and method, and returns whether a
    // subscription exists for that key.
    return messenger.SendEventIfSubscribed(Request(0, service, "ThreatFound"));
  };
  const Message request = Request(1, "scanner-2", "");
  // The same request subscribes MaxSubscriptionsPerKey times; each call adds one to the key's
  // count.
  for (int i = 0; i < MaxSubscriptionsPerKey; ++i) messenger.OnSubscribeRequest(request, "ThreatFound");
  std::string text;
  // One subscription past the limit throws code 347 instead of adding.
  EXPECT_EQ(ErrorOf([&] { messenger.OnSubscribeRequest(request, "ThreatFound"); }, &text).value(), 347);
  EXPECT_EQ(text.rfind("Too many subscribers", 0), 0u) << text;

  EXPECT_TRUE(subscribed("scanner-2"));
  EXPECT_FALSE(subscribed("scanner"));  // the suffix is part of the key

  messenger.OnUnsubscribeRequest(Request(2, "never", ""), "ThreatFound");  // harmless
  // The count goes down one at a time. After Max subscribes and Max-1 unsubscribes, one
  // subscription is left, so the key stays subscribed until the last removal.
  for (int i = 0; i < MaxSubscriptionsPerKey - 1; ++i) messenger.OnUnsubscribeRequest(request, "ThreatFound");
  EXPECT_TRUE(subscribed("scanner-2"));
  messenger.OnUnsubscribeRequest(request, "ThreatFound");
  EXPECT_FALSE(subscribed("scanner-2"));

  messenger.OnSubscribeRequest(request, "ThreatFound");
  // Stop clears the table, so a fresh subscription does not outlive it.
  messenger.Stop();
  EXPECT_FALSE(subscribed("scanner-2"));
}

TEST_P(MessengerTest, ReplyOnBrokenPipeReportsOneDisconnect) {
  Logging::Testing::LogCapture log;
  std::mutex mutex;
  std::vector<std::string> reports;
  std::atomic<int> listenerCalls{0};
  std::promise<void> arrived, peerGone;
  {
    // The third argument is a listener called on disconnect, and the fourth receives each
    // disconnect report line.
    Messenger messenger(
        link.reading, link.writing, [&] { ++listenerCalls; },
        [&](const std::string& line) {
          std::lock_guard lock(mutex);
          reports.push_back(line);
        });
    // The handler holds its reply until the peer's reading end is closed, so the reply meets a
    // broken pipe.
    messenger.AddRequestHandler([&](const Message& request) {
      arrived.set_value();
      peerGone.get_future().wait();
      messenger.SendMessage(request);
    });
    link.peerWriting->Write(MakeHelloMessage("ignored"));  // not counted
    link.peerWriting->Write(Request(7, "s", "M"));
    arrived.get_future().wait();
    // Closing the peer's reading end is what breaks the messenger's connection.
    link.peerReading->Close();
    peerGone.set_value();
    ASSERT_TRUE(Eventually([&] { return !messenger.IsConnected(); }));
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(": DISCONNECT - Reason: Read failed (pipe error), Error: "), std::string::npos) << reports[0];
  // Only the request counts as processed; the Hello written before it does not.
  EXPECT_NE(reports[0].find(", MessagesProcessed: 1"), std::string::npos) << reports[0];
  EXPECT_EQ(listenerCalls, 1);
  // The disconnect appears once in the log as well as once in the report callback.
  EXPECT_EQ(log.Count("DISCONNECT"), 1u);
}

TEST_P(MessengerTest, OwnStopIsNoDisconnect) {
  Logging::Testing::LogCapture log;
  int reports = 0;
  {
    // A null listener is allowed; only the report callback is counted.
    Messenger messenger(link.reading, link.writing, nullptr, [&](const std::string&) { ++reports; });
    messenger.Stop();
    EXPECT_FALSE(messenger.IsConnected());
    EXPECT_TRUE(IsEofMessage(link.peerReading->Read()));  // the peer is told
  }
  // A stop the messenger made itself produces no disconnect report and no DISCONNECT log line.
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(log.Count("DISCONNECT"), 0u);
}

TEST_P(MessengerTest, StartsOnlyWhenStopped) {
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  try {
    // Start on a messenger that is already running throws std::runtime_error and leaves it
    // running.
    server.Start(link.reading, link.writing);
    ADD_FAILURE() << "a running messenger started again";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Can't start a running messenger");
  }
  AddEcho(server);
  // Both ends are stopped before being restarted on a fresh link.
  server.Stop();
  client.Stop();
  Link fresh = MakeLink(GetParam());
  server.Start(fresh.reading, fresh.writing);
  AddEcho(server);  // a stop drops the handlers
  client.Start(fresh.peerReading, fresh.peerWriting);
  // The echo reply repeats the method, so "M" shows that the restarted pair carries requests
  // again.
  EXPECT_EQ(client.SendRequest("s", "M", Json::Value(Json::objectValue))["method"], "M");
}

TEST_P(MessengerTest, MessagesAreTracedWhileASessionWantsThem) {
  using Platform::EventTrace::ReadTraceMessages;
  Velqa::RegisterTraceProvider();
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  AddEcho(server);
  // This request completes before tracing is enabled, so it should leave at most a late record.
  client.SendRequest("s", "Quiet", Json::Value(Json::objectValue));
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(Velqa::kTraceProviderControlGuid, 4, 1));
  client.SendRequest("s", "Loud", Json::Value(Json::objectValue));
  // Each record's method and number. The server traces a reply once it is posted,
  // so its reply to "Quiet" may be traced after the client had it and the session
  // began; nothing else of "Quiet" is.
  const auto traced = [] {
    // A multiset is used because the same method and record number occur more than once, once per
    // side.
    std::multiset<std::pair<std::string, USHORT>> records;
    for (const auto& record : ReadTraceMessages(Velqa::kTraceProviderControlGuid)) {
      EXPECT_EQ(record.messageGuid, Velqa::kMessengerTraceGuid);
      EXPECT_EQ(record.arguments.size(), 1u);
      const std::string text(record.arguments.at(0).begin(), record.arguments.at(0).end());
      std::string method;
      for (const char* name : {"Loud", "Quiet"})
        if (text.find(std::string(R"("method":")") + name + '"') != std::string::npos) method = name;
      records.emplace(method, record.number);
    }
    return records;
  };
  // Sent and received on both sides: request and reply.
  ASSERT_TRUE(Eventually([&] {
    const auto records = traced();
    // Loud must appear twice with number 10 and twice with number 11, because the request and the
    // reply are each traced once by the side that sends and once by the side that receives.
    return records.count({"Loud", 10}) == 2 && records.count({"Loud", 11}) == 2;
  }));
  const auto records = traced();
  // Besides the four Loud records, the only record allowed is a Quiet one with number 11, and
  // there may be at most one of it.
  EXPECT_EQ(records.size(), 4 + records.count({"Quiet", 11}));
  EXPECT_LE(records.count({"Quiet", 11}), 1u);
  Platform::EventTrace::DisableProvider(Velqa::kTraceProviderControlGuid);
  Velqa::UnregisterTraceProvider();
}

TEST_P(MessengerTest, TheTraceMasksEveryPasswordOfTheConfigurationService) {
  using Platform::EventTrace::ReadTraceMessages;
  Velqa::RegisterTraceProvider();
  Messenger server(link.reading, link.writing), client(link.peerReading, link.peerWriting);
  AddEcho(server);
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(Velqa::kTraceProviderControlGuid, 4, 1));
  Json::Value payload;
  payload["value"]["server"] = "proxy.example.com";
  payload["value"]["password"] = "secret1";
  // append returns the new array element, so this puts a numeric password inside a list, one level
  // deeper than the first.
  payload["value"]["list"].append(Json::Value())["password"] = 987654321;
  const Json::Value reply = client.SendRequest("configuration", "SetProxySettings", payload);
  // The client still gets the real password back; masking applies only to the trace text.
  EXPECT_EQ(reply["value"]["password"], "secret1") << "only the trace is masked";
  // Four records are expected: the request and the reply, each traced on send and on receive.
  ASSERT_TRUE(Eventually([] { return ReadTraceMessages(Velqa::kTraceProviderControlGuid).size() == 4; }));
  for (const auto& record : ReadTraceMessages(Velqa::kTraceProviderControlGuid)) {
    const std::string text(record.arguments[0].begin(), record.arguments[0].end());
    EXPECT_EQ(text.find("secret1"), std::string::npos) << text;
    EXPECT_EQ(text.find("987654321"), std::string::npos) << text;
    // Both the seven-character string and the nine-digit number are replaced. The mask is a fixed
    // run of asterisks, so its length does not follow the secret's length.
    EXPECT_NE(text.find(R"("password":"***********")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("server":"proxy.example.com")"), std::string::npos) << text;
  }
  Platform::EventTrace::DisableProvider(Velqa::kTraceProviderControlGuid);
  Velqa::UnregisterTraceProvider();
}

TEST_P(MessengerTest, OnePublicationGoesToEverySubscribedPeerAsTheSameText) {
  using Platform::EventTrace::ReadTraceMessages;
  Link other = MakeLink(GetParam());
  // The second messenger has no subscriptions, so the same publication must not be sent there.
  Messenger subscribed(link.reading, link.writing), unsubscribed(other.reading, other.writing);
  subscribed.OnSubscribeRequest(Request(1, "scanner", ""), "ThreatFound");
  Json::Value data;
  data["path"] = "C:\\eicar.com";
  // The publication is built once, and its Text is the serialized form that every subscribed send
  // uses.
  EventPublication publication("scanner", "ThreatFound", data);
  Velqa::RegisterTraceProvider();
  ASSERT_TRUE(Platform::EventTrace::EnableProvider(Velqa::kTraceProviderControlGuid, 4, 1));

  // A messenger without a subscription returns false and writes nothing, so it adds no trace
  // record.
  EXPECT_FALSE(unsubscribed.SendEventIfSubscribed(publication));
  EXPECT_TRUE(subscribed.SendEventIfSubscribed(publication));
  const Message received = link.peerReading->Read();
  // Events carry id 0, which sets them apart from replies to requests.
  EXPECT_EQ(received.id, 0u);
  EXPECT_EQ(received.service, "scanner");
  EXPECT_EQ(received.method, "ThreatFound");
  EXPECT_EQ(received.payload, data);
  Message event;
  event.service = "scanner";
  event.method = "ThreatFound";
  event.payload = data;
  // The shared text must match what serializing an equivalent single event gives, so a peer cannot
  // tell the two apart.
  EXPECT_EQ(publication.Text(), JsonMessageSerializer().Serialize(event)) << "the text a single send would make";
  const auto records = ReadTraceMessages(Velqa::kTraceProviderControlGuid);
  ASSERT_EQ(records.size(), 1u) << "only the subscribed peer's send is traced";
  // Number 11 is the record of a send, since this single record comes from the subscribed
  // messenger's send.
  EXPECT_EQ(records[0].number, 11);
  const std::string traced(records[0].arguments[0].begin(), records[0].arguments[0].end());
  EXPECT_STREQ(traced.c_str(), publication.Text().c_str());  // a text argument ends in its zero
  Platform::EventTrace::DisableProvider(Velqa::kTraceProviderControlGuid);
  Velqa::UnregisterTraceProvider();
}

// Every test runs twice, over the in-memory transport and over named pipes; TransportName gives
// each run its name.
INSTANTIATE_TEST_SUITE_P(Transports, MessengerTest, ::testing::Values(Transport::Memory, Transport::NamedPipe),
                         Messaging::Testing::TransportName);

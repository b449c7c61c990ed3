/*
 * Checks Server, which accepts named-pipe clients and sets each one up before a ServiceDispatcher
 * with an echo service serves it. In the set-up, the client sends its pid and a pipe handle value
 * as two messages, and the server writes a Hello with a token through that handle. The client must
 * answer with the same token and a compatible protocol version; the server then sends Accept and
 * raises connectedEvent. RawClient performs these steps by hand, so that each one can fail. The
 * fixture sets the time-scale variable before any server starts and removes the server before
 * unsetting it.
 */
#include "messaging/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "common/scoped.h"
#include "common/testing/log_capture.h"
#include "messaging/client_connection.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "messaging/testing/echo_service.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace Messaging {
namespace {

constexpr char kServerName[] = "\\\\.\\pipe\\Server.Tests";
// The same pipe name in wide characters, for the calls that open the client end.
constexpr wchar_t kWideName[] = L"\\\\.\\pipe\\Server.Tests";

using ConnectedHandler = IEvent<std::shared_ptr<Messenger>>::Handler;

// Waits of the tests' own reads: the time scale the fixture sets makes them 10 s.
constexpr int kWaitMs = 500000;

// A client that speaks the protocol by hand, so that each step can go wrong.
class RawClient {
 public:
  // The named pipe carries the client's requests. The anonymous pipe made here receives the
  // server's Hello and Accept, through the write end whose handle value SendProof offers.
  RawClient() {
    pipe = CreateFileW(kWideName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
    requests = std::make_unique<NamedPipeChannel>(pipe, 0, nullptr, std::make_unique<JsonMessageSerializer>());
    HANDLE readEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    replies = std::make_unique<NamedPipeChannel>(readEnd, 0, nullptr, std::make_unique<JsonMessageSerializer>());
  }
  ~RawClient() { CloseHandle(writeEnd); }

  void Send(const std::string& bytes) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  }
  // The pid and the handle value go as two separate pipe messages of 4 and 8 bytes.
  void SendProof(std::uint32_t pid, HANDLE handle) {
    Send(std::string(reinterpret_cast<const char*>(&pid), 4));
    const auto value = reinterpret_cast<std::uint64_t>(handle);
    Send(std::string(reinterpret_cast<const char*>(&value), 8));
  }
  // The token of the server's Hello.
  std::string ReadHello() {
    // The Hello arrives on the anonymous pipe, not on the named pipe.
    const Message hello = replies->Read(kWaitMs);
    EXPECT_TRUE(IsHelloMessage(hello)) << hello.service;
    return hello.payload["token"].asString();
  }
  // Waits until the server closes its end; true when nothing came before that.
  bool ClosedWithoutData() {
    char byte;
    DWORD read = 0;
    // ReadFile blocks until data comes or the server closes; only a broken-pipe failure with
    // nothing read counts.
    return !ReadFile(pipe, &byte, 1, &read, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
  }

  HANDLE pipe = nullptr;
  HANDLE writeEnd = nullptr;
  std::unique_ptr<NamedPipeChannel> requests;
  std::unique_ptr<NamedPipeChannel> replies;
};

Message HelloAnswer(const std::string& token, const std::string& version = "1.0") {
  Message answer = MakeHelloMessage(token);
  answer.payload["protocol_version"] = version;
  answer.payload["client_sdk_version"] = "test";
  return answer;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json::Value JsonText(const std::string& text) {
  Json::Value payload;
  payload["text"] = text;
  return payload;
}

// Set-up time-outs of 300 s: silent connections outlast anything a test does,
// and a loaded machine never makes a handshake time out.
constexpr char kLongTimeScale[] = "30";
// For the tests of the time-out itself: the 10 s handshake waits take 200 ms.
constexpr char kShortTimeScale[] = "0.02";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { ::setenv("TARVEX_TIME_SCALE", kLongTimeScale, 1); }
  ~ServerTest() override {
    // The server goes first, so its threads stop while the time-scale variable still holds.
    server.reset();
    ::unsetenv("TARVEX_TIME_SCALE");
  }

  void Make(std::shared_ptr<INamedPipeSecurity> check = nullptr, Interceptor interceptor = [](InterceptId) {}) {
    dispatcher = std::make_shared<ServiceDispatcher>(nullptr);
    // Two threads run requests asynchronously, which the EchoAsync method needs.
    dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
    dispatcher->RegisterService("echo", std::make_shared<Testing::EchoService>());
    server = std::make_unique<Server>(
        kServerName, std::move(check),
        [this](const std::string& name, std::map<std::string, std::string>&& properties, bool, bool, bool) {
          std::lock_guard lock(usageMutex);
          // Each usage report is kept as its name plus the "Error message" property, under a lock
          // because set-up threads call it.
          usage.push_back(name + ": " + properties["Error message"]);
        },
        std::move(interceptor));
    // The dispatcher is attached after construction and before Run, so every connection reaches
    // the echo service.
    server->dispatcher = dispatcher;
  }
  void Start() {
    Make();
    server->Run();
  }

  // Waits for a log line that contains `text`.
  bool Logged(const std::string& text, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls every 5 ms, matching any line that contains the text.
    while (log.Count(text) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until `count` log lines are exactly `text`.
  // On failure it shows what the log holds instead, each distinct line with its count.
  ::testing::AssertionResult LoggedTimes(const std::string& text, size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto lines = log.Lines();
      // Unlike Logged, only exact message matches count, and the wait is up to 60 seconds.
      if (static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                            [&](const auto& line) { return line.message == text; })) >= count)
        return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > end) {
        std::map<std::string, size_t> seen;
        for (const auto& line : lines) ++seen[line.message];
        auto failure = ::testing::AssertionFailure() << "the log holds:";
        for (const auto& [message, times] : seen) failure << "\n  " << times << "x " << message;
        return failure;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static void ExpectEcho(const std::shared_ptr<Messenger>& client, const std::string& method = "Echo") {
    // The echo service must return the payload unchanged within 5 seconds.
    EXPECT_EQ(client->SendRequest("echo", method, JsonText("ping"), 5000), JsonText("ping"));
  }

  Logging::Testing::LogCapture log;
  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<ServiceDispatcher> dispatcher;
  std::unique_ptr<Server> server;
  std::mutex usageMutex;
  std::vector<std::string> usage;
};

TEST_F(ServerTest, ClientsCallTheServiceAndReceiveTheEventsTheyAskedFor) {
  Make();
  std::vector<std::shared_ptr<Messenger>> connected;
  ConnectedHandler remember = [&](const std::shared_ptr<Messenger>& m) { connected.push_back(m); };
  // The handler is registered by address, so remember must outlive the server's use of it.
  server->connectedEvent.Add(&remember);
  server->Run();
  EXPECT_EQ(server->Status(), ServerStatus::Running);

  auto first = ConnectToServer(kWideName, "7.1.2", kWaitMs);
  auto second = ConnectToServer(kWideName, "other", kWaitMs);
  ExpectEcho(first);
  ExpectEcho(second, "EchoAsync");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0]->ClientSdkVersion(), "7.1.2");
  // The elevation comes from the connection's credentials; root is elevated.
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(connected[0]->ClientPid(), GetCurrentProcessId());
  EXPECT_EQ(connected[0]->IsClientElevated(), root);
  // The dispatcher answers elevation by pid only for processes with a live connection.
  EXPECT_EQ(dispatcher->IsClientElevated(GetCurrentProcessId()), root);
  EXPECT_FALSE(dispatcher->IsClientElevated(1)) << "a process without a connection, whatever it runs as";
  EXPECT_FALSE(dispatcher->IsClientElevated(0));

  std::promise<Json::Value> received;
  EventCallback onEvent = [&](const Json::Value& data) { received.set_value(data); };
  first->SubscribeEvent("echo", "Echoed", &onEvent);
  Json::Value publish;
  publish["event"] = "Echoed";
  publish["data"]["n"] = 7;
  // Publish returns how many subscribers received the event; only the first client subscribed.
  EXPECT_EQ(second->SendRequest("echo", "Publish", publish, 5000).asInt(), 1) << "only the subscriber takes it";
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get()["n"].asInt(), 7);
}

TEST_F(ServerTest, EachConnectionGetsAFreshKernelToken) {
  Start();
  std::string tokens[2];
  for (auto& token : tokens) {
    RawClient client;
    client.SendProof(GetCurrentProcessId(), client.writeEnd);
    token = client.ReadHello();
    // The token is 64 upper-case hexadecimal characters.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
    client.requests->Write(HelloAnswer(token));
    EXPECT_TRUE(IsAcceptMessage(client.replies->Read(kWaitMs)));
  }
  // The two connections must not share a token.
  EXPECT_NE(tokens[0], tokens[1]);
}

TEST_F(ServerTest, EveryRefusalIsLoggedAndTheNextClientIsServed) {
  ::setenv("TARVEX_TIME_SCALE", kShortTimeScale, 1);  // two cases are silent clients
  Start();
  // A file handle and the server end of another pipe serve as wrong handles for the proof.
  HANDLE file = CreateFileW(L"C:\\proof.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  HANDLE serverEnd = CreateNamedPipeW(L"\\\\.\\pipe\\Another", PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
  const std::uint32_t self = GetCurrentProcessId();
  struct Case {
    std::string name;
    std::function<void(RawClient&)> act;
    std::string logged;
    bool eof;  // the client reads "EOF" on its own pipe
  } cases[] = {
      {"another process's id", [&](RawClient& c) { c.SendProof(1, c.writeEnd); },
       "Error=Server::CreateMessenger: Invalid PID. Connection refused", false},
      {"a file handle", [&](RawClient& c) { c.SendProof(self, file); },
       "Exception=Server::CreateMessenger: Not the correct handle type! Got <1>. Connection refused.", false},
      {"a server end", [&](RawClient& c) { c.SendProof(self, serverEnd); },
       "Exception=Server::CreateMessenger: Client pipe is not flagged as client end! Got <5>. Connection refused.",
       false},
      {"a proof over 8 bytes",
       [&](RawClient& c) {
         c.Send(std::string(reinterpret_cast<const char*>(&self), 4));
         c.Send("123456789");
       },
       "Exception=Server::CreateMessenger: Failed to read the pipe handle: ReadFile failed. Error=234", false},
      {"silence after the id", [&](RawClient& c) { c.Send(std::string(reinterpret_cast<const char*>(&self), 4)); },
       "Exception=Server::CreateMessenger: Failed to read the pipe handle: Timeout after 10000ms. Error=1460", false},
      {"a token in lower case",
       [&](RawClient& c) {
         c.SendProof(self, c.writeEnd);
         c.requests->Write(HelloAnswer(Lower(c.ReadHello())));
       },
       "{ isHello=true hasPayload=true hasCorrectToken=false isCompatible=true }", true},
      {"protocol 1.1",
       [&](RawClient& c) {
         c.SendProof(self, c.writeEnd);
         c.requests->Write(HelloAnswer(c.ReadHello(), "1.1"));
       },
       "{ isHello=true hasPayload=true hasCorrectToken=true isCompatible=false }", true},
      {"silence after Hello",
       [&](RawClient& c) {
         c.SendProof(self, c.writeEnd);
         c.ReadHello();
       },
       "Exception=Server::CreateMessenger: Handshake got EOF while reading: Failed to read buffer, "
       "error=DoReadBuffer size: Timeout after 10000ms. Error=1460",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes each case's Logged see only its own lines.
    log.Clear();
    {
      RawClient client;
      c.act(client);
      ASSERT_TRUE(Logged(c.logged)) << c.logged;
      if (c.eof) {
        EXPECT_TRUE(IsEofMessage(client.replies->Read(kWaitMs)));
        // The refusals after a Hello also send EOF and log the invalid handshake.
        EXPECT_TRUE(Logged("Error=Server::CreateMessenger: Invalid handshake received"));
      }
      // After each refusal the server closes the named pipe without writing anything on it.
      EXPECT_TRUE(client.ClosedWithoutData());
    }
    // The next ordinary client must still be served after every kind of refusal.
    ExpectEcho(ConnectToServer(kWideName, "next", kWaitMs));
  }
  std::lock_guard lock(usageMutex);
  // Each refusal makes exactly one usage report, which carries the set-up error text.
  EXPECT_EQ(usage.size(), std::size(cases));
  EXPECT_EQ(usage[0],
            "TVX MessageRpc error: Client failed to connect because messenger could not be created. "
            "Error=Server::CreateMessenger: Invalid PID. Connection refused");
  CloseHandle(file);
  CloseHandle(serverEnd);
}

TEST_F(ServerTest, HelloAnswerWithoutPayloadIsRefused) {
  Start();
  RawClient client;
  client.SendProof(GetCurrentProcessId(), client.writeEnd);
  client.ReadHello();
  Message bare = MakeHelloMessage("");
  // The Hello answer is sent with its payload removed, so it cannot carry a token or a version.
  bare.payload = Json::Value();
  client.requests->Write(bare);
  EXPECT_TRUE(IsEofMessage(client.replies->Read(kWaitMs)));
  EXPECT_TRUE(Logged("{ isHello=true hasPayload=false hasCorrectToken=false isCompatible=false }"));
}

class FixedCheck : public INamedPipeSecurity {
 public:
  bool IsClientTrusted(HANDLE) override { return trusted; }
  // The flag is atomic because the test changes it while the server's threads read it.
  std::atomic<bool> trusted{false};
};

TEST_F(ServerTest, UntrustedClientSeesItsPipeClosedWithoutData) {
  auto check = std::make_shared<FixedCheck>();
  Make(check);
  server->Run();
  {
    RawClient client;
    // An untrusted client's named pipe is closed before anything is written to it.
    EXPECT_TRUE(client.ClosedWithoutData());
  }
  EXPECT_TRUE(Logged("Server: Client is untrusted. Rejected!"));
  // After the flag changes, the same server accepts a new client.
  check->trusted = true;
  ExpectEcho(ConnectToServer(kWideName, "trusted", kWaitMs));
  EXPECT_TRUE(Logged("Server: Client is trusted."));
}

TEST_F(ServerTest, SecondServerOnTheNameCannotStart) {
  Start();
  {
    Server second(kServerName, nullptr, nullptr);
    try {
      second.Run();
      ADD_FAILURE() << "it ran";
    } catch (const std::runtime_error& e) {
      // The second server fails with last error 5 and ends in the Failed state.
      EXPECT_STREQ(e.what(), "Server could not be started. Last error: 5");
    }
    EXPECT_EQ(second.Status(), ServerStatus::Failed);
    size_t attempts = 0;
    for (const auto& line : log.Lines()) attempts += line.message == "Named pipe could not be created. LastError: 5";
    // Pipe creation is tried ten times before the second server gives up.
    EXPECT_EQ(attempts, 10u);
  }  // its Stop must not take the name from the first
  ExpectEcho(ConnectToServer(kWideName, "first", kWaitMs));
}

TEST_F(ServerTest, StopEndsEveryConnectionAndTheServerRunsAgain) {
  Server idle("\\\\.\\pipe\\Never.Ran", nullptr, nullptr);
  // Stop on a server that never ran leaves it Stopped without throwing.
  idle.Stop();
  EXPECT_EQ(idle.Status(), ServerStatus::Stopped);

  Start();
  auto client = ConnectToServer(kWideName, "v", kWaitMs);
  ExpectEcho(client);
  server->Stop();
  EXPECT_EQ(server->Status(), ServerStatus::Stopped);
  // Waits up to 5 seconds for the client to read the EOF the stop sends.
  for (int i = 0; i < 500 && client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client->IsConnected()) << "the client read EOF";
  EXPECT_FALSE(dispatcher->IsClientElevated(GetCurrentProcessId())) << "no live connection";
  // The pipe's file under the temporary root, named in lower case, is removed by Stop.
  EXPECT_FALSE(std::filesystem::exists(root.Path() / "run/pipes/server.tests"));

  // Run after Stop serves new clients on the same name.
  server->Run();
  ExpectEcho(ConnectToServer(kWideName, "again", kWaitMs));
}

TEST_F(ServerTest, ReleasePendingConnectWakesTheAcceptThread) {
  Start();
  ASSERT_TRUE(Logged("Named pipe was successfully created."));
  // Releasing the pending connect wakes the accept thread with a connection whose set-up fails,
  // and the server then goes on serving.
  EXPECT_TRUE(server->ReleasePendingConnect());
  EXPECT_TRUE(Logged("Server: A client tries to connect."));
  EXPECT_TRUE(Logged("Server: Client failed to connect because messenger could not be created."));
  ExpectEcho(ConnectToServer(kWideName, "after", kWaitMs));
}

TEST_F(ServerTest, SetUpRunsInOrderAndHandlersFollowTheAccept) {
  std::mutex mutex;
  std::vector<std::string> steps;
  auto note = [&](const std::string& step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
  };
  // The interceptor notes each id it is called with, in call order.
  Make(nullptr, [&](InterceptId id) { note(std::to_string(static_cast<int>(id))); });
  ConnectedHandler counted = [&](const std::shared_ptr<Messenger>&) { note("handler"); };
  ConnectedHandler removed = [&](const std::shared_ptr<Messenger>&) { note("removed"); };
  ConnectedHandler failing = [](const std::shared_ptr<Messenger>&) { throw std::runtime_error("handler broke"); };
  server->connectedEvent.Add(&counted);
  server->connectedEvent.Add(&removed);
  server->connectedEvent.Add(&counted);
  // counted is added twice and removed is taken out again, so removed is never called and counted
  // runs twice.
  server->connectedEvent.Remove(&removed);
  // A handler that throws is logged, and later handlers and the connection are unaffected.
  server->connectedEvent.Add(&failing);
  server->Run();

  auto client = ConnectToServer(kWideName, "v", kWaitMs);
  EXPECT_TRUE(Logged("Server: A new-connection handler failed. Error=handler broke"));
  {
    std::lock_guard lock(mutex);
    // The interceptor ids 0, 1 and 2 all come before any connected handler runs.
    EXPECT_EQ(steps, (std::vector<std::string>{"0", "1", "2", "handler", "handler"}));
  }
  ExpectEcho(client);  // a failing handler costs the connection nothing
  server->Stop();
  for (int i = 0; i < 500 && client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client->IsConnected()) << "Stop reached the connection";
}

// Connections that connect and then say nothing, as a hostile local process would.
class SilentClients {
 public:
  SilentClients(const wchar_t* name, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      HANDLE pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(pipe, INVALID_HANDLE_VALUE);
      m_pipes.push_back(pipe);
    }
  }
  ~SilentClients() { Close(); }
  void Close() {
    for (HANDLE pipe : m_pipes) CloseHandle(pipe);
    m_pipes.clear();
  }
  // How many the server has closed (a peek sees the broken pipe).
  size_t Refused() const {
    // A peek fails with a broken pipe only once the server has closed that connection.
    size_t refused = 0;
    for (HANDLE pipe : m_pipes) {
      DWORD total = 0;
      refused += !PeekNamedPipe(pipe, nullptr, 0, nullptr, &total, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
    }
    return refused;
  }
  // Waits until the server has closed every one; true when none got any data.
  bool AllClosedWithoutData() const {
    for (HANDLE pipe : m_pipes) {
      char byte;
      DWORD read = 0;
      // Each blocking read ends when the server closes; any data or other error makes the result
      // false.
      if (ReadFile(pipe, &byte, 1, &read, nullptr) || GetLastError() != ERROR_BROKEN_PIPE) return false;
    }
    return true;
  }

 private:
  std::vector<HANDLE> m_pipes;
};

TEST_F(ServerTest, WellBehavedClientIsServedWhileOthersSitSilent) {
  Platform::Testing::ChildProcess process(Platform::Testing::HelperProgram("echo_server"),
                                          {"Crowded", root.Path().string()});
  ::setenv("TARVEX_TIME_SCALE", "1", 1);  // this process's own waits
  std::string line;
  ASSERT_TRUE(process.ReadLine(line));
  ASSERT_EQ(line, "ready");
  const wchar_t name[] = L"\\\\.\\pipe\\Crowded";
  // With 1 and then 200 silent clients, a well-behaved client queued behind them must be served
  // within 60 seconds.
  for (size_t silent : {1, 200}) {
    SCOPED_TRACE(silent);
    SilentClients crowd(name, silent);
    // Queued after every silent one: served only if their set-ups do not hold it up.
    auto client = ConnectToServer(name, "v", 60000);
    ExpectEcho(client);
    // The silent connections are still open, so the client was served while their set-ups waited
    // and not after they timed out.
    EXPECT_EQ(crowd.Refused(), 0u) << "the silent connections were still in set-up";
  }
}

TEST_F(ServerTest, EachSilentConnectionIsRefusedAfterItsOwnTimeOut) {
  ::setenv("TARVEX_TIME_SCALE", kShortTimeScale, 1);
  Start();
  constexpr size_t kSilent = 200;
  SilentClients crowd(kWideName, kSilent);
  // Every silent connection is closed without data, each by its own time-out.
  EXPECT_TRUE(crowd.AllClosedWithoutData());
  EXPECT_TRUE(LoggedTimes("Server: Client failed to connect because messenger could not be created.", kSilent));
  // Each of the 200 time-outs happened while reading the pid, the first step of the set-up.
  EXPECT_EQ(log.Count("Exception=Server::CreateMessenger: Failed to read the PID: Timeout after 10000ms. Error=1460"),
            kSilent);
  ExpectEcho(ConnectToServer(kWideName, "after", kWaitMs));
}

// Holds the accept loop where it is about to make its second instance until
// the first connection's set-up has failed and let go of its handles.
class LoopParkedBehindAFailedSetUp {
 public:
  // Installs this object as the log sink, so it sees every log line from every thread.
  LoopParkedBehindAFailedSetUp() { Logging::SetLogCallbacks(this, &Write, &Enabled, nullptr); }
  ~LoopParkedBehindAFailedSetUp() { Logging::SetLogCallbacks(nullptr, nullptr, nullptr, nullptr); }

  bool WaitUntilParked() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_parked; });
  }

 private:
  static void Write(void* context, Logging::LogSeverity, const char*, const char*, const char* message) {
    auto& self = *static_cast<LoopParkedBehindAFailedSetUp*>(context);
    const std::string_view text(message);
    std::unique_lock lock(self.m_mutex);
    // A set-up failure releases the parked thread.
    if (text == "Server: Client failed to connect because messenger could not be created.") {
      self.m_setUpFailed = true;
      self.m_changed.notify_all();
    } else if (text == "Server: Creating named pipe with firstPipeFlag: 0" && !self.m_parked) {
      self.m_parked = true;
      self.m_changed.notify_all();
      self.m_changed.wait_for(lock, std::chrono::seconds(30), [&self] { return self.m_setUpFailed; });
    }
  }
  static bool Enabled(void*, Logging::LogSeverity, const char*, const char*) { return true; }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_parked = false;
  bool m_setUpFailed = false;
};

// A set-up that fails before the accept loop has made its next instance must
// not take the pipe's name with it: a client queued meanwhile is still served.
TEST_F(ServerTest, AClientQueuedWhileASetUpFailsIsServed) {
  LoopParkedBehindAFailedSetUp park;
  // The server is reset before park is destroyed, because the loop logs into park until it ends.
  Velqa::OnScopeExit stopFirst([this] { server.reset(); });  // the loop logs into `park` until it ends
  Start();
  auto first = std::make_unique<RawClient>();
  // The loop is parked while the first client's set-up is still pending.
  ASSERT_TRUE(park.WaitUntilParked());
  RawClient second;
  second.SendProof(GetCurrentProcessId(), second.writeEnd);
  // Dropping the first client fails its set-up, which releases the parked loop.
  first.reset();  // its set-up fails at once and closes its handles
  const std::string token = second.ReadHello();
  // An empty token means the queued client never got a Hello.
  ASSERT_FALSE(token.empty()) << "the queued client was dropped";
  second.requests->Write(HelloAnswer(token));
  EXPECT_TRUE(IsAcceptMessage(second.replies->Read(kWaitMs)));
}

TEST_F(ServerTest, ConnectionsInSetUpAreBoundedAndTheServerServesOnceTheyAreGone) {
  Start();
  // This fills the set-up bound exactly with silent connections.
  SilentClients crowd(kWideName, kMaxConnectionsInSetUp);
  {
    RawClient oneMore;
    // One connection past the bound is closed without data and logged once.
    EXPECT_TRUE(oneMore.ClosedWithoutData());
  }
  EXPECT_EQ(log.Count(fmt::format("Server: Too many connections in set-up ({}). Rejected!", kMaxConnectionsInSetUp)),
            1u);
  EXPECT_EQ(crowd.Refused(), 0u) << "the bound refuses new connections, not those in set-up";
  // Closing the crowd makes each set-up fail, and the server serves again once they are gone.
  crowd.Close();
  EXPECT_TRUE(LoggedTimes("Server: Client failed to connect because messenger could not be created.",
                          kMaxConnectionsInSetUp));
  ExpectEcho(ConnectToServer(kWideName, "after", kWaitMs));
}

TEST_F(ServerTest, StopEndsConnectionsInSetUpAtOnce) {
  Start();
  constexpr size_t kPending = 100;
  SilentClients crowd(kWideName, kPending);
  // All 100 connections must be in set-up before the stop.
  ASSERT_TRUE(LoggedTimes("Server: A client tries to connect.", kPending));
  server->Stop();
  EXPECT_EQ(server->Status(), ServerStatus::Stopped);
  // No time-out was logged, so Stop ended the pending set-ups itself.
  EXPECT_EQ(log.Count("Timeout after"), 0u) << "Stop ended them, not their time-outs";
  EXPECT_TRUE(crowd.AllClosedWithoutData());
  server->Run();
  ExpectEcho(ConnectToServer(kWideName, "again", kWaitMs));
}

// Set-up threads wait for the next connection once done: one after another
// each client finds an idle thread, and a burst needs more than are idle.
TEST_F(ServerTest, ClientsOneAfterAnotherAndManyAtOnceAreAllServed) {
  Start();
  // Twelve clients one after another, then sixteen at once, are all served.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    ExpectEcho(ConnectToServer(kWideName, "one", kWaitMs));
  }
  std::vector<std::future<void>> burst;
  for (int i = 0; i < 16; ++i)
    burst.push_back(std::async(std::launch::async, [] { ExpectEcho(ConnectToServer(kWideName, "many", kWaitMs)); }));
  for (auto& client : burst) EXPECT_NO_THROW(client.get());
  ExpectEcho(ConnectToServer(kWideName, "after", kWaitMs));
  // No connection in either round failed.
  EXPECT_EQ(log.Count("Client failed to connect"), 0u);
}

TEST_F(ServerTest, WholeProcessServerServesUntilSigterm) {
  Platform::Testing::ChildProcess process(Platform::Testing::HelperProgram("echo_server"),
                                          {"Whole.Process", root.Path().string()});
  std::string line;
  ASSERT_TRUE(process.ReadLine(line));
  ASSERT_EQ(line, "ready");
  auto client = ConnectToServer(L"\\\\.\\pipe\\Whole.Process", "v", kWaitMs);
  ExpectEcho(client);
  ExpectEcho(client, "EchoAsync");
  // SIGTERM must end the helper server with exit code 0 and disconnect its client.
  process.Kill(SIGTERM);
  EXPECT_EQ(process.Wait(), 0);
  for (int i = 0; i < 500 && client->IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client->IsConnected());
}

}  // namespace
}  // namespace Messaging

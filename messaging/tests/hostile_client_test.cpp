// A whole-process server with one misbehaving client process beside it: the
// well-behaved clients are served in their normal time, the server's memory
// stays bounded, the misbehaving connection goes with its Warning, and a stop
// is quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "messaging/client_connection.h"
#include "platform/testing/child_process.h"
#include "platform/testing/resident_size.h"
#include "platform/testing/temp_root.h"

namespace Messaging {
namespace {

using Platform::Testing::ChildProcess;
using Platform::Testing::HelperProgram;
using Clock = std::chrono::steady_clock;

// A request of a well-behaved client takes milliseconds; this is what
// "served in normal time" allows on a loaded machine under the sanitizers
// (over 5 s was seen there), still short of the 10 s a set-up that waits for
// the hostile connections' proof time-outs takes.
constexpr auto kNormalTime = std::chrono::seconds(8);
// Growth of the server's resident size that any one hostile client may cause.
constexpr size_t kMemoryBound = size_t{256} << 20;
constexpr uid_t kStandardUser = 65534;

Json::Value Text(const std::string& text) {
  Json::Value payload;
  payload["text"] = text;
  return payload;
}

class HostileClientTest : public ::testing::Test {
 protected:
  HostileClientTest() {
    // A standard user's client must reach the machine's pipes.
    std::filesystem::permissions(root.Path(), std::filesystem::perms(0755));
    // Under the address sanitizer freed memory is held back for a while; that
    // must not count as the server's.
    const char* options = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":quarantine_size_mb=8").c_str(), 1);
  }

  // What the server logged explains a failure that only shows on a loaded machine.
  void TearDown() override {
    if (!HasFailure() || logFile.empty()) return;
    std::ifstream in(logFile);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
      last.push_back(std::move(line));
      if (last.size() > 200) last.pop_front();
    }
    for (const auto& line : last) std::cerr << "server log: " << line << '\n';
  }

  // Runs an echo server whose warnings go to a log file.
  void StartServer(const std::string& pipe) {
    pipeName = L"\\\\.\\pipe\\" + std::wstring(pipe.begin(), pipe.end());
    logFile = root.Path() / (pipe + ".log");
    server = std::make_unique<ChildProcess>(HelperProgram("echo_server"),
                                            std::vector<std::string>{pipe, root.Path().string(), logFile.string()});
    std::string line;
    ASSERT_TRUE(server->ReadLine(line));
    ASSERT_EQ(line, "ready");
    baseline = Platform::Testing::ResidentBytes(server->Pid());
  }
  // Starts the hostile client and waits until it misbehaves; its first line.
  std::string StartHostile(const std::string& pipe, std::vector<std::string> args) {
    args.insert(args.begin(), pipe);
    hostile = std::make_unique<ChildProcess>(HelperProgram("hostile_client"), args);
    std::string line;
    EXPECT_TRUE(hostile->ReadLine(line, 300000));
    return line;
  }

  size_t Logged(const std::string& text) const {
    std::ifstream in(logFile);
    std::stringstream all;
    all << in.rdbuf();
    const std::string log = all.str();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  bool EventuallyLogged(const std::string& text) const {
    for (int i = 0; i < 600; ++i) {
      if (Logged(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A well-behaved client: connects, and runs synchronous and "Async"
  // requests and a publication, each within the normal time.
  void ExpectServed(int rounds = 3) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      auto start = Clock::now();
      auto client = ConnectToServer(pipeName, "good", 60000);
      // Alone it takes milliseconds; without its share an account waited for the
      // others' 10 s time-outs or was refused.
      EXPECT_LT(Clock::now() - start, kNormalTime) << "set-up";
      for (const char* method : {"Echo", "EchoAsync"}) {
        start = Clock::now();
        EXPECT_EQ(client->SendRequest("echo", method, Text("ping"), 60000), Text("ping")) << method;
        EXPECT_LT(Clock::now() - start, kNormalTime) << method;
      }
      Json::Value publication;
      publication["event"] = "Big";
      publication["data"] = std::string(size_t{1} << 20, 'e');
      start = Clock::now();
      EXPECT_NO_THROW(client->SendRequest("echo", "Publish", publication, 60000));
      EXPECT_LT(Clock::now() - start, kNormalTime) << "Publish";
    }
  }

  void ExpectBoundedMemoryAndQuickStop() {
    EXPECT_LT(Platform::Testing::ResidentBytes(server->Pid()), baseline + kMemoryBound);
    ExpectQuickStop();
  }
  void ExpectQuickStop(std::chrono::seconds bound = std::chrono::seconds(30)) {
    server->Kill(SIGTERM);
    auto stopped = std::async(std::launch::async, [this] { return server->Wait(); });
    ASSERT_EQ(stopped.wait_for(bound), std::future_status::ready) << "the stop hangs";
    EXPECT_EQ(stopped.get(), 0);
  }

  Platform::Testing::TempSystemRoot root;
  std::wstring pipeName;
  std::filesystem::path logFile;
  std::unique_ptr<ChildProcess> server;
  std::unique_ptr<ChildProcess> hostile;
  size_t baseline = 0;
};

TEST_F(HostileClientTest, AClientThatStopsReadingIsDroppedAndHoldsUpNobody) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"stall-subscriber"}},            // events it asked for pile up
      {{"async-flood", "20000"}},        // its own replies pile up
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string pipe = "Hostile.Stall." + std::to_string(++run);
    StartServer(pipe);
    auto args = c.args;
    args.insert(args.end(), {"--as", std::to_string(kStandardUser)});
    ASSERT_EQ(StartHostile(pipe, args), "ready");
    ExpectServed(8);  // the publications alone are more than a reader may leave unread
    EXPECT_TRUE(EventuallyLogged("Connection dropped: the client does not read"));
    ExpectServed(1);
    ExpectBoundedMemoryAndQuickStop();
  }
}

TEST_F(HostileClientTest, ConnectionsInSetUpOfOneAccountKeepNoOtherAccountOut) {
  StartServer("Hostile.Silent");
  ASSERT_EQ(StartHostile("Hostile.Silent", {"silent", "300", "--as", std::to_string(kStandardUser)}), "ready");
  ASSERT_TRUE(EventuallyLogged("Server: Too many connections in set-up (256). Rejected!"));
  ExpectServed(11);
  EXPECT_GT(Logged("for one account. The oldest is closed."), 0u);
  ExpectBoundedMemoryAndQuickStop();
}

TEST_F(HostileClientTest, AnnouncedFramesAndSubscriptionsCostBoundedMemory) {
  StartServer("Hostile.Announce");
  ASSERT_EQ(StartHostile("Hostile.Announce", {"announce", "30", "--as", std::to_string(kStandardUser)}), "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every announcement read
  ExpectServed();
  ExpectBoundedMemoryAndQuickStop();

  StartServer("Hostile.Subscribe");
  EXPECT_EQ(StartHostile("Hostile.Subscribe", {"subscribe-many", "100000", "--as", std::to_string(kStandardUser)}),
            "refused " + std::to_string(100000 - MaxSubscribedEventsPerConnection));
  ExpectServed();
  ExpectBoundedMemoryAndQuickStop();
}

// The descriptor limits the server process starts with, for as long as it lives.
class StartedWithHandleLimits {
 public:
  StartedWithHandleLimits(rlim_t soft, rlim_t hard) {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    const rlimit limit{soft, hard};
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ~StartedWithHandleLimits() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

 private:
  rlimit m_saved{};
};

TEST_F(HostileClientTest, ConnectionsAreHeldUpToTheHardLimitAndThoseBeyondAreClosedAtOnce) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 20000) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " descriptors";
  {
    const StartedWithHandleLimits start(1024, limit.rlim_max);
    StartServer("Hostile.Idle");
  }
  EXPECT_EQ(StartHostile("Hostile.Idle", {"idle", "2000"}).rfind("connected 2000 refused 0 ", 0), 0u);
  ExpectServed(1);
  // Their memory is what 2000 served connections cost. Their threads end one by
  // one: seconds alone, tens of seconds on a loaded machine under the sanitizers.
  ExpectQuickStop(std::chrono::seconds(120));

  {
    const StartedWithHandleLimits start(1024, 1024);
    StartServer("Hostile.Exhaust");
  }
  auto earlier = ConnectToServer(pipeName, "earlier", 60000);
  const std::string outcome = StartHostile("Hostile.Exhaust", {"idle", "300"});
  int connected = 0, refused = 0;
  long long slowestMs = 0;
  ASSERT_EQ(std::sscanf(outcome.c_str(), "connected %d refused %d slowest-refusal-ms %lld", &connected, &refused,
                        &slowestMs),
            3)
      << outcome;
  EXPECT_GT(connected, 100);
  EXPECT_GT(refused, 0) << "the limit was never reached";
  EXPECT_LT(std::chrono::milliseconds(slowestMs), kNormalTime) << "a refused client waited";
  EXPECT_TRUE(EventuallyLogged("Server: The connection could not be set up. It is closed."));
  EXPECT_EQ(earlier->SendRequest("echo", "Echo", Text("still"), 60000), Text("still"));
  hostile.reset();  // its connections go, and with them the descriptors, as the server notices
  bool served = false;
  for (int attempt = 0; attempt < 60 && !served; ++attempt) {
    try {
      served = ConnectToServer(pipeName, "after", 60000)->SendRequest("echo", "Echo", Text("x"), 60000) == Text("x");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  EXPECT_TRUE(served) << "the server did not get its descriptors back";
  ExpectBoundedMemoryAndQuickStop();
}

}  // namespace
}  // namespace Messaging

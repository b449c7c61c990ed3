// The whole service: a cold start of "tarvex.exe console" in a fresh machine,
// to "Service started" and to the first request answered for another process,
// beside the spawn-to-exit of a bare process; and the "GetTvxVersion" round
// trip through the running service beside a raw Unix-socket ping-pong of the
// same bytes between two processes; a new connection to the running service,
// to its first reply, beside the same on the echo server.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/echo_server.h"
#include "bench/ratio_reporter.h"
#include "bench/raw_transfer.h"
#include "messaging/client_connection.h"
#include "messaging/json_message_serializer.h"
#include "platform/testing/child_process.h"
#include "platform/testing/services.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Platform::Testing::ChildProcess;

const std::wstring kPipe = L"\\\\.\\pipe\\CA8C1960-9524-4BE8-8561-69275A2A7AB5";

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }
double Microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

double Percentile(std::vector<double> values, unsigned percent) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// A fresh machine with the release build installed as an installation lays it out.
class InstalledMachine {
 public:
  InstalledMachine() {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
    fs::create_directories(Folder());
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (!entry.is_regular_file()) continue;
      std::error_code ec;
      fs::create_hard_link(entry.path(), Folder() / entry.path().filename(), ec);
      if (ec) fs::copy_file(entry.path(), Folder() / entry.path().filename());
    }
    // The engine stand-ins: the start loads the engine core from there.
    fs::copy(bin / "coresdk", Folder() / "coresdk", fs::copy_options::recursive);
    // The AMSI plug-in and the provider's architecture folders: without them
    // every start fails AMSI's and files an error report.
    fs::copy(bin / "amsi", Folder() / "amsi", fs::copy_options::recursive);
    // Both entries, as an installation leaves them (the start refuses to run
    // without its twin's), no launch protection, so the start hands nothing over,
    // and no first update at every start.
    Platform::Testing::ScPtr manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    for (const wchar_t* name : {L"TarvexService", L"TarvexService2"})
      if (!Platform::Testing::CreateTestService(manager.get(), name,
                                                L"\"C:\\Program Files\\Tarvex SDK\\tarvex.exe\" start " +
                                                    std::wstring(name)))
        throw std::runtime_error("the service entries could not be created");
    std::ofstream(Folder() / "Tarvex.json")
        << R"({"AntiMalwareProcessProtectionLight": "off", "UpdateAfterInstall": "off"})";
  }
  fs::path Folder() const { return m_root.DriveC() / "Program Files" / "Tarvex SDK"; }
  fs::path Program() const { return Folder() / "tarvex.exe"; }

 private:
  Platform::Testing::TempSystemRoot m_root;
};

// "tarvex.exe console", running until it is destroyed.
class ConsoleService {
 public:
  explicit ConsoleService(const InstalledMachine& machine) : m_process(machine.Program(), {"console"}, true) {
    for (std::string line; line != "Service started";)
      if (!m_process.ReadLine(line)) throw std::runtime_error("the service did not start");
  }
  ~ConsoleService() {
    m_process.WriteInput("\n");
    m_process.Wait();
  }

 private:
  ChildProcess m_process;
};

std::string Version(const std::shared_ptr<Messaging::Messenger>& client) {
  return client->SendRequest("productinformation", "GetTvxVersion", Json::Value())["result"].asString();
}

void BM_ConsoleColdStart(benchmark::State& state) {
  std::vector<double> started;
  std::vector<double> answered;
  for (auto _ : state) {
    InstalledMachine machine;
    const auto begin = Clock::now();
    {
      ConsoleService service(machine);
      started.push_back(Milliseconds(Clock::now() - begin));
      auto client = Messaging::ConnectToServer(kPipe, "bench");
      benchmark::DoNotOptimize(Version(client));
      answered.push_back(Milliseconds(Clock::now() - begin));
      state.SetIterationTime(answered.back() / 1000);
      client->Stop();
    }
  }
  std::vector<double> bare;
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    ChildProcess process("/bin/true", {});
    process.Wait();
    bare.push_back(Milliseconds(Clock::now() - begin));
  }
  const double bareMedian = Percentile(bare, 50);
  state.counters["to_started_ms"] = Percentile(started, 50);
  state.counters["to_first_reply_ms"] = Percentile(answered, 50);
  state.counters["bare_process_ms"] = bareMedian;
  state.counters["first_reply_per_bare"] = Percentile(answered, 50) / bareMedian;
}
BENCHMARK(BM_ConsoleColdStart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Median and 99th percentile of `count` ping-pongs of a request and a reply of
// the given sizes, framed as the pipe frames them, between two processes.
std::pair<double, double> RawPingPong(size_t requestBytes, size_t replyBytes, size_t count) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    std::vector<char> request(4 + requestBytes), reply(4 + replyBytes);
    while (Transfer(pair[1], request.data(), 4, false) && Transfer(pair[1], request.data() + 4, requestBytes, false) &&
           Transfer(pair[1], reply.data(), 4, true) && Transfer(pair[1], reply.data() + 4, replyBytes, true)) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<char> request(4 + requestBytes), reply(4 + replyBytes);
  std::vector<double> micros;
  for (size_t i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    Transfer(pair[0], request.data(), 4, true);
    Transfer(pair[0], request.data() + 4, requestBytes, true);
    Transfer(pair[0], reply.data(), 4, false);
    Transfer(pair[0], reply.data() + 4, replyBytes, false);
    micros.push_back(Microseconds(Clock::now() - begin));
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  return {Percentile(micros, 50), Percentile(micros, 99)};
}

void BM_GetTvxVersionRoundTrip(benchmark::State& state) {
  InstalledMachine machine;
  ConsoleService service(machine);
  auto client = Messaging::ConnectToServer(kPipe, "bench");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    benchmark::DoNotOptimize(Version(client));
    micros.push_back(Microseconds(Clock::now() - begin));
  }
  client->Stop();

  Messaging::JsonMessageSerializer serializer;
  Messaging::Message request;
  request.id = 1;
  request.service = "productinformation";
  request.method = "GetTvxVersion";
  Messaging::Message reply = request;
  reply.payload["result"] = "1.0.0.0";
  const auto raw = RawPingPong(serializer.Serialize(request).size(), serializer.Serialize(reply).size(),
                               micros.size());
  state.counters["median_us"] = Percentile(micros, 50);
  state.counters["p99_us"] = Percentile(micros, 99);
  state.counters["raw_median_us"] = raw.first;
  state.counters["raw_p99_us"] = raw.second;
  state.counters["median_per_raw"] = Percentile(micros, 50) / raw.first;
}
BENCHMARK(BM_GetTvxVersionRoundTrip)->UseRealTime();

// A new connection to the running service, from connect to its first reply.
void BM_ServiceConnectToFirstReply(benchmark::State& state) {
  InstalledMachine machine;
  ConsoleService service(machine);
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto client = Messaging::ConnectToServer(kPipe, "bench");
    benchmark::DoNotOptimize(Version(client));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    client->Stop();
  }
}
BENCHMARK(BM_ServiceConnectToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same on the echo server: its whole connection set-up and one round trip,
// the least a new connection to a pipe server costs. Last: the echo server's
// machine stays until the program ends.
void BM_EchoConnectToFirstReply(benchmark::State& state) {
  Bench::EchoServer::Get();
  Json::Value payload;
  payload["text"] = std::string(100, 'x');
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto client = Messaging::ConnectToServer(Bench::EchoServer::kPipeName, "bench");
    benchmark::DoNotOptimize(client->SendRequest("echo", "Echo", payload));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    client->Stop();
  }
}
BENCHMARK(BM_EchoConnectToFirstReply)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double service = reporter.Time("BM_ServiceConnectToFirstReply");
  const double echo = reporter.Time("BM_EchoConnectToFirstReply");
  if (service > 0 && echo > 0)
    std::printf("Connect to first reply: service %.3f ms, echo server %.3f ms; ratio %.2f (goal <= 2)\n", service, echo,
                service / echo);
  benchmark::Shutdown();
  return 0;
}

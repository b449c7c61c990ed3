// The pipe transport: framing cost of a message, the round trip over the
// named-pipe channel between two processes, and requests to the whole-process
// echo server from this process, each beside a raw Unix socket pair between
// two processes as the physical floor.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messaging/client_connection.h"
#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "platform/files/file.h"
#include "platform/ipc/named_pipe.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Messaging;

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\bench.channel";

Message MessageWithPayload(size_t size) {
  Message message;
  message.id = 1234;
  message.service = "echo";
  message.method = "Echo";
  message.payload["text"] = std::string(size, 'x');
  return message;
}

void BM_FrameSerializeDeserialize(benchmark::State& state) {
  JsonMessageSerializer serializer;
  const Message message = MessageWithPayload(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = serializer.Serialize(message);
    benchmark::DoNotOptimize(serializer.Deserialize(text));
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameSerializeDeserialize)->Arg(100)->Arg(4096)->Arg(1 << 20);

// A message whose text is 100 bytes.
Message HundredByteFrame() {
  JsonMessageSerializer serializer;
  Message message = MessageWithPayload(0);
  const size_t overhead = serializer.Serialize(message).size();
  return MessageWithPayload(100 - overhead);
}

void BM_RoundTripNamedPipeChannel(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 2048, 2048,
                                   0, nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    HANDLE pipe = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    NamedPipeChannel channel(pipe, 0, nullptr, std::make_unique<JsonMessageSerializer>());
    for (;;) {
      const Message message = channel.Read();
      if (IsEofMessage(message)) ::_exit(0);
      channel.Write(message);
    }
  }
  ConnectNamedPipe(server, nullptr);
  {
    NamedPipeChannel channel(server, static_cast<DWORD>(child), nullptr, std::make_unique<JsonMessageSerializer>());
    const Message frame = HundredByteFrame();
    for (auto _ : state) {
      channel.Write(frame);
      benchmark::DoNotOptimize(channel.Read());
    }
  }
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RoundTripNamedPipeChannel)->UseRealTime();

bool Transfer(int fd, char* data, size_t size, bool write) {
  while (size > 0) {
    const ssize_t n = write ? ::write(fd, data, size) : ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void BM_RoundTripRawSocketPair(benchmark::State& state) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  char frame[104] = {100, 0, 0, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    char buffer[104];
    while (Transfer(pair[1], buffer, 4, false) && Transfer(pair[1], buffer + 4, 100, false) &&
           Transfer(pair[1], buffer, 4, true) && Transfer(pair[1], buffer + 4, 100, true)) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  for (auto _ : state) {
    // The same two writes per frame as the channel makes.
    Transfer(pair[0], frame, 4, true);
    Transfer(pair[0], frame + 4, 100, true);
    Transfer(pair[0], frame, 4, false);
    Transfer(pair[0], frame + 4, 100, false);
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RoundTripRawSocketPair)->UseRealTime();

// The echo server, started once for every benchmark that talks to it.
class EchoServer {
 public:
  static EchoServer& Get() {
    static EchoServer server;
    return server;
  }
  static constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\bench.echo";

 private:
  EchoServer()
      : m_process(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../tests/echo_server",
                  {"bench.echo", m_root.Path().string()}) {
    std::string line;
    if (!m_process.ReadLine(line) || line != "ready") throw std::runtime_error("the echo server did not start");
  }
  Platform::Testing::TempSystemRoot m_root;  // the client's root too
  Platform::Testing::ChildProcess m_process;
};

std::shared_ptr<Messenger> EchoClient() {
  EchoServer::Get();
  return ConnectToServer(EchoServer::kPipeName, "bench");
}

void BM_EchoRoundTrip(benchmark::State& state) {
  auto client = EchoClient();
  Json::Value payload;
  payload["text"] = std::string(100, 'x');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(client->SendRequest("echo", "Echo", payload));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime();

// Synchronous requests, each benchmark thread over its own connection.
void BM_EchoThroughput(benchmark::State& state) {
  auto client = EchoClient();
  Json::Value payload;
  payload["text"] = std::string(100, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(client->SendRequest("echo", "Echo", payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoThroughput)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Connect, proof and handshake of one client.
void BM_EchoConnectionSetUp(benchmark::State& state) {
  EchoServer::Get();
  for (auto _ : state) {
    auto client = ConnectToServer(EchoServer::kPipeName, "bench");
    state.PauseTiming();
    client.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EchoConnectionSetUp)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.iterations > 0) nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto raw = reporter.nanoseconds.find("BM_RoundTripRawSocketPair/real_time");
  const std::pair<const char*, const char*> ratios[] = {
      {"BM_RoundTripNamedPipeChannel/real_time", "Round trip of a 100-byte frame over NamedPipeChannel"},
      {"BM_EchoRoundTrip/real_time", "Synchronous \"Echo\" of 100 bytes to the echo server"},
  };
  for (const auto& [name, text] : ratios) {
    const auto measured = reporter.nanoseconds.find(name);
    if (measured != reporter.nanoseconds.end() && raw != reporter.nanoseconds.end() && raw->second > 0)
      std::printf("%s / raw socket pair = %.2f\n", text, measured->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}

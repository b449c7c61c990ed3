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

#include "bench/echo_server.h"
#include "bench/raw_transfer.h"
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

// Per-iteration times in microseconds; their median and 99th percentile become counters.
class IterationTimes {
 public:
  void Add(std::chrono::steady_clock::duration elapsed) {
    m_micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  void Report(benchmark::State& state) {
    if (m_micros.empty()) return;
    std::sort(m_micros.begin(), m_micros.end());
    state.counters["median_us"] = m_micros[m_micros.size() / 2];
    state.counters["p99_us"] = m_micros[std::min(m_micros.size() - 1, m_micros.size() * 99 / 100)];
  }

 private:
  std::vector<double> m_micros;
};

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
    IterationTimes times;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      channel.Write(frame);
      benchmark::DoNotOptimize(channel.Read());
      times.Add(std::chrono::steady_clock::now() - start);
    }
    times.Report(state);
  }
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RoundTripNamedPipeChannel)->UseRealTime();

// A 100-byte frame to a child process and back over a raw socket pair: with
// `wholeFrames` one write and one read each way, otherwise a length and a text,
// each its own write and read.
void RawPingPong(benchmark::State& state, bool wholeFrames) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  char frame[104] = {100, 0, 0, 0};
  const auto pass = [wholeFrames](int fd, char* data, bool write) {
    if (wholeFrames) return Transfer(fd, data, 104, write);
    return Transfer(fd, data, 4, write) && Transfer(fd, data + 4, 100, write);
  };
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    char buffer[104];
    while (pass(pair[1], buffer, false) && pass(pair[1], buffer, true)) {
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  IterationTimes times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass(pair[0], frame, true);
    pass(pair[0], frame, false);
    times.Add(std::chrono::steady_clock::now() - start);
  }
  times.Report(state);
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
}

// The ping-pong the figures were first compared with.
void BM_RoundTripRawSocketPair(benchmark::State& state) { RawPingPong(state, false); }
BENCHMARK(BM_RoundTripRawSocketPair)->UseRealTime();

// The least a round trip of a frame costs, now that the channel sends a frame
// in one gathered write.
void BM_RoundTripRawSocketPairWholeFrame(benchmark::State& state) { RawPingPong(state, true); }
BENCHMARK(BM_RoundTripRawSocketPairWholeFrame)->UseRealTime();

std::shared_ptr<Messenger> EchoClient() {
  Bench::EchoServer::Get();
  return ConnectToServer(Bench::EchoServer::kPipeName, "bench");
}

void BM_EchoRoundTrip(benchmark::State& state) {
  auto client = EchoClient();
  Json::Value payload;
  payload["text"] = std::string(100, 'x');
  IterationTimes times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(client->SendRequest("echo", "Echo", payload));
    times.Add(std::chrono::steady_clock::now() - start);
  }
  times.Report(state);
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
  Bench::EchoServer::Get();
  IterationTimes times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto client = ConnectToServer(Bench::EchoServer::kPipeName, "bench");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    times.Add(elapsed);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  times.Report(state);
}
BENCHMARK(BM_EchoConnectionSetUp)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark to print the figures against their baselines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median of the repetitions stands for them (not their mean or spread).
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto median = run.counters.find("median_us");
      if (run.iterations > 0 && median != run.counters.end()) medians[run.run_name.function_name] = median->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

// Connection set-up, median, before set-ups ran side by side and waited on the pipe.
constexpr double kSetUpBeforeUs = 101000;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& medians = reporter.medians;
  const auto median = [&](const char* name) {
    const auto found = medians.find(name);
    return found == medians.end() ? 0.0 : found->second;
  };
  const double raw = median("BM_RoundTripRawSocketPair");
  if (const double channel = median("BM_RoundTripNamedPipeChannel"); channel > 0 && raw > 0)
    std::printf("Round trip of a 100-byte frame over NamedPipeChannel, median: %.1f us; raw socket ping-pong in this "
                "run: %.1f us; ratio %.2f\n",
                channel, raw, channel / raw);
  if (const double echo = median("BM_EchoRoundTrip"); echo > 0 && raw > 0)
    std::printf("Synchronous \"Echo\" of 100 bytes, median: %.1f us; raw socket ping-pong in this run: %.1f us; "
                "ratio %.2f (goal <= 1.5)\n",
                echo, raw, echo / raw);
  const double whole = median("BM_RoundTripRawSocketPairWholeFrame");
  if (const double echo = median("BM_EchoRoundTrip"); echo > 0 && whole > 0)
    std::printf("Synchronous \"Echo\" of 100 bytes, median: %.1f us; raw ping-pong of whole frames in this run: "
                "%.1f us; ratio %.2f\n",
                echo, whole, echo / whole);
  if (const double setUp = median("BM_EchoConnectionSetUp"); setUp > 0)
    std::printf("Connection set-up, median: %.2f ms; before: %.0f ms; ratio %.3f (goal <= 2 ms)\n", setUp / 1000,
                kSetUpBeforeUs / 1000, setUp / kSetUpBeforeUs);
  benchmark::Shutdown();
  return 0;
}

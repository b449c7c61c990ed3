// Framing cost of the pipe message and the round trip over the named-pipe
// channel between two processes, beside a raw Unix socket pair as the floor.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "messaging/json_message_serializer.h"
#include "messaging/named_pipe_channel.h"
#include "platform/file.h"
#include "platform/named_pipe.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Messaging;

// The one name used both to create the server end and for the child to open it.
constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\bench.channel";

Message MessageWithPayload(size_t size) {
  Message message;
  message.id = 1234;
  message.service = "echo";
  message.method = "Echo";
  message.payload["text"] = std::string(size, 'x');
  return message;
}

// Each iteration serializes one message and parses it back; bytes counts the serialized text,
// framing included, so the reported rate is over whole frames, for payloads of 100 bytes, 4 KiB
// and 1 MiB.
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
  // The size of the message with an empty text is its overhead; a text of 100 minus that many 'x'
  // characters makes the serialized frame 100 bytes, e.g. an overhead of 60 gives 40 characters.
  const size_t overhead = serializer.Serialize(message).size();
  return MessageWithPayload(100 - overhead);
}

void BM_RoundTripNamedPipeChannel(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if a pipe of this name already exists.
  HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 2048, 2048,
                                   0, nullptr);
  // The server end exists before the fork, so the child can open it by name; the child echoes each
  // message until an end-of-file message and leaves with _exit, which skips destructors and exit
  // handlers in its copy of the process.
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
  // Blocks until the child has connected, before the server channel is built.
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

// Repeats the read or write until size bytes have moved, advancing past partial transfers; an
// error, or 0 from a read at end of stream, returns false.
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
  // A 4-byte header whose first byte is 100, followed by 100 payload bytes, 104 in all.
  char frame[104] = {100, 0, 0, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    char buffer[104];
    // Once the parent closes its end, the child's read returns 0, Transfer fails and the loop
    // ends, so waitpid returns.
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

// Keeps the time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keys are benchmark_name(), which for runs registered with UseRealTime ends in "/real_time"; a
  // later run of the same name overwrites an earlier one.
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
  const auto channel = reporter.nanoseconds.find("BM_RoundTripNamedPipeChannel/real_time");
  const auto raw = reporter.nanoseconds.find("BM_RoundTripRawSocketPair/real_time");
  // The ratio is printed only when both benchmarks ran, since a filter may skip either.
  if (channel != reporter.nanoseconds.end() && raw != reporter.nanoseconds.end() && raw->second > 0)
    std::printf("Round trip of a 100-byte frame: NamedPipeChannel / raw socket pair = %.2f\n",
                channel->second / raw->second);
  benchmark::Shutdown();
  return 0;
}

// Cost of routing one request to a trivial service, and of fanning one event
// out to many subscribed connections.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/service_dispatcher.h"
#include "messaging/testing/memory_channel.h"

using namespace Messaging;
using Messaging::Testing::MemoryChannel;
using Messaging::Testing::MemoryPipe;

namespace {

class Trivial : public IService {
 public:
  Json::Value HandleMessage(const std::string&, const Json::Value& parameters, std::uint32_t, bool) override {
    return parameters;
  }
  const std::string& GetName() const override { return m_name; }

 private:
  std::string m_name = "echo";
};

// Server and client messengers of one in-process connection.
struct Connection {
  std::shared_ptr<Messenger> server, client;
  ~Connection() {
    client->Stop();
    server->Stop();
  }
};

std::unique_ptr<Connection> Connect(ServiceDispatcher& dispatcher) {
  auto toServer = std::make_shared<MemoryPipe>();
  auto toClient = std::make_shared<MemoryPipe>();
  auto connection = std::make_unique<Connection>();
  connection->server = std::make_shared<Messenger>(std::make_shared<MemoryChannel>(toServer, nullptr, 1),
                                                   std::make_shared<MemoryChannel>(nullptr, toClient));
  dispatcher.Attach(connection->server);
  connection->client = std::make_shared<Messenger>(std::make_shared<MemoryChannel>(toClient, nullptr),
                                                   std::make_shared<MemoryChannel>(nullptr, toServer));
  return connection;
}

std::shared_ptr<ServiceDispatcher> MakeDispatcher(bool async) {
  auto dispatcher = std::make_shared<ServiceDispatcher>(nullptr);
  dispatcher->RegisterService("echo", std::make_shared<Trivial>());
  if (async) dispatcher->EnableAsyncDispatch(2, nullptr, nullptr);
  return dispatcher;
}

Json::Value SmallPayload() {
  Json::Value payload;
  payload["path"] = "C:\\Users\\Public\\Documents\\report.docx";
  return payload;
}

// Routing alone: no connection, no pipe.
void BM_RouteInProcess(benchmark::State& state) {
  auto dispatcher = MakeDispatcher(false);
  Message request;
  request.service = "echo";
  request.method = "Get";
  request.payload = SmallPayload();
  for (auto _ : state) dispatcher->ProcessRequest(nullptr, request, true);
}
BENCHMARK(BM_RouteInProcess);

// A request and its reply over an in-process connection; "Async" hops to the worker pool.
void BM_RequestRoundTrip(benchmark::State& state) {
  const bool async = state.range(0) != 0;
  auto dispatcher = MakeDispatcher(async);
  auto connection = Connect(*dispatcher);
  const std::string method = async ? "GetAsync" : "Get";
  const auto payload = SmallPayload();
  for (auto _ : state) benchmark::DoNotOptimize(connection->client->SendRequest("echo", method, payload));
  connection.reset();
  dispatcher.reset();
}
BENCHMARK(BM_RequestRoundTrip)->ArgName("async")->Arg(0)->Arg(1)->UseRealTime();

double ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) { return time.tv_sec * 1e6 + static_cast<double>(time.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// One publication until every subscribed connection has received it.
void BM_EventFanOut(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(0));
  auto dispatcher = MakeDispatcher(false);
  std::atomic<long> received{0};
  std::atomic<long> expected{0};
  // Only the last receiver of a publication wakes the publisher, which sleeps
  // meanwhile instead of taking CPU from the receivers.
  const EventCallback onEvent = [&](const Json::Value&) {
    if (received.fetch_add(1) + 1 >= expected.load()) received.notify_all();
  };
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < subscribers; ++i) {
    connections.push_back(Connect(*dispatcher));
    connections.back()->client->SubscribeEvent("echo", "Changed", &onEvent);
  }
  const auto data = SmallPayload();
  // The process's CPU time covers every thread's part of the fan-out, and unlike
  // the wall time it does not grow with the load of a shared machine.
  const double cpuStart = ProcessCpuMicros();
  const auto start = std::chrono::steady_clock::now();
  // The service's own part: serialising the event and handing it to every
  // subscribed connection; the rest is the subscribers' wake-up and parsing.
  std::chrono::steady_clock::duration publishing{};
  for (auto _ : state) {
    const long target = expected += subscribers;
    const auto publishStart = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(dispatcher->PublishEvent("echo", "Changed", data));
    publishing += std::chrono::steady_clock::now() - publishStart;
    for (long now = received.load(); now < target; now = received.load()) received.wait(now);
  }
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const auto delivered = static_cast<double>(expected.load());
  state.counters["us_per_subscriber"] = micros / delivered;
  state.counters["cpu_us_per_subscriber"] = (ProcessCpuMicros() - cpuStart) / delivered;
  state.counters["publish_us_per_subscriber"] = std::chrono::duration<double, std::micro>(publishing).count() / delivered;
  connections.clear();
  dispatcher.reset();
}
BENCHMARK(BM_EventFanOut)->ArgName("subscribers")->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// The floor of a fan-out on this machine in this run: the same text handed to
// as many threads, each asleep on its own queue of the in-process connection,
// with no dispatcher, messenger or message parsing between.
void BM_WakeFanOutFloor(benchmark::State& state) {
  const auto subscribers = static_cast<int>(state.range(0));
  std::atomic<long> received{0};
  std::atomic<long> expected{0};
  std::vector<std::shared_ptr<MemoryPipe>> pipes;
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto pipe = pipes.emplace_back(std::make_shared<MemoryPipe>());
    readers.emplace_back([pipe, &received, &expected] {
      for (;;) {
        std::string text;
        {
          std::unique_lock lock(pipe->mutex);
          pipe->signal.wait(lock, [&] { return pipe->readerGone || !pipe->texts.empty(); });
          if (pipe->texts.empty()) return;
          text = std::move(pipe->texts.front());
          pipe->texts.pop_front();
        }
        benchmark::DoNotOptimize(text.data());
        if (received.fetch_add(1) + 1 >= expected.load()) received.notify_all();
      }
    });
  }
  Message event;
  event.service = "echo";
  event.method = "Changed";
  event.payload = SmallPayload();
  const std::string text = JsonMessageSerializer().Serialize(event);
  const double cpuStart = ProcessCpuMicros();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const long target = expected += subscribers;
    for (const auto& pipe : pipes) {
      {
        std::lock_guard lock(pipe->mutex);
        pipe->texts.push_back(text);
      }
      pipe->signal.notify_all();
    }
    for (long now = received.load(); now < target; now = received.load()) received.wait(now);
  }
  const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const auto delivered = static_cast<double>(expected.load());
  state.counters["us_per_subscriber"] = micros / delivered;
  state.counters["cpu_us_per_subscriber"] = (ProcessCpuMicros() - cpuStart) / delivered;
  for (const auto& pipe : pipes) {
    std::lock_guard lock(pipe->mutex);
    pipe->readerGone = true;
    pipe->signal.notify_all();
  }
  for (auto& reader : readers) reader.join();
}
BENCHMARK(BM_WakeFanOutFloor)->ArgName("subscribers")->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// Keeps the fan-out cost per subscriber to print it against its baseline at the end.
class FanOutReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions, the median of the repetitions stands for them (not their mean or spread).
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto cost = run.counters.find("us_per_subscriber");
      const auto cpu = run.counters.find("cpu_us_per_subscriber");
      if (run.iterations > 0 && cost != run.counters.end() && cpu != run.counters.end())
        perSubscriber[run.run_name.str()] = {cost->second, cpu->second};
      if (const auto publish = run.counters.find("publish_us_per_subscriber");
          run.iterations > 0 && publish != run.counters.end())
        publishing[run.run_name.str()] = publish->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> perSubscriber;  // wall and CPU time
  std::map<std::string, double> publishing;                        // the publisher's own wall time
};

// Cost per subscriber before an event was serialized once per publication.
constexpr double kFanOutBeforeUs = 15;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FanOutReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, cost] : reporter.perSubscriber) {
    if (name.starts_with("BM_WakeFanOutFloor")) continue;
    std::printf("%s: event fan-out per subscriber %.2f us (CPU %.2f us); before: %.0f us; ratio %.2f (goal <= 3 us)",
                name.c_str(), cost.first, cost.second, kFanOutBeforeUs, cost.first / kFanOutBeforeUs);
    if (const auto publish = reporter.publishing.find(name); publish != reporter.publishing.end())
      std::printf("; of it in the publisher %.2f us", publish->second);
    // The floor of the same subscriber count, measured in this run.
    std::string floorName = name;
    floorName.replace(0, std::string("BM_EventFanOut").size(), "BM_WakeFanOutFloor");
    if (const auto floor = reporter.perSubscriber.find(floorName); floor != reporter.perSubscriber.end())
      std::printf("; bare wake-up of a thread per subscriber in this run %.2f us (CPU %.2f us), ratio %.2f",
                  floor->second.first, floor->second.second, cost.first / floor->second.first);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}

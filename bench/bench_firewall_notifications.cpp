// The firewall module's notifications through the entry the module calls: a
// 1 KB traffic feed to the behaviour protection's sensor call beside that call
// made directly, and an application inspection published to one subscriber
// beside a bare call of the sink.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/di_objects.h"
#include "common/json_text.h"
#include "netprotection/firewall_engine.h"
#include "netprotection/firewall_service.h"
#include "netprotection/testing/recording_wardel.h"
#include "platform/core/heap.h"

namespace {

using namespace Velqa::Tarvex;

// Built once on first call and shared by both traffic benchmarks, so no iteration pays for making
// the 1024 bytes.
const std::string& Feed() {
  static const std::string feed(1024, 'f');
  return feed;
}

// Hands a reply back to the process heap; a null reply is skipped, so any result of the entry can
// be passed straight in.
void Release(char* reply) {
  if (reply) HeapFree(GetProcessHeap(), 0, reply);
}

void BM_TrafficFeedThroughTheEntry(benchmark::State& state) {
  auto wardel = std::make_shared<Testing::RecordingWardelService>();
  // Both traffic benchmarks set keep to false on their recording module, so the entry and the
  // direct call are measured under the same setting.
  wardel->module->keep = false;
  // Registered only around the loop; DiObjects::Clear after it keeps the registration from
  // reaching later benchmarks.
  DiObjects::Register<IWardelProtectionService>(wardel);
  FirewallEngine engine(L"TarvexService");
  for (auto _ : state)
    Release(FirewallNotifyCallback("method_traffic_feed", Feed().c_str(), Feed().size(), &engine));
  DiObjects::Clear();
}
BENCHMARK(BM_TrafficFeedThroughTheEntry);

void BM_TrafficFeedDirect(benchmark::State& state) {
  Testing::RecordingWardelModule sensor;
  sensor.keep = false;
  // The baseline: the same feed passed straight to the sensor call, with no entry or engine in
  // between.
  for (auto _ : state) benchmark::DoNotOptimize(sensor.AddSensorInfo(0, Feed().c_str()));
}
BENCHMARK(BM_TrafficFeedDirect);

const char kInspect[] =
    R"({"inspect_context":{"inspect_id":7,"inspect_type":1,"rule_id":"r1"},"file":{"app_name":"a.exe",)"
    R"("app_path":"C:\\Program Files\\A\\a.exe","sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("process_parent_pid":1234,"pid":4321,"app_cmd_line":"a.exe --run","lastmodified":"2026-01-01T00:00:00Z"}})";

// The same function serves as the subscriber and as the bare sink, so the two benchmarks differ
// only in what surrounds the call; DoNotOptimize on the payload keeps the call from being dropped.
int OneSubscriber(const std::string&, const std::string&, const Json::Value& payload) {
  benchmark::DoNotOptimize(&payload);
  return 1;
}

void BM_AppInspectToOneSubscriber(benchmark::State& state) {
  auto engine = std::make_shared<FirewallEngine>(L"TarvexService");
  DiObjects::Register<IFirewallEngine>(engine);
  FirewallService service;
  service.SetEventCallback(&OneSubscriber);
  for (auto _ : state) Release(FirewallNotifyCallback("method_app_inspect", kInspect, 0, engine.get()));
  DiObjects::Clear();
}
BENCHMARK(BM_AppInspectToOneSubscriber);

void BM_SinkCall(benchmark::State& state) {
  const Messaging::EventSink sink = &OneSubscriber;
  Json::Value payload(Json::objectValue);
  // The payload is built once outside the loop, so only the sink call is timed.
  payload["data"] = FirewallAlert::ToJson(FirewallAlert{});
  for (auto _ : state) benchmark::DoNotOptimize(sink("firewall", "AppInspectEvent", payload));
}
BENCHMARK(BM_SinkCall);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("1 KB traffic feed through the entry / direct", "BM_TrafficFeedThroughTheEntry",
                      "BM_TrafficFeedDirect");
  reporter.PrintRatio("application inspection to one subscriber / bare sink", "BM_AppInspectToOneSubscriber",
                      "BM_SinkCall");
  // Flushes the printed ratios before shutdown.
  std::fflush(stdout);
  benchmark::Shutdown();
}

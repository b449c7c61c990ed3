// The AMSI plug-in's callback on its per-buffer path: "method_amsi_scan5" and
// "method_amsi_result2" on a clean record, beside an empty function called
// through a pointer; and an alert record through the user alert with no
// subscriber, beside writing the same alert's JSON alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "amsi/amsi_callback.h"
#include "amsi/amsi_engine.h"
#include "bench/ratio_reporter.h"
#include "platform/testing/temp_root.h"

namespace {

using namespace Velqa::Tarvex;

// The strings are members, so the views stored in the record point into storage that lives as long
// as the Record.
struct Record {
  std::u16string appName = u"PowerShell";
  std::u16string processPath = u"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::string detection = "Eicar";
  Amsi::PluginText names[1]{};
  Amsi::AmsiScanRecord record{};

  explicit Record(bool alert) {
    record.size = sizeof record;
    record.appName = {appName.c_str(), appName.size()};
    record.processPath = {processPath.c_str(), processPath.size()};
    // A fixed byte pattern 0, 7, 14 … 217 fills the buffer hash; 31 × 7 still fits in a byte.
    for (int i = 0; i < 32; ++i) record.bufferHash[i] = static_cast<std::uint8_t>(i * 7);
    record.bufferSize = 68;
    record.amsiResult = alert ? 32768 : 1;
    // Only the alert record sets both user-alert flags and lists one detection name, "Eicar".
    if (alert) {
      record.userAlert[0] = record.userAlert[1] = 1;
      names[0] = {detection.c_str(), detection.size()};
      record.detectionNames = names;
      record.detectionCount = 1;
    }
  }
};

struct Fixture {
  // Declared before the engine, so the temporary system root exists while the engine is built and
  // is removed only after it.
  Platform::Testing::TempSystemRoot root;
  Velqa::FileOperations::FileOperationsTableV2 table{};
  AmsiEngine engine{table};
};

// One fixture for all benchmarks, built on first use, so the engine's construction is never timed.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

using Plain = std::uint32_t (*)(void*, const char*, const void*, void*);
std::uint32_t Empty(void*, const char*, const void*, void*) { return 0; }

void BM_CallbackCleanBuffer(benchmark::State& state) {
  Record clean(false);
  AmsiEngine& engine = Shared().engine;
  for (auto _ : state) {
    benchmark::DoNotOptimize(AmsiPluginCallback(nullptr, Amsi::kMethodScan, &clean.record, &engine));
    benchmark::DoNotOptimize(AmsiPluginCallback(nullptr, Amsi::kMethodResult, &clean.record, &engine));
  }
}
BENCHMARK(BM_CallbackCleanBuffer);

void BM_EmptyFunctionThroughPointer(benchmark::State& state) {
  Record clean(false);
  // Calling through a volatile pointer keeps the compiler from inlining the empty call, giving the
  // bare cost of an indirect call as the baseline.
  volatile Plain call = &Empty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(nullptr, Amsi::kMethodScan, &clean.record, nullptr));
    benchmark::DoNotOptimize(call(nullptr, Amsi::kMethodResult, &clean.record, nullptr));
  }
}
BENCHMARK(BM_EmptyFunctionThroughPointer);

void BM_AlertWithoutSubscriber(benchmark::State& state) {
  Record alert(true);
  AmsiEngine& engine = Shared().engine;
  for (auto _ : state)
    benchmark::DoNotOptimize(AmsiPluginCallback(nullptr, Amsi::kMethodResult, &alert.record, &engine));
}
BENCHMARK(BM_AlertWithoutSubscriber);

void BM_AlertJsonAlone(benchmark::State& state) {
  Record alert(true);
  // The alert is converted once, outside the loop, so only the JSON writing is timed.
  const AmsiAlert filled = AlertFromScanRecord(alert.record);
  for (auto _ : state) benchmark::DoNotOptimize(AmsiAlertToJson(filled));
}
BENCHMARK(BM_AlertJsonAlone);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after every benchmark has run, from the times the reporter collected.
  reporter.PrintRatio("clean buffer through the callback / empty call", "BM_CallbackCleanBuffer",
                      "BM_EmptyFunctionThroughPointer");
  reporter.PrintRatio("alert without subscriber / its JSON alone", "BM_AlertWithoutSubscriber", "BM_AlertJsonAlone");
  std::fflush(stdout);
  benchmark::Shutdown();
}

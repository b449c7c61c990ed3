// The settings store: a read of an unchanged file beside a bare stat of the same
// file (the least any check of the file can cost) and the two attribute queries
// of the Windows path that the check took before; and a write into a file of 100 keys.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "common/json_storage.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

void Fill(Velqa::JsonStorage& store) {
  for (int i = 0; i < 100; ++i) store.Set("Key" + std::to_string(i), "value " + std::to_string(i));
}

double NanosecondsEach(Clock::duration total, benchmark::IterationCount count) {
  return std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(count);
}

void BM_JsonStorageGetUnchanged(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  Velqa::JsonStorage store;
  store.SetFilePath(L"C:\\ProgramData\\bench.json");
  Fill(store);
  store.Get("Key50", "");
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(store.Get("Key50", ""));
  const double getNs = NanosecondsEach(Clock::now() - start, state.iterations());

  const std::string host = (root.DriveC() / "ProgramData" / "bench.json").native();
  struct stat info {};
  const auto statStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i)
    benchmark::DoNotOptimize(::stat(host.c_str(), &info));
  const double statNs = NanosecondsEach(Clock::now() - statStart, state.iterations());
  // The check the store made before it kept the host path: two attribute queries.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const auto queryStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    benchmark::DoNotOptimize(GetFileAttributesExW(L"C:\\ProgramData\\bench.json", GetFileExInfoStandard, &data));
    benchmark::DoNotOptimize(GetFileAttributesExW(L"C:\\ProgramData\\bench.json", GetFileExInfoStandard, &data));
  }
  const double queriesNs = NanosecondsEach(Clock::now() - queryStart, state.iterations());
  state.counters["get_ns"] = getNs;
  state.counters["stat_ns"] = statNs;
  state.counters["get/stat"] = getNs / statNs;
  state.counters["two_queries_ns"] = queriesNs;
}
BENCHMARK(BM_JsonStorageGetUnchanged);

void BM_JsonStorageSetInto100Keys(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  Velqa::JsonStorage store;
  store.SetFilePath(L"C:\\ProgramData\\bench.json");
  Fill(store);
  std::uint64_t value = 0;
  for (auto _ : state) store.Set("Key50", ++value);
}
BENCHMARK(BM_JsonStorageSetInto100Keys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

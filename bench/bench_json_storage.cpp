// The settings store: a read of an unchanged file (a mutex wait and two
// attribute queries) and a write into a file of 100 keys.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_storage.h"
#include "platform/testing/temp_root.h"

namespace {

void Fill(Velqa::JsonStorage& store) {
  for (int i = 0; i < 100; ++i) store.Set("Key" + std::to_string(i), "value " + std::to_string(i));
}

void BM_JsonStorageGetUnchanged(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  Velqa::JsonStorage store;
  store.SetFilePath(L"C:\\ProgramData\\bench.json");
  Fill(store);
  store.Get("Key50", "");
  for (auto _ : state) benchmark::DoNotOptimize(store.Get("Key50", ""));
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

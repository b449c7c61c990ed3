// Rewriting a long text full of one account's name: the cost must grow with the
// text's length, not with its square (a command line can carry thousands of paths).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/anonymization.h"
#include "platform/testing/temp_root.h"

namespace {

using Velqa::RuleDefinitionFileExtensions::Anonymization;

void BM_AnonymizeRepeatedName(benchmark::State& state) {
  Platform::Testing::TempSystemRoot root;
  std::filesystem::create_directories(root.DriveC() / "Users" / "john");
  Anonymization anonymization(Logging::LogCallbacksV2{}, "", "RuleDefinitionFile");
  std::string text = "C:\\Users";
  for (int64_t i = 0; i < state.range(0); ++i) text += "\\john";
  text += "\\x";
  for (auto _ : state) benchmark::DoNotOptimize(anonymization.AnonymizeLong(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AnonymizeRepeatedName)->RangeMultiplier(4)->Range(1000, 64000)->Complexity();

}  // namespace

BENCHMARK_MAIN();

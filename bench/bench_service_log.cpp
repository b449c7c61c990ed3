// A front-end log call through the service log, at a level the log does not
// want (Debug, with "LogLevel" at its default) and at one it writes.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/logging.h"
#include "common/service_logger.h"
#include "platform/testing/temp_root.h"

namespace {

const Logging::Logger g_logger("Tarvex");

// One service log per process, as in the service.
void StartServiceLog() {
  static Platform::Testing::TempSystemRoot root;
  static auto logger = std::make_unique<Velqa::ServiceLogger>(L"Bench.log");
  Logging::SetLogCallbacks(logger.get(), Velqa::ServiceLogWrite, Velqa::ServiceLogIsEnabled,
                           Velqa::FlushServiceLoggers);
}

void BM_LogDisabledLevel(benchmark::State& state) {
  StartServiceLog();
  std::uint64_t i = 0;
  for (auto _ : state) Logging::LogDebug(g_logger, "Scanned {} files in {}", ++i, "C:\\Users");
}
BENCHMARK(BM_LogDisabledLevel);

void BM_LogEnabledLevel(benchmark::State& state) {
  StartServiceLog();
  std::uint64_t i = 0;
  for (auto _ : state) Logging::Log(g_logger, Logging::LogSeverity::Information, "Scanned {} files in {}", ++i, "C:\\Users");
}
BENCHMARK(BM_LogEnabledLevel);

}  // namespace

BENCHMARK_MAIN();

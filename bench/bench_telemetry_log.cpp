// The telemetry library's log: one typical line with three arguments through
// Telemetry::LogMessage (formatting, time stamp, UTF-8, lock, append, rotation
// check), from one thread and from eight, beside appending the same formatted
// bytes with one write each. Prints lines per second and the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/core/text.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/wide_format.h"

namespace {

using Velqa::Telemetry::LogMessage;
using Velqa::Telemetry::TelemetryLogWriter;

// One format string drives both the library call and the prebuilt line for the raw append.
constexpr wchar_t kFormat[] = L"[i] [Report %04X] Added data as name: %S, duration: %.02fs";

// Both statics initialize once per process, even with eight threads calling at once, so the log is
// opened a single time inside the temporary root.
void OpenLogs() {
  static Platform::Testing::TempSystemRoot root;
  static const bool opened = [] {
    TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log");
    return true;
  }();
  (void)opened;
}

// Calls OpenLogs first, so the temporary root that holds C:\Logs exists before raw.log is created;
// OPEN_ALWAYS creates the file or opens the existing one.
HANDLE RawFile() {
  static HANDLE file = [] {
    OpenLogs();
    // FILE_APPEND_DATA makes every WriteFile land at the end of the file, so all threads sharing
    // this one handle append.
    return CreateFileW(L"C:\\Logs\\raw.log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return file;
}

void LogLines(benchmark::State& state) {
  OpenLogs();
  unsigned id = 0;
  // Masking keeps the id within four hex digits for %04X: 65,537 becomes 1. Each thread counts its
  // own id.
  for (auto _ : state) LogMessage(kFormat, ++id & 0xFFFF, "report.json", 0.25);
  state.SetItemsProcessed(state.iterations());
}

void AppendLines(benchmark::State& state) {
  HANDLE file = RawFile();
  // The line is formatted and converted to UTF-8 once, outside the loop, so only the write is
  // timed.
  const std::string bytes =
      Platform::ToUtf8(L"2026/12/15 01:40:51.123 | " +
                       Velqa::Telemetry::FormatWideText(kFormat, 0x1234, "report.json", 0.25) + L"\r\n");
  for (auto _ : state) {
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// Two names over one body, so the 1-thread and 8-thread runs each get their own result for main to
// pair.
void BM_LogMessage1Thread(benchmark::State& state) { LogLines(state); }
void BM_LogMessage8Threads(benchmark::State& state) { LogLines(state); }
void BM_AppendWrite1Thread(benchmark::State& state) { AppendLines(state); }
void BM_AppendWrite8Threads(benchmark::State& state) { AppendLines(state); }
BENCHMARK(BM_LogMessage1Thread);
BENCHMARK(BM_LogMessage8Threads)->Threads(8)->UseRealTime();
BENCHMARK(BM_AppendWrite1Thread);
BENCHMARK(BM_AppendWrite8Threads)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {{"BM_LogMessage1Thread", "BM_AppendWrite1Thread"},
                                                       {"BM_LogMessage8Threads", "BM_AppendWrite8Threads"}};
  for (const auto& [measured, baseline] : pairs) {
    // A ratio above 1 means the library call takes longer per line than the plain append.
    const double a = reporter.Time(measured), b = reporter.Time(baseline);
    // Lines per second are the items_per_second of the table above.
    if (a > 0 && b > 0) std::printf("%s / %s: %.3f / %.3f = %.2f\n", measured, baseline, a, b, a / b);
  }
  std::fflush(stdout);
  // Closed only after every benchmark has run and the ratios are printed.
  TelemetryLogWriter::Instance().Close();
  benchmark::Shutdown();
}

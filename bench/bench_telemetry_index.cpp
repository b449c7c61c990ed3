// The telemetry maintenance server's index refresh over 500 waiting reports
// (listing the working directory, reading and decrypting every manifest, merging
// and computing the waits) beside listing the same folders and reading their
// manifest files without decryption. Prints reports per second and the ratio.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/telemetry_store.h"
#include "platform/files/find_file.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/server.h"
#include "telemetry_sdk/core/utils.h"

namespace {

using Velqa::Telemetry::ErrorCode;
using Velqa::Telemetry::ReportState;
using Velqa::Telemetry::TelemetryReport;

// Number of reports made, and the count both benchmarks require on every iteration.
constexpr int kReports = 500;

struct Machine {
  // Members are built before this body runs, so the temporary root already exists when the store
  // is prepared and the reports are written.
  Machine() {
    Bench::PrepareTelemetryStore();
    const std::string item = R"({"event":"bench"})";
    for (int i = 0; i < kReports; ++i) {
      // The second argument cycles 1, 2, 3: i = 0 gives 1, i = 4 gives 2.
      TelemetryReport::Impl report(5, 1 + i % 3);
      // A failure clears ready, but the loop goes on, so later reports are still made.
      if (report.AddData(item.data(), item.size(), 1, "event.json", nullptr, false, 0, 0) != ErrorCode::Success ||
          report.MakeReady(ReportState::ReadyAsync) != ErrorCode::Success)
        ready = false;
    }
  }
  Platform::Testing::TempSystemRoot root;
  bool ready = true;
};

// Function-local static: the first benchmark to call it builds the machine before its timed loop,
// and both benchmarks share the same 500 reports.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_RefreshIndex500(benchmark::State& state) {
  if (!TheMachine().ready) return state.SkipWithError("the reports could not be made");
  // One server for all iterations; each iteration refreshes into a fresh, empty index.
  Velqa::Telemetry::TelemetryServer server;
  for (auto _ : state) {
    Velqa::Telemetry::ReportIndex index;
    server.RefreshIndex(&index, nullptr);
    std::size_t found = 0;
    // Sums the reports of every index entry; a total of 500 means each report was found.
    for (const auto& [key, entry] : index) found += entry.reports.size();
    if (found != kReports) return state.SkipWithError("not every report was found");
  }
  // items_per_second then reads as reports per second.
  state.SetItemsProcessed(state.iterations() * kReports);
}

void BM_ListAndReadManifests500(benchmark::State& state) {
  if (!TheMachine().ready) return state.SkipWithError("the reports could not be made");
  const std::wstring folder = L"C:\\ProgramData\\Telemetry";
  for (auto _ : state) {
    std::size_t read = 0;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((folder + L"\\*.*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return state.SkipWithError("no listing");
    do {
      // Skips plain files and the "." and ".." entries; each remaining folder is read for its
      // data.dat.
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || entry.cFileName[0] == L'.') continue;
      std::vector<std::uint8_t> bytes;
      if (Velqa::Telemetry::Utils::ReadWholeFile(folder + L"\\" + entry.cFileName + L"\\data.dat", bytes)) ++read;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // A count other than kReports stops the run rather than report a time for different work.
    if (read != kReports) return state.SkipWithError("not every manifest was read");
  }
  state.SetItemsProcessed(state.iterations() * kReports);
}

BENCHMARK(BM_RefreshIndex500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListAndReadManifests500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double refresh = reporter.Time("BM_RefreshIndex500");
  const double plain = reporter.Time("BM_ListAndReadManifests500");
  // With refresh at 25 ms, 500 / 0.025 gives 20,000 reports per second.
  if (refresh > 0 && plain > 0)
    // Times are milliseconds per iteration.
    std::printf("Index refresh of %d reports: %.0f reports/s vs %.0f reports/s listing and reading, ratio %.2f\n",
                kReports, kReports / (refresh / 1000), kReports / (plain / 1000), refresh / plain);
  benchmark::Shutdown();
  return 0;
}

// The telemetry report store: finalising a report of 50 log sources of 1 MiB
// (decrypt, tar, zstd, encrypt) beside libarchive writing a plain tar of the
// same files to memory; adding a 64 MiB file (copied under the library's mutex
// into an encrypted content file) beside a plain copy of the file. Prints MB/s
// of source data and the ratios.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/telemetry_store.h"
#include "platform/core/handles.h"
#include "platform/files/file.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/utils.h"

namespace {

namespace fs = std::filesystem;
using Velqa::Telemetry::ErrorCode;
using Velqa::Telemetry::ReportManifest;
using Velqa::Telemetry::TelemetryReport;

// Fifty logs of 1 MiB make 50 MiB of source data for the prepare pair; the single 64 MiB file
// serves the add-file pair.
constexpr std::size_t kLogSize = std::size_t{1} << 20;
constexpr int kLogCount = 50;
constexpr std::size_t kBigFile = std::size_t{64} << 20;

// Appends log-like lines until the text reaches 1 MiB, then cuts it to exactly kLogSize; the seed
// is written into each line, so every log differs.
std::string LogText(int seed) {
  std::string text;
  for (unsigned line = 0; text.size() < kLogSize; ++line)
    text += "2026/12/15 01:40:" + std::to_string(10 + line % 50) + ".123 | [i] [Report " + std::to_string(seed) +
            "] Added data as name: event" + std::to_string(line * 7919 % 10007) + ".json, duration: 0.0" +
            std::to_string(line % 10) + "s\r\n";
  text.resize(kLogSize);
  return text;
}

// Prepares the telemetry store and writes the 50 logs and big.bin under C:\Logs, keeping the logs
// in memory for the plain tar; the root member is constructed before the constructor body runs, so
// DriveC is usable there.
struct Machine {
  Machine() {
    Bench::PrepareTelemetryStore();
    fs::create_directories(root.DriveC() / "Logs");
    for (int i = 0; i < kLogCount; ++i) {
      logs.push_back(LogText(i));
      std::ofstream(root.DriveC() / "Logs" / (std::to_string(i) + ".log"), std::ios::binary) << logs.back();
    }
    std::string big;
    big.reserve(kBigFile);
    while (big.size() < kBigFile) big += logs[big.size() / kLogSize % kLogCount];
    big.resize(kBigFile);
    std::ofstream(root.DriveC() / "Logs" / "big.bin", std::ios::binary) << big;
  }
  Platform::Testing::TempSystemRoot root;
  std::vector<std::string> logs;
};

// Function-local static: whichever benchmark runs first builds the machine, and the rest reuse it
// until the program exits.
Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void BM_Prepare50Logs(benchmark::State& state) {
  Machine& machine = TheMachine();
  TelemetryReport::Impl report(5, 1);
  for (int i = 0; i < kLogCount; ++i) {
    const std::wstring path = L"C:\\Logs\\" + std::to_wstring(i) + L".log";
    // All 50 sources are added once, outside the timed loop; any failure skips the benchmark.
    if (report.AddArchiveSource(path.c_str(), "logs.tar.zst", nullptr, 3, false, 0, 0) != ErrorCode::Success) {
      state.SkipWithError("AddArchiveSource failed");
      return;
    }
  }
  // Each iteration builds a fresh report from this manifest and id, so every Prepare starts from
  // the same 50 sources under the same report folder.
  const ReportManifest sources = report.manifest;
  for (auto _ : state) {
    TelemetryReport::Impl sending(0, 0);
    sending.id = report.id;
    sending.manifest = sources;
    if (sending.Prepare() != ErrorCode::Success) state.SkipWithError("Prepare failed");
    state.PauseTiming();
    // Removes the prepared output outside the timing, so the next Prepare starts from the same
    // state; the last component is the manifest index padded to four digits, e.g. 7 becomes
    // "0007".
    fs::remove(fs::path(machine.root.DriveC()) / "ProgramData/Telemetry" /
               Velqa::Telemetry::Utils::ToNarrowString(Velqa::Telemetry::Utils::GuidToString(report.id)) /
               std::to_string(sources.index).insert(0, 4 - std::to_string(sources.index).size(), '0'));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLogSize * kLogCount));
  report.Destroy();
}

void BM_PlainTar50Logs(benchmark::State& state) {
  Machine& machine = TheMachine();
  // Room for the 50 MiB of data plus 4 MiB for tar headers and padding; used receives the
  // archive's final size.
  std::vector<char> buffer(kLogSize * kLogCount + (std::size_t{4} << 20));
  for (auto _ : state) {
    archive* writer = archive_write_new();
    archive_write_set_format_gnutar(writer);
    std::size_t used = 0;
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (int i = 0; i < kLogCount; ++i) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, (std::to_string(i) + ".log").c_str());
      archive_entry_set_size(entry, static_cast<la_int64_t>(kLogSize));
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_write_header(writer, entry);
      // Data comes from the in-memory copies, so this baseline reads no files.
      archive_write_data(writer, machine.logs[static_cast<std::size_t>(i)].data(), kLogSize);
      archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLogSize * kLogCount));
}

void BM_AddFile64MiB(benchmark::State& state) {
  // Called only so the machine and big.bin exist before the loop.
  TheMachine();
  for (auto _ : state) {
    TelemetryReport::Impl report(5, 1);
    if (report.AddFile(L"C:\\Logs\\big.bin", 6, "big.bin", false, 0, 0) != ErrorCode::Success)
      state.SkipWithError("AddFile failed");
    // Destroying the report is kept out of the timing.
    state.PauseTiming();
    report.Destroy();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFile));
}

void BM_PlainCopy64MiB(benchmark::State& state) {
  TheMachine();
  std::vector<char> buffer(std::size_t{64} << 10);
  for (auto _ : state) {
    HANDLE in = CreateFileW(L"C:\\Logs\\big.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_ALWAYS truncates the copy on each iteration, so every pass writes the full 64 MiB
    // anew.
    HANDLE out = CreateFileW(L"C:\\Logs\\copy.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    DWORD read = 0;
    // Ends on a failed read or on a read of 0 bytes at end of file.
    while (ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read > 0) {
      DWORD written = 0;
      WriteFile(out, buffer.data(), read, &written, nullptr);
    }
    CloseHandle(out);
    CloseHandle(in);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigFile));
}

// Milliseconds are the unit main relies on when turning times into MB/s.
BENCHMARK(BM_Prepare50Logs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTar50Logs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* label;
    const char* measured;
    const char* baseline;
    double megabytes;
  } pairs[] = {{"Prepare of 50 x 1 MiB logs vs plain tar in memory", "BM_Prepare50Logs", "BM_PlainTar50Logs", 50},
               {"AddFile of 64 MiB vs plain copy", "BM_AddFile64MiB", "BM_PlainCopy64MiB", 64}};
  for (const auto& p : pairs) {
    // A pair is skipped when either time is not positive; rates turn MiB into MB (times 1.048576)
    // over seconds, so 50 MiB in 500 ms prints 104.9 MB/s.
    const double a = reporter.Time(p.measured), b = reporter.Time(p.baseline);
    if (a <= 0 || b <= 0) continue;
    // Times are milliseconds per iteration.
    std::printf("%s: %.1f MB/s vs %.1f MB/s, ratio %.2f\n", p.label, p.megabytes * 1.048576 / (a / 1000),
                p.megabytes * 1.048576 / (b / 1000), a / b);
  }
  benchmark::Shutdown();
  return 0;
}

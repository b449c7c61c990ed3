// The update backup: CreateBackup of 300 files (200 MB) beside a plain recursive
// copy with the same flush per file, and Restore of that unchanged backup (every
// file of both trees hashed) beside SHA-1 of the same bytes in 1 MiB pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/testing/temp_root.h"
#include "update/update_backup.h"

namespace {

namespace fs = std::filesystem;

// The installation has 300 files spread over ten folders by i % 10, so each folder holds 30.
constexpr int kFiles = 300;
// Each file gets kTotalBytes / kFiles bytes, which is 699050 after integer division, while
// SetBytesProcessed reports the full kTotalBytes for each iteration.
constexpr std::size_t kTotalBytes = 200u << 20;

// main sets this before any benchmark runs, and every path helper reads through it.
Platform::Testing::TempSystemRoot* g_root = nullptr;

fs::path Installation() { return g_root->DriveC() / "inst"; }

void MakeInstallation() {
  // The fixed seed gives the same tree on every run, and the buffer is refilled for each file so
  // no two files share content.
  std::mt19937_64 random(54);
  std::string content(kTotalBytes / kFiles, '\0');
  for (int i = 0; i < kFiles; ++i) {
    // Only whole 8-byte words are written: 699050 bytes hold 87381 words, so the last 2 bytes of
    // each file keep their initial zero.
    for (std::size_t k = 0; k + 8 <= content.size(); k += 8) {
      const auto value = random();
      std::memcpy(content.data() + k, &value, 8);
    }
    // File i goes to folder (i % 10); for example, file 17 becomes folder7/file17.dll.
    const fs::path file = Installation() / ("folder" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".dll");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
}

void Flush(const fs::path& file) {
  // The file is opened read-only only so it can be fsynced; if the open fails, the file is not
  // flushed and no error is raised.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::fsync(fd), ::close(fd);
}

void PlainCopy(const fs::path& from, const fs::path& to) {
  // The recursive iterator visits a directory before its contents, so each target directory exists
  // before its files are copied into it.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      Flush(target);
    }
  }
}

void BM_CreateBackup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The untimed removal means each timed CreateBackup starts without an updateBackup folder.
    fs::remove_all(Installation() / "updateBackup");
    state.ResumeTiming();
    Velqa::Tarvex::UpdateBackup(L"C:\\inst\\").CreateBackup();
  }
  // With the 3 fixed iterations this reports 600 MiB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_CreateBackup)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainRecursiveCopy(benchmark::State& state) {
  // The copy target sits beside the installation, not inside it, so the iterated tree never
  // contains its own copies.
  const fs::path target = g_root->DriveC() / "plain";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    PlainCopy(Installation(), target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_PlainRecursiveCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RestoreUnchanged(benchmark::State& state) {
  Velqa::Tarvex::UpdateBackup backup(L"C:\\inst\\");
  // The backup left by BM_CreateBackup is reused when present, and one is made before the loop
  // only when none exists.
  if (!fs::exists(Installation() / "updateBackup")) backup.CreateBackup();
  for (auto _ : state) {
    // An error run is dropped by RatioReporter, so the Restore ratio is then not printed.
    if (backup.Restore() != Velqa::Tarvex::RestoreResult::NothingChanged) state.SkipWithError("files changed");
  }
}
BENCHMARK(BM_RestoreUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);

// SHA-1 of every file of both trees, as the restore reads them, in 1 MiB pieces.
void BM_Sha1SameBytes(benchmark::State& state) {
  std::vector<char> buffer(1u << 20);
  for (auto _ : state) {
    // Installation() contains the updateBackup folder, so both the installed files and their
    // backup copies are hashed.
    for (const auto& entry : fs::recursive_directory_iterator(Installation())) {
      if (!entry.is_regular_file()) continue;
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
      EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr);
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      // The loop stops when read returns 0 at end or -1 on error; a failed open gives fd -1, so
      // that file's digest covers no bytes.
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) EVP_DigestUpdate(context.get(), buffer.data(), n);
      ::close(fd);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(context.get(), digest, &length);
      benchmark::DoNotOptimize(digest);
    }
  }
}
BENCHMARK(BM_Sha1SameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  Platform::Testing::TempSystemRoot root;
  g_root = &root;
  // The tree is built once, before flag parsing and outside every timing, and all four benchmarks
  // share it.
  MakeInstallation();
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A ratio line appears only when both named benchmarks ran without error.
  reporter.PrintRatio("CreateBackup / plain recursive copy with flushes", "BM_CreateBackup", "BM_PlainRecursiveCopy");
  reporter.PrintRatio("Restore of an unchanged backup / SHA-1 of the same bytes", "BM_RestoreUnchanged",
                      "BM_Sha1SameBytes");
  benchmark::Shutdown();
  return 0;
}

// The telemetry data path over a 64 MiB log (a tenth of the lines hold profile
// paths of 20 profiles): the profile-path filter and the encrypting stage, each
// fed unit by unit as the pipeline feeds them, beside a plain stream-buffer copy
// of the same bytes. Prints MB/s (bytes_per_second) and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/testing/temp_root.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/filters/anonymize_log_output_filter.h"
#include "telemetry_sdk/filters/stream_filters.h"

namespace {

using namespace Velqa::Telemetry;

// 64 << 20 is 67,108,864 bytes: the exact length the text is cut to, and the byte count every
// benchmark reports per iteration.
constexpr std::size_t kLogSize = 64u << 20;
constexpr int kProfiles = 20;

// A sink that keeps nothing: its put area is reused once full.
class DiscardBuffer : public std::streambuf {
 public:
  // The whole 64 KiB array is the put area, so sputc only reaches overflow once every 65,536
  // characters.
  DiscardBuffer() { setp(m_area, m_area + sizeof m_area); }

 protected:
  // Drops what was written by rewinding the put area to its start, then stores the character that
  // did not fit unless it is EOF; returning not_eof tells the writer the put succeeded.
  int_type overflow(int_type character) override {
    setp(m_area, m_area + sizeof m_area);
    if (!traits_type::eq_int_type(character, traits_type::eof())) sputc(traits_type::to_char_type(character));
    return traits_type::not_eof(character);
  }

 private:
  char m_area[65536];
};

// Built once per process, on the first call. The static temporary root is constructed first, so
// the profile folders land inside it and stay for the life of the program.
const std::string& Log() {
  static Platform::Testing::TempSystemRoot root;
  static const std::string log = [] {
    for (int i = 0; i < kProfiles; ++i)
      std::filesystem::create_directories(root.DriveC() / "Users" / ("user" + std::to_string(i)));
    std::string text;
    // The 256 spare bytes cover the last line, which can run past kLogSize before the loop stops.
    text.reserve(kLogSize + 256);
    // Every tenth line (0, 10, 20 and so on) gets a profile path appended; the others are the bare
    // record.
    for (unsigned line = 0; text.size() < kLogSize; ++line) {
      text += "2026/12/15 01:40:51.123 | [i] [Report 1A2B] Added data as name: report.json, duration: 0.25s";
      if (line % 10 == 0)
        text += ", source path: C:\\Users\\user" + std::to_string(line % kProfiles) + "\\AppData\\Local\\Temp\\r.log";
      text += "\n";
    }
    // Cuts the overshoot, so the text is exactly kLogSize bytes and its last line may end
    // part-way.
    text.resize(kLogSize);
    return text;
  }();
  return log;
}

void CopyInto(benchmark::State& state, std::streambuf& out) {
  const std::string& log = Log();
  std::stringbuf in(log);
  // Reads one character at a time and writes each with sputc, so the output buffer sees the same
  // single-unit puts it gets in the pipeline.
  for (auto unit = in.sgetc(); unit != std::char_traits<char>::eof(); unit = in.snextc())
    out.sputc(std::char_traits<char>::to_char_type(unit));
  // Pushes whatever the output buffer still holds through its sync before the iteration ends.
  out.pubsync();
  (void)state;
}

void BM_PlainCopy(benchmark::State& state) {
  for (auto _ : state) {
    // A new sink each iteration starts with an empty put area.
    DiscardBuffer sink;
    CopyInto(state, sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLogSize));
}

void BM_AnonymizeLogFilter(benchmark::State& state) {
  // Builds the shared text before the timed loop.
  Log();
  for (auto _ : state) {
    DiscardBuffer sink;
    // Fresh counters each pass, so every iteration filters from the same zero state.
    std::uint64_t stage = 0, replacements = 0;
    std::int64_t changed = 0;
    AnonymizeLogOutputFilter<char> filter(&sink, &stage, &changed, &replacements);
    CopyInto(state, filter);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLogSize));
}

void BM_EncryptingStage(benchmark::State& state) {
  Log();
  CipherState cipher;
  // Key and IV are drawn once, so every iteration encrypts with the same key.
  cipher.algorithm = cipher.keyReady = true;
  GenerateRandomBytes(cipher.key.data(), cipher.key.size());
  GenerateRandomBytes(cipher.iv.data(), cipher.iv.size());
  for (auto _ : state) {
    // Resets the chain to the IV, so each iteration starts from the same cipher state.
    cipher.chain = cipher.iv;
    DiscardBuffer sink;
    std::uint64_t counter = 0;
    EncryptingOutputFilter<char> filter(&sink, &counter, &cipher, nullptr);
    CopyInto(state, filter);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLogSize));
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnonymizeLogFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptingStage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios come from the reporter's per-iteration times of the two named runs.
  reporter.PrintRatio("AnonymizeLogOutputFilter / plain copy", "BM_AnonymizeLogFilter", "BM_PlainCopy");
  reporter.PrintRatio("EncryptingOutputFilter / plain copy", "BM_EncryptingStage", "BM_PlainCopy");
  std::fflush(stdout);
  benchmark::Shutdown();
}

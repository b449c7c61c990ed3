// The engine clean-files cache full (100000 items): a hit of GetEntry, AddEntry
// replacing an item and adding one (which evicts), and the manager table's query
// with its release; each beside the same work on a plain
// std::unordered_map<std::uint64_t, CacheEngineCleanFilesData>. Then a save and a
// load of the full file beside one raw AES-256-CFB128 pass over its plain text.
// Prints each pair and its ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "caching/cache_engine_clean_files.h"
#include "caching/cache_entries.h"
#include "platform/testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Velqa::Caching;
using Velqa::CoreSdk::CacheValue;
using Velqa::CoreSdk::CacheValueRelease;
using Velqa::CoreSdk::FileCacheKey;

constexpr std::uint32_t kItems = 100000;
const GUID kGuid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::string kPath = "C:\\Program Files\\Vendor\\Application\\bin\\module.dll";
const std::string kFlagText = "clean:signature-2026.12.13";

// The number's bytes go into the start of the identifier and the last byte is always 1, so each n
// gives its own id.
FileId128 IdOf(std::uint32_t n) {
  FileId128 id{};
  std::memcpy(id.identifier, &n, sizeof(n));
  id.identifier[15] = 1;
  return id;
}

// Each item carries three flags of different kinds and values derived from n, so no two items are
// equal.
CacheEngineCleanFilesData Item(std::uint32_t n) {
  CacheEngineCleanFilesData item;
  item.flags = {{1, std::string_view(kFlagText)}, {2, std::uint64_t{n}}, {3, true}};
  item.u64Value = n;
  item.i64Value1 = -static_cast<std::int64_t>(n);
  item.u32Value3 = 7;
  return item;
}

// One temporary system root shared by every cache folder in this file.
Platform::Testing::TempSystemRoot& Machine() {
  static Platform::Testing::TempSystemRoot root;
  return root;
}

struct FullCache;
// Every full cache, let go before main returns: a changed cache writes its file when
// destroyed, which must not wait for the platform's own teardown at exit.
std::vector<FullCache*>& AllCaches() {
  static std::vector<FullCache*> all;
  return all;
}

// A full engine cache in its own folder of the machine.
struct FullCache {
  std::wstring folder;
  fs::path host;
  std::unique_ptr<CacheEngineCleanFiles> cache;

  explicit FullCache(const std::string& name)
      : folder(L"C:\\" + std::wstring(name.begin(), name.end())), host(Machine().DriveC() / name) {
    fs::create_directories(host);
    cache = std::make_unique<CacheEngineCleanFiles>(folder, "bench", nullptr, true);
    // Filling starts only after the cache has finished loading its folder.
    cache->WaitForLoad();
    for (std::uint32_t n = 0; n < kItems; ++n) cache->AddEntry(kPath, kGuid, IdOf(n), 0, Item(n));
    AllCaches().push_back(this);
  }
  fs::path File() const { return host / "cache_engine_clean_files.dat"; }
};

// Built on first use inside a benchmark but before its timed loop, so the 100000 adds are not
// timed.
FullCache& Full() {
  static FullCache full("cache");
  return full;
}

std::unordered_map<std::uint64_t, CacheEngineCleanFilesData>& FullMap() {
  static auto map = [] {
    std::unordered_map<std::uint64_t, CacheEngineCleanFilesData> filled;
    filled.reserve(kItems);
    // The same keys as the cache, made by the same MakeFileCacheKey, so both sides look up
    // identical keys.
    for (std::uint32_t n = 0; n < kItems; ++n) filled.emplace(MakeFileCacheKey(kPath, kGuid, IdOf(n), 0), Item(n));
    return filled;
  }();
  return map;
}

void BM_CacheGetEntryHit(benchmark::State& state) {
  auto& cache = *Full().cache;
  std::uint32_t n = 0;
  for (auto _ : state) {
    CacheEngineCleanFilesData item;
    std::deque<std::string> texts;
    // Keys cycle through 0 to kItems − 1; all are present while this runs before the adding
    // benchmark, which is registered later.
    if (cache.GetEntry(kPath, kGuid, IdOf(n++ % kItems), 0, item, texts) != CacheResult::Success)
      state.SkipWithError("miss");
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_CacheGetEntryHit);

void BM_MapLookupHit(benchmark::State& state) {
  auto& map = FullMap();
  std::uint32_t n = 0;
  for (auto _ : state) {
    const auto found = map.find(MakeFileCacheKey(kPath, kGuid, IdOf(n++ % kItems), 0));
    CacheEngineCleanFilesData item = found->second;
    benchmark::DoNotOptimize(item);
  }
}
BENCHMARK(BM_MapLookupHit);

void BM_CacheAddEntryReplacing(benchmark::State& state) {
  auto& cache = *Full().cache;
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::uint32_t i = n++ % kItems;
    if (cache.AddEntry(kPath, kGuid, IdOf(i), 0, Item(i)) != CacheResult::Success) state.SkipWithError("add");
  }
}
BENCHMARK(BM_CacheAddEntryReplacing);

void BM_MapInsertReplacing(benchmark::State& state) {
  auto& map = FullMap();
  std::uint32_t n = 0;
  for (auto _ : state) {
    const std::uint32_t i = n++ % kItems;
    map.insert_or_assign(MakeFileCacheKey(kPath, kGuid, IdOf(i), 0), Item(i));
  }
}
BENCHMARK(BM_MapInsertReplacing);

// The next key the adding benchmark adds: the cache holds the kItems keys below it.
std::uint32_t g_nextAdded = kItems;

// Every new key evicts the least recently used one.
void BM_CacheAddEntryAdding(benchmark::State& state) {
  auto& cache = *Full().cache;
  for (auto _ : state) {
    // Keys continue from kItems upward, each new to the cache; e.g. the first run adds 100000,
    // 100001, and so on.
    const std::uint32_t i = g_nextAdded++;
    if (cache.AddEntry(kPath, kGuid, IdOf(i), 0, Item(i)) != CacheResult::Success) state.SkipWithError("add");
  }
}
BENCHMARK(BM_CacheAddEntryAdding);

void BM_MapInsertAdding(benchmark::State& state) {
  auto& map = FullMap();
  static std::uint32_t next = kItems;
  for (auto _ : state) {
    const std::uint32_t i = next++;
    // Key i − kItems is the oldest added: i = 100000 erases key 0, matching the cache's eviction
    // of its least recently used item.
    map.erase(MakeFileCacheKey(kPath, kGuid, IdOf(i - kItems), 0));  // stays at the cache's size, as it does
    map.emplace(MakeFileCacheKey(kPath, kGuid, IdOf(i), 0), Item(i));
  }
}
BENCHMARK(BM_MapInsertAdding);

void BM_TableQueryAndRelease(benchmark::State& state) {
  auto& cache = *Full().cache;
  const auto table = EngineCleanFilesCacheFunctions(&cache);
  // The cache holds the kItems keys last added, however long the adding benchmark ran.
  std::vector<std::uint32_t> present;
  // Starts at the oldest key still held: after 5000 adds g_nextAdded is 105000 and the scan starts
  // at 5000, keeping up to 1000 keys found.
  for (std::uint32_t n = g_nextAdded - kItems; present.size() < 1000 && n < g_nextAdded; ++n) {
    CacheEngineCleanFilesData item;
    std::deque<std::string> texts;
    if (cache.GetEntry(kPath, kGuid, IdOf(n), 0, item, texts) == CacheResult::Success) present.push_back(n);
  }
  if (present.empty()) {
    state.SkipWithError("no item");
    return;
  }
  FileCacheKey key{};
  key.path = kPath.c_str();
  std::memcpy(&key.volumeGuid, &kGuid, sizeof(kGuid));
  // keyValue points at key, so changing key.fileId below makes the same value describe a new file
  // each iteration.
  const CacheValue keyValue{5, 0, &key};
  std::size_t n = 0;
  for (auto _ : state) {
    key.fileId = IdOf(present[n++ % present.size()]);
    CacheValue out{};
    CacheValueRelease release = nullptr;
    if (table.query(table.context, &keyValue, &out, &release) != Velqa::CoreSdk::CacheCallStatus::Ok)
      state.SkipWithError("query");
    // Every query's result is released in the same iteration, so the timing includes the release.
    release(&out);
  }
}
BENCHMARK(BM_TableQueryAndRelease);

void BM_CacheSaveFull(benchmark::State& state) {
  static FullCache full("save");  // a cache of its own: the shared one keeps serving the other benchmarks
  for (auto _ : state)
    if (full.cache->SaveToFile() != CacheResult::Success) state.SkipWithError("save");
  // The counter reads the file's size once, after the timed saves, in millions of bytes.
  state.counters["file_MB"] = static_cast<double>(fs::file_size(full.File())) / 1e6;
}
BENCHMARK(BM_CacheSaveFull)->Unit(benchmark::kMillisecond);

FullCache& Saved() {
  static FullCache full("load");
  // Saved on every call, outside any timed loop, so the loading and cipher benchmarks always find
  // a complete file.
  full.cache->SaveToFile();
  return full;
}

void BM_CacheLoadFull(benchmark::State& state) {
  const FullCache& full = Saved();
  for (auto _ : state) {
    // Each iteration builds a new cache over the saved folder and waits for its load, so the time
    // covers reading the whole file.
    CacheEngineCleanFiles loaded(full.folder, "bench", nullptr, false);
    loaded.WaitForLoad();
    if (loaded.Size() != kItems) state.SkipWithError("load");
  }
}
BENCHMARK(BM_CacheLoadFull)->Unit(benchmark::kMillisecond);

void BM_RawCipherPass(benchmark::State& state) {
  std::ifstream file(Saved().File(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // 32 spare bytes leave room for anything EVP_EncryptFinal_ex writes after the update.
  std::string out(bytes.size() + 32, '\0');
  const unsigned char key[32] = {}, iv[16] = {};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int length = 0, final = 0;
    // Re-initialised each iteration so every pass starts from the same key and IV over the same
    // bytes.
    EVP_EncryptInit_ex(context, EVP_aes_256_cfb128(), nullptr, key, iv);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &final);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
}
BENCHMARK(BM_RawCipherPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_CacheGetEntryHit", "BM_MapLookupHit"},     {"BM_CacheAddEntryReplacing", "BM_MapInsertReplacing"},
      {"BM_CacheAddEntryAdding", "BM_MapInsertAdding"}, {"BM_TableQueryAndRelease", "BM_MapLookupHit"},
      {"BM_CacheSaveFull", "BM_RawCipherPass"},         {"BM_CacheLoadFull", "BM_RawCipherPass"},
  };
  for (const auto& [measured, baseline] : pairs) {
    const double a = reporter.Time(measured), b = reporter.Time(baseline);
    // A pair is printed only when both times are positive.
    if (a > 0 && b > 0) std::printf("%s / %s: %.3f / %.3f = %.2f\n", measured, baseline, a, b, a / b);
  }
  std::fflush(stdout);
  // The caches are released before Shutdown, so any write a cache makes on destruction happens
  // here, while its folder under the temporary root still exists.
  for (FullCache* full : AllCaches()) full->cache.reset();
  benchmark::Shutdown();
}

// Exclusion matching on the scan path: IsPathExcluded against 20000 path entries
// and IsProcessExcluded against 20000 process entries (four drives, one entry in
// ten with a wildcard; half hits, half misses), each beside a linear scan of the
// same entries with the same rules, and the empty tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "caching/file_exclusion.h"
#include "platform/testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velqa::Caching::FileExclusion;
using Components = std::vector<std::string>;

// Each workload has 20000 entries. Queries are built for i = 1, 21, …, 19981, which is 1000 values
// and two queries each, so 2000 queries in all.
constexpr int kEntries = 20000;

Components Split(std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  Components components;
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

bool ComponentMatches(const std::string& pattern, const std::string& component) {
  // A component with no * or ? must match by exact string equality. Any other pattern goes to
  // MatchWildcardComponent.
  if (pattern.find_first_of("*?") == std::string::npos) return pattern == component;
  return Velqa::Caching::MatchWildcardComponent(pattern, component);
}

// The rules of the tree, entry by entry: an entry matches the path's leading
// components (prefix mode) or all of them (exact mode).
bool LinearMatch(const std::vector<Components>& entries, const Components& path, bool prefixMode) {
  for (const auto& entry : entries) {
    if (entry.size() > path.size() || (!prefixMode && entry.size() != path.size())) continue;
    bool matches = true;
    for (std::size_t i = 0; matches && i < entry.size(); ++i) matches = ComponentMatches(entry[i], path[i]);
    if (matches) return true;
  }
  return false;
}

struct Workload {
  std::vector<std::string> entries;
  std::vector<std::string> queries;  // hits and misses in turn
};

// The drives cycle through C, D, E and F: Drive(1) is "D:" and Drive(10) is "E:".
std::string Drive(int i) { return std::string(1, static_cast<char>('C' + i % 4)) + ":"; }

Workload Paths() {
  Workload load;
  for (int i = 0; i < kEntries; ++i) {
    const std::string user = "\\Users\\user" + std::to_string(i % 50);
    if (i % 10 == 0)
      load.entries.push_back("\\\\?\\" + Drive(i) + user + (i % 20 ? "\\*\\Cache" : "\\build?") + std::to_string(i));
    else
      load.entries.push_back("\\\\?\\" + Drive(i) + user + "\\Projects\\proj" + std::to_string(i));
  }
  // Every query index i is odd with i % 10 == 1, so entry i never has a wildcard. Under the linear
  // rules the first query of each pair hits entry i as a prefix, and the second, with "other" in
  // place of "proj", hits no entry.
  for (int i = 1; i < kEntries; i += 20) {
    const std::string user = "\\Users\\user" + std::to_string(i % 50);
    load.queries.push_back(Drive(i) + user + "\\Projects\\proj" + std::to_string(i) + "\\src\\main.cpp");
    load.queries.push_back(Drive(i) + user + "\\Projects\\other" + std::to_string(i) + "\\src\\main.cpp");
  }
  return load;
}

Workload Processes() {
  Workload load;
  for (int i = 0; i < kEntries; ++i) {
    if (i % 10 == 0)
      load.entries.push_back("\\\\?\\" + Drive(i) + "\\Tools\\*\\tool" + std::to_string(i) + ".exe");
    else
      load.entries.push_back("\\\\?\\" + Drive(i) + "\\Program Files\\App" + std::to_string(i) + "\\app.exe");
  }
  // Process queries are compared in exact mode. app.exe equals entry i, and other.exe differs only
  // in its last component, so half of the queries hit under the linear rules.
  for (int i = 1; i < kEntries; i += 20) {
    load.queries.push_back(Drive(i) + "\\Program Files\\App" + std::to_string(i) + "\\app.exe");
    load.queries.push_back(Drive(i) + "\\Program Files\\App" + std::to_string(i) + "\\other.exe");
  }
  return load;
}

template <typename Test>
double NanosecondsPerQuery(benchmark::State& state, const std::vector<std::string>& queries, Test test) {
  // The queries are cycled in order. The function keeps its own clock over the whole loop and
  // divides by the iteration count.
  std::size_t next = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(test(queries[next]));
    next = (next + 1) % queries.size();
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}

// One sweep over every query: the scan is too slow for the tree's iteration count.
double LinearNanosecondsPerQuery(const Workload& load, bool paths) {
  // The entries are normalised and split before the clock starts. Each query's normalisation and
  // split happen inside the timed sweep.
  std::vector<Components> split;
  for (const auto& entry : load.entries) split.push_back(Split(Velqa::Caching::ExclusionTree::NormalizeTreeKey(entry)));
  const auto start = Clock::now();
  for (const auto& query : load.queries)
    benchmark::DoNotOptimize(LinearMatch(split, Split(Velqa::Caching::ExclusionTree::NormalizeTreeKey(query)), paths));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(load.queries.size());
}

void Measure(benchmark::State& state, const Workload& load, bool paths, double linearNs) {
  // The root is held for the whole measurement.
  Platform::Testing::TempSystemRoot root;
  FileExclusion exclusion(nullptr);
  const auto result = paths ? exclusion.SetPaths(load.entries) : exclusion.SetProcesses(load.entries);
  if (result != Velqa::Caching::PathValidResult::Success) state.SkipWithError("entries refused");
  std::size_t hits = 0;
  const double treeNs = NanosecondsPerQuery(state, load.queries, [&](const std::string& query) {
    const bool hit = paths ? exclusion.IsPathExcluded(query, nullptr) : exclusion.IsProcessExcluded(query, nullptr);
    hits += hit;
    return hit;
  });
  state.counters["tree_ns"] = treeNs;
  state.counters["linear_ns"] = linearNs;
  state.counters["linear/tree"] = linearNs / treeNs;
  // hit_share is the fraction of timed queries that the tree reported as excluded.
  state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_IsPathExcluded20000(benchmark::State& state) {
  // Static locals build the workload and run the slow linear sweep only once per process, even
  // when the benchmark is repeated.
  static const Workload load = Paths();
  static const double linearNs = LinearNanosecondsPerQuery(load, true);
  Measure(state, load, true, linearNs);
}
BENCHMARK(BM_IsPathExcluded20000);

void BM_IsProcessExcluded20000(benchmark::State& state) {
  static const Workload load = Processes();
  static const double linearNs = LinearNanosecondsPerQuery(load, false);
  Measure(state, load, false, linearNs);
}
BENCHMARK(BM_IsProcessExcluded20000);

// An exclusion with no entries set gives the baseline cost of a single query.
void BM_IsPathExcludedEmpty(benchmark::State& state) {
  FileExclusion exclusion(nullptr);
  const std::string path = "C:\\Users\\user1\\Projects\\proj1\\src\\main.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(exclusion.IsPathExcluded(path, nullptr));
}
BENCHMARK(BM_IsPathExcludedEmpty);

}  // namespace

BENCHMARK_MAIN();

#pragma once
// A console reporter that keeps each benchmark's time per iteration, so a
// driver can print the ratio of a call through the product to the same call
// made directly. With repetitions the median of them stands for the benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration)
        m_times[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      else if (run.aggregate_name == "median")  // all there is with --benchmark_report_aggregates_only
        m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // A benchmark's time per iteration in its own unit, the median of its
  // repetitions; 0 when it did not run.
  double Time(const std::string& name) const {
    if (const auto median = m_medians.find(name); median != m_medians.end()) return median->second;
    const auto found = m_times.find(name);
    if (found == m_times.end() || found->second.empty()) return 0;
    std::vector<double> times = found->second;
    std::sort(times.begin(), times.end());
    const size_t middle = times.size() / 2;
    return times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
  }

  // "<label>: A us / B us = A/B" when both ran.
  void PrintRatio(const char* label, const char* through, const char* direct) const {
    const double a = Time(through);
    const double b = Time(direct);
    if (a > 0 && b > 0) std::printf("%s: %.3f us / %.3f us = %.2f\n", label, a, b, a / b);
  }

 private:
  std::map<std::string, std::vector<double>> m_times;
  std::map<std::string, double> m_medians;
};

}  // namespace Bench

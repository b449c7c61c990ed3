#pragma once
// A console reporter that keeps each benchmark's time per iteration, so a
// driver can print the ratio of a call through the product to the same call
// made directly.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) m_times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // A benchmark's time per iteration in its own unit; 0 when it did not run.
  double Time(const char* name) const {
    const auto found = m_times.find(name);
    return found == m_times.end() ? 0 : found->second;
  }

  // "<label>: A us / B us = A/B" when both ran.
  void PrintRatio(const char* label, const char* through, const char* direct) const {
    const auto a = m_times.find(through);
    const auto b = m_times.find(direct);
    if (a != m_times.end() && b != m_times.end() && b->second > 0)
      std::printf("%s: %.3f us / %.3f us = %.2f\n", label, a->second, b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace Bench

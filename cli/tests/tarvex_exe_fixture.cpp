/*
 * Defines the two log-line matchers declared in the fixture header: InOrder walks a single cursor
 * forward through the lines, one pattern after another, and CountMatching counts lines that a
 * pattern matches in full.
 */
#include "cli/tests/tarvex_exe_fixture.h"

#include <regex>

namespace TarvexExe {

::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  size_t at = 0;
  for (const auto& pattern : patterns) {
    const std::regex expression(pattern);
    while (at < lines.size() && !std::regex_match(lines[at], expression)) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "missing, or out of order: " << pattern;
    // Steps past the matched line, so the next pattern must match a strictly later line; two equal
    // patterns need two matching lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

size_t CountMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex expression(pattern);
  size_t count = 0;
  for (const auto& line : lines) count += std::regex_match(line, expression);
  return count;
}

}  // namespace TarvexExe

// Exclusion entries as clients, the stored lists and the real-time module send
// them: each line is normalised, checked, added to both trees and tested
// against them, and read as a hash. Promises checked: a normalised entry is in
// the long form and valid; an added entry excludes itself.

#include "caching/exclusion_path.h"
#include "caching/exclusion_tree.h"
#include "caching/hash_normalization.h"
#include "fuzz/fuzz_target.h"
#include "platform/testing/temp_root.h"

TARVEX_FUZZ_TARGET(exclusions) {
  static Platform::Testing::TempSystemRoot root;
  using namespace Velqa::Caching;
  ExclusionTree paths(true, 64), processes(false, 64);
  const std::string_view text = Fuzz::Text(data, size);
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    for (const bool wildcards : {true, false}) {
      const auto normalized = NormalizeExclusionPath(line, wildcards);
      IsValidExclusionPath(line, wildcards, true);
      if (!normalized) continue;
      FUZZ_CHECK(normalized->starts_with("\\\\?\\"), "normalised entry without the long-path prefix");
      FUZZ_CHECK(IsValidExclusionPath(*normalized, wildcards, false), "normalised entry not valid");
      ExclusionTree& tree = wildcards ? paths : processes;
      if (tree.Add(*normalized) == PathValidResult::Success)
        FUZZ_CHECK(tree.IsExcluded(*normalized, nullptr), "an added entry does not exclude itself");
      tree.Remove(*normalized);
      tree.Add(*normalized);
    }
    paths.IsExcluded(line, nullptr);
    processes.IsExcluded(line, nullptr);
    std::string trailing = line;
    NormalizeTrailingSeparators(trailing);
    const std::string hash = NormalizeHash(line);
    FUZZ_CHECK(hash.empty() || hash.size() == 64, "a normalised hash is 64 digits");
  }
  paths.Collect();
  processes.Replace({});
  return 0;
}

#pragma once
// A tree of exclusion paths, one node per path component. Prefix mode (paths)
// excludes an entry and everything below it; exact mode (processes) only the
// entry itself. Components compare byte by byte, so case matters; "*" and "?"
// in a component are wildcards that never reach across a separator or a ":".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Velqa::Caching {

enum class PathValidResult : std::int32_t {
  Success = 0,
  Duplicate = 1,
  EmptyPath = 2,
  NoPathsProvided = 3,
  PathTooLong = 4,
  CapacityExceeded = 5,
  ExclusionIdGenerationFailed = 6,
  InvalidEntry = 7,
};

// The value's name, or its decimal number outside the table.
std::string PathValidResultName(PathValidResult result);

struct ExclusionEntry {
  std::string text;  // "\\?\" and the components joined by "\"
  std::uint64_t id = 0;
};

struct ExclusionTreeNode {
  ExclusionTreeNode() = default;
  ExclusionTreeNode(const ExclusionTreeNode&) = delete;
  ExclusionTreeNode& operator=(const ExclusionTreeNode&) = delete;
  // Frees the subtree without recursion: an entry may be thousands of levels deep.
  ~ExclusionTreeNode();

  std::map<std::string, std::unique_ptr<ExclusionTreeNode>, std::less<>> children;
  std::uint64_t id = 0;  // 0: no entry ends here
  bool hasWildcardChildren = false;
};

class ExclusionTree {
 public:
  static constexpr std::uint64_t kCapacity = 20000;
  static constexpr std::size_t kMaxEntryLength = 32767;
  static constexpr int kMaxWildcardDepth = 512;

  ExclusionTree(bool prefixMode, std::uint64_t capacity = kCapacity) : m_prefixMode(prefixMode), m_capacity(capacity) {}

  // Adding a present entry answers Success.
  PathValidResult Add(std::string_view text);
  // All or nothing; repeats collapse but count against the capacity.
  PathValidResult Replace(const std::vector<std::string>& texts);
  // Success also when the entry was not there; nodes stay.
  PathValidResult Remove(std::string_view text);
  void Clear();
  bool HasEntries() const { return m_count.load(std::memory_order_acquire) != 0; }
  // In component byte order, a folder before what lies below it.
  std::vector<ExclusionEntry> Collect() const;
  // The path may carry "\\?\" or not; `id` (may be null) gets the deciding entry's id.
  bool IsExcluded(std::string_view path, std::uint64_t* id) const;

  static PathValidResult ValidatePath(std::string_view text);
  // Without "\\?\", drive letter upper-cased, "UNC" spelt so, one trailing separator dropped.
  static std::string NormalizeTreeKey(std::string_view text);

 private:
  // Creates the missing nodes of `key` below `root` and sets the id of its last one.
  static PathValidResult InsertPath(ExclusionTreeNode& root, std::string_view key);

  ExclusionTreeNode m_root;
  mutable std::shared_mutex m_lock;
  const bool m_prefixMode;
  const std::uint64_t m_capacity;
  std::atomic<std::int64_t> m_count{0};
};

// Whether a wildcard component matches a whole path component.
bool MatchWildcardComponent(std::string_view pattern, std::string_view component);

}  // namespace Velqa::Caching

/*
 * Keeps exclusion entries as a tree keyed by path components and answers whether a path falls
 * under one. Add, Replace and Remove check the long-form text with ValidatePath and turn it into a
 * key with NormalizeTreeKey. They then change the live nodes under m_lock held exclusively, while
 * Collect and IsExcluded walk under the shared lock. m_count counts nodes with a nonzero id, so
 * IsExcluded can answer an empty tree before locking. Walks loop or keep their own stacks instead
 * of recursing, and an entry's id is Fnv1a64 of its key.
 */
#include "caching/exclusion_tree.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "caching/exclusion_path.h"
#include "caching/fnv1a.h"
#include "caching/path_text.h"

namespace Velqa::Caching {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Cuts the next component off `rest`; empty when none is left.
std::string_view NextPathComponent(std::string_view& rest) {
  // Leading separators are skipped, so "\a\\b" yields "a", then "b", then empty; runs of
  // separators never produce an empty component mid-path.
  std::size_t start = 0;
  while (start < rest.size() && IsSeparator(rest[start])) ++start;
  std::size_t end = start;
  while (end < rest.size() && !IsSeparator(rest[end])) ++end;
  const std::string_view component = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return component;
}

const ExclusionTreeNode* FindChild(const ExclusionTreeNode& node, std::string_view component) {
  const auto found = node.children.find(component);
  return found == node.children.end() ? nullptr : found->second.get();
}

enum class FindResult { Absent, Present, NoComponent };

// Looks the key up without creating nodes. A node on the route whose id is 0 counts as absent,
// even when deeper entries hang below it.
FindResult FindPath(const ExclusionTreeNode& root, std::string_view key) {
  const ExclusionTreeNode* node = &root;
  for (auto component = NextPathComponent(key); !component.empty(); component = NextPathComponent(key)) {
    node = FindChild(*node, component);
    if (!node) return FindResult::Absent;
  }
  // A key made only of separators, such as "\", never leaves the root.
  if (node == &root) return FindResult::NoComponent;
  return node->id != 0 ? FindResult::Present : FindResult::Absent;
}

}  // namespace

std::string PathValidResultName(PathValidResult result) {
  switch (result) {
    case PathValidResult::Success: return "Success";
    case PathValidResult::Duplicate: return "Duplicate";
    case PathValidResult::EmptyPath: return "EmptyPath";
    case PathValidResult::NoPathsProvided: return "NoPathsProvided";
    case PathValidResult::PathTooLong: return "PathTooLong";
    case PathValidResult::CapacityExceeded: return "CapacityExceeded";
    case PathValidResult::ExclusionIdGenerationFailed: return "ExclusionIdGenerationFailed";
    case PathValidResult::InvalidEntry: return "InvalidEntry";
  }
  return std::to_string(static_cast<std::int32_t>(result));
}

ExclusionTreeNode::~ExclusionTreeNode() {
  // Grandchildren are moved onto pending before each child is destroyed, so every node dies
  // childless and no destructor call nests inside another.
  std::vector<std::unique_ptr<ExclusionTreeNode>> pending;
  for (auto& [key, child] : children) pending.push_back(std::move(child));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<ExclusionTreeNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& [key, child] : node->children) pending.push_back(std::move(child));
    node->children.clear();
  }
}

PathValidResult ExclusionTree::ValidatePath(std::string_view text) {
  if (text.empty()) return PathValidResult::EmptyPath;
  if (text.size() > kMaxEntryLength) return PathValidResult::PathTooLong;
  // Only the long form is accepted: "C:\a" without the prefix is InvalidEntry, even though
  // IsExcluded takes both forms.
  if (!text.starts_with(kLongPrefix)) return PathValidResult::InvalidEntry;
  if (!IsValidExclusionPath(std::string(text), true, false)) return PathValidResult::InvalidEntry;
  return PathValidResult::Success;
}

std::string ExclusionTree::NormalizeTreeKey(std::string_view text) {
  if (text.starts_with(kLongPrefix)) text.remove_prefix(kLongPrefix.size());
  std::string key(text);
  // For example, "\\?\c:\Dir\" becomes "C:\Dir". Case elsewhere is kept, so "dir" and "Dir" are
  // different keys.
  if (key.size() >= 2 && key[1] == ':' && IsAsciiLetter(key[0])) {
    key[0] = ToUpperAscii(key[0]);
  } else if (key.size() >= 4 && IsSeparator(key[3]) && ToUpperAscii(key[0]) == 'U' && ToUpperAscii(key[1]) == 'N' &&
             ToUpperAscii(key[2]) == 'C') {
    key.replace(0, 3, "UNC");
  }
  // The separator after a drive colon is kept, so "C:\" stays. The key text is hashed into the id,
  // so "C:\a\" and "C:\a" get the same id.
  if (key.size() >= 2 && IsSeparator(key.back()) && key[key.size() - 2] != ':') key.pop_back();
  return key;
}

PathValidResult ExclusionTree::InsertPath(ExclusionTreeNode& root, std::string_view key) {
  ExclusionTreeNode* node = &root;
  std::string_view rest = key;
  for (auto component = NextPathComponent(rest); !component.empty(); component = NextPathComponent(rest)) {
    auto found = node->children.find(component);
    if (found == node->children.end()) {
      // The map's transparent comparator lets find take the string_view; the component is copied
      // only when a node is created.
      found = node->children.emplace(std::string(component), std::make_unique<ExclusionTreeNode>()).first;
      // Set when a wildcard child is created and never cleared by Remove, so IsExcluded may still
      // scan children whose patterns no longer carry entries.
      if (HasWildcard(component)) node->hasWildcardChildren = true;
    }
    node = found->second.get();
  }
  if (node == &root) return PathValidResult::EmptyPath;
  if (node->id != 0) return PathValidResult::Duplicate;
  const std::uint64_t id = Fnv1a64(key);
  // An id of 0 would read as "no entry ends here", so a key hashing to 0 cannot be stored.
  if (id == 0) return PathValidResult::ExclusionIdGenerationFailed;
  node->id = id;
  return PathValidResult::Success;
}

PathValidResult ExclusionTree::Add(std::string_view text) {
  if (const auto valid = ValidatePath(text); valid != PathValidResult::Success) return valid;
  const std::string key = NormalizeTreeKey(text);
  std::unique_lock lock(m_lock);
  // Presence is checked before capacity, so re-adding an entry succeeds even when the tree is
  // full; Duplicate cannot come out of InsertPath here.
  switch (FindPath(m_root, key)) {
    case FindResult::Present: return PathValidResult::Success;
    case FindResult::NoComponent: return PathValidResult::EmptyPath;
    case FindResult::Absent: break;
  }
  if (static_cast<std::uint64_t>(m_count.load()) >= m_capacity) return PathValidResult::CapacityExceeded;
  const auto result = InsertPath(m_root, key);
  if (result == PathValidResult::Success) m_count.fetch_add(1);
  return result;
}

PathValidResult ExclusionTree::Replace(const std::vector<std::string>& texts) {
  if (texts.empty()) {
    Clear();
    return PathValidResult::Success;
  }
  for (const auto& text : texts)
    if (const auto valid = ValidatePath(text); valid != PathValidResult::Success) return valid;
  // texts.size() counts repeats, so with the default capacity 20001 texts are refused even if all
  // name the same path.
  if (texts.size() > m_capacity) return PathValidResult::CapacityExceeded;
  // Built without the lock; any failure returns before the swap and leaves the live tree
  // untouched.
  ExclusionTreeNode replacement;
  std::int64_t count = 0;
  for (const auto& text : texts) {
    const auto result = InsertPath(replacement, NormalizeTreeKey(text));
    // Duplicates are skipped and not counted, so count ends as the number of distinct keys.
    if (result == PathValidResult::Success)
      ++count;
    else if (result != PathValidResult::Duplicate)
      return result;
  }
  {
    std::unique_lock lock(m_lock);
    std::swap(m_root.children, replacement.children);
    std::swap(m_root.id, replacement.id);
    std::swap(m_root.hasWildcardChildren, replacement.hasWildcardChildren);
    m_count.store(count);
  }
  return PathValidResult::Success;  // the old nodes go with `replacement`, outside the lock
}

PathValidResult ExclusionTree::Remove(std::string_view text) {
  if (const auto valid = ValidatePath(text); valid != PathValidResult::Success) return valid;
  const std::string key = NormalizeTreeKey(text);
  std::string_view rest = key;
  std::unique_lock lock(m_lock);
  ExclusionTreeNode* node = &m_root;
  for (auto component = NextPathComponent(rest); !component.empty(); component = NextPathComponent(rest)) {
    const auto found = node->children.find(component);
    if (found == node->children.end()) return PathValidResult::Success;
    node = found->second.get();
  }
  // Only the id is cleared. Collect then skips the node, and a later Add of the same key finds it
  // absent and reuses it.
  if (node != &m_root && node->id != 0) {
    node->id = 0;
    m_count.fetch_sub(1);
  }
  return PathValidResult::Success;
}

void ExclusionTree::Clear() {
  ExclusionTreeNode old;
  {
    std::unique_lock lock(m_lock);
    std::swap(m_root.children, old.children);
    m_root.id = 0;
    m_root.hasWildcardChildren = false;
    m_count.store(0);
  }
}

std::vector<ExclusionEntry> ExclusionTree::Collect() const {
  std::vector<ExclusionEntry> entries;
  std::shared_lock lock(m_lock);
  entries.reserve(static_cast<std::size_t>(m_count.load()));
  // Depth first without recursion; each frame walks one node's children in key order.
  struct Frame {
    const ExclusionTreeNode* node;
    std::map<std::string, std::unique_ptr<ExclusionTreeNode>, std::less<>>::const_iterator next;
    std::size_t textLength;
  };
  // text holds the path up to the current frame's node; each step cuts it back to frame.textLength
  // before appending the next component.
  std::string text(kLongPrefix);
  std::vector<Frame> frames{{&m_root, m_root.children.begin(), text.size()}};
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.node->children.end()) {
      frames.pop_back();
      continue;
    }
    // frame.next is advanced before frames.push_back, which may reallocate and invalidate frame;
    // frame is not used after that push.
    const auto& [component, child] = *frame.next++;
    text.resize(frame.textLength);
    // No separator follows the prefix, so the keys "C:" and "C:\Dir" come out as "\\?\C:" and
    // "\\?\C:\Dir".
    if (text.size() != kLongPrefix.size()) text += '\\';
    text += component;
    if (child->id != 0) entries.push_back({text, child->id});
    frames.push_back({child.get(), child->children.begin(), text.size()});
  }
  return entries;
}

bool ExclusionTree::IsExcluded(std::string_view path, std::uint64_t* id) const {
  if (m_count.load(std::memory_order_acquire) == 0) return false;
  std::shared_lock lock(m_lock);
  const std::string key = NormalizeTreeKey(path);
  // Routes still to try, last pushed first: the exact route goes on at once and
  // the wildcard routes of a node wait below everything that route pushes.
  struct Route {
    const ExclusionTreeNode* node;
    std::string_view rest;
    int depth;
  };
  std::vector<Route> routes{{&m_root, key, 0}};
  while (!routes.empty()) {
    auto [node, rest, depth] = routes.back();
    routes.pop_back();
    while (node) {
      const std::string_view component = NextPathComponent(rest);
      // In prefix mode, a node with an id ends the search even with components left, so an entry
      // "C:\a" excludes "C:\a\b". In exact mode, every component must be used.
      if (component.empty() || (m_prefixMode && node->id != 0)) {
        // Running out of components on a node without an entry ends this route only; pending
        // routes are still tried.
        if (node->id == 0) break;
        if (id) *id = node->id;
        return true;
      }
      const ExclusionTreeNode* exact = FindChild(*node, component);
      // Each wildcard step adds one to a route's depth; beyond kMaxWildcardDepth, only exact
      // children are followed.
      if (node->hasWildcardChildren && depth < kMaxWildcardDepth) {
        const auto first = routes.size();
        // The exact child is tried first with more depth to spare, so its pattern
        // route could only repeat the same walk.
        for (const auto& [pattern, child] : node->children)
          if (child.get() != exact && HasWildcard(pattern) && MatchWildcardComponent(pattern, component))
            routes.push_back({child.get(), rest, depth + 1});
        // Reversing puts the first matching pattern in key order on top. Patterns are therefore
        // tried in map order, each only after the exact route and everything it pushes have
        // failed.
        std::reverse(routes.begin() + static_cast<std::ptrdiff_t>(first), routes.end());
      }
      node = exact;
    }
  }
  return false;
}

bool MatchWildcardComponent(std::string_view pattern, std::string_view component) {
  // Backtracking goes only to the last "*", which takes one more character per mismatch. For "a*c"
  // against "abbc", the star grows to "bb" before "c" matches.
  std::size_t p = 0, c = 0;
  std::size_t star = std::string_view::npos, starMatch = 0;
  while (c < component.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starMatch = c;
    } else if (p < pattern.size() && (pattern[p] == component[c] || (pattern[p] == '?' && component[c] != ':'))) {
      ++p;
      ++c;
    } else if (star != std::string_view::npos && component[starMatch] != ':') {
      p = star + 1;
      c = ++starMatch;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match an empty remainder, so "ab*" matches "ab".
  return p == pattern.size();
}

}  // namespace Velqa::Caching

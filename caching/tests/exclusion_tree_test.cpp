/*
 * Exercises ExclusionTree, which stores prefixed exclusion entries and answers whether a path is
 * excluded. When a path is excluded, it reports the Fnv1a64 hash of the deciding entry's key as
 * its id. Each test gets two trees: one built with true, whose entries cover everything below
 * them, and one built with false, where an entry matches only a path of its own depth. Tests fill
 * the trees with Add, Replace or Remove and then check IsExcluded and Collect. They cover
 * validation, capacity limits, all-or-nothing replacement, and very deep or wildcard-heavy
 * entries; a last table checks MatchWildcardComponent on single components.
 */
#include "caching/exclusion_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caching/fnv1a.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Caching {
namespace {

// Appends count copies of component to root, each after a backslash: Nested("C:", "x", 2) gives
// "C:\x\x", and a count of 0 returns root unchanged.
std::string Nested(const std::string& root, const std::string& component, int count) {
  std::string path = root;
  for (int i = 0; i < count; ++i) path += "\\" + component;
  return path;
}

// Keeps only the text of each collected entry, in Collect's order, so whole lists can be compared
// as strings.
std::vector<std::string> Texts(const std::vector<ExclusionEntry>& entries) {
  std::vector<std::string> texts;
  for (const auto& entry : entries) texts.push_back(entry.text);
  return texts;
}

// Each test gets a fresh temporary system root and two empty trees: m_paths (true) for entries
// that cover their descendants, and m_processes (false) for entries that match only their own
// path.
class ExclusionTreeTest : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot m_root;
  ExclusionTree m_paths{true};
  ExclusionTree m_processes{false};
};

TEST_F(ExclusionTreeTest, PathEntriesCoverWhatLiesBelowThem) {
  for (const char* entry : {"\\\\?\\C:\\Temp", "\\\\?\\C:\\Users\\*\\AppData", "\\\\?\\C:\\App\\*.exe",
                            "\\\\?\\*:\\Builds", "\\\\?\\UNC\\srv\\share"})
    ASSERT_EQ(m_paths.Add(entry), PathValidResult::Success) << entry;
  const struct {
    const char* path;
    const char* decidingKey;  // nullptr: not excluded
  } cases[] = {
      {"C:\\Temp", "C:\\Temp"},
      {"\\\\?\\C:\\Temp\\a\\b", "C:\\Temp"},
      {"C:/Temp/a", "C:\\Temp"},
      {"c:\\Temp\\sub\\b.dll", "C:\\Temp"},
      {"C:\\Temporary", nullptr},
      {"C:\\Temp2\\x", nullptr},
      {"C:\\TEMP\\x", nullptr},
      {"C:\\Users\\bob\\AppData\\x.tmp", "C:\\Users\\*\\AppData"},
      {"C:\\Users\\bob\\sub\\AppData", nullptr},
      {"C:\\App\\a.exe", "C:\\App\\*.exe"},
      {"C:\\App\\.exe", "C:\\App\\*.exe"},
      {"C:\\App\\a.exe:s", nullptr},
      {"C:\\App\\sub\\a.exe", nullptr},
      {"D:\\Builds\\out.obj", "*:\\Builds"},
      {"unc\\srv\\share\\f", "UNC\\srv\\share"},
      {"\\\\?\\UNC\\srv\\share2", nullptr},
      {"", nullptr},
  };
  // The cases show several rules. Paths are accepted with or without the prefix and with forward
  // slashes. The drive letter and the UNC prefix are folded to upper case, but other components
  // stay case-sensitive, so C:\TEMP misses. Only whole components match, so C:\Temporary and
  // C:\Temp2 miss. A * spans exactly one component, and a stream suffix such as :s keeps *.exe
  // from matching.
  for (const auto& c : cases) {
    std::uint64_t id = 0;
    // The id is only checked when a match is expected; for a miss, its value is not looked at.
    EXPECT_EQ(m_paths.IsExcluded(c.path, &id), c.decidingKey != nullptr) << c.path;
    if (c.decidingKey) {
      EXPECT_EQ(id, Fnv1a64(c.decidingKey)) << c.path;
    }
  }
}

TEST_F(ExclusionTreeTest, ExactRouteIsTriedBeforePatternsAndShallowestEntryDecides) {
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\*\\x"), PathValidResult::Success);
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\a\\x"), PathValidResult::Success);
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\a\\y\\z"), PathValidResult::Success);
  std::uint64_t id = 0;
  // The exact entry C:\a\x decides for this path even though the pattern C:\*\x would also cover
  // it, while C:\b\x below has only the pattern route.
  EXPECT_TRUE(m_paths.IsExcluded("C:\\a\\x\\f", &id));
  EXPECT_EQ(id, Fnv1a64("C:\\a\\x"));
  EXPECT_TRUE(m_paths.IsExcluded("C:\\b\\x", &id));
  EXPECT_EQ(id, Fnv1a64("C:\\*\\x"));
  // The exact child "a" has no "w": the pattern route still finds nothing there.
  EXPECT_FALSE(m_paths.IsExcluded("C:\\a\\w", &id));
  // A null id pointer is accepted and the match is still reported.
  EXPECT_TRUE(m_paths.IsExcluded("C:\\a\\y\\z", nullptr));
}

TEST_F(ExclusionTreeTest, ProcessEntryMatchesOnlyItself) {
  ASSERT_EQ(m_processes.Add("\\\\?\\C:\\Temp"), PathValidResult::Success);
  ASSERT_EQ(m_processes.Add("\\\\?\\C:\\Tools\\*.exe"), PathValidResult::Success);
  // The false tree matches an entry only at its own depth: neither a child (C:\Temp\a.exe) nor a
  // parent (C:\) of an entry counts, and a wildcard entry matches one component at its own level
  // only.
  EXPECT_TRUE(m_processes.IsExcluded("C:\\Temp", nullptr));
  EXPECT_FALSE(m_processes.IsExcluded("C:\\Temp\\a.exe", nullptr));
  EXPECT_FALSE(m_processes.IsExcluded("C:\\", nullptr));
  EXPECT_TRUE(m_processes.IsExcluded("C:\\Tools\\run.exe", nullptr));
  EXPECT_FALSE(m_processes.IsExcluded("C:\\Tools\\sub\\run.exe", nullptr));
}

TEST_F(ExclusionTreeTest, KeyFormIsTheOnlyFolding) {
  EXPECT_EQ(m_paths.Add("\\\\?\\C:\\Temp"), PathValidResult::Success);
  // This text folds to the same key as the first (lower-case drive, forward slashes, trailing
  // separator), so Collect lists it once; C:\TEMP stays a separate entry because only the drive
  // letter and the UNC prefix are folded.
  EXPECT_EQ(m_paths.Add("\\\\?\\c:/Temp/"), PathValidResult::Success);
  EXPECT_EQ(m_paths.Add("\\\\?\\C:\\TEMP"), PathValidResult::Success);
  EXPECT_EQ(m_paths.Add("\\\\?\\C:\\"), PathValidResult::Success);
  EXPECT_EQ(m_paths.Add("\\\\?\\unc\\srv\\s"), PathValidResult::Success);
  // The expected order is the byte order of the texts ("E" sorts before "e"). The drive root is
  // listed as \\?\C: without its trailing backslash, while its id is still the hash of C:\.
  const auto entries = m_paths.Collect();
  EXPECT_EQ(Texts(entries), (std::vector<std::string>{"\\\\?\\C:", "\\\\?\\C:\\TEMP", "\\\\?\\C:\\Temp",
                                                       "\\\\?\\UNC\\srv\\s"}));
  EXPECT_EQ(entries[2].id, Fnv1a64("C:\\Temp"));
  EXPECT_EQ(entries[0].id, Fnv1a64("C:\\"));
}

TEST_F(ExclusionTreeTest, ValidationComesFirst) {
  const std::string longest = "\\\\?\\C:\\" + std::string(ExclusionTree::kMaxEntryLength - 7, 'a');
  const struct {
    std::string text;
    PathValidResult expected;
  } cases[] = {
      {"", PathValidResult::EmptyPath},
      {longest, PathValidResult::Success},
      {longest + "a", PathValidResult::PathTooLong},
      {"C:\\Temp", PathValidResult::InvalidEntry},
      {"\\\\?\\C:\\a<b", PathValidResult::InvalidEntry},
      {"\\\\?\\Temp", PathValidResult::Success},
      {"\\\\?\\", PathValidResult::EmptyPath},
  };
  // Only the first 40 characters are printed on failure, since the longest text is very long; the
  // cases also show that an unprefixed text is InvalidEntry, a drive-less \\?\Temp is accepted,
  // and a bare prefix counts as empty.
  for (const auto& c : cases) EXPECT_EQ(m_paths.Add(c.text), c.expected) << c.text.substr(0, 40);
  // Remove and Replace validate too: an unprefixed text is refused, and one empty text makes the
  // whole Replace fail with EmptyPath.
  EXPECT_EQ(m_paths.Remove("C:\\Temp"), PathValidResult::InvalidEntry);
  EXPECT_EQ(m_paths.Replace({"\\\\?\\C:\\a", ""}), PathValidResult::EmptyPath);
}

TEST_F(ExclusionTreeTest, RemovalClearsOnlyTheEntry) {
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\Temp"), PathValidResult::Success);
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\Temp\\sub"), PathValidResult::Success);
  // Removing an entry that was never added still reports Success.
  EXPECT_EQ(m_paths.Remove("\\\\?\\C:\\Other"), PathValidResult::Success);
  // Removing C:\Temp leaves its descendant entry C:\Temp\sub in place, so only paths under sub
  // stay excluded.
  EXPECT_EQ(m_paths.Remove("\\\\?\\C:\\Temp"), PathValidResult::Success);
  EXPECT_EQ(Texts(m_paths.Collect()), std::vector<std::string>{"\\\\?\\C:\\Temp\\sub"});
  EXPECT_FALSE(m_paths.IsExcluded("C:\\Temp\\x", nullptr));
  EXPECT_TRUE(m_paths.IsExcluded("C:\\Temp\\sub\\x", nullptr));
  // Removing the same entry a second time is also Success, and the trailing separator is folded
  // away before the removal.
  EXPECT_EQ(m_paths.Remove("\\\\?\\C:\\Temp"), PathValidResult::Success);
  EXPECT_EQ(m_paths.Remove("\\\\?\\C:\\Temp\\sub\\"), PathValidResult::Success);
  EXPECT_FALSE(m_paths.HasEntries());
  EXPECT_FALSE(m_paths.IsExcluded("C:\\Temp\\sub\\x", nullptr));
}

TEST_F(ExclusionTreeTest, CapacityCountsEntriesAndReplacementTexts) {
  // The second argument caps the tree at 3 entries.
  ExclusionTree tree(true, 3);
  for (const char* entry : {"\\\\?\\C:\\a", "\\\\?\\C:\\b", "\\\\?\\C:\\c"})
    ASSERT_EQ(tree.Add(entry), PathValidResult::Success);
  EXPECT_EQ(tree.Add("\\\\?\\C:\\d"), PathValidResult::CapacityExceeded);
  // Re-adding an existing key, here written with a trailing separator, is Success even at capacity
  // because it adds no entry.
  EXPECT_EQ(tree.Add("\\\\?\\C:\\a\\"), PathValidResult::Success);
  // Repeats count against the capacity of a replacement.
  EXPECT_EQ(tree.Replace({"\\\\?\\C:\\x", "\\\\?\\C:\\x", "\\\\?\\C:\\x", "\\\\?\\C:\\x"}),
            PathValidResult::CapacityExceeded);
  // The refused Replace left the three old entries untouched.
  EXPECT_EQ(Texts(tree.Collect()), (std::vector<std::string>{"\\\\?\\C:\\a", "\\\\?\\C:\\b", "\\\\?\\C:\\c"}));
  // Three texts are within capacity, and two of them fold to one key, so two entries remain and a
  // further Add fits.
  EXPECT_EQ(tree.Replace({"\\\\?\\C:\\x", "\\\\?\\C:/x/", "\\\\?\\C:\\y"}), PathValidResult::Success);
  EXPECT_EQ(Texts(tree.Collect()), (std::vector<std::string>{"\\\\?\\C:\\x", "\\\\?\\C:\\y"}));
  EXPECT_EQ(tree.Add("\\\\?\\C:\\z"), PathValidResult::Success);
}

TEST_F(ExclusionTreeTest, FullSizeCapacity) {
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back("\\\\?\\C:\\dir" + std::to_string(i));
  // A tree built with the default capacity accepts a Replace of 20000 distinct entries.
  ASSERT_EQ(m_paths.Replace(texts), PathValidResult::Success);
  EXPECT_EQ(m_paths.Add("\\\\?\\C:\\new"), PathValidResult::CapacityExceeded);
  // At the limit a new key is refused, but re-adding an existing one succeeds.
  EXPECT_EQ(m_paths.Add(texts[123]), PathValidResult::Success);
  texts.push_back("\\\\?\\C:\\new");
  // A replacement list of 20001 texts is refused and the 20000 entries stay.
  EXPECT_EQ(m_paths.Replace(texts), PathValidResult::CapacityExceeded);
  EXPECT_EQ(m_paths.Collect().size(), 20000u);
}

TEST_F(ExclusionTreeTest, ReplacementIsAllOrNothing) {
  ASSERT_EQ(m_paths.Add("\\\\?\\C:\\old"), PathValidResult::Success);
  // One unprefixed text refuses the whole list: the old entry stays and the valid new one is not
  // added.
  EXPECT_EQ(m_paths.Replace({"\\\\?\\C:\\new", "C:\\unprefixed"}), PathValidResult::InvalidEntry);
  EXPECT_TRUE(m_paths.IsExcluded("C:\\old", nullptr));
  EXPECT_FALSE(m_paths.IsExcluded("C:\\new", nullptr));
  EXPECT_EQ(m_paths.Replace({"\\\\?\\C:\\*\\new"}), PathValidResult::Success);
  EXPECT_FALSE(m_paths.IsExcluded("C:\\old", nullptr));
  EXPECT_TRUE(m_paths.IsExcluded("C:\\x\\new", nullptr));
  // An empty list clears the tree.
  EXPECT_EQ(m_paths.Replace({}), PathValidResult::Success);
  EXPECT_FALSE(m_paths.HasEntries());
  EXPECT_FALSE(m_paths.IsExcluded("C:\\x\\new", nullptr));
}

// Only wildcard steps count towards the limit of 512.
TEST_F(ExclusionTreeTest, WildcardDepthLimit) {
  // In the process tree, an entry of 512 wildcard components matches a path of 512 literal
  // components.
  ASSERT_EQ(m_processes.Add(Nested("\\\\?\\C:", "*", 512)), PathValidResult::Success);
  // Add accepts the 513-wildcard entry even though IsExcluded never matches it; the two literal
  // components before the wildcards are not part of that count.
  ASSERT_EQ(m_processes.Add(Nested("\\\\?\\D:\\a\\b", "*", 513)), PathValidResult::Success);
  EXPECT_TRUE(m_processes.IsExcluded(Nested("C:", "x", 512), nullptr));
  EXPECT_FALSE(m_processes.IsExcluded(Nested("D:\\a\\b", "x", 513), nullptr));
  // 3000 literal components go far past 512 and still match.
  ASSERT_EQ(m_processes.Add(Nested("\\\\?\\E:", "x", 3000)), PathValidResult::Success);
  EXPECT_TRUE(m_processes.IsExcluded(Nested("E:", "x", 3000), nullptr));
}

// A path of literal "*" components against "*" entries: each node is walked
// once, so this ends at once instead of trying 2^400 routes.
TEST_F(ExclusionTreeTest, LiteralWildcardsInTheTestedPathDoNotMultiplyRoutes) {
  ASSERT_EQ(m_processes.Add(Nested("\\\\?\\C:", "*", 400) + "\\end"), PathValidResult::Success);
  // Both a miss in the last component and a hit are checked, so cutting routes short would fail
  // the second expectation.
  EXPECT_FALSE(m_processes.IsExcluded(Nested("C:", "*", 400) + "\\other", nullptr));
  EXPECT_TRUE(m_processes.IsExcluded(Nested("C:", "*", 400) + "\\end", nullptr));
}

// The longest entries reach thousands of levels: listing, matching and freeing
// must not recurse per level.
TEST_F(ExclusionTreeTest, DeepestEntry) {
  // Nested adds 2 characters per level, so the text is 6 + 2 × 16380 = 32766 characters, which the
  // next assertion keeps within kMaxEntryLength.
  const std::string deep = Nested("\\\\?\\C:", "a", 16380);
  ASSERT_LE(deep.size(), ExclusionTree::kMaxEntryLength);
  ASSERT_EQ(m_paths.Add(deep), PathValidResult::Success);
  EXPECT_EQ(Texts(m_paths.Collect()), std::vector<std::string>{deep});
  EXPECT_TRUE(m_paths.IsExcluded(deep + "\\file", nullptr));
  // Clear frees the whole chain, and adding the same entry afterwards shows the tree is usable
  // again.
  m_paths.Clear();
  EXPECT_FALSE(m_paths.HasEntries());
  ASSERT_EQ(m_paths.Add(deep), PathValidResult::Success);
}

// The table shows that * matches any run of characters, including none, and that ? matches exactly
// one. Matching is case-sensitive (A* misses a), and neither wildcard matches a colon, though a
// literal colon in the pattern does.
TEST(MatchWildcardComponent, PatternTable) {
  const struct {
    const char* pattern;
    const char* component;
    bool matches;
  } cases[] = {
      {"*.exe", "a.exe", true},  {"*.exe", ".exe", true},   {"*.exe", "a.exe:s", false}, {"*.exe", "a.ex", false},
      {"a*b", "aXYb", true},     {"a*b", "ab", true},       {"a*b", "aXbY", false},      {"*", "a:b", false},
      {"?:", "C:", true},        {"*:", "D:", true},        {"??", "a", false},          {"?", ":", false},
      {"a**", "a", true},        {"*a", "ba:a", false},     {"*x*", "abxcd", true},      {"A*", "a", false},
      {"*b*c", "abxbc", true},   {"p?q", "p:q", false},     {"*", "anything", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchWildcardComponent(c.pattern, c.component), c.matches) << c.pattern << " / " << c.component;
}

}  // namespace
}  // namespace Velqa::Caching

/*
 * Tests FileExclusion's hash list and the callback table it hands to the engine. A recording
 * logger is passed in as a CoreLoggerWrapper, so tests can assert on logged lines by severity and
 * exact text under the Exclusion module and the Hash category. The hash tests cover validation and
 * lower-case normalising, ids taken from the first sixteen hex digits, the 20000 capacity,
 * all-or-nothing SetHashList, and removal. The table tests query exclusions through the function
 * pointers and fetch lists that must be freed with FreeExclusionList.
 */
#include "caching/file_exclusion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "caching/fnv1a.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Caching {
namespace {

// Expected to be refused as EmptyFileHash in either letter case.
const std::string kEmptyFileHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kExcludedHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// 64 zero-padded hex digits; for any small i the first sixteen are zero, so these hashes all get
// id 0.
std::string HashOf(int i) { return fmt::format("{:064x}", i); }

// One recorded log call.
struct Line {
  Logging::LogSeverity level;
  std::string module, category, text;
};

// The engine logger as the loader hands it over, recording every line.
class RecordingLogger {
 public:
  // Builds a wrapper whose write callback gets this logger as its context; the other two callbacks
  // are null.
  std::shared_ptr<CoreSdk::CoreLoggerWrapper> Wrapper() {
    return std::make_shared<CoreSdk::CoreLoggerWrapper>(Logging::LogCallbacksV2{this, &Write, nullptr, nullptr});
  }
  // True if any recorded line has this severity and exact text under the Exclusion module and the
  // Hash category.
  bool Has(Logging::LogSeverity level, const std::string& text) const {
    for (const auto& line : lines)
      if (line.level == level && line.text == text && line.module == "Exclusion" && line.category == "Hash") return true;
    return false;
  }
  std::vector<Line> lines;

 private:
  // Casts the context back to the logger and records the line, copying the C strings into
  // std::string.
  static void Write(void* context, Logging::LogSeverity level, const char* module, const char* category,
                    const char* message) {
    static_cast<RecordingLogger*>(context)->lines.push_back({level, module, category, message});
  }
};

class FileExclusionTest : public ::testing::Test {
 protected:
  Platform::Testing::TempSystemRoot m_root;
  // Declared before m_exclusion, so the logger exists when its wrapper is built and outlives the
  // exclusion.
  RecordingLogger m_log;
  FileExclusion m_exclusion{m_log.Wrapper()};
};

TEST_F(FileExclusionTest, HashesAreValidatedAndStoredLowerCase) {
  const struct {
    std::string input;
    HashValidResult result;
  } cases[] = {
      {kExcludedHash, HashValidResult::Success},
      {" \t0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\n", HashValidResult::Success},
      {kExcludedHash.substr(1), HashValidResult::InvalidFormat},
      {kExcludedHash.substr(1) + "g", HashValidResult::InvalidFormat},
      {"", HashValidResult::InvalidFormat},
      {" E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 ", HashValidResult::EmptyFileHash},
  };
  for (const auto& c : cases) {
    // Seeded with text so a failed validation is seen to clear it to empty.
    std::string normalized = "left over";
    EXPECT_EQ(m_exclusion.ValidateHash(c.input, normalized), c.result) << c.input;
    EXPECT_EQ(normalized, c.result == HashValidResult::Success ? kExcludedHash : "") << c.input;
    // Every case is also added, so only the two valid ones reach the set; both fold to
    // kExcludedHash, and the second is logged as already present.
    EXPECT_EQ(m_exclusion.AddHash(c.input), c.result == HashValidResult::Success) << c.input;
  }
  // Each HashSet element pairs the normalised text with its id, here its first sixteen digits read
  // as hex.
  EXPECT_EQ(m_exclusion.GetHashes(), (HashSet{{kExcludedHash, 0x0123456789abcdefULL}}));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Warning, "Invalid SHA-256 hash format: " + kExcludedHash.substr(1)));
  // Warnings quote the caller's text as given, spaces included.
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Warning,
                        "Invalid empty file hash (security):  E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 "));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Debug, "Hash added to exclusion list: " + kExcludedHash));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Debug, "Hash already in exclusion list: " + kExcludedHash));

  // Seeded non-zero to show that a hit overwrites it.
  std::uint64_t id = 1;
  // Lookups fold whitespace and case as well.
  EXPECT_TRUE(m_exclusion.IsHashExcluded(" 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", &id));
  EXPECT_EQ(id, 0x0123456789abcdefULL);
  EXPECT_FALSE(m_exclusion.IsHashExcluded(kEmptyFileHash, &id));
  EXPECT_FALSE(m_exclusion.IsHashExcluded(HashOf(1), &id));
}

// A hash id may be 0: only paths and processes reserve it.
TEST_F(FileExclusionTest, HashIdIsItsFirstSixteenDigits) {
  ASSERT_TRUE(m_exclusion.AddHash(HashOf(7)));
  // Seeded with 1 to show the id is written as 0 rather than left alone.
  std::uint64_t id = 1;
  EXPECT_TRUE(m_exclusion.IsHashExcluded(HashOf(7), &id));
  EXPECT_EQ(id, 0u);
}

TEST_F(FileExclusionTest, HashCapacity) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 20000; ++i) hashes.push_back(HashOf(i));
  for (const auto& hash : hashes) ASSERT_TRUE(m_exclusion.AddHash(hash));
  // The 20001st distinct hash is refused with a warning, while re-adding an existing one at the
  // limit succeeds.
  EXPECT_FALSE(m_exclusion.AddHash(HashOf(20000)));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Warning, "Add hash exclusion: capacity limit reached (20000)"));
  EXPECT_TRUE(m_exclusion.AddHash(HashOf(5)));

  m_exclusion.ClearHashes();
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Information, "Cleared 20000 hashes from exclusion list"));
  hashes.push_back(HashOf(3));  // a repeat does not count
  // 20001 texts with one repeat make 20000 distinct hashes, within capacity.
  EXPECT_TRUE(m_exclusion.SetHashList(hashes));
  EXPECT_EQ(m_exclusion.GetHashes().size(), 20000u);
  hashes.push_back(HashOf(20000));
  // One new hash beyond that refuses the whole list, and the 20000 already set stay.
  EXPECT_FALSE(m_exclusion.SetHashList(hashes));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Warning, "Set hash exclusion list: capacity limit reached (20000)"));
  EXPECT_EQ(m_exclusion.GetHashes().size(), 20000u);
  EXPECT_FALSE(m_exclusion.IsHashExcluded(HashOf(20000), nullptr));
}

TEST_F(FileExclusionTest, SetHashListIsAllOrNothing) {
  ASSERT_TRUE(m_exclusion.AddHash(HashOf(1)));
  // Two invalid texts refuse the list, the duplicate valid text counts once in the warning's valid
  // total, and the old set stays.
  EXPECT_FALSE(m_exclusion.SetHashList({HashOf(2), HashOf(2), "nonsense", kEmptyFileHash}));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Warning,
                        "Hash exclusion list is partially invalid. Valid entries: 1. Invalid entries: 2"));
  EXPECT_EQ(m_exclusion.GetHashes(), (HashSet{{HashOf(1), 0}}));

  // The two texts fold to one hash.
  EXPECT_TRUE(m_exclusion.SetHashList({HashOf(2), " " + HashOf(2)}));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Debug, "Set completed successfully: 1 hash. " + HashOf(2)));
  EXPECT_EQ(m_exclusion.GetHashes(), (HashSet{{HashOf(2), 0}}));

  // An empty list clears the set and logs the count removed, in the singular for one.
  EXPECT_TRUE(m_exclusion.SetHashList({}));
  EXPECT_TRUE(m_exclusion.GetHashes().empty());
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Information, "Cleared 1 hash from exclusion list"));
}

TEST_F(FileExclusionTest, RemoveHashReportsWithTheCallersText) {
  ASSERT_TRUE(m_exclusion.AddHash(kExcludedHash));
  const std::string upper = " 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // Removal folds the text for the lookup but logs the caller's text.
  EXPECT_TRUE(m_exclusion.RemoveHash(upper));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Debug, "Hash removed from exclusion list: " + upper));
  // Removing a hash that is already gone still returns true; the invalid text "zz" returns false.
  EXPECT_TRUE(m_exclusion.RemoveHash(kExcludedHash));
  EXPECT_TRUE(m_log.Has(Logging::LogSeverity::Debug, "Hash not in exclusion list (already removed): " + kExcludedHash));
  EXPECT_FALSE(m_exclusion.RemoveHash("zz"));
  EXPECT_TRUE(m_exclusion.GetHashes().empty());
}

TEST_F(FileExclusionTest, WithoutLoggerNothingIsWritten) {
  // With a null logger, each call here still works and writes nothing.
  FileExclusion quiet(nullptr);
  EXPECT_FALSE(quiet.AddHash("bad"));
  EXPECT_TRUE(quiet.AddHash(kExcludedHash));
  quiet.ClearHashes();
}

class EngineTableTest : public FileExclusionTest {
 protected:
  // Takes a list through the table and hands back its (text, value) pairs.
  std::vector<std::pair<std::string, std::uint64_t>> List(CoreSdk::ExclusionListFunction entry,
                                                          std::uint32_t expectedKind) {
    CoreSdk::ExclusionList* list = nullptr;
    CoreSdk::FreeExclusionListFunction release = nullptr;
    // The function returns 1 on success and hands back the list and its release function.
    EXPECT_EQ(entry(Table().context, &list, &release), 1);
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    if (!list) return pairs;
    EXPECT_EQ(list->kind, expectedKind);
    // An empty list has a null entries pointer, and a non-empty one never does.
    EXPECT_EQ(list->entries == nullptr, list->count == 0);
    for (std::uint32_t i = 0; i < list->count; ++i) pairs.emplace_back(list->entries[i].text, list->entries[i].value);
    EXPECT_EQ(release, &FreeExclusionList);
    // Release takes the list by address and nulls the caller's pointer.
    release(&list);
    EXPECT_EQ(list, nullptr);
    return pairs;
  }
  // Reads the callback table from the exclusion; its context must be the exclusion itself.
  const CoreSdk::FileExclusionCallbacks& Table() { return *m_exclusion.GetCallbacks(); }
};

TEST_F(EngineTableTest, TestsAnswerThroughTheTable) {
  ASSERT_EQ(m_exclusion.AddPath("\\\\?\\C:\\Temp"), PathValidResult::Success);
  ASSERT_EQ(m_exclusion.AddProcess("\\\\?\\C:\\Tools\\a.exe"), PathValidResult::Success);
  ASSERT_TRUE(m_exclusion.AddHash(kExcludedHash));
  const auto& table = Table();
  EXPECT_EQ(table.context, &m_exclusion);
  std::uint64_t id = 0;
  EXPECT_EQ(table.isPathExcluded(table.context, "C:\\Temp\\x.dll", &id), 1);
  EXPECT_EQ(id, Fnv1a64("C:\\Temp"));
  // Through the table, the lists stay apart: the process entry is not a path exclusion.
  EXPECT_EQ(table.isPathExcluded(table.context, "C:\\Tools\\a.exe", &id), 0);
  EXPECT_EQ(table.isProcessExcluded(table.context, "C:\\Tools\\a.exe", &id), 1);
  EXPECT_EQ(id, Fnv1a64("C:\\Tools\\a.exe"));
  EXPECT_EQ(table.isHashExcluded(table.context, kExcludedHash.c_str(), nullptr), 1);
  EXPECT_EQ(table.isHashExcluded(table.context, HashOf(1).c_str(), nullptr), 0);
  // A null context or a null text answers 0 rather than failing.
  EXPECT_EQ(table.isPathExcluded(nullptr, "C:\\Temp", &id), 0);
  EXPECT_EQ(table.isPathExcluded(table.context, nullptr, &id), 0);
  EXPECT_EQ(table.isHashExcluded(nullptr, kExcludedHash.c_str(), &id), 0);
}

// Paths go out as kind 2, processes and hashes as kind 1.
TEST_F(EngineTableTest, ListsCarryTheirKindTextsAndIds) {
  ASSERT_EQ(m_exclusion.AddPath("\\\\?\\C:\\b"), PathValidResult::Success);
  // The trailing separator is dropped, and the path list comes back with a before b although b was
  // added first.
  ASSERT_EQ(m_exclusion.AddPath("\\\\?\\C:\\a\\"), PathValidResult::Success);
  ASSERT_TRUE(m_exclusion.AddHash(kExcludedHash));
  const auto& table = Table();
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(List(table.getPathList, 2),
            (Pairs{{"\\\\?\\C:\\a", Fnv1a64("C:\\a")}, {"\\\\?\\C:\\b", Fnv1a64("C:\\b")}}));
  EXPECT_EQ(List(table.getProcessList, 1), Pairs{});
  EXPECT_EQ(List(table.getHashList, 1), (Pairs{{kExcludedHash, 0x0123456789abcdefULL}}));

  CoreSdk::ExclusionList* list = reinterpret_cast<CoreSdk::ExclusionList*>(1);
  CoreSdk::FreeExclusionListFunction release = &FreeExclusionList;
  // With a null context the list request returns 0.
  EXPECT_EQ(table.getPathList(nullptr, &list, &release), 0);
  CoreSdk::ExclusionList* none = nullptr;
  // FreeExclusionList accepts a pointer to a null list and a null pointer.
  FreeExclusionList(&none);
  FreeExclusionList(nullptr);
}

}  // namespace
}  // namespace Velqa::Caching

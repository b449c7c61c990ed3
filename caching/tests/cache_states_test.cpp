// The caches' states (loading, blocked, changed) and their entry operations.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "caching/tests/cache_testing.h"

namespace {

using namespace CacheTesting;
using namespace Velqa::Caching;

// Exercises the three cache classes over a temporary cache folder: their answers while loading is
// held back, their refusals while blocked, the change flag after deletes, normalisation and
// eviction in the file hash cache, pool reference counts in the engine cache, Clear, and the
// construction rules. HeldLoad installs a load-task hook that makes every load wait until Release.
// This lets a test observe the loading state, but it must release before WaitForLoad. The other
// tests call WaitForLoad on each cache right after construction, because entry calls made before
// the load ends answer Loading. The fixture's captured log lets each test count the exact message
// a refusal produces.
const GUID kStateGuid{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kZeroGuid{};
const FileId128 kStateFileId{{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6}};
const FileId128 kZeroFileId{};
const std::string kUrlKey(64, 'u');

// Builds a distinct file id for each n by copying n's bytes, in host order, into the first four
// bytes. Byte 15 is set to 1, so even n = 0 differs from kZeroFileId, which AddEntry refuses.
FileId128 FileIdOf(std::uint32_t n) {
  FileId128 id{};
  std::memcpy(id.identifier, &n, sizeof(n));
  id.identifier[15] = 1;
  return id;
}

class CacheStates : public CacheFolder {};

// Holds every load task at its start until released.
class HeldLoad {
 public:
  // The shared future is copied into the hook, so every load task that runs the hook waits on the
  // same promise. One Release lets all of them go on.
  HeldLoad() {
    SetLoadTaskHookForTesting([future = m_release.get_future().share()] { future.wait(); });
  }
  // Releases first, so no load task is left waiting on the promise once the hook is removed.
  ~HeldLoad() {
    Release();
    SetLoadTaskHookForTesting(nullptr);
  }
  // The exchange makes a second call a no-op, such as the destructor's call after an explicit
  // Release. This matters because set_value on a satisfied promise throws std::future_error.
  void Release() {
    if (!m_released.exchange(true)) m_release.set_value();
  }

 private:
  std::promise<void> m_release;
  std::atomic<bool> m_released{false};
};

TEST_F(CacheStates, WhileLoadingEveryEntryAnswersLoadingButInvalidKeysComeFirst) {
  // Created before the caches, so their load tasks stop at the hook from the start.
  HeldLoad held;
  CacheFileHash hash(Folder(), kRandomId, logger, true);
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  CacheFileHashRequestData item;
  std::string text;
  // While the load is held, a valid key answers Loading from add, get and delete alike.
  EXPECT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 1, {"", 1}), CacheResult::Loading);
  EXPECT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 1, item), CacheResult::Loading);
  EXPECT_EQ(hash.DeleteEntry("p", kStateGuid, kStateFileId, 1), CacheResult::Loading);
  // Argument checks run before the loading check, so a zero GUID or a zero file id gives
  // InternalError even now.
  EXPECT_EQ(hash.GetEntry("p", kZeroGuid, kStateFileId, 1, item), CacheResult::InternalError);
  EXPECT_EQ(hash.AddEntry("p", kStateGuid, kZeroFileId, 1, {"", 1}), CacheResult::InternalError);
  EXPECT_EQ(url.GetEntry("short", text), CacheResult::Loading);  // the length is looked at only once loaded
  EXPECT_EQ(url.AddEntry(kUrlKey, "v"), CacheResult::Loading);
  // This message is counted once although two adds were made, because the add with the zero file
  // id was rejected by validation before reaching the loading check.
  EXPECT_EQ(log.Count("File hash cache is loading. No item can be added"), 1U);
  EXPECT_EQ(log.Count("Invalid value provided to get item from file hash cache"), 1U);
  EXPECT_EQ(log.Count("Cache is loading. No item can be gotten"), 1U);

  // Release must come before WaitForLoad; otherwise both loads stay in the hook and the waits
  // never end.
  held.Release();
  hash.WaitForLoad();
  url.WaitForLoad();
  EXPECT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 1, {"", 1}), CacheResult::Success);
  EXPECT_EQ(url.AddEntry(kUrlKey, "v"), CacheResult::Success);
  // Once loaded, a url key of 63 characters is refused. Keys must be exactly 64 characters long,
  // and a 65-character key is refused on delete in a later test.
  EXPECT_EQ(url.GetEntry(std::string(63, 'u'), text), CacheResult::InternalError);
  EXPECT_EQ(log.Count("Can't get url cache entry: Invalid hash provided"), 1U);
}

TEST_F(CacheStates, BlockedCachesRefuseChangesButStillFind) {
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  engine.WaitForLoad();
  url.WaitForLoad();
  ASSERT_EQ(engine.AddEntry("p", kStateGuid, kStateFileId, 1, {}), CacheResult::Success);
  ASSERT_EQ(url.AddEntry(kUrlKey, "v"), CacheResult::Success);
  // Blocking refuses changes with Blocked but leaves lookups working, so the entries added before
  // it still read back.
  engine.Block();
  url.Block();
  EXPECT_EQ(engine.AddEntry("q", kStateGuid, kStateFileId, 1, {}), CacheResult::Blocked);
  EXPECT_EQ(engine.DeleteEntry("p", kStateGuid, kStateFileId, 1), CacheResult::Blocked);
  EXPECT_EQ(url.AddEntry(kUrlKey, "w"), CacheResult::Blocked);
  EXPECT_EQ(url.DeleteEntry(kUrlKey), CacheResult::Blocked);
  CacheEngineCleanFilesData item;
  std::deque<std::string> texts;
  std::string text;
  EXPECT_EQ(engine.GetEntry("p", kStateGuid, kStateFileId, 1, item, texts), CacheResult::Success);
  EXPECT_EQ(url.GetEntry(kUrlKey, text), CacheResult::Success);
  EXPECT_EQ(text, "v");
  EXPECT_EQ(log.Count("Engine clean files cache is blocked. No item can be added"), 1U);
  // Only one of the two refused deletes logs this text, so the engine cache words its delete
  // refusal differently.
  EXPECT_EQ(log.Count("Cache is blocked. No item can be deleted"), 1U);

  // Unblock restores changes at once: the add and delete refused above now succeed.
  engine.Unblock();
  url.Unblock();
  EXPECT_EQ(engine.AddEntry("q", kStateGuid, kStateFileId, 1, {}), CacheResult::Success);
  EXPECT_EQ(url.DeleteEntry(kUrlKey), CacheResult::Success);
}

TEST_F(CacheStates, RemovingAnAbsentKeyDiffersByCacheAndAlwaysMarksTheChange) {
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  CacheFileHash hash(Folder(), kRandomId, logger, true);
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  engine.WaitForLoad();
  hash.WaitForLoad();
  url.WaitForLoad();
  // None of these keys was ever added. The engine cache answers NotFound, the file hash and url
  // caches answer Success, and all three still report IsChanged afterwards.
  EXPECT_EQ(engine.DeleteEntry("p", kStateGuid, kStateFileId, 1), CacheResult::NotFound);
  EXPECT_EQ(hash.DeleteEntry("p", kStateGuid, kStateFileId, 1), CacheResult::Success);
  EXPECT_EQ(url.DeleteEntry(kUrlKey), CacheResult::Success);
  EXPECT_TRUE(engine.IsChanged());
  EXPECT_TRUE(hash.IsChanged());
  EXPECT_TRUE(url.IsChanged());
  // The length check applies on delete too: a 65-character key is refused with InternalError and
  // logged.
  EXPECT_EQ(url.DeleteEntry(std::string(65, 'u')), CacheResult::InternalError);
  EXPECT_EQ(log.Count("Can't remove url cache entry: Invalid hash provided"), 1U);
}

TEST_F(CacheStates, FileHashEntriesAreNormalisedReplacedAndEvictedLeastRecentFirst) {
  CacheFileHash hash(Folder(), kRandomId, logger, true);
  hash.WaitForLoad();
  // On add, the surrounding spaces and the tab are trimmed and the hex digits lower-cased, as the
  // read-back shows.
  const std::string upper = "  0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\t";
  ASSERT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 1, {upper, 5}), CacheResult::Success);
  CacheFileHashRequestData item;
  ASSERT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 1, item), CacheResult::Success);
  EXPECT_EQ(item.hash, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(item.number, 5U);
  // Sixty-three hex digits is not a valid hash, so the add is refused and the format message
  // logged.
  EXPECT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 1, {std::string(63, 'a'), 6}), CacheResult::InternalError);
  EXPECT_EQ(log.Count("Invalid SHA-256 hash format provided to file hash cache AddEntry"), 1U);
  ASSERT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 1, {"", 6}), CacheResult::Success);  // the same file: replaced
  ASSERT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 1, item), CacheResult::Success);
  // An empty hash is accepted and stored as empty.
  EXPECT_EQ(item.hash, "");
  EXPECT_EQ(item.number, 6U);
  // another number: another key
  ASSERT_EQ(hash.AddEntry("p", kStateGuid, kStateFileId, 2, {"", 7}), CacheResult::Success);
  // The same path, GUID and file id with number 2 gives a second entry, since the number is part
  // of the key.
  EXPECT_EQ(hash.Size(), 2U);
  // the path counts byte for byte
  EXPECT_EQ(hash.GetEntry("P", kStateGuid, kStateFileId, 1, item), CacheResult::NotFound);

  // Fills up to kCapacity using distinct file ids under path "f". The two "p" entries were added
  // before any of these, so they start as the oldest.
  for (std::uint32_t i = 0; hash.Size() < CacheFileHash::kCapacity; ++i)
    ASSERT_EQ(hash.AddEntry("f", kStateGuid, FileIdOf(i), 0, {"", i}), CacheResult::Success);
  ASSERT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 1, item), CacheResult::Success);  // used: no longer the oldest
  // At capacity this add evicts the least recent entry. After the Get above, that is the "p" entry
  // with number 2.
  ASSERT_EQ(hash.AddEntry("new", kStateGuid, kStateFileId, 0, {"", 0}), CacheResult::Success);
  // Size stays at kCapacity: one entry evicted, one added.
  EXPECT_EQ(hash.Size(), CacheFileHash::kCapacity);
  EXPECT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 1, item), CacheResult::Success);
  EXPECT_EQ(hash.GetEntry("p", kStateGuid, kStateFileId, 2, item), CacheResult::NotFound);
}

TEST_F(CacheStates, ReplacingAnEngineEntryGivesBackItsTextsToThePool) {
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  engine.WaitForLoad();
  CacheEngineCleanFilesData first;
  // A flag maps an id either to a string_view, whose text the engine interns in its pool, or to an
  // integer.
  first.flags = {{1, std::string_view("shared")}, {2, std::string_view("only-first")}};
  CacheEngineCleanFilesData other;
  other.flags = {{1, std::string_view("shared")}};
  ASSERT_EQ(engine.AddEntry("a", kStateGuid, kStateFileId, 1, first), CacheResult::Success);
  ASSERT_EQ(engine.AddEntry("b", kStateGuid, kStateFileId, 1, other), CacheResult::Success);
  // Two entries hold "shared", so the pool counts two references to its single stored copy.
  EXPECT_EQ(engine.Pool().Count("shared"), 2U);

  CacheEngineCleanFilesData replacement;
  replacement.flags = {{3, std::uint64_t{4}}};
  replacement.u32Value3 = 8;
  // Replacing entry "a" releases every text it held. "shared" drops to 1 because entry "b" still
  // holds it, and "only-first" drops to 0.
  ASSERT_EQ(engine.AddEntry("a", kStateGuid, kStateFileId, 1, replacement), CacheResult::Success);
  EXPECT_EQ(engine.Pool().Count("shared"), 1U);
  EXPECT_EQ(engine.Pool().Count("only-first"), 0U);
  CacheEngineCleanFilesData item;
  std::deque<std::string> texts;
  // The replacement overwrites the whole entry: only its single integer flag and its u32Value3
  // remain.
  ASSERT_EQ(engine.GetEntry("a", kStateGuid, kStateFileId, 1, item, texts), CacheResult::Success);
  ASSERT_EQ(item.flags.size(), 1U);
  EXPECT_EQ(std::get<std::uint64_t>(item.flags[0].value), 4U);
  EXPECT_EQ(item.u32Value3, 8U);
}

TEST_F(CacheStates, ReadTextsSurviveAConcurrentReplacementOfTheirEntry) {
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  engine.WaitForLoad();
  std::atomic<bool> done{false};
  // The writer keeps replacing one entry, so each text it stored loses its last pool reference at
  // the next replacement.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string text = "text-" + std::to_string(i) + std::string(40, 'x');  // each replacement frees the last
      CacheEngineCleanFilesData data;
      data.flags = {{1, std::string_view(text)}};
      engine.AddEntry("a", kStateGuid, kStateFileId, 1, data);
    }
    done = true;
  });
  std::size_t read = 0;
  while (!done) {
    CacheEngineCleanFilesData item;
    std::deque<std::string> texts;
    // A Get can race the writer; any answer other than Success is simply retried.
    if (engine.GetEntry("a", kStateGuid, kStateFileId, 1, item, texts) != CacheResult::Success) continue;
    // The deque texts is passed to GetEntry and stays in scope while the view is read. The test
    // expects the view to stay readable even after the writer has freed the pooled copy.
    const auto text = std::get<std::string_view>(item.flags.at(0).value);
    EXPECT_EQ(text.substr(0, 5), "text-");  // read after the entry may have been replaced
    ++read;
  }
  writer.join();
  // Ensures the check inside the loop ran at least once before the writer finished.
  EXPECT_GT(read, 0U);
}

TEST_F(CacheStates, ClearWaitsForTheLoadEmptiesAndAnswersThePreviousChange) {
  // Writes an encrypted url cache file holding one entry for kUrlKey with value "v". Its integrity
  // identifier joins kUrlGuid with kRandomId, so the cache loads real content.
  Forge("cache_file_url.dat", "0 0 1 " + Text(Identifier(kUrlGuid)) + " 0 0 " + std::to_string(Fnv1a(kUrlKey)) +
                                  " 1 v");
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  // Clear waits for the load, empties the store and returns the change flag from before the call.
  // That is false here, because nothing changed since the load.
  EXPECT_FALSE(url.Clear());
  EXPECT_EQ(url.Size(), 0U);
  // The first Clear marked the cache as changed, so a second Clear returns true.
  EXPECT_TRUE(url.Clear());
}

TEST_F(CacheStates, NoCacheWithoutARandomId) {
  try {
    // An empty random id makes the constructor throw, because the integrity identifier is built
    // from it.
    CacheFileUrl url(Folder(), "", logger, true);
    FAIL() << "made a cache without a random id";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "random id was not initialized, creation of integrity identifier failed");
  }
}

}  // namespace

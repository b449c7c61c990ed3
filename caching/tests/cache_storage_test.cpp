// The bounded store, the keys and the string pool on their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caching/cache_storage.h"
#include "caching/file_cache_key.h"
#include "caching/string_pool.h"

namespace {

using namespace Velqa::Caching;

// Tests the pieces below the caches on their own: the key hash, the bounded least-recent store and
// the reference-counted string pool. A key is the hash of "guid_fileid_number_path", with the GUID
// in lower-case text and the file id written as 0x followed by 32 lower-case hex digits, while the
// path keeps its case. The store is checked for its Insert results, its recency order and its
// eviction predicate. The pool is checked for shared storage, stable views and removal at zero.
TEST(CacheKeys, KeysAreFnv1aOfTheLowerCaseIdentityText) {
  // The empty text hashes to the starting value, since no byte is folded in.
  EXPECT_EQ(Fnv1a(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a("foobar"), 0x85944171f73967e8ULL);
  const GUID guid{0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
  FileId128 id{};
  id.identifier[0] = 0xAB;
  id.identifier[15] = 0x01;
  EXPECT_EQ(FormatFileId128(id), "0xab000000000000000000000000000001");
  EXPECT_EQ(MakeFileCacheKey("C:\\A", guid, id, 12),
            Fnv1a("abcdef01-2345-6789-abcd-ef0123456789_0xab000000000000000000000000000001_12_C:\\A"));
  // The number is written in full decimal, so the largest 64-bit value gives 20 digits, and an
  // empty path leaves the text ending with the underscore.
  EXPECT_EQ(MakeFileCacheKey("", guid, id, 18446744073709551615ULL),
            Fnv1a("abcdef01-2345-6789-abcd-ef0123456789_0xab000000000000000000000000000001_18446744073709551615_"));
}

TEST(CacheStorageOperations, ExistingKeysMergeOrStayAndEvictionSkipsWhatMayNotGo) {
  // Entries whose value is negative may not be evicted.
  CacheStorage<int> store(2, [](const int& value) { return value >= 0; });
  EXPECT_EQ(store.Insert(1, -1, true), CacheStoreResult::Added);
  EXPECT_EQ(store.Insert(2, 2, true), CacheStoreResult::Added);
  EXPECT_EQ(store.Insert(2, 20, true), CacheStoreResult::Found);  // no merge: kept
  // A merge that returns false leaves the entry as it was and answers Found.
  EXPECT_EQ(store.Insert(2, 20, true, [](int& stored, int&& next) { return stored == next; }), CacheStoreResult::Found);
  // A merge that changes the stored value and returns true answers Updated.
  EXPECT_EQ(store.Insert(2, 20, true, [](int& stored, int&& next) {
    stored = next;
    return true;
  }),
            CacheStoreResult::Updated);
  // With the add flag false, an absent key is not inserted and the answer is NotFound.
  EXPECT_EQ(store.Insert(3, 3, false), CacheStoreResult::NotFound);
  store.Get(1, [](const int&) {});                                // 1 is the most recent, but may not go
  EXPECT_EQ(store.Insert(3, 3, true), CacheStoreResult::Added);  // evicts 2
  int value = 0;
  EXPECT_EQ(store.Get(2, [&](const int& v) { value = v; }), CacheStoreResult::NotFound);
  EXPECT_EQ(store.Get(1, [&](const int& v) { value = v; }), CacheStoreResult::Found);
  EXPECT_EQ(value, -1);
  // Remove answers Found once, then NotFound for the same key.
  EXPECT_EQ(store.Remove(1), CacheStoreResult::Found);
  EXPECT_EQ(store.Remove(1), CacheStoreResult::NotFound);
  EXPECT_EQ(CacheResultToString(CacheStoreResult::Updated), "Updated");
  // A value that has no name is written as its number.
  EXPECT_EQ(CacheResultToString(7), "7");
}

TEST(CacheStorageOperations, InsertionsKeepTheRecencyOrderBelowAndAtCapacity) {
  CacheStorage<int> store(4);
  // Lists keys from least to most recent, in the order WithEntries visits them.
  const auto order = [&] {
    std::vector<std::uint64_t> keys;
    store.WithEntries([&](std::size_t, auto&& forEach) {
      forEach([&](std::uint64_t key, const int&) { keys.push_back(key); });
    });
    return keys;
  };
  for (std::uint64_t key : {1, 2, 3}) EXPECT_EQ(store.Insert(key, static_cast<int>(key), true), CacheStoreResult::Added);
  EXPECT_EQ(store.Insert(1, 10, true), CacheStoreResult::Found);  // found below capacity: the most recent now
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(store.Insert(4, 4, true), CacheStoreResult::Added);
  EXPECT_EQ(store.Insert(2, 20, true), CacheStoreResult::Found);  // found at capacity
  // Trace: adding 4 to 2,3,1 gives 2,3,1,4. Finding 2 moves it last, giving 3,1,4,2. Adding 5 at
  // capacity drops the head, which is 3.
  EXPECT_EQ(store.Insert(5, 5, true), CacheStoreResult::Added);  // evicts 3, the least recent
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{1, 4, 2, 5}));
  EXPECT_EQ(store.Size(), 4U);
  int value = 0;
  EXPECT_EQ(store.Get(1, [&](const int& v) { value = v; }), CacheStoreResult::Found);
  // Found never overwrote the stored value, so key 1 still holds 1 and not 10.
  EXPECT_EQ(value, 1);
  EXPECT_EQ(store.Remove(5), CacheStoreResult::Found);
  EXPECT_EQ(store.Insert(6, 6, true), CacheStoreResult::Added);  // below capacity again
  // The Get moved 1 last, giving 4,2,5,1. Removing 5 and then adding 6 gives 4,2,1,6.
  EXPECT_EQ(order(), (std::vector<std::uint64_t>{4, 2, 1, 6}));
}

TEST(StringPoolCounts, TextsAreKeptOnceAndLeaveAtZero) {
  StringPool pool;
  const auto first = pool.InternString("flag");
  const auto second = pool.InternString(std::string("fl") + "ag");
  // Equal texts share one stored copy, so both views point at the same bytes.
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(pool.Count("flag"), 2U);
  for (int i = 0; i < 1000; ++i) pool.InternString("other" + std::to_string(i));  // rehashing keeps the views
  EXPECT_EQ(first, "flag");
  // Each InternString adds one reference and each Release removes one; at zero the text leaves the
  // pool.
  pool.Release(first);
  EXPECT_EQ(pool.Count("flag"), 1U);
  pool.Release(second);
  EXPECT_EQ(pool.Count("flag"), 0U);
  // Drops every remaining text, including the thousand others interned above.
  pool.ClearGuardedMap();
  EXPECT_EQ(pool.Size(), 0U);
}

}  // namespace

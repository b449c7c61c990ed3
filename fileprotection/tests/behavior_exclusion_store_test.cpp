// The stored behaviour exclusions: reading, byte-exact removal that keeps
// whatever it does not understand, and appends racing removals.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_storage.h"
#include "fileprotection/behavior_exclusion_store.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace Velqa::Tarvex;
using Velqa::GetAppSettingsStorage;

// Fixture helpers that read and write the raw JSON under the store's key, bypassing the store's
// typed parsing, so a test can plant malformed data and inspect exactly what was written back.
class ExclusionStore : public RtpTesting::RtpMachine {
 protected:
  // Replaces the whole value under kKey, so each call discards whatever an earlier step or case
  // left there.
  static void Store(const std::string& json) {
    GetAppSettingsStorage().Set(BehaviorExclusionStore::kKey, RtpTesting::ParseJson(json));
  }
  // Builds an entry with only exclusionInfo set through the same ToJson the store uses, so
  // appended entries look like real ones.
  static Json::Value Entry(const std::string& info) {
    BehaviorExclusion exclusion;
    exclusion.exclusionInfo = info;
    return ToJson(exclusion);
  }
  // Returns the raw stored value, or a null Json::Value when the key is absent.
  static Json::Value Stored() { return GetAppSettingsStorage().Get(BehaviorExclusionStore::kKey, Json::Value()); }
};

TEST_F(ExclusionStore, ReadsTextMembersAndEmptiesEverythingElse) {
  EXPECT_TRUE(BehaviorExclusionStore::Read().empty());
  Store(R"([{"exclusionInfo": "a", "processPath": "C:\\p.exe", "parentProcessPath": "C:\\q.exe",
             "malwareName": "M", "timeStamp": "1", "extra": 5},
            {"exclusionInfo": 7, "malwareName": {"x": 1}},
            "not an entry", null])");
  // Each array element yields one exclusion in order and none is skipped. The full entry keeps its
  // five text members and drops "extra", while the entry with non-text members, the bare string
  // and the null each become a default, empty exclusion: four elements give four results.
  const std::vector<BehaviorExclusion> expected = {
      {"a", "C:\\p.exe", "C:\\q.exe", "M", "1"}, {}, {}, {}};
  EXPECT_EQ(BehaviorExclusionStore::Read(), expected);

  // A stored object instead of an array reads as no exclusions, even when it has the shape of one
  // entry.
  Store(R"({"exclusionInfo": "a"})");
  EXPECT_TRUE(BehaviorExclusionStore::Read().empty());
}

TEST_F(ExclusionStore, RemovalTakesEveryByteEqualEntryAndKeepsTheRest) {
  struct Case {
    const char* name;
    const char* stored;  // null: no key
    const char* removed;
    std::size_t count;
    const char* after;
  };
  // Matching is byte-exact on exclusionInfo only. Both "rule-1" entries go whatever their
  // malwareName, while "Rule-1" and "rule-1 " stay, so the count is 2.
  const Case cases[] = {
      {"duplicates go, a case variant and a longer text stay",
       R"([{"exclusionInfo": "rule-1", "malwareName": "A"}, {"exclusionInfo": "Rule-1"},
           {"exclusionInfo": "rule-1", "malwareName": "B"}, {"exclusionInfo": "rule-1 "}])",
       "rule-1", 2, R"([{"exclusionInfo": "Rule-1"}, {"exclusionInfo": "rule-1 "}])"},
      {"nothing matched: written back unchanged", R"([{"exclusionInfo": "x", "extra": [1, 2]}])", "y", 0,
       R"([{"exclusionInfo": "x", "extra": [1, 2]}])"},
      {"no key: an empty list is written", nullptr, "y", 0, "[]"},
      {"entries it cannot read are kept", R"([5, "x", {"exclusionInfo": 5}, {"exclusionInfo": "5"}])", "5", 1,
       R"([5, "x", {"exclusionInfo": 5}])"},
      {"a value that is no list is left alone", R"({"exclusionInfo": "5"})", "5", 0,
       R"({"exclusionInfo": "5"})"},
  };
  // The cases share one storage, so each one first writes or removes the key to start from a known
  // state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored)
      Store(c.stored);
    else
      GetAppSettingsStorage().Remove(BehaviorExclusionStore::kKey);
    // Remove returns how many entries it took out and writes the list back even when that is 0.
    // With no key, that write is what produces "[]".
    EXPECT_EQ(BehaviorExclusionStore::Remove(c.removed), c.count);
    // Comparing the raw value shows that unknown members and unreadable elements survive. In the
    // fourth case only the text "5" matches, and the number 5 stays.
    EXPECT_EQ(Stored(), RtpTesting::ParseJson(c.after));
  }
}

// The module appends from its callback threads while clients remove: each
// read-modify-write must see the other's result.
TEST_F(ExclusionStore, AppendsAndRemovalsAtOnceLoseNothing) {
  constexpr int kPerThread = 40;
  // Starts from an empty array so every entry at the end came from this test.
  Store(R"([])");
  std::vector<std::thread> threads;
  // Three appenders each make 40 Update calls, and each call adds one distinct keep entry and one
  // "drop" entry, so 120 of each are added in total.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Update hands the callback the stored list to change in place. The test passes only if
        // that change and Remove's read-modify-write never overwrite each other.
        BehaviorExclusionStore::Update([&](Json::Value& list) {
          list.append(Entry("keep-" + std::to_string(t) + "-" + std::to_string(i)));
          list.append(Entry("drop"));
        });
      }
    });
  // A fourth thread removes "drop" concurrently, and some of its passes may find nothing to
  // remove.
  threads.emplace_back([] {
    for (int i = 0; i < kPerThread; ++i) BehaviorExclusionStore::Remove("drop");
  });
  for (auto& thread : threads) thread.join();
  // After the join, one last removal clears any "drop" entries appended after the remover's final
  // pass.
  BehaviorExclusionStore::Remove("drop");

  std::set<std::string> kept;
  for (const auto& entry : BehaviorExclusionStore::Read()) kept.insert(entry.exclusionInfo);
  std::set<std::string> expected;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < kPerThread; ++i) expected.insert("keep-" + std::to_string(t) + "-" + std::to_string(i));
  EXPECT_EQ(kept, expected);
  // The size check catches duplicated entries that the set comparison would hide.
  EXPECT_EQ(BehaviorExclusionStore::Read().size(), expected.size());
}

}  // namespace

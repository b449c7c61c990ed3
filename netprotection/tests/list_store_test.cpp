// The stored copies of the web filter's lists: their readers and writers, and
// the change templates with their undo, against a settings file of the
// temporary system root and module operations that record their calls.

#include "netprotection/list_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "netprotection/tests/webfilter_machine.h"

namespace {

using namespace WebFilterTesting;
using namespace Velqa::Tarvex;
using Velqa::GetAppSettingsStorage;
using Velqa::JsonStorage;

using ListStore = WebFilterMachine;

// The templates with module operations that record what they were given.
class Store : public NetProtectionListStore {
 public:
  // Tests the list store's templates, which change a list both in the web-filter module and in the
  // stored settings, as well as the ReadList readers, on the WebFilterMachine fixture with its
  // settings file and log. Store exposes the protected ListAdd and ListRemove. It also builds
  // Operation functions that record each item and return a chosen code, can make Persist throw
  // before writing, and counts configuration-changed announcements instead of sending them. A
  // change first applies the module operation and then persists. A refusal stops before anything
  // is stored, and a failed persist calls the undo operation and rethrows.
  Store() : NetProtectionListStore(nullptr) {}
  using NetProtectionListStore::ListAdd;
  using NetProtectionListStore::ListRemove;

  template <typename Item>
  Operation<Item> Recorder(std::vector<Item>& calls, std::uint32_t answer = 0) {
    // The lambda holds a reference to calls, so the vector must outlive every store call that uses
    // the operation.
    return [&calls, answer](const Item& item) {
      calls.push_back(item);
      return answer;
    };
  }
  void Persist(const std::string& key, const std::function<void()>& store) override {
    // The throw comes before the base writes anything, so the stored copy keeps its earlier value.
    if (failWrite) throw std::runtime_error("disk full");
    NetProtectionListStore::Persist(key, store);
  }
  void PublishConfigurationChanged() override { ++published; }

  bool failWrite = false;
  std::atomic<int> published{0};
};

// Matches stored app entries by name alone, so a remove finds the entry even when the requested
// signature subject differs.
bool SameName(const AppName& stored, const AppName& requested) { return stored.name == requested.name; }

TEST_F(ListStore, ReadersTakeTheDefaultOnlyForAnAbsentKeyOrADamagedValue) {
  // Each key holds a different shape: valid lists, a list mixing types, a negative number for an
  // unsigned list, an object, a bare number, and app and override objects that leave members out.
  Settings(R"({"Empty":[],"Texts":["a",7],"Mixed":[2,"x"],"Negative":[-1],"Object":{"k":5},"Number":3,
              "Apps":[{"name":"n"},{"signatureSubject":"s"}],"Overrides":[{"domain":"d"}],"BadApps":["text"]})");
  auto& store = GetAppSettingsStorage();
  const std::vector<std::uint32_t> defaults = DefaultDeniedWebCategories;
  // Only an absent key gives the default; an empty array reads as an empty list.
  EXPECT_EQ(ReadList(store, "Absent", defaults), defaults);
  EXPECT_TRUE(ReadList(store, "Empty", defaults).empty());
  // An object yields its values, so {"k":5} gives [5], while a bare number gives an empty list.
  EXPECT_EQ(ReadList(store, "Object", defaults), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(ReadList(store, "Number", defaults).empty());
  // A string list takes numbers by conversion: 7 becomes "7".
  EXPECT_EQ(ReadList(store, "Texts", std::vector<std::string>{}), (std::vector<std::string>{"a", "7"}));
  m_log.Clear();
  // When one element cannot convert ("x" or -1 in an unsigned list, or a string where an app
  // object is expected), the whole default comes back and one failure is logged, three in all.
  EXPECT_EQ(ReadList(store, "Mixed", defaults), defaults);
  EXPECT_EQ(ReadList(store, "Negative", defaults), defaults);
  EXPECT_EQ(ReadList(store, "BadApps", std::vector<AppName>{{"keep", "me"}}).at(0).name, "keep");
  EXPECT_EQ(Logged("Failed to load data from "), 3u);

  // App and override entries with missing members read with those members empty.
  const auto apps = ReadList(store, "Apps", std::vector<AppName>{});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].signatureSubject, "");
  EXPECT_EQ(apps[1].name, "");
  const auto overrides = ReadList(store, "Overrides", std::vector<DomainContentCategoryOverride>{});
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_TRUE(overrides[0].mappings.empty());
  // An empty mappings list is left out of the written object entirely.
  EXPECT_FALSE(WriteDomainContentCategoryOverride(overrides[0]).isMember("mappings"));
}

TEST_F(ListStore, TheDefaultEntersTheStoredCopyOnTheFirstChange) {
  Store store;
  std::vector<std::uint32_t> applied, undone;
  // On the first change the default, 2 through 7, is copied into the stored key, so adding 9
  // stores [2,3,4,5,6,7,9].
  store.ListAdd<std::uint32_t>("DeniedWebCategories", DefaultDeniedWebCategories, store.Recorder(applied),
                               store.Recorder(undone), 9);
  EXPECT_EQ(Stored("DeniedWebCategories"), ParseJson("[2,3,4,5,6,7,9]"));
  store.ListRemove<std::uint32_t>("DeniedWebCategories", DefaultDeniedWebCategories, store.Recorder(applied),
                                  store.Recorder(undone), 4);
  EXPECT_EQ(Stored("DeniedWebCategories"), ParseJson("[2,3,5,6,7,9]"));
  // Not stored: the module is asked, nothing is written and nothing announced.
  store.ListRemove<std::uint32_t>("DeniedWebCategories", DefaultDeniedWebCategories, store.Recorder(applied),
                                  store.Recorder(undone), 42);
  // The module saw all three items, including 42, which was never stored. No undo ran, and only
  // the two real changes were announced.
  EXPECT_EQ(applied, (std::vector<std::uint32_t>{9, 4, 42}));
  EXPECT_TRUE(undone.empty());
  EXPECT_EQ(store.published.load(), 2);
}

TEST_F(ListStore, AModuleRefusalFailsWithItsCodeAndStoresNothing) {
  Store store;
  std::vector<std::string> applied, undone;
  try {
    // The module's answer 1168 becomes the system_error code, and the template stops before
    // storing or announcing anything.
    store.ListAdd<std::string>("AllowedDomains", {}, store.Recorder(applied, 1168), store.Recorder(undone),
                               "a.example");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 1168);
  }
  EXPECT_TRUE(Stored("AllowedDomains").isNull());
  EXPECT_EQ(store.published.load(), 0);
}

TEST_F(ListStore, AFailedWriteUndoesTheModuleChangeWithTheStoredItem) {
  Settings(R"({"AllowedAppNames":[{"name":"app.exe","signatureSubject":"Stored Signer"}],
              "AllowedDomains":["a.example"]})");
  Store store;
  store.failWrite = true;
  std::vector<AppName> applied, undone;
  // The request names app.exe with a different signer. SameName finds the stored entry by name,
  // and the undo re-adds the stored item with "Stored Signer", not the requested one.
  EXPECT_THROW(store.ListRemove<AppName>("AllowedAppNames", {}, store.Recorder(applied),
                                         store.Recorder(undone, 5), &SameName, {"app.exe", "Request Signer"}),
               std::runtime_error);
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(undone[0].signatureSubject, "Stored Signer");
  EXPECT_EQ(Logged("List_Remove: persistence failed for key 'AllowedAppNames', rolling back NetProtection SDK change"),
            1u);
  // The undo recorder answers 5, so the failed rollback is logged with that code, and the stored
  // list keeps its one entry.
  EXPECT_EQ(Logged("List_Remove: rollback also failed for key 'AllowedAppNames', error: 5"), 1u);
  EXPECT_EQ(Stored("AllowedAppNames").size(), 1u);

  std::vector<std::string> added, removed;
  EXPECT_THROW(store.ListAdd<std::string>("AllowedDomains", {}, store.Recorder(added), store.Recorder(removed),
                                          "b.example"),
               std::runtime_error);
  // For an add, the undo removes the same item, b.example; it answers 0, so no second failure is
  // logged.
  EXPECT_EQ(removed, std::vector<std::string>{"b.example"});
  EXPECT_EQ(Logged("ListAdd: persistence failed for key 'AllowedDomains', rolling back NetProtection SDK change"), 1u);
  EXPECT_EQ(Logged("ListAdd: rollback also failed"), 0u);
  EXPECT_EQ(Stored("AllowedDomains"), ParseJson(R"(["a.example"])"));
  EXPECT_EQ(store.published.load(), 0);
}

TEST_F(ListStore, ASettingsFileThatHoldsNoObjectFailsTheWriteItself) {
  // The settings file holds an array, so the write itself throws through the base Persist, and the
  // add is undone.
  Settings("[1,2]");
  Store store;
  std::vector<std::string> applied, undone;
  EXPECT_THROW(
      store.ListAdd<std::string>("AllowedUrls", {}, store.Recorder(applied), store.Recorder(undone), "https://x/"),
      std::exception);
  EXPECT_EQ(undone, std::vector<std::string>{"https://x/"});
  EXPECT_EQ(Logged("ListAdd: persistence failed for key 'AllowedUrls'"), 1u);
}

TEST_F(ListStore, ConcurrentChangesLoseNothing) {
  Store store;
  std::vector<std::thread> threads;
  // Six threads each add ten items and remove the odd-numbered ones, which leaves 6 * 10 / 2 = 30
  // items, each with an even suffix; a lost update between reading and writing would leave the
  // wrong count or the wrong items.
  constexpr int kThreads = 6, kEach = 10;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string item = std::to_string(t) + "-" + std::to_string(i);
        const auto ok = [](const std::string&) { return std::uint32_t{0}; };
        store.ListAdd<std::string>("DeniedDomains", {}, ok, ok, item);
        if (i % 2) store.ListRemove<std::string>("DeniedDomains", {}, ok, ok, item);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const Json::Value stored = Stored("DeniedDomains");
  EXPECT_EQ(stored.size(), static_cast<unsigned>(kThreads * kEach / 2));
  for (const auto& item : stored) EXPECT_EQ(std::stoi(item.asString().substr(item.asString().find('-') + 1)) % 2, 0);
}

}  // namespace

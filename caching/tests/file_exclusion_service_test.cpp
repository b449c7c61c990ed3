/*
 * Drives FileExclusionService through its message handler and its static module callbacks. Each
 * test checks what a request returns, what lands in the settings store, how the recording realtime
 * module is synchronised, and which events, callbacks, log lines and permission checks follow. The
 * shared fixture supplies the service, the module, the checker, the event list and the log, and
 * SetUp adds a counter for configuration-changed callbacks. Tests cover path normalising, wildcard
 * refusal for processes, permission and missing-store failures, hash validation, rollback of
 * refused stored lists, sync failures, the module's replace and read callbacks, and
 * MakeCStringArray.
 */
#include "caching/file_exclusion_service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "caching/tests/exclusion_service_fixture.h"

namespace Velqa::Tarvex::Testing {
namespace {

using Sync = RecordingRealtimeModule::Sync;
using Type = Configuration::ExclusionListType;

// A well-formed lower-case hash of 64 hex digits; kUpperHash holds the same digits in upper case,
// which the service folds to kHash.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperHash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// Expected to be refused with the reason EmptyFileHash.
const std::string kEmptyFileHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The event expected after each list change that goes through.
const Event kChanged{"fileexclusion", "ConfigurationChanged", Json::Value()};

// Formats i as 64 zero-padded lower-case hex digits, giving distinct valid hashes: HashOf(255)
// ends in "ff".
std::string HashOf(int i) { return fmt::format("{:064x}", i); }

class FileExclusionServiceTest : public ExclusionServiceTest {
 protected:
  void SetUp() override {
    ExclusionServiceTest::SetUp();
    // Counts configuration-changed callbacks; these tests show path and process changes fire it
    // and hash changes do not.
    m_service->SetOnConfigurationChanged([this] { ++m_callbacks; });
  }
  int m_callbacks = 0;
};

TEST_F(FileExclusionServiceTest, AddedPathIsNormalisedStoredSyncedAndAnnounced) {
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\Temp\\")), Result("\\\\?\\C:\\Temp"));
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{"\\\\?\\C:\\Temp"});
  EXPECT_TRUE(m_exclusion->IsPathExcluded("C:\\Temp\\a.txt", nullptr));
  EXPECT_EQ(m_log.Count("Modified 'ExcludedPaths' list. Path: C:\\Temp\\"), 1u);
  // The module read the new list back while it synchronised: the list lock was free.
  EXPECT_EQ(m_module->syncs, (std::vector<Sync>{{1, 0, 0, {"\\\\?\\C:\\Temp"}, {}}}));
  EXPECT_EQ(m_events, std::vector<Event>{kChanged});
  EXPECT_EQ(m_callbacks, 1);
  // Exactly one permission check is made for this change.
  EXPECT_EQ(m_checker->calls, (std::vector<RecordingChecker::Call>{{"Secure", 4242, "configuration.change"}}));

  // Again: nothing changes in the store, the same array is written and announced.
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "\\\\?\\C:/Temp")), Result("\\\\?\\C:\\Temp"));
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{"\\\\?\\C:\\Temp"});
  EXPECT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_callbacks, 2);
  EXPECT_EQ(Call(*m_service, "GetExcludedPaths"), Result(Strings{"\\\\?\\C:\\Temp"}));
}

TEST_F(FileExclusionServiceTest, ProcessesRefuseWildcards) {
  // A process entry with a wildcard is refused with code 13 and logged, and no event is sent; the
  // same text is accepted as a path.
  ExpectError(*m_service, "AddExcludedProcess", Payload("process", "C:\\a\\*.exe"), 13,
              "Invalid exclusion path: C:\\a\\*.exe");
  EXPECT_EQ(m_log.Count("Invalid exclusion path rejected: C:\\a\\*.exe"), 1u);
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\a\\*.exe")), Result("\\\\?\\C:\\a\\*.exe"));
  EXPECT_EQ(Call(*m_service, "AddExcludedProcess", Payload("process", "C:\\a\\b.exe")), Result("\\\\?\\C:\\a\\b.exe"));
  EXPECT_EQ(Stored("ExcludedProcesses"), Strings{"\\\\?\\C:\\a\\b.exe"});
  // The sync after a process change marks the process list and carries both current lists.
  EXPECT_EQ(m_module->syncs.back(), (Sync{0, 0, 1, {"\\\\?\\C:\\a\\*.exe"}, {"\\\\?\\C:\\a\\b.exe"}}));
  EXPECT_EQ(Call(*m_service, "GetExcludedProcesses"), Result(Strings{"\\\\?\\C:\\a\\b.exe"}));
  EXPECT_EQ(Call(*m_service, "RemoveExcludedProcess", Payload("process", "C:\\a\\b.exe")), Json::Value());
  // An empty list reads back as a null value, while the store keeps an empty list.
  EXPECT_EQ(Call(*m_service, "GetExcludedProcesses"), Json::Value());
  EXPECT_EQ(Stored("ExcludedProcesses"), Strings{});
}

TEST_F(FileExclusionServiceTest, RemovalsAndEmptyLists) {
  EXPECT_EQ(Call(*m_service, "GetExcludedPaths"), Json::Value());
  // Removing a path that was never there still succeeds and still announces a change.
  EXPECT_EQ(Call(*m_service, "RemoveExcludedPath", Payload("path", "D:\\never")), Json::Value());
  EXPECT_EQ(m_events.size(), 1u);
  // A missing payload gives an empty path, which is refused with code 13 and an empty name in the
  // message.
  ExpectError(*m_service, "RemoveExcludedPath", Json::Value(), 13, "Invalid exclusion path: ");
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\Users\\*\\AppData")),
            Result("\\\\?\\C:\\Users\\*\\AppData"));
  // Removal normalises its text the same way, so forward slashes and a trailing separator still
  // find the wildcard entry.
  EXPECT_EQ(Call(*m_service, "RemoveExcludedPath", Payload("path", "C:/Users/*/AppData/")), Json::Value());
  EXPECT_FALSE(m_exclusion->HasPaths());
}

TEST_F(FileExclusionServiceTest, PermissionIsAskedFirst) {
  // The checker refuses every change: each of the seven methods fails with code 5 and the
  // checker's reason, before anything is stored or announced.
  m_checker->refuse = true;
  const struct {
    const char* method;
    Json::Value payload;
  } changes[] = {{"AddExcludedPath", Payload("path", "C:\\x")},       {"RemoveExcludedPath", Payload("path", "C:\\x")},
                 {"AddExcludedProcess", Payload("process", "C:\\x")}, {"RemoveExcludedProcess", Payload("process", "C:\\x")},
                 {"AddExcludedHash", Payload("hash", kHash)},         {"RemoveExcludedHash", Payload("hash", kHash)},
                 {"SetExcludedHashes", Json::Value()}};
  for (const auto& change : changes) ExpectError(*m_service, change.method, change.payload, 5, "refused by the test");
  EXPECT_EQ(m_checker->calls.size(), 7u);
  EXPECT_TRUE(m_events.empty());
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("ExcludedPaths"));

  // Replayed requests skip the check; reading never asks.
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\x"), true), Result("\\\\?\\C:\\x"));
  EXPECT_EQ(Call(*m_service, "GetExcludedPaths"), Result(Strings{"\\\\?\\C:\\x"}));
  EXPECT_EQ(m_checker->calls.size(), 7u);

  // No checker opens nothing, also before the store's absence is noticed.
  const auto unchecked = Make(nullptr);
  unchecked->securityChecker = nullptr;
  // Without a checker, a change fails with code 5 before the missing store is reported, while an
  // unchecked read fails with code 50.
  ExpectError(*unchecked, "AddExcludedPath", Payload("path", "C:\\x"), 5, "Administrator rights required");
  ExpectError(*unchecked, "GetExcludedPaths", Json::Value(), 50, "File exclusion feature not available");
}

TEST_F(FileExclusionServiceTest, WithoutStoreEveryMethodFails) {
  // Each of the ten methods fails with code 50 and logs once; the unknown name fails with 127 and
  // does not add to that log count.
  const auto service = Make(nullptr);
  for (const char* method : {"GetExcludedPaths", "AddExcludedPath", "RemoveExcludedPath", "GetExcludedProcesses",
                             "AddExcludedProcess", "RemoveExcludedProcess", "GetExcludedHashes", "AddExcludedHash",
                             "RemoveExcludedHash", "SetExcludedHashes"})
    ExpectError(*service, method, Payload("path", "C:\\x"), 50, "File exclusion feature not available");
  ExpectError(*service, "AddExcludedPaths", Json::Value(), 127, "Method not found (AddExcludedPaths).");
  EXPECT_EQ(m_log.Count("File exclusion feature not available"), 10u);
}

TEST_F(FileExclusionServiceTest, HashAdditionsCollapseInTheStoredList) {
  // An empty-file hash and a too-short hash are both refused with code 87, each with its reason
  // named.
  ExpectError(*m_service, "AddExcludedHash", Payload("hash", kEmptyFileHash), 87,
              "Invalid hash format or empty hash rejected. Reason: EmptyFileHash");
  ExpectError(*m_service, "AddExcludedHash", Payload("hash", kHash.substr(1)), 87,
              "Invalid hash format or empty hash rejected. Reason: InvalidFormat");
  EXPECT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kHash)), Result(kHash));
  // The upper-case text is not an exact repeat, so it goes through a full update: the stored list
  // still ends with one entry, but the change is synced and announced a second time.
  EXPECT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kUpperHash)), Result(kHash));
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{kHash});
  EXPECT_EQ(m_log.Count("Successfully applied 1 hash exclusions"), 2u);
  EXPECT_EQ(m_module->syncs.size(), 2u);
  // The first hash sync marks only the hash list.
  EXPECT_EQ(m_module->syncs[0], (Sync{0, 1, 0, {}, {}}));
  // Hash changes do not reach the configurator's callback.
  EXPECT_EQ(m_events.size(), 2u);
  EXPECT_EQ(m_callbacks, 0);

  // The exact text again: nothing to do, no sync, no event.
  EXPECT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kHash)), Result(kHash));
  EXPECT_EQ(m_log.Count("Hash " + kHash + " is already in the AppSettings exclusion list or addition failed, no changes applied."), 1u);
  EXPECT_EQ(m_module->syncs.size(), 2u);
  EXPECT_EQ(m_events.size(), 2u);
  EXPECT_EQ(Call(*m_service, "GetExcludedHashes"), Result(Strings{kHash}));
}

TEST_F(FileExclusionServiceTest, HashRemovalMatchesTheStoredTextExactly) {
  ASSERT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kHash)), Result(kHash));
  // Removal compares the caller's text with the stored text as given. The upper-case form finds
  // nothing and is logged, and the hash stays excluded, yet the call still returns null.
  EXPECT_EQ(Call(*m_service, "RemoveExcludedHash", Payload("hash", kUpperHash)), Json::Value());
  EXPECT_EQ(m_log.Count("Hash " + kUpperHash + " is not in the AppSettings exclusion list or removal failed, no changes applied."), 1u);
  EXPECT_TRUE(m_exclusion->IsHashExcluded(kHash, nullptr));
  EXPECT_EQ(Call(*m_service, "RemoveExcludedHash", Payload("hash", kHash)), Json::Value());
  EXPECT_FALSE(m_exclusion->IsHashExcluded(kHash, nullptr));
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{});
  // Two events: one for the add and one for the real removal; the missed removal sent none.
  EXPECT_EQ(m_events.size(), 2u);
  EXPECT_EQ(Call(*m_service, "GetExcludedHashes"), Json::Value());
}

// A stored list the store refuses undoes the change in the settings file.
TEST_F(FileExclusionServiceTest, RefusedStoredHashesAreRolledBack) {
  // With an invalid entry in the stored list, the store refuses any update.
  GetAppSettingsStorage().SetStringList("ExcludedHashes", {HashOf(1), "damaged"});
  ExpectError(*m_service, "AddExcludedHash", Payload("hash", kHash), 13, "Failed to apply hash exclusion addition");
  // The settings list is restored after the refused addition.
  EXPECT_EQ(Stored("ExcludedHashes"), (Strings{HashOf(1), "damaged"}));
  ExpectError(*m_service, "RemoveExcludedHash", Payload("hash", HashOf(1)), 87, "Failed to apply hash exclusion removal");
  // After the refused removal the list holds the same texts in a new order, with the removed hash
  // back at the end.
  EXPECT_EQ(Stored("ExcludedHashes"), (Strings{"damaged", HashOf(1)}));
  EXPECT_EQ(m_log.Count("Failed to update hash exclusions - at least one hash was invalid"), 2u);
  EXPECT_TRUE(m_events.empty());
  EXPECT_TRUE(m_module->syncs.empty());
}

TEST_F(FileExclusionServiceTest, SetExcludedHashesIsAllOrNothing) {
  ASSERT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", HashOf(7))), Result(HashOf(7)));
  Json::Value payload(Json::objectValue);
  payload["hashes"] = Json::Value(Json::arrayValue);
  // 20001 hashes exceed the capacity, so the whole set is refused and the earlier list stays.
  for (int i = 0; i < 20001; ++i) payload["hashes"].append(HashOf(i + 100));
  ExpectError(*m_service, "SetExcludedHashes", payload, 87, "Failed to set hash exclusions - at least one hash was invalid");
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{HashOf(7)});

  payload["hashes"] = Json::Value(Json::arrayValue);
  payload["hashes"].append(kUpperHash);
  // A non-string element refuses the whole list.
  payload["hashes"].append(5);
  ExpectError(*m_service, "SetExcludedHashes", payload, 87, "Failed to set hash exclusions - at least one hash was invalid");

  payload["hashes"] = Json::Value(Json::arrayValue);
  payload["hashes"].append(kUpperHash);
  // Case and surrounding whitespace are folded, so both texts become kHash and the result holds it
  // once.
  payload["hashes"].append(" " + kHash);
  EXPECT_EQ(Call(*m_service, "SetExcludedHashes", payload), Result(Strings{kHash}));
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{kHash});

  // Anything but an array is the empty list: everything is cleared.
  payload["hashes"] = "not a list";
  EXPECT_EQ(Call(*m_service, "SetExcludedHashes", payload), Json::Value());
  EXPECT_EQ(Stored("ExcludedHashes"), Strings{});
  EXPECT_FALSE(m_exclusion->IsHashExcluded(kHash, nullptr));
  // Three events, from the first add, the successful set and the clearing; the refused sets
  // announced nothing, and no hash change reached the callback.
  EXPECT_EQ(m_events.size(), 3u);
  EXPECT_EQ(m_callbacks, 0);
}

TEST_F(FileExclusionServiceTest, FailedOrMissingSyncKeepsTheChange) {
  // The recording module reports status 5 on each sync. The changes still succeed, are kept and
  // announced, and the failure is only logged.
  m_module->status = 5;
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\a")), Result("\\\\?\\C:\\a"));
  EXPECT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kHash)), Result(kHash));
  EXPECT_EQ(m_log.Count("Failed to sync ExcludedPaths list with RTP. Error: 5"), 1u);
  EXPECT_EQ(m_log.Count("Failed to sync hash exclusion list with RTP. Error: 5"), 1u);
  EXPECT_EQ(m_events.size(), 2u);

  // With no realtime SDK registered, the sync is skipped with a log line and the list still grows.
  DiObjects::Register<IRealtimeProtectionSDK>(nullptr);
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\b")), Result("\\\\?\\C:\\b"));
  EXPECT_EQ(m_log.Count("Skip triggering sync with rtp path exclusion cache. No rtp available"), 1u);
  EXPECT_EQ(Stored("ExcludedPaths"), (Strings{"\\\\?\\C:\\a", "\\\\?\\C:\\b"}));
}

TEST_F(FileExclusionServiceTest, WithoutEventSinkTheChangeStillSucceeds) {
  // With no event callback, the configuration-changed callback still runs and the service logs
  // that it cannot announce.
  m_service->SetEventCallback(nullptr);
  EXPECT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\a")), Result("\\\\?\\C:\\a"));
  EXPECT_EQ(m_callbacks, 1);
  EXPECT_EQ(m_log.Count("does not announce ConfigurationChanged"), 1u);
}

TEST_F(FileExclusionServiceTest, ModuleReplacesPathAndProcessLists) {
  ASSERT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\old")), Result("\\\\?\\C:\\old"));
  m_module->syncs.clear();
  const char* paths[] = {"C:\\new\\", "relative\\x", "\\\\?\\D:\\*\\logs"};
  // List type 1 replaces the path list from a C array. Valid texts are normalised, invalid ones
  // are skipped with a log line, and the result is stored, synced and passed to the callback.
  FileExclusionService::SetExclusionListCallback(m_service.get(), 1, paths, 3);
  EXPECT_EQ(Stored("ExcludedPaths"), (Strings{"\\\\?\\C:\\new", "\\\\?\\D:\\*\\logs"}));
  EXPECT_EQ(m_log.Count("Skipping invalid stored path exclusion: relative\\x"), 1u);
  EXPECT_EQ(m_log.Count("Successfully applied 2 path exclusions"), 1u);
  EXPECT_EQ(m_module->syncs, (std::vector<Sync>{{1, 0, 0, {"\\\\?\\C:\\new", "\\\\?\\D:\\*\\logs"}, {}}}));
  EXPECT_EQ(m_callbacks, 2);

  const char* processes[] = {"C:\\p\\*.exe", "C:\\p\\q.exe"};
  // Type 0 is the process list, and its wildcard text is dropped as processes refuse wildcards.
  FileExclusionService::SetExclusionListCallback(m_service.get(), 0, processes, 2);
  EXPECT_EQ(Stored("ExcludedProcesses"), Strings{"\\\\?\\C:\\p\\q.exe"});

  // Refused without a change: hashes, unknown types, a null array or a null text.
  const auto events = m_events.size();
  const char* hashes[] = {kHash.c_str()};
  // Type 2, hashes, is refused by name, and type 3 is an unknown type.
  FileExclusionService::SetExclusionListCallback(m_service.get(), 2, hashes, 1);
  EXPECT_EQ(m_log.Count("SetExclusionListCallback: unsupported exclusion list type"), 1u);
  FileExclusionService::SetExclusionListCallback(m_service.get(), 3, paths, 1);
  FileExclusionService::SetExclusionListCallback(m_service.get(), 1, nullptr, 2);
  const char* withNull[] = {"C:\\z", nullptr};
  FileExclusionService::SetExclusionListCallback(m_service.get(), 1, withNull, 2);
  FileExclusionService::SetExclusionListCallback(nullptr, 1, paths, 1);
  // Of the refused calls, two are logged as invalid data and one as an invalid type; none changes
  // the store or sends an event.
  EXPECT_EQ(m_log.Count("Invalid exclusion list type"), 1u);
  EXPECT_EQ(m_log.Count("Invalid exclusion list data received"), 2u);
  EXPECT_EQ(m_events.size(), events);
  EXPECT_TRUE(m_exclusion->GetHashes().empty());
  EXPECT_EQ(Stored("ExcludedPaths"), (Strings{"\\\\?\\C:\\new", "\\\\?\\D:\\*\\logs"}));

  // An empty list from the module clears the list.
  FileExclusionService::SetExclusionListCallback(m_service.get(), 1, nullptr, 0);
  EXPECT_EQ(Stored("ExcludedPaths"), Strings{});
}

TEST_F(FileExclusionServiceTest, ModuleReadsPathAndProcessListsOnly) {
  ASSERT_EQ(Call(*m_service, "AddExcludedPath", Payload("path", "C:\\")), Result("\\\\?\\C:\\"));
  ASSERT_EQ(Call(*m_service, "AddExcludedHash", Payload("hash", kHash)), Result(kHash));
  // The module's read callback returns the stored path list; for hashes it returns an empty list
  // and logs the type as unsupported.
  EXPECT_EQ(m_module->Read(Type::Path), Strings{"\\\\?\\C:\\"});
  EXPECT_EQ(m_module->Read(Type::Hash), Strings{});
  EXPECT_EQ(m_log.Count("GetExclusionListCallback: unsupported exclusion list type"), 1u);
  // With no context, or with a service that has no store, the read yields an empty list.
  m_module->context = nullptr;
  EXPECT_EQ(m_module->Read(Type::Path), Strings{});
  const auto withoutStore = Make(nullptr);
  m_module->context = withoutStore.get();
  EXPECT_EQ(m_module->Read(Type::Process), Strings{});
}

TEST(CStringArray, TextsLiveUntilTheRelease) {
  // Each text, including the empty one, reads back through the array with status 0 until the
  // array's release function is called.
  auto array = Caching::MakeCStringArray({"one", "", "three"});
  ASSERT_EQ(array.count, 3u);
  EXPECT_EQ(array.status, 0u);
  EXPECT_EQ(std::string(array.strings[0]), "one");
  EXPECT_EQ(std::string(array.strings[1]), "");
  EXPECT_EQ(std::string(array.strings[2]), "three");
  array.release(array.strings, array.count);
  // An empty list still gives a non-null strings pointer with count 0; releasing it, and calling
  // ReleaseCStringArray with null and 0, must not fail.
  const auto empty = Caching::MakeCStringArray({});
  EXPECT_NE(empty.strings, nullptr);
  EXPECT_EQ(empty.count, 0u);
  empty.release(empty.strings, 0);
  Caching::ReleaseCStringArray(nullptr, 0);
}

}  // namespace
}  // namespace Velqa::Tarvex::Testing

/*
 * Exercises the quarantine binding: failed initialisation, a module without one export, item
 * holders, encryption at rest, the machine-scoped key, refused copies and restores, records with
 * non-UTF-8 text, migration and group actions, and the copy entry that takes an already opened
 * file. Each test binds through Bind and places files with Put under Windows paths that Host maps
 * to the host file system. Tests read the quarantine folder directly through Folder. Config
 * changes what the module's exports answer, by export name, for the calls that follow it.
 */
#include "fileprotection/quarantine.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <set>
#include <string>

#include "common/testing/log_capture.h"
#include "fileprotection/tests/quarantine_machine.h"
#include "platform/files/file.h"

namespace QuarantineTesting {
namespace {

// Fills size bytes from a 64-bit Mersenne Twister seeded once per call from random_device, keeping
// the low byte of each draw; the content differs on every run, so tests compare against the
// returned string and never against fixed bytes.
std::string RandomBytes(std::size_t size) {
  std::mt19937_64 random(std::random_device{}());
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class QuarantineBindingTest : public QuarantineMachine {};

TEST_F(QuarantineBindingTest, InitialisationFailuresAreTheModulesOrTheLoadersAndStillReleaseTheModule) {
  {
    Quarantine quarantine;
    // The drive C root holds no quarantine library, so Initialize has nothing to load and must
    // report the loader's status, 126, instead of a module status.
    const std::string empty = Platform::ToUtf8(Platform::ToWindowsPath(m_root.DriveC()));
    EXPECT_EQ(quarantine.Initialize(kFolder, Logging::GetLogCallbacksV2(), &m_table, empty, 0), 126u)
        << "no library in the folder";
  }
  // From here the module's create export answers 5, so binding loads the module but fails to
  // initialise it.
  Config(R"({"status": {"QuarantineCreateV4": 5}})");
  {
    QuarantineStatus status = 0;
    // Bind reports the module's status through its argument; the holder it returns is still alive
    // in this scope, so the release export must not have run yet.
    auto quarantine = Bind(status);
    EXPECT_EQ(status, 5u);
    EXPECT_TRUE(Journal("QuarantineReleaseV2").empty());
  }
  // Leaving the scope destroys the holder, which must call the release export exactly once even
  // though initialisation failed.
  EXPECT_EQ(Journal("QuarantineReleaseV2").size(), 1u) << "a failed initialisation still releases the module";
}

TEST_F(QuarantineBindingTest, AMissingExportAnswers127AtEveryCallAndTheRestWorks) {
  // This module lacks the delete export: Delete must answer 127 on every call, not just the first,
  // while Copy, Restore and the copy entry keep working.
  auto quarantine = Bind("quarantine_no_delete.dll");
  const std::string path = "C:\\Tmp\\x.bin";
  Put(path, "content");
  EXPECT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  const auto names = ItemNames(*quarantine);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(quarantine->Delete(names[0]), 127u);
  EXPECT_EQ(quarantine->Delete(names[0]), 127u);
  QuarantineCopyEntry entry{};
  EXPECT_EQ(quarantine->GetCopyUsingFileOperationsContext(entry), 0u);
  EXPECT_NE(entry.function, nullptr);
  // The original is removed first so Restore has a free destination; with it in place Restore
  // answers 80, as a later test shows.
  fs::remove(Host(path));
  EXPECT_EQ(quarantine->Restore(names[0]), 0u);
  EXPECT_EQ(EngineTesting::ReadFile(Host(path)), "content");
}

// Every item pointer handed to Record, in order, so the test can see how often and in which order
// a holder releases.
std::vector<QuarantineModuleItem*> g_released;
void Record(QuarantineModuleItem* item) { g_released.push_back(item); }

TEST_F(QuarantineBindingTest, HoldersHandEachItemBackOnceAndAFailedFetchLeavesThemAlone) {
  // Cleared because the vector is global and would otherwise keep pointers from an earlier run.
  g_released.clear();
  QuarantineModuleItem first{}, second{};
  {
    QuarantineItemHandle handle;
    // The second Reset must release the first item through its callback before taking the second;
    // the destructor at the end of the block then releases the second, giving exactly two entries.
    handle.Reset(&first, &Record);
    handle.Reset(&second, &Record);
    EXPECT_EQ(g_released, std::vector<QuarantineModuleItem*>{&first});
  }
  EXPECT_EQ(g_released, (std::vector<QuarantineModuleItem*>{&first, &second}));

  auto quarantine = Bind();
  const std::string path = "C:\\Tmp\\y.bin";
  Put(path, "content");
  ASSERT_EQ(quarantine->Copy("G", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  QuarantineItemList list;
  ASSERT_EQ(quarantine->GetItems(list), 0u);
  ASSERT_EQ(list.Count(), 1u);
  const std::string name = list[0].itemName;
  // Indexing one past Count yields an empty item whose itemName is null rather than failing.
  EXPECT_EQ(list[1].itemName, nullptr) << "an index past the end is the empty item";
  QuarantineItemHandle item;
  ASSERT_EQ(quarantine->GetItem(name, item), 0u);
  ASSERT_NE(item.Get(), nullptr);

  // Both fetches now answer 31; the list and the handle filled above must survive those failures
  // unchanged.
  Config(R"({"status": {"QuarantineGetItems": 31, "QuarantineGetItem": 31}})");
  EXPECT_EQ(quarantine->GetItems(list), 31u);
  EXPECT_EQ(quarantine->GetItem(name, item), 31u);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list[0].itemName, name) << "a failed listing leaves the filled holder";
  ASSERT_NE(item.Get(), nullptr);
  EXPECT_EQ(item.Get()->itemName, name);
  EXPECT_EQ(item.Get()->sha256, std::string("ed7002b439e9ac845f22357d822bac1444730fbdb6016d3ec9432297b9ec9f73"))
      << "the lower-case SHA-256 of \"content\"";

  Config("{}");
  // With normal statuses again, a name no item has answers 0 and clears the handle that still held
  // the earlier item.
  ASSERT_EQ(quarantine->GetItem("00000000000000000000000000000000", item), 0u);
  EXPECT_EQ(item.Get(), nullptr) << "an unknown item is status 0 and no item";
}

TEST_F(QuarantineBindingTest, ItemsAreEncryptedAndComeBackByteForByte) {
  auto quarantine = Bind();
  const std::string path = "C:\\Tmp\\big.bin";
  // 1 << 20 is 1,048,576 bytes, giving 32,768 aligned 32-byte blocks for the scan below.
  const std::string content = RandomBytes(1 << 20);
  Put(path, content);
  ASSERT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);

  // Any 64-byte run of the file holds one of its 32-byte blocks at a multiple of 32.
  std::set<std::string> blocks;
  // Only blocks at multiples of 32 go into the set, but stored files are tested at every offset,
  // so a plain run of 64 bytes or more in any file under the folder fails the test.
  for (std::size_t i = 0; i + 32 <= content.size(); i += 32) blocks.insert(content.substr(i, 32));
  for (const auto& entry : fs::recursive_directory_iterator(Folder())) {
    if (!entry.is_regular_file()) continue;
    const std::string stored = EngineTesting::ReadFile(entry.path());
    for (std::size_t i = 0; i + 32 <= stored.size(); ++i)
      ASSERT_EQ(blocks.count(stored.substr(i, 32)), 0u) << entry.path() << " holds the plain bytes at " << i;
  }

  const auto names = ItemNames(*quarantine);
  ASSERT_EQ(names.size(), 1u);
  fs::remove(Host(path));
  ASSERT_EQ(quarantine->Restore(names[0]), 0u);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print a megabyte of binary.
  EXPECT_TRUE(EngineTesting::ReadFile(Host(path)) == content);
  EXPECT_TRUE(ItemNames(*quarantine).empty()) << "a restored item leaves the quarantine";
}

TEST_F(QuarantineBindingTest, TheKeyIsTheMachinesOwnAndTheModuleLogsThroughTheService) {
  // The capture must exist before Bind so the module's log lines reach it.
  Logging::Testing::LogCapture log;
  auto quarantine = Bind();
  const std::string path = "C:\\Tmp\\k.bin";
  Put(path, "content");
  ASSERT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  const std::string name = ItemNames(*quarantine).at(0);
  // The module's line for the added item must arrive through the service's logging exactly once.
  EXPECT_EQ(log.Count("Item " + name + " added"), 1u);
  const std::string stored = EngineTesting::ReadFile(Folder() / "quarantine.key");
  ASSERT_GT(stored.size(), 5u);
  // The key file's first five bytes must be the header the test expects for a key sealed under the
  // machine's scope.
  EXPECT_EQ(stored.substr(0, 5), std::string("TVD1\x01", 5)) << "sealed under the machine's scope";
  // Releasing the binding before the machine key changes makes the next Bind read the key afresh.
  quarantine.reset();

  // Another machine's key: the item no longer opens, and nothing is written.
  const fs::path machineKey = m_root.Path() / "dpapi" / "machine.key";
  ASSERT_TRUE(fs::exists(machineKey));
  // 32 random bytes replace the machine key, so the sealed quarantine key can no longer be
  // unsealed.
  EngineTesting::WriteFile(machineKey, RandomBytes(32));
  quarantine = Bind();
  fs::remove(Host(path));
  // Restore must fail, create no file at the original path and keep the item listed.
  EXPECT_NE(quarantine->Restore(name), 0u);
  EXPECT_FALSE(fs::exists(Host(path)));
  EXPECT_EQ(ItemNames(*quarantine), std::vector<std::string>{name});
}

TEST_F(QuarantineBindingTest, RefusedCopiesAndRestoresChangeNothing) {
  auto quarantine = Bind();
  const std::string path = "C:\\Tmp\\z.bin";
  Put(path, "original");

  // Share mode 0 holds the file exclusively, so Copy cannot read it and must answer 32, the
  // Windows sharing violation, leaving no item behind.
  HANDLE held = CreateFileW(Platform::FromUtf8(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 32u);
  CloseHandle(held);
  EXPECT_TRUE(ItemNames(*quarantine).empty());

  ASSERT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  const std::string name = ItemNames(*quarantine).at(0);
  // The original still exists, so Restore answers 80 and leaves its content untouched.
  EXPECT_EQ(quarantine->Restore(name), 80u) << "the original is still there";
  EXPECT_EQ(EngineTesting::ReadFile(Host(path)), "original");

  const fs::path sealed = Folder() / (name + ".qua");
  std::string bytes = EngineTesting::ReadFile(sealed);
  // Flipping the low bit of the middle byte of the sealed file must make RestoreTo answer 13,
  // create neither the deep destination nor its folders, and keep the item.
  bytes[bytes.size() / 2] ^= 1;
  EngineTesting::WriteFile(sealed, bytes);
  const std::string elsewhere = "C:\\Restored\\deep\\z.bin";
  EXPECT_EQ(quarantine->RestoreTo(name, elsewhere, false), 13u);
  EXPECT_FALSE(fs::exists(Host(elsewhere)));
  EXPECT_EQ(ItemNames(*quarantine), std::vector<std::string>{name}) << "a tampered item stays";

  // Sealed bytes intact, but not the file the record names.
  fs::remove(Host(path));
  Put(path, "other");
  ASSERT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  std::string other;
  for (const auto& item : ItemNames(*quarantine))
    if (item != name) other = item;
  ASSERT_FALSE(other.empty());
  const fs::path record = Folder() / (other + ".json");
  std::string text = EngineTesting::ReadFile(record);
  const std::string hashOfOriginal = "0682c5f2076f099c34cfdd15a9e063849ed437a49677e6fcc5b4198c76575be5";
  const auto at = text.find("\"sha256\"");
  ASSERT_NE(at, std::string::npos);
  // at points at the 8-character "sha256" key; from at + 9 the next quote opens the value, so the
  // 64 hex characters after it are replaced with the hash named for the first file, which no
  // longer matches the sealed bytes.
  text.replace(text.find('"', at + 9) + 1, 64, hashOfOriginal);
  EngineTesting::WriteFile(record, text);
  EXPECT_EQ(quarantine->RestoreTo(other, elsewhere, false), 13u);
  EXPECT_FALSE(fs::exists(Host(elsewhere)));
}

// A record whose texts are not UTF-8 would be written back changed: it names no
// item, and its files stay as they are. Other non-ASCII texts read as written.
TEST_F(QuarantineBindingTest, ARecordWithTextThatIsNotUtf8NamesNoItem) {
  auto quarantine = Bind();
  // The path holds non-ASCII UTF-8 text, which GetItems must hand back unchanged.
  const std::string path = "C:\\Tmp\\\xC3\xA9t\xC3\xA9.bin";
  Put(path, "content");
  ASSERT_EQ(quarantine->Copy("MANUALLY_ADDED", path, "Test.Sig", 1, "1.0", "1.0"), 0u);
  const std::string name = ItemNames(*quarantine).at(0);
  QuarantineItemList list;
  ASSERT_EQ(quarantine->GetItems(list), 0u);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(std::string(list[0].originalPath), path);

  const fs::path record = Folder() / (name + ".json");
  std::string text = EngineTesting::ReadFile(record);
  const auto key = text.find("\"originalPath\"");
  ASSERT_NE(key, std::string::npos) << text;
  // After the key, the first colon and then the first quote open the value; the replacement up to
  // the closing quote keeps JSON-escaped backslashes but inserts a raw 0xFF byte, which is not
  // valid UTF-8.
  const auto open = text.find('"', text.find(':', key)) + 1;
  text.replace(open, text.find('"', open) - open, "C:\\\\Tmp\\\\\xFFt.bin");
  EngineTesting::WriteFile(record, text);
  // Once the record holds that byte, the item drops out of the listing.
  EXPECT_TRUE(ItemNames(*quarantine).empty());
  fs::remove(Host(path));
  // Restore answers 1168 and writes nothing; the record stays byte for byte as written and the
  // sealed file stays in place.
  EXPECT_EQ(quarantine->Restore(name), 1168u);
  EXPECT_FALSE(fs::exists(Host(path)));
  EXPECT_EQ(EngineTesting::ReadFile(record), text) << "never rewritten";
  EXPECT_TRUE(fs::exists(Folder() / (name + ".qua")));
}

TEST_F(QuarantineBindingTest, MigrateMovesTheFileAndGroupsActOnTheirItems) {
  auto quarantine = Bind();
  Put("C:\\Tmp\\current.bin", "moved");
  // Migrate takes the file from its current path into the quarantine under the given original
  // path; the current file must be gone afterwards.
  ASSERT_EQ(quarantine->Migrate("C:\\Docs\\original.bin", "C:\\Tmp\\current.bin", "Test.Sig"), 0u);
  EXPECT_FALSE(fs::exists(Host("C:\\Tmp\\current.bin")));
  ASSERT_EQ(ItemNames(*quarantine).size(), 1u);
  Put("C:\\Tmp\\a.bin", "a");
  Put("C:\\Tmp\\b.bin", "b");
  ASSERT_EQ(quarantine->Copy("G1", "C:\\Tmp\\a.bin", "Test.Sig", 1, "1.0", "1.0"), 0u);
  ASSERT_EQ(quarantine->Copy("G2", "C:\\Tmp\\b.bin", "Test.Sig", 1, "1.0", "1.0"), 0u);
  // Deleting group G1 removes only the item made from a.bin, leaving the migrated item and G2's
  // item.
  ASSERT_EQ(quarantine->DeleteUsingGroupId("G1"), 0u);
  EXPECT_EQ(ItemNames(*quarantine).size(), 2u);
  // The empty group id picks the migrated item, which was given no group: it returns to its
  // original path with its content, and only G2's item remains.
  ASSERT_EQ(quarantine->RestoreUsingGroupId(""), 0u);
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Docs\\original.bin")), "moved");
  EXPECT_EQ(ItemNames(*quarantine).size(), 1u);
  // Null arguments answer 50.
  EXPECT_EQ(quarantine->RestoreAsData(nullptr, nullptr), 50u);
}

TEST_F(QuarantineBindingTest, TheCopyEntryTakesAnOpenFileOfTheTable) {
  auto quarantine = Bind();
  Put("C:\\Tmp\\open.bin", "opened content");
  QuarantineCopyEntry entry{};
  ASSERT_EQ(quarantine->GetCopyUsingFileOperationsContext(entry), 0u);
  using namespace Velqa::FileOperations;
  // The table's open, read and close entries are cast to their typed signatures and called with
  // the table's own context, as any caller of the file operations would call them.
  void* context = m_table.entries[EntryOpen].context;
  auto open = reinterpret_cast<Functions::Open>(m_table.entries[EntryOpen].function);
  auto close = reinterpret_cast<Functions::Close>(m_table.entries[EntryClose].function);
  FileOperationsContextV2* file = nullptr;
  std::uint32_t error = 0;
  ASSERT_TRUE(open(context, "C:\\Tmp\\open.bin", &file, OpenModeRead, OpenFlagsOpenExisting, ShareModeAll,
                   FileAttributesNormal, FileFlagsNone, &error))
      << error;
  std::uint8_t skip[4];
  std::uint64_t done = 0;
  // Reading four bytes moves the file's position off the start before the copy entry receives the
  // file.
  reinterpret_cast<Functions::ReadWrite>(m_table.entries[EntryRead].function)(context, file, skip, sizeof skip, &done,
                                                                              &error);
  // The entry must copy the whole file whatever its position, taking the group and type from these
  // arguments and the path from the open file.
  EXPECT_EQ(entry.function(entry.context, "GROUP", file, "Test.Sig", 2, "1.0", "1.0"), 0u)
      << "the whole file, wherever the caller had read to";
  close(context, &file);

  QuarantineItemList list;
  ASSERT_EQ(quarantine->GetItems(list), 0u);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(std::string(list[0].originalPath), "C:\\Tmp\\open.bin");
  EXPECT_EQ(std::string(list[0].groupId), "GROUP");
  EXPECT_EQ(list[0].type, 2);
  const std::string name = list[0].itemName;
  // Restoring to another path must give back the full content, including the four bytes read
  // before the copy.
  ASSERT_EQ(quarantine->RestoreTo(name, "C:\\Restored\\open.bin", false), 0u);
  EXPECT_EQ(EngineTesting::ReadFile(Host("C:\\Restored\\open.bin")), "opened content");
}

}  // namespace
}  // namespace QuarantineTesting

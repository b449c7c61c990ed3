// The cache files: their exact plain text under the cipher, the reader's limits
// and refusals, and what a failed save leaves behind.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "caching/tests/cache_testing.h"

namespace {

using namespace CacheTesting;
using namespace Velqa::Caching;

// Distinct first and last bytes make the memory order of the GUID and file id visible in the
// expected key text below.
const GUID kGuid{0x1A2B3C4D, 0x5E6F, 0x7A8B, {0x9C, 0xAD, 0xBE, 0xCF, 0xD0, 0xE1, 0xF2, 0x03}};
const FileId128 kFileId{{0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x1F}};
// A 64-character lower-case hex hash; the file records it with its length 64.
const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every URL key is 64 characters: the number padded with 'k', so UrlKey(12) is "12" followed by 62
// 'k's.
std::string UrlKey(int i) {
  std::string key = std::to_string(i);
  return key + std::string(64 - key.size(), 'k');
}

// Fixture over the shared cache folder that loads forged files into a cache of any kind.
class CacheFile : public CacheFolder {
 protected:
  // Loads the forged plain text into a new cache of the kind and answers its size.
  template <typename Cache>
  std::size_t Load() {
    // The last argument true keeps the cache on disk, so it loads its file from Folder();
    // WaitForLoad must come before Size, or the count could be taken while loading still runs.
    Cache cache(Folder(), kRandomId, logger, true);
    cache.WaitForLoad();
    return cache.Size();
  }
};

TEST_F(CacheFile, FileHashFileIsTheEncryptedArchiveOfItsItems) {
  {
    CacheFileHash cache(Folder(), kRandomId, logger, true);
    cache.WaitForLoad();
    // The value is the hash text and its number 7.
    ASSERT_EQ(cache.AddEntry("C:\\Data\\a.exe", kGuid, kFileId, 42, {kHash, 7}), CacheResult::Success);
  }  // destruction writes the changed cache
  // The key text has the GUID in lower case and the file id's bytes in memory order.
  const std::string keyText =
      "1a2b3c4d-5e6f-7a8b-9cad-becfd0e1f203_0xf00102030405060708090a0b0c0d0e1f_42_C:\\Data\\a.exe";
  // The stored item key is the 64-bit FNV-1a of the key text: start from the offset basis, then
  // for each byte xor it in and multiply by the prime, wrapping modulo 2^64.
  std::uint64_t key = 0xcbf29ce484222325ULL;
  for (const unsigned char c : keyText) key = (key ^ c) * 0x100000001b3ULL;
  const std::string file = ReadFile(File("cache_file_hash.dat"));
  // Crypt with false decrypts the file with the same keys the cache used.
  const std::string plain = Crypt(file, false);
  // Header "0 0" then the item count 1 and the identifier as a length-prefixed text, then the
  // item: "0 0", its key, the number 7 and the hash as its length 64 followed by its characters.
  EXPECT_EQ(plain, "0 0 1 " + Text(Identifier(kFileHashGuid)) + " 0 0 " + std::to_string(key) + " 7 64 " + kHash);
  // Equal sizes show the cipher adds no padding or header of its own.
  EXPECT_EQ(file.size(), plain.size());
  // The save writes the .tmp file first, so none may remain after a successful save.
  EXPECT_FALSE(fs::exists(File("cache_file_hash.dat.tmp")));
  // Only the owner's read and write bits may be set on the saved file.
  EXPECT_EQ(fs::status(File("cache_file_hash.dat")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the service's data, as its other files";
}

TEST_F(CacheFile, TheFormatsExamplesLoadAsStated) {
  // Both files are forged as the plain text the cipher would give, each with one item.
  const std::string urlKey = UrlKey(1);
  Forge("cache_file_url.dat",
        "0 0 1 " + Text(Identifier(kUrlGuid)) + " 0 0 " + std::to_string(Fnv1a(urlKey)) + " 5 hello");
  const std::uint64_t fileKey = MakeFileCacheKey("C:\\x", kGuid, kFileId, 3);
  // Its numbers reappear in the checks below: 6 lands in u32Value2, 7 and "abc" are the one flag's
  // id and text, and -3 -4 2 5 -7 1 9 fill the remaining fields in the order checked.
  Forge("cache_engine_clean_files.dat", "0 0 1 " + Text(Identifier(kEngineGuid)) + " 0 0 " + std::to_string(fileKey) +
                                            " 6 0 0 1 0 0 0 2 7 3 abc -3 -4 2 5 -7 1 9");

  CacheFileUrl url(Folder(), kRandomId, logger, true);
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  // Both caches load at once; each read waits for its own load first.
  url.WaitForLoad();
  engine.WaitForLoad();
  std::string text;
  ASSERT_EQ(url.GetEntry(urlKey, text), CacheResult::Success);
  EXPECT_EQ(text, "hello");
  CacheEngineCleanFilesData item;
  std::deque<std::string> texts;
  ASSERT_EQ(engine.GetEntry("C:\\x", kGuid, kFileId, 3, item, texts), CacheResult::Success);
  ASSERT_EQ(item.flags.size(), 1U);
  EXPECT_EQ(item.flags[0].id, 7U);
  EXPECT_EQ(std::get<std::string_view>(item.flags[0].value), "abc");
  EXPECT_EQ(item.i64Value1, -3);
  EXPECT_EQ(item.i64Value2, -4);
  EXPECT_EQ(item.u64Value, 2U);
  EXPECT_EQ(item.u32Value1, 5U);
  EXPECT_EQ(item.u32Value2, 6U);
  EXPECT_EQ(item.i64Value3, -7);
  EXPECT_TRUE(item.boolValue);
  EXPECT_EQ(item.u32Value3, 9U);
  // The load line reports each kind's capacity: 100 URL items, 100000 engine items.
  EXPECT_EQ(log.Count("URL cache: items loaded 1, max cache size 100"), 1U);
  EXPECT_EQ(log.Count("Engine clean files cache: items loaded 1, max cache size 100000"), 1U);
}

TEST_F(CacheFile, TextsOfAnyBytesRoundTripAndAnEmptyTextSeparatesItself) {
  // Empty, spaced, CR/LF, non-UTF-8 and single-space texts; texts are length-prefixed, so no byte
  // of them can end a text early.
  const std::vector<std::string> values = {"", "two words", "line\nbreak\r\n", "caf\xc3\xa9 \xff\x01", " "};
  {
    CacheFileUrl url(Folder(), kRandomId, logger, true);
    CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
    url.WaitForLoad();
    engine.WaitForLoad();
    CacheEngineCleanFilesData data;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(url.AddEntry(UrlKey(static_cast<int>(i)), values[i]), CacheResult::Success);
      // Each value also becomes a text flag whose id is its index; the views point into values,
      // which outlives the add.
      data.flags.push_back({static_cast<std::uint32_t>(i), std::string_view(values[i])});
    }
    // Then one signed, one maximal unsigned and one bool flag, at indices 5, 6 and 7 after the
    // five texts.
    data.flags.push_back({99, std::int64_t{-5}});
    data.flags.push_back({100, std::uint64_t{18446744073709551615ULL}});
    data.flags.push_back({101, true});
    ASSERT_EQ(engine.AddEntry("C:\\f", kGuid, kFileId, 1, data), CacheResult::Success);
  }
  // The empty text's one space already separates it from the next key.
  EXPECT_NE(Plain("cache_file_url.dat").find(" 0 0 " + std::to_string(Fnv1a(UrlKey(0))) + " 0 " +
                                             std::to_string(Fnv1a(UrlKey(1))) + " 9 two words"),
            std::string::npos);

  // New instances read back what the scope above wrote when its caches were destroyed.
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  url.WaitForLoad();
  engine.WaitForLoad();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // "unset" must be replaced even for the empty value, so a read that writes nothing fails the
    // check.
    std::string text = "unset";
    ASSERT_EQ(url.GetEntry(UrlKey(static_cast<int>(i)), text), CacheResult::Success);
    EXPECT_EQ(text, values[i]);
  }
  CacheEngineCleanFilesData item;
  std::deque<std::string> texts;
  ASSERT_EQ(engine.GetEntry("C:\\f", kGuid, kFileId, 1, item, texts), CacheResult::Success);
  // Flags come back in insertion order: the five texts, then the three typed ones.
  ASSERT_EQ(item.flags.size(), values.size() + 3);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(std::get<std::string_view>(item.flags[i].value), values[i]);
  EXPECT_EQ(std::get<std::int64_t>(item.flags[5].value), -5);
  EXPECT_EQ(std::get<std::uint64_t>(item.flags[6].value), 18446744073709551615ULL);
  EXPECT_TRUE(std::get<bool>(item.flags[7].value));
}

TEST_F(CacheFile, SaveAndLoadKeepTheRecencyOrder) {
  {
    CacheFileUrl url(Folder(), kRandomId, logger, true);
    url.WaitForLoad();
    // Fills the URL cache to its capacity of 100.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(url.AddEntry(UrlKey(i), "v"), CacheResult::Success);
    std::string text;
    ASSERT_EQ(url.GetEntry(UrlKey(0), text), CacheResult::Success);  // 0 is now the most recently used
  }
  // The reload must restore the recency order; if it did not, the addition below would evict a key
  // other than 1.
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  url.WaitForLoad();
  ASSERT_EQ(url.AddEntry(UrlKey(100), "v"), CacheResult::Success);  // evicts the least recently used: 1
  std::string text;
  EXPECT_EQ(url.GetEntry(UrlKey(0), text), CacheResult::Success);
  EXPECT_EQ(url.GetEntry(UrlKey(1), text), CacheResult::NotFound);
  EXPECT_EQ(url.GetEntry(UrlKey(2), text), CacheResult::Success);
}

// Plain texts of URL files with `count` items numbered from 1, one text each.
std::string UrlItems(int count, const std::function<std::string(int)>& text = [](int) { return "5 hello"; }) {
  // The first item follows the header's identifier with " 0 0 " as in the forged files above;
  // UrlItems(2) is " 0 0 " + the key of UrlKey(1) + " 5 hello " + the key of UrlKey(2) + " 5
  // hello".
  std::string items;
  for (int i = 1; i <= count; ++i) items += (i == 1 ? " 0 0 " : " ") + std::to_string(Fnv1a(UrlKey(i))) + " " + text(i);
  return items;
}

// One otherwise well-formed engine item whose flag count is given, so 10000 reaches the reader's
// vector limit and 10001 crosses it by one.
std::string EngineItemWithFlags(int flags) {
  std::string text = " 0 0 11 0 0 0 " + std::to_string(flags) + " 0";
  for (int i = 0; i < flags; ++i) text += (i == 0 ? " 0 0 3 " : " 3 ") + std::to_string(i) + " 1";
  return text + " 1 2 3 4 5 0 6";
}

TEST_F(CacheFile, TheReaderKeepsItsLimitsAndWhatCameBeforeAFailure) {
  // One forged file: its items, the count its header states, how many items must load, and the
  // warning expected.
  struct Case {
    const char* what;
    bool engine;
    std::string items;  // after the header's identifier
    std::string count;
    std::size_t loaded;
    const char* warning;  // inside the load's Warning line, or none
  };
  // 100000 bytes is the longest text the reader takes; one more byte is refused.
  const std::string big(100000, 'b');
  // A broken second item keeps the first and a cut third item keeps two, while a count over 100
  // and a repeated key leave nothing loaded.
  const std::vector<Case> cases = {
      {"capacity items", false, UrlItems(100), "100", 100, nullptr},
      {"one item too many", false, UrlItems(101), "101", 0,
       "Too many items to load. Cache file might be corrupted or manipulated"},
      {"longest text", false, UrlItems(1, [&](int) { return Text(big); }), "1", 1, nullptr},
      {"text one byte too long", false, UrlItems(1, [&](int) { return Text(big + "b"); }), "1", 0,
       "String length exceeds safety limit"},
      {"most flags", true, EngineItemWithFlags(10000), "1", 1, nullptr},
      {"one flag too many", true, EngineItemWithFlags(10001), "1", 0, "Vector count exceeds safety limit"},
      {"length without its space", false, UrlItems(2, [](int i) { return i == 2 ? "5xhello" : "5 hello"; }), "2", 1,
       "Expected space separator before string data"},
      {"repeated key", false, " 0 0 7 5 hello 7 5 world", "2", 0, "Failed to load item 2, error code Found"},
      {"cut inside item 3", false, UrlItems(2) + " " + std::to_string(Fnv1a(UrlKey(3))) + " 5 hel", "3", 2,
       "Stream read failed"},
      {"count larger than the items", false, UrlItems(2), "4", 2, "Stream read failed"},
      {"zero items", false, "", "0", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so each case's log counts are its own.
    log.Clear();
    const char* name = c.engine ? "cache_engine_clean_files.dat" : "cache_file_url.dat";
    // The header's count comes from the case, not from the items that follow, so counts larger or
    // smaller than the items can be forged.
    Forge(name, "0 0 " + c.count + " " + Text(Identifier(c.engine ? kEngineGuid : kUrlGuid)) + c.items);
    EXPECT_EQ(c.engine ? Load<CacheEngineCleanFiles>() : Load<CacheFileUrl>(), c.loaded);
    const std::string prefix = c.engine ? "Can't load engine clean files cache: " : "Can't load url cache: ";
    // A case without a warning must log no load failure of that kind at all.
    if (c.warning)
      EXPECT_EQ(log.Count(prefix + c.warning), 1U);
    else
      EXPECT_EQ(log.Count(prefix), 0U);
    // Removed so the next case does not load this file.
    fs::remove(File(name));
  }
}

TEST_F(CacheFile, AForeignFileIsRefusedAndOverwrittenByTheNextSave) {
  struct Case {
    const char* what;
    std::string identifier;
  };
  // A URL identifier with another installation's suffix, the file hash cache's identifier, and a
  // file of zero bytes.
  for (const auto& c : {Case{"another installation", kUrlGuid + ":fedcba9876543210fedcba9876543210fedcba98"},
                        Case{"another cache kind", Identifier(kFileHashGuid)}, Case{"an empty file", ""}}) {
    SCOPED_TRACE(c.what);
    log.Clear();
    // The empty file is written raw, since Forge writes a header and encrypts it.
    if (c.identifier.empty())
      WriteFile(File("cache_file_url.dat"), "");
    else
      Forge("cache_file_url.dat", "0 0 1 " + Text(c.identifier) + " 0 0 7 5 hello");
    {
      CacheFileUrl url(Folder(), kRandomId, logger, true);
      url.WaitForLoad();
      EXPECT_EQ(url.Size(), 0U);
      // A refused file leaves the cache unchanged, so only the add below makes the destructor
      // save.
      EXPECT_FALSE(url.IsChanged());
      ASSERT_EQ(url.AddEntry(UrlKey(1), "mine"), CacheResult::Success);
    }
    // The empty file fails at the first stream read; the other two fail the integrity check.
    EXPECT_EQ(log.Count(c.identifier.empty() ? "Can't load url cache: Stream read failed"
                                             : "Can't load url cache: Couldn't read integrity identifier from file. "
                                               "File is invalid."),
              1U);
    // The save replaces the foreign file with this installation's identifier and only the new
    // item.
    EXPECT_EQ(Plain("cache_file_url.dat"), "0 0 1 " + Text(Identifier(kUrlGuid)) + " 0 0 " +
                                               std::to_string(Fnv1a(UrlKey(1))) + " 4 mine");
  }
}

TEST_F(CacheFile, AFailedSaveKeepsTheOldFileAndTheChange) {
  {
    CacheFileUrl url(Folder(), kRandomId, logger, true);
    url.WaitForLoad();
    ASSERT_EQ(url.AddEntry(UrlKey(1), "old"), CacheResult::Success);
  }
  // The file exactly as the first instance saved it, to compare after the failed save.
  const std::string before = ReadFile(File("cache_file_url.dat"));
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  url.WaitForLoad();
  ASSERT_EQ(url.AddEntry(UrlKey(2), "new"), CacheResult::Success);
  fs::create_directory(File("cache_file_url.dat.tmp"));  // the new text cannot be written
  // A failed save reports InternalError and keeps the cache marked changed, so a later save still
  // writes it.
  EXPECT_EQ(url.SaveToFile(), CacheResult::InternalError);
  EXPECT_TRUE(url.IsChanged());
  // The old file is untouched because the new text never reached the .tmp file.
  EXPECT_EQ(ReadFile(File("cache_file_url.dat")), before);
  EXPECT_EQ(log.Count("Can't save url cache: "), 1U);

  fs::remove(File("cache_file_url.dat.tmp"));
  // With the folder gone, the same instance saves and clears its changed mark.
  EXPECT_EQ(url.SaveToFile(), CacheResult::Success);
  EXPECT_FALSE(url.IsChanged());
  // " 3 new" is the new value with its length.
  EXPECT_NE(Plain("cache_file_url.dat").find(" 3 new"), std::string::npos);
}

// An unchanged cache writes no file when destroyed, and one created with false writes none even on
// an explicit SaveToFile that answers Success.
TEST_F(CacheFile, OnlyAChangedPersistentCacheIsWrittenWhenDestroyed) {
  { CacheFileHash unchanged(Folder(), kRandomId, logger, true); }
  EXPECT_FALSE(fs::exists(File("cache_file_hash.dat")));
  {
    CacheFileHash notKept(Folder(), kRandomId, logger, false);
    notKept.WaitForLoad();
    ASSERT_EQ(notKept.AddEntry("p", kGuid, kFileId, 1, {"", 1}), CacheResult::Success);
    EXPECT_EQ(notKept.SaveToFile(), CacheResult::Success);
  }
  EXPECT_FALSE(fs::exists(File("cache_file_hash.dat")));
}

}  // namespace

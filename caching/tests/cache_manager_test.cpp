// The cache manager, the loader's cache tables and the state manager, driven as
// the engine side drives them: through their function tables.

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "caching/cache_engine_clean_files.h"
#include "caching/cache_entries.h"
#include "caching/cache_file_hash.h"
#include "caching/cache_file_url.h"
#include "caching/cache_manager.h"
#include "caching/state_manager.h"
#include "caching/tests/cache_testing.h"

namespace {

using namespace CacheTesting;
using namespace Velqa::Caching;
using Velqa::CoreSdk::CacheValue;
using Velqa::CoreSdk::CacheValueRelease;
using Velqa::CoreSdk::EngineCacheValue;
using Velqa::CoreSdk::EngineFlagValue;
using Velqa::CoreSdk::FileCacheKey;
using Velqa::CoreSdk::FileHashValue;
using Status = Velqa::CoreSdk::CacheCallStatus;

// A key with a fixed nonzero volume GUID, first file id byte and number; only the path comes from
// the caller, and it may be null.
FileCacheKey Key(const char* path) {
  FileCacheKey key{};
  key.path = path;
  key.volumeGuid = {0xAABBCCDD, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  key.fileId.identifier[0] = 0x42;
  key.number = 5;
  return key;
}
// Record wraps a struct pointer with type 5 and TextValue a C string with type 3; the tables check
// the type, so a text given where a record key is expected is an invalid argument.
CacheValue Record(const void* data) { return {5, 0, data}; }
CacheValue TextValue(const char* text) { return {3, 0, text}; }

// Fixture holding a cache manager and the function table it publishes, through which every call
// below goes.
class CacheTables : public CacheFolder {
 protected:
  CacheManager manager{logger};
  const Velqa::CoreSdk::CacheManagerFunctions& table = *manager.Functions();

  // Looks a cache up by name as the engine would; the pointer stays null when the lookup fails.
  const CacheInstanceFunctions* Get(const char* name) {
    const CacheInstanceFunctions* functions = nullptr;
    EXPECT_EQ(table.getCache(table.context, name, &functions), Status::Ok) << name;
    return functions;
  }
};

TEST_F(CacheTables, EngineValuesCrossAsNewCopiesWithTheirRelease) {
  CacheEngineCleanFiles engine(Folder(), kRandomId, logger, true);
  engine.WaitForLoad();
  // The internal cache is registered directly, then fetched back through the published table.
  ASSERT_EQ(manager.RegisterInternalCache("ENGINE:Clean", EngineCleanFilesCacheFunctions(&engine)), Status::Ok);
  const CacheInstanceFunctions& cache = *Get("ENGINE:Clean");

  // Flags of type 2 with a text, type 1 with an i64, type 4 with a byte and type 77 with a u64.
  EngineFlagValue flags[4]{};
  flags[0] = {1, 2, {}};
  flags[0].value.text = "clean";
  flags[1] = {2, 1, {}};
  flags[1].value.i64 = -9;
  flags[2] = {3, 4, {}};
  flags[2].value.bytes[0] = 1;
  flags[3] = {4, 77, {}};  // an unknown type is the bool false
  flags[3].value.u64 = 123;
  EngineCacheValue value{};
  value.flags = flags;
  value.flagCount = 4;
  value.u64Value = 10;
  value.i64Value3 = -11;
  // boolValue 2 comes back as 1, so any nonzero value is stored as true.
  value.boolValue = 2;
  value.u32Value3 = 12;
  const FileCacheKey key = Key("C:\\clean.exe");
  // One key record and one value record are reused by every call below.
  const CacheValue keyValue = Record(&key), valueValue = Record(&value);
  ASSERT_EQ(cache.set(cache.context, &keyValue, &valueValue), Status::Ok);

  CacheValue first{}, second{};
  CacheValueRelease release = nullptr;
  // Two queries of the same key each give their own allocation; both set the same release
  // function.
  ASSERT_EQ(cache.query(cache.context, &keyValue, &first, &release), Status::Ok);
  ASSERT_EQ(cache.query(cache.context, &keyValue, &second, &release), Status::Ok);
  const auto& out = *static_cast<const EngineCacheValue*>(first.data);
  ASSERT_EQ(out.flagCount, 4U);
  EXPECT_STREQ(out.flags[0].value.text, "clean");
  EXPECT_NE(out.flags[0].value.text,
            static_cast<const EngineCacheValue*>(second.data)->flags[0].value.text);  // independent copies
  EXPECT_EQ(out.flags[1].value.i64, -9);
  EXPECT_EQ(out.flags[2].type, 4U);
  EXPECT_EQ(out.flags[2].value.bytes[0], 1);
  EXPECT_EQ(out.flags[3].type, 4U);
  EXPECT_EQ(out.flags[3].value.bytes[0], 0);
  EXPECT_EQ(out.u64Value, 10U);
  EXPECT_EQ(out.i64Value3, -11);
  EXPECT_EQ(out.boolValue, 1);
  EXPECT_EQ(out.u32Value3, 12U);
  // Each copy is released on its own; release sets data back to null.
  release(&first);
  release(&second);
  EXPECT_EQ(first.data, nullptr);

  // A zero volume GUID is the cache's InternalError; a text key is no key of this cache.
  FileCacheKey zero = key;
  zero.volumeGuid = {};
  const CacheValue zeroKey = Record(&zero), textKey = TextValue("C:\\clean.exe");
  // The zero GUID key fails inside the cache and is answered as Failure, not as a bad argument.
  EXPECT_EQ(cache.set(cache.context, &zeroKey, &valueValue), Status::Failure);
  EXPECT_EQ(cache.query(cache.context, &textKey, &first, &release), Status::InvalidArgument);
  // A record without data is refused before the cache is reached.
  const CacheValue nullRecord = Record(nullptr);
  EXPECT_EQ(cache.remove(cache.context, &nullRecord), Status::InvalidArgument);
  EXPECT_EQ(cache.remove(cache.context, &keyValue), Status::Ok);
  // A second remove of the same key finds nothing.
  EXPECT_EQ(cache.remove(cache.context, &keyValue), Status::NotFound);
  // cleanup checks its context before doing anything.
  EXPECT_EQ(cache.cleanup(nullptr), Status::InvalidArgument);
  EXPECT_EQ(cache.cleanup(cache.context), Status::Ok);
}

TEST_F(CacheTables, FileHashAndUrlEntriesMapTheCachesAnswers) {
  std::promise<void> release;
  // The hook holds each load task until the promise is set, so calls made meanwhile meet a load
  // still running.
  SetLoadTaskHookForTesting([future = release.get_future().share()] { future.wait(); });
  CacheFileHash hash(Folder(), kRandomId, logger, true);
  CacheFileUrl url(Folder(), kRandomId, logger, true);
  ASSERT_EQ(manager.RegisterInternalCache("Cache:FileHash", FileHashCacheFunctions(&hash)), Status::Ok);
  ASSERT_EQ(manager.RegisterInternalCache("Cache:FileUrl", UrlCacheFunctions(&url)), Status::Ok);
  const CacheInstanceFunctions& hashes = *Get("Cache:FileHash");
  const CacheInstanceFunctions& urls = *Get("Cache:FileUrl");

  const FileCacheKey key = Key(nullptr);  // a null path is the empty path
  const CacheValue keyValue = Record(&key);
  // Type 9 and a null release are set beforehand to show that a Busy answer leaves both outputs
  // untouched.
  CacheValue untouched{9, 0, &key};
  CacheValueRelease freeValue = nullptr;
  EXPECT_EQ(hashes.query(hashes.context, &keyValue, &untouched, &freeValue), Status::Busy);
  EXPECT_EQ(untouched.type, 9U);
  EXPECT_EQ(freeValue, nullptr);
  // Lets both loads finish, waits for them and removes the hook so later caches load without
  // waiting.
  release.set_value();
  hash.WaitForLoad();
  url.WaitForLoad();
  SetLoadTaskHookForTesting(nullptr);

  // Leading spaces and upper-case hex are accepted; the query below returns the hash trimmed and
  // in lower case.
  const FileHashValue value{"  0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", 3};
  const CacheValue hashValue = Record(&value);
  ASSERT_EQ(hashes.set(hashes.context, &keyValue, &hashValue), Status::Ok);
  CacheValue out{};
  FileCacheKey emptyPath = Key("");
  const CacheValue emptyPathKey = Record(&emptyPath);
  // The entry set with a null path is found with the empty path, so both name the same key.
  ASSERT_EQ(hashes.query(hashes.context, &emptyPathKey, &out, &freeValue), Status::Ok);
  EXPECT_STREQ(static_cast<const FileHashValue*>(out.data)->hash,
               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(static_cast<const FileHashValue*>(out.data)->number, 3U);
  freeValue(&out);
  const FileHashValue nullHash{nullptr, 4};  // read as the empty hash, stored as it is
  const CacheValue nullHashValue = Record(&nullHash);
  EXPECT_EQ(hashes.set(hashes.context, &keyValue, &nullHashValue), Status::Ok);

  const std::string urlKey(64, 'a');
  // A null text is refused both as key and as value, before the cache is reached.
  const CacheValue urlKeyValue = TextValue(urlKey.c_str()), text = TextValue("verdict"), nullText = TextValue(nullptr);
  EXPECT_EQ(urls.set(urls.context, &urlKeyValue, &nullText), Status::InvalidArgument);
  EXPECT_EQ(urls.set(urls.context, &nullText, &text), Status::InvalidArgument);
  // Nothing is stored under the key before the set.
  EXPECT_EQ(urls.query(urls.context, &urlKeyValue, &out, &freeValue), Status::NotFound);
  ASSERT_EQ(urls.set(urls.context, &urlKeyValue, &text), Status::Ok);
  ASSERT_EQ(urls.query(urls.context, &urlKeyValue, &out, &freeValue), Status::Ok);
  EXPECT_STREQ(static_cast<const char*>(out.data), "verdict");
  freeValue(&out);
  const CacheValue shortKey = TextValue("abc");
  // A 3-character key passes the table's argument checks but the cache refuses it, so the answer
  // is Failure.
  EXPECT_EQ(urls.set(urls.context, &shortKey, &text), Status::Failure);
  // While blocked the cache refuses changes, answered as Busy.
  url.Block();
  EXPECT_EQ(urls.remove(urls.context, &urlKeyValue), Status::Busy);
}

// An engine-side cache: counts its calls; remove is missing.
struct EngineSide {
  // How many times Query reached this side.
  int queries = 0;
  // Counts the call through the context pointer and always answers NotFound.
  static Status Query(void* context, const CacheValue*, CacheValue*, CacheValueRelease*) {
    ++static_cast<EngineSide*>(context)->queries;
    return Status::NotFound;
  }
  static Status Set(void*, const CacheValue*, const CacheValue*) { return Status::Ok; }
  static Status Cleanup(void*) { return Status::Ok; }
};

TEST_F(CacheTables, TheRegistryKeepsFirstRegistrationsAndServesExternalCaches) {
  EngineSide first, second;
  // The first table has no remove; the second has only a query.
  const CacheInstanceFunctions firstTable{&first, &EngineSide::Query, &EngineSide::Set, nullptr, &EngineSide::Cleanup};
  const CacheInstanceFunctions secondTable{&second, &EngineSide::Query, nullptr, nullptr, nullptr};
  // An empty or null name and a null manager context are refused before anything is registered.
  EXPECT_EQ(table.registerCache(table.context, "", &firstTable), Status::InvalidArgument);
  EXPECT_EQ(table.registerCache(table.context, nullptr, &firstTable), Status::InvalidArgument);
  EXPECT_EQ(table.registerCache(nullptr, "Ext", &firstTable), Status::InvalidArgument);
  ASSERT_EQ(table.registerCache(table.context, "Ext", &firstTable), Status::Ok);
  // The name stays bound to the first table; the second registration is refused, as the query
  // counts below show.
  EXPECT_EQ(table.registerCache(table.context, "Ext", &secondTable), Status::AlreadyRegistered);

  const CacheInstanceFunctions& ext = *Get("Ext");
  // A missing remove is answered NotSupported instead of being called.
  EXPECT_EQ(ext.remove(ext.context, nullptr), Status::NotSupported);
  CacheValue out{};
  CacheValueRelease release = nullptr;
  // The query reaches only the first registration's side.
  EXPECT_EQ(ext.query(ext.context, nullptr, &out, &release), Status::NotFound);
  EXPECT_EQ(first.queries, 1);
  EXPECT_EQ(second.queries, 0);
  EXPECT_EQ(ext.query(nullptr, nullptr, &out, &release), Status::InvalidArgument);

  const CacheInstanceFunctions* missing = nullptr;
  // An unknown name is NotAvailable for lookup and for unregistering.
  EXPECT_EQ(table.getCache(table.context, "Other", &missing), Status::NotAvailable);
  EXPECT_EQ(table.unregisterCache(table.context, "Other"), Status::NotAvailable);
  EXPECT_EQ(table.unregisterCache(table.context, "Ext"), Status::Ok);
  EXPECT_EQ(table.getCache(table.context, "Ext", &missing), Status::NotAvailable);
  // After unregistering, the name is free for another table.
  EXPECT_EQ(table.registerCache(table.context, "Ext", &secondTable), Status::Ok);
}

TEST_F(CacheTables, ExternalWrappersAnswerNotAvailableOnceDisabled) {
  EngineSide side;
  // The wrapper is made and registered directly, so the test can disable it and give it new
  // callbacks.
  auto wrapper = std::make_shared<CacheInstanceWrapperExternal>(
      "Ext", CacheInstanceFunctions{&side, &EngineSide::Query, nullptr, nullptr, nullptr}, logger);
  ASSERT_EQ(manager.RegisterCacheWrapper("Ext", wrapper), Status::Ok);
  const CacheInstanceFunctions& ext = *Get("Ext");
  // Once disabled, calls answer NotAvailable without reaching the callbacks.
  EXPECT_EQ(wrapper->Disable(), Status::Ok);
  EXPECT_EQ(ext.query(ext.context, nullptr, nullptr, nullptr), Status::NotAvailable);
  // New callbacks enable the wrapper again, and the query reaches Query.
  EXPECT_EQ(wrapper->UpdateCallbacks({&side, &EngineSide::Query, nullptr, nullptr, nullptr}), Status::Ok);
  EXPECT_EQ(ext.query(ext.context, nullptr, nullptr, nullptr), Status::NotFound);
  // An internal wrapper supports neither disabling nor new callbacks.
  CacheInstanceWrapperInternal internal({});
  EXPECT_EQ(internal.Disable(), Status::NotSupported);
  EXPECT_EQ(internal.UpdateCallbacks({}), Status::NotSupported);
}

TEST(StateManagerTable, StatesRecordTheirTimes) {
  // The state manager works without a logger.
  StateManager states(nullptr);
  const Velqa::CoreSdk::StateManagerFunctions& table = *states.Functions();
  Velqa::CoreSdk::StateRecord record{};
  EXPECT_EQ(table.getState(table.context, 7, &record), Status::NotFound);
  // A null context and a first set to 5 are refused alike, and neither creates a record.
  EXPECT_EQ(table.setState(nullptr, 7, 0), Status::NotAvailable);
  EXPECT_EQ(table.setState(table.context, 7, 5), Status::NotAvailable);
  EXPECT_EQ(table.getState(table.context, 7, &record), Status::NotFound);

  // A state starts with value 0, after which the record reads state 1.
  ASSERT_EQ(table.setState(table.context, 7, 0), Status::Ok);
  ASSERT_EQ(table.getState(table.context, 7, &record), Status::Ok);
  const auto firstActive = record.firstActiveTime;
  EXPECT_EQ(record.state, 1);
  // The first active time must be a current clock value above 1600000000, not zero or a small
  // counter.
  EXPECT_GT(firstActive, 1600000000);
  // No end time is recorded yet.
  EXPECT_EQ(record.endTime, 0);
  ASSERT_EQ(table.setState(table.context, 7, 1), Status::Ok);
  ASSERT_EQ(table.setState(table.context, 7, 2), Status::Ok);
  ASSERT_EQ(table.getState(table.context, 7, &record), Status::Ok);
  EXPECT_EQ(record.state, 2);
  // Later sets keep the first active time and record last active and end times no earlier than it.
  EXPECT_EQ(record.firstActiveTime, firstActive);
  EXPECT_GE(record.lastActiveTime, firstActive);
  EXPECT_GE(record.endTime, record.lastActiveTime);
}

}  // namespace

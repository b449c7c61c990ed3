// The caches as the engine loader creates, publishes, saves and blocks them: the
// probe program brings the engine up over the stand-ins and uses the cache
// manager only through the published parameters record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tests/engine_machine.h"

namespace {

using namespace EngineTesting;

// A 64-character URL key, the length the URL cache takes.
const std::string kKey(64, 'f');

class CacheLoader : public ::testing::Test {
 protected:
  // Debug level so the load and save messages checked below reach the debug log.
  CacheLoader() { machine.Config(R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug"})"); }

  // The caches' files sit in this folder under the core SDK folder.
  fs::path TempFolder() const { return machine.CoreSdk() / "temp-tvx"; }

  EngineMachine machine;
};

// Each part is searched for after the end of the one before, so the parts must appear in this
// order without overlapping; the ASSERT returns only from this helper, so later parts are not
// searched once one is missing.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing after position " << at << ": " << part << "\n" << text;
    at = found + part.size();
  }
}

TEST_F(CacheLoader, AUrlVerdictSurvivesARestartOfTheEngine) {
  // Each Probe is a fresh engine start running its commands in order, so the second run sees only
  // what the first one saved.
  const auto first = machine.Probe({"cache-set", "Cache:FileUrl", kKey, "blocked site"});
  ASSERT_EQ(first.code, 0) << first.output;
  ExpectInOrder(first.output, {"get cache: 0", "set: 0"});
  EXPECT_TRUE(fs::exists(TempFolder() / "cache_file_url.dat"));  // written when the loader let go
  // The file hash cache was not changed, so no file of it exists.
  EXPECT_FALSE(fs::exists(TempFolder() / "cache_file_hash.dat"));  // unchanged caches are not written

  // The second run reads the saved URL value back and then asks for a cache name that was never
  // registered.
  const auto second = machine.Probe({"cache-get", "Cache:FileUrl", kKey, "cache-get", "Cache:Other", kKey});
  ASSERT_EQ(second.code, 0) << second.output;
  ExpectInOrder(second.output, {"query: 0", "value: blocked site", "get cache: 3"});
  EXPECT_NE(EngineTesting::ReadFile(machine.DebugLog()).find("URL cache: items loaded 1, max cache size 100"),
            std::string::npos);
}

TEST_F(CacheLoader, BlockedCachesRefuseChangesUntilUnblockedAndSaveOnRequest) {
  // A set while blocked, a set after unblocking, then an explicit save of every cache.
  const auto run = machine.Probe({"block-caches", "cache-set", "Cache:FileUrl", kKey, "a", "unblock-caches",
                                  "cache-set", "Cache:FileUrl", kKey, "b", "save-caches"});
  ASSERT_EQ(run.code, 0) << run.output;
  // The blocked set prints a different code from the one after unblocking.
  ExpectInOrder(run.output, {"> block-caches", "set: 8", "> unblock-caches", "set: 0", "> save-caches"});
  // Saved on request whether changed or not, in the order file hash, URL, engine clean files.
  ExpectInOrder(EngineTesting::ReadFile(machine.DebugLog()),
                {"Blocked all core_sdk_loader caches", "Unblocked all core_sdk_loader caches", "Saving File hash cache.",
                 "File hash cache save, result:successful", "Saving url cache.", "Url cache save, result:successful",
                 "Saving engine clean files cache.", "Engine clean files cache save, result:successful"});
  // All three files exist although only the URL cache changed, unlike the unrequested save in the
  // first test.
  for (const char* file : {"cache_file_hash.dat", "cache_file_url.dat", "cache_engine_clean_files.dat"})
    EXPECT_TRUE(fs::exists(TempFolder() / file)) << file;
}

TEST_F(CacheLoader, AForeignUrlFileIsRefusedAndTheEngineRunsOn) {
  fs::create_directories(TempFolder());
  // Forty 'x' bytes cannot carry this installation's identifier, so the URL file is refused and
  // the run still ends with code 0.
  EngineTesting::WriteFile(TempFolder() / "cache_file_url.dat", std::string(40, 'x'));
  const auto run = machine.Probe({"cache-get", "Cache:FileUrl", kKey});
  ASSERT_EQ(run.code, 0) << run.output;
  // The query answers a code other than the 0 a loaded entry gives.
  ExpectInOrder(run.output, {"query: 2"});
  EXPECT_NE(EngineTesting::ReadFile(machine.DebugLog()).find("Can't load url cache: "), std::string::npos);
}

TEST_F(CacheLoader, FailedSavesAreLoggedOneErrorLineEachInOrder) {
  fs::create_directories(TempFolder());
  // Where the new texts would go stands a folder: those two saves fail.
  fs::create_directory(TempFolder() / "cache_engine_clean_files.dat.tmp");
  fs::create_directory(TempFolder() / "cache_file_url.dat.tmp");
  const auto run = machine.Probe({"save-caches"});
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string log = EngineTesting::ReadFile(machine.DebugLog());
  // All three result lines come first, then the error lines of the two failed saves, in the same
  // order; the doubled word is as the log writes it.
  ExpectInOrder(log, {"File hash cache save, result:successful", "Url cache save, result:core wrapper internal error",
                      "Engine clean files cache save, result:core wrapper internal error", "Couldn't save url cache",
                      "Couldn't save save engine clean file cache"});
  // A successful save logs no error line.
  EXPECT_EQ(log.find("Couldn't save file hash cache"), std::string::npos);
  EXPECT_TRUE(fs::exists(TempFolder() / "cache_file_hash.dat"));
}

TEST_F(CacheLoader, LoadedCloudPluginsSaveFirstAndAFailedSaveIsNamed) {
  // Both cloud endpoints are configured, so both init-cloud commands can load their plugins.
  machine.Config(R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug",)"
                 R"("Core.UrlCloud.Endpoint":"https://url.example","Core.ProtectionCloud.Endpoint":"https://pc.example"})");
  // The URL checker's commands, its cache save among them, answer a failure.
  machine.StandInControl(R"({"vedozevizo.dll": {"PluginV1.4": {"status": 1}}})");
  // Both cloud inits run before save-caches, so their caches are saved ahead of the file hash
  // cache.
  const auto run = machine.Probe({"init-cloud", "4", "init-cloud", "2", "save-caches"});
  ASSERT_EQ(run.code, 0) << run.output;
  ExpectInOrder(run.output, {"init-cloud: 0", "init-cloud: 0"});
  const std::string log = EngineTesting::ReadFile(machine.DebugLog());
  ExpectInOrder(log, {"Saving Url Cloud cache.", "URL checker save cache command. Status: ", "Saving Protection Cloud cache.",
                      "Cloud scanner save cache command. Status: ", "File hash cache save, result:successful",
                      "Couldn't save KUC cache"});
  // Only the cloud cache whose save failed gets an error line.
  EXPECT_EQ(log.find("Couldn't save KPC cache"), std::string::npos) << log;
}

}  // namespace

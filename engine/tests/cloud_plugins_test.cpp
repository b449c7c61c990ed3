// The cloud plugins as the loader holds them, over the stand-ins, inside the
// test process (installed beside them): unloads and reloads, concurrent first
// requests, proxy changes, cache saves.

#include "engine/cloud_plugins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/testing/log_capture.h"
#include "engine/callback_tables.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "engine/tests/engine_machine.h"

namespace {

using namespace EngineTesting;
using namespace Velqa::CoreSdk;
using Velqa::Tarvex::CoreSdkLoaderFactory;
using Velqa::Tarvex::DiObjects;

// Each test in this fixture starts from an installed copy with a configured loader, the journal
// turned on, and a URL list that blocks bad.example. SetUp and every test body return at once when
// InCopy() is false, so outside the copy hook and loader stay empty.
class CloudPlugins : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    InstallStandIns(CoreSdk());
    // The configuration, control file and URL list are all in place before RegisterCoreSdkLoader
    // runs, and the loader is fetched from DiObjects only after that call.
    WriteConfig(R"({"UniqueId":")" + kValidId + R"(","LogLevel":"Debug"})");
    // Turns on the journal that Journal() reads. Tests count its lines, and ClearJournal() deletes
    // the file to start a fresh count.
    Control(R"({"journal":true})");
    // This rule blocks the host that Check() asks about. In the first test a check gives verdict
    // 5; once the report callback belongs to an earlier engine object, the same check gives 1.
    WriteFile(CoreSdk() / "url-list.txt", "block bad.example\n");
    // The returned callback is held for the whole test, and DiObjects::Get then yields the loader
    // that registration created.
    hook = CoreSdkLoaderFactory::RegisterCoreSdkLoader(kValidId, Logging::GetLogCallbacksV2());
    loader = DiObjects::Get<CoreSdkLoader>();
  }
  void TearDown() override {
    // The fixture's reference is dropped first, then the registry's, so no loader from this test
    // is left over for the next.
    loader.reset();
    DiObjects::Clear();
  }

  static fs::path CoreSdk() { return ProgramFolder() / "coresdk"; }
  static void Control(const std::string& json) { WriteFile(CoreSdk() / "standin-control.json", json); }
  static std::string Journal() { return ReadFile(CoreSdk() / "standin-journal.txt"); }
  static void ClearJournal() { fs::remove(CoreSdk() / "standin-journal.txt"); }

  // Initializes the UrlCloud core through the same C entry a host uses. One string option with id
  // 0 carries the server address, and the base path goes in the config. All three structures are
  // locals that only need to live for the duration of the call.
  CoreResult LoadUrlChecker() {
    CustomOption server{0, CustomValueType::String, {}};
    server.value.text = "https://url.example";
    const CustomOptions options{&server, 1};
    const UrlChecker::GlobalConfig config{"C:\\base", &options};
    return CoreInitializerCallback(loader.get(), CoreType::UrlCloud, &config, nullptr);
  }
  // EXPECT rather than ASSERT keeps the helper returning a value, so callers check the pointer
  // themselves. The report callback is registered through the table the loader hands to hosts,
  // with a null function and a null context.
  PluginInstance* CreateUrlInstance() {
    PluginInstance* instance = nullptr;
    EXPECT_EQ(CreatePluginInstance(loader.get(), CoreType::UrlCloud, &instance), CoreResult::Success);
    // Without a host function: the reports still set the verdict's bits.
    const auto& registration = *loader->InitializeParameters()->urlCheckerFunctions->registerReportCallback;
    EXPECT_EQ(FunctionOf<UrlRegisterReportCallbackFunction>(registration)(registration.context, instance, nullptr, nullptr),
              UrlChecker::Status::Ok);
    return instance;
  }
  // The static array keeps the URL pointer valid during the call. The status comes from the check
  // entry, and the verdict bits are written into the caller's variable.
  UrlChecker::Status Check(PluginInstance* instance, std::uint32_t& verdict) {
    static const char* const urls[] = {"http://bad.example/"};
    const UrlCheckRequest request{urls, 1};
    const auto& check = *loader->InitializeParameters()->urlCheckerFunctions->check;
    return FunctionOf<UrlCheckFunction>(check)(check.context, instance, &request, &verdict);
  }

  // Capture starts when the fixture is constructed, so counts include lines logged during the
  // registration in SetUp.
  Logging::Testing::LogCapture log;
  std::shared_ptr<CheckProxyChangeCallback> hook;
  std::shared_ptr<CoreSdkLoader> loader;
};

// Counts non-overlapping matches, because the search resumes after the whole match: Count("aaaa",
// "aa") is 2.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST_F(CloudPlugins, AnOrphanedInstanceReconnectsAfterAReloadAndConcurrentFirstRequestsBothRun) {
  if (!InCopy()) return;
  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  PluginInstance* instance = CreateUrlInstance();
  ASSERT_NE(instance, nullptr);
  std::uint32_t verdict = 0;
  EXPECT_EQ(Check(instance, verdict), UrlChecker::Status::Ok);
  EXPECT_EQ(verdict, 5u);

  // The plugin is unloaded while the test still holds the instance, which is what leaves the
  // instance orphaned.
  loader->ReleaseCloudPlugin(CoreType::UrlCloud);
  EXPECT_EQ(log.Count("URL checker uninitialization. Status: successful"), 1u);
  EXPECT_EQ(instance->engineInstance, nullptr) << "the unload releases the instance's engine object";
  EXPECT_EQ(Check(instance, verdict), UrlChecker::Status::NotInitialized);
  // Release is refused while the plugin is unloaded, so the instance stays with the test and is
  // reused after the reload.
  EXPECT_EQ(ReleasePluginInstanceCallback(loader.get(), CoreType::UrlCloud, instance), CoreResult::WasNotInitializedError);

  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  ClearJournal();
  // The delay on the PluginV1.5 call keeps the first reconnection in progress while the second
  // request arrives, so both requests reach the reconnect path together.
  Control(R"({"journal":true,"vedozevizo.dll":{"PluginV1.5":{"delayMs":300}}})");
  auto first = std::async(std::launch::async, [&] {
    std::uint32_t v = 0;
    return std::make_pair(Check(instance, v), v);
  });
  auto second = std::async(std::launch::async, [&] {
    std::uint32_t v = 0;
    return std::make_pair(Check(instance, v), v);
  });
  // The callback went to the first engine object: the new one reports no URL, only its state.
  for (auto* result : {&first, &second}) {
    const auto [status, v] = result->get();
    EXPECT_EQ(status, UrlChecker::Status::Ok);
    EXPECT_EQ(v, 1u);
  }
  const std::string journal = Journal();
  // The two PluginV1.5 lines show that each concurrent request made its own engine object. The
  // other two counts show which of those objects was kept.
  EXPECT_EQ(Count(journal, "vedozevizo.dll PluginV1.5"), 2u) << journal;
  EXPECT_EQ(Count(journal, "vedozevizo.dll InstanceV1.0"), 1u) << "the second engine object is released\n" << journal;
  EXPECT_EQ(Count(journal, "vedozevizo.dll InstanceV1.4"), 2u) << "both checks ran on the stored one\n" << journal;

  // Connected once, released with the next unload like the plugin's own records.
  Control(R"({"journal":true})");
  ClearJournal();
  // Once the instance is reconnected, a further check makes no new PluginV1.5 call, which the zero
  // count after the next unload confirms.
  EXPECT_EQ(Check(instance, verdict), UrlChecker::Status::Ok);
  loader->ReleaseCloudPlugin(CoreType::UrlCloud);
  EXPECT_EQ(instance->engineInstance, nullptr);
  EXPECT_EQ(Count(Journal(), "vedozevizo.dll PluginV1.5"), 0u);
  EXPECT_EQ(Count(Journal(), "vedozevizo.dll InstanceV1.0"), 1u);
  // The instance is released only after a reload, because releasing against an unloaded plugin
  // returns WasNotInitializedError, as seen above.
  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  EXPECT_EQ(ReleasePluginInstanceCallback(loader.get(), CoreType::UrlCloud, instance), CoreResult::Success);
}

// Each case makes a new loader, loads the URL plugin with an empty control file, then sets the
// status the unload step returns. Status 6 is logged as busy, and the release still follows.
// Status 12 is unknown: it is logged as a failed unload, and no release line appears. In both
// cases the plugin stays flagged as loaded.
TEST_F(CloudPlugins, UnloadStatusesDecideWhatStaysLoaded) {
  if (!InCopy()) return;
  struct Case {
    const char* control;
    const char* logged;
    bool loadedAfter;
    bool released;
  } cases[] = {
      {R"({"vedozevizo.dll":{"PluginV1.6":{"status":6}}})", "URL checker uninitialization. Status: core is busy", true, true},
      {R"({"vedozevizo.dll":{"PluginV1.6":{"status":12}}})", "URL checker unload failed: Unknown url checker status: 12",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // The registry is cleared and the fixture's reference dropped before re-registering, so each
    // case starts from a fresh loader.
    DiObjects::Clear();
    loader.reset();
    // An empty control object lets the load itself succeed and keeps no journal.
    Control("{}");
    hook = CoreSdkLoaderFactory::RegisterCoreSdkLoader(kValidId, Logging::GetLogCallbacksV2());
    loader = DiObjects::Get<CoreSdkLoader>();
    ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
    Control(c.control);
    log.Clear();
    loader->ReleaseCloudPlugin(CoreType::UrlCloud);
    EXPECT_EQ(log.Count(c.logged), 1u);
    EXPECT_EQ(log.Count("URL checker release. Status: successful"), c.released ? 1u : 0u);
    EXPECT_EQ(loader->IsCloudPluginLoaded(CoreType::UrlCloud), c.loadedAfter);
    // Whatever the status, uninitialization lines are written at Information level.
    for (const auto& line : log.Lines()) {
      if (line.message.find("uninitialization") != std::string::npos) {
        EXPECT_EQ(line.level, Logging::LogSeverity::Information);
      }
    }
    // Still flagged loaded without an object: nothing is loaded, no instance is made.
    Control("{}");
    EXPECT_EQ(LoadUrlChecker(), CoreResult::Success);
    EXPECT_EQ(loader->UrlCheckerPlugin(), nullptr);
    PluginInstance* instance = nullptr;
    EXPECT_EQ(CreatePluginInstance(loader.get(), CoreType::UrlCloud, &instance), CoreResult::WasNotInitializedError);
  }
}

// A proxy applied before any cloud plugin is loaded is handed to each plugin when that plugin
// loads, with the password masked as ***. Clearing the proxy sends null to both loaded plugins
// once. Applying the same empty record again sends nothing.
TEST_F(CloudPlugins, ProxyChangesReachLoadedPluginsAndLaterOnesGetTheCurrentText) {
  if (!InCopy()) return;
  // The record holds host, port, a zero field, user name and password, and the same record is
  // passed for all three proxy slots.
  const ProxyRecord proxy{"proxy.example", 3128, 0, "bob", "pw:1"};
  loader->ApplyProxySettings(&proxy, &proxy, &proxy);
  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  EXPECT_EQ(Count(Journal(), R"(vedozevizo.dll ConfigV1.3 2 "bob:***@proxy.example:3128")"), 1u) << Journal();

  CloudScanner::GlobalConfig cloud{};
  cloud.server = "https://pc.example";
  // ProtectionCloud is loaded after the proxy change, and it still receives the current text.
  ASSERT_EQ(CoreInitializerCallback(loader.get(), CoreType::ProtectionCloud, &cloud, nullptr), CoreResult::Success);
  EXPECT_EQ(Count(Journal(), R"(vivovevevo2.dll GlobalConfigV2.11 "bob:***@proxy.example:3128")"), 1u) << Journal();

  ClearJournal();
  const ProxyRecord none{"", 0, 0, nullptr, nullptr};
  loader->ApplyProxySettings(&none, &none, &none);
  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "vivovevevo2.dll GlobalConfigV2.11 null"), 1u) << journal;
  EXPECT_EQ(Count(journal, "vedozevizo.dll ConfigV1.3 2 null"), 1u) << journal;
  ClearJournal();
  loader->ApplyProxySettings(&none, &none, &none);
  EXPECT_EQ(Journal(), "") << "an unchanged text is not handed on";
  // Every captured log line is searched for the start of the password.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find("pw"), std::string::npos) << line.message;
}

// File operations over one in-memory file, every open counted.
const std::string kContents = "read through the caller";
// Counts OpenFile calls. Each call returns the new count, so the handles handed out are 1, 2 and
// so on, never 0.
int g_opened = 0;
std::uint64_t OpenFile(std::uint64_t, std::uint64_t, std::uint64_t) { return ++g_opened; }
void CloseFile(std::uint64_t, std::uint64_t) {}
std::uint64_t ReadFileAt(std::uint64_t, std::uint64_t buffer, std::uint64_t size, std::uint64_t offset) {
  // Copies at most what remains after offset: a 4096-byte read at offset 0 returns the 23 bytes of
  // kContents.
  const auto count = std::min<std::uint64_t>(size, kContents.size() - offset);
  std::memcpy(reinterpret_cast<char*>(buffer), kContents.data() + offset, count);
  return count;
}
// Ignores every argument and reports the length of kContents.
std::uint64_t FileSize(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { return kContents.size(); }

// The scanned path does not exist on disk and no hash is given, so the plugin can only see
// kContents through the operations supplied here.
TEST_F(CloudPlugins, ProtectionCloudFileScansReadThroughTheCallersFileOperations) {
  if (!InCopy()) return;
  // SHA-256 of kContents.
  WriteFile(CoreSdk() / "cloud-hashes.txt", "748a9241c8724c80e019c4ff3f7b22b8c734ab5df835d263b8303c0b3ff0e61a TR/Through.Caller\n");
  CloudScanner::GlobalConfig config{};
  config.server = "https://pc.example";
  ASSERT_EQ(CoreInitializerCallback(loader.get(), CoreType::ProtectionCloud, &config, nullptr), CoreResult::Success);
  PluginInstance* instance = nullptr;
  ASSERT_EQ(CreatePluginInstance(loader.get(), CoreType::ProtectionCloud, &instance), CoreResult::Success);
  const ProtectionCloudFunctions& table = *loader->InitializeParameters()->protectionCloudFunctions;
  const auto setFops = FunctionOf<CloudSetFileOperationsFunction>(*table.setFileOperations);
  FopsFunctionTable operations{};
  // Slot 0 takes the read function and slot 1 the size function; the other slots stay empty.
  operations.operations[0] = &ReadFileAt;
  operations.operations[1] = &FileSize;
  // A missing close function is refused with InvalidParam; the full set is accepted on the next
  // call.
  EXPECT_EQ(setFops(table.setFileOperations->context, instance, 0, &OpenFile, nullptr, &operations),
            CloudScanner::Status::InvalidParam);
  EXPECT_EQ(setFops(table.setFileOperations->context, instance, 0, &OpenFile, &CloseFile, &operations),
            CloudScanner::Status::Ok);
  CloudScanObject object{};
  object.kind = CloudScanObjectType::File;
  object.pathOrHash = "C:\\nowhere\\sample.bin";
  object.fileHash = "";
  std::uint32_t verdict = 0;
  EXPECT_EQ(FunctionOf<CloudScanFunction>(*table.scan)(table.scan->context, instance, &object, &verdict),
            CloudScanner::Status::Ok);
  EXPECT_EQ(g_opened, 1) << "the file that does not exist was read through the caller";
  EXPECT_EQ(verdict, 1u) << "the contents the caller served are listed";
  EXPECT_EQ(ReleasePluginInstanceCallback(loader.get(), CoreType::ProtectionCloud, instance), CoreResult::Success);
}

// An accepted Uint64 option with id 0 reaches the plugin through InstanceOptionsV1.1. Option id 1
// is refused with InvalidParam, and the unknown value type 9 fails with RequestError and a log
// line. The operation entry refuses value 1 and forwards value 0 through InstanceOptionsV1.0.
TEST_F(CloudPlugins, InstanceOptionEntriesForwardTheConvertedRecord) {
  if (!InCopy()) return;
  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  PluginInstance* instance = CreateUrlInstance();
  const UrlCheckerFunctions& url = *loader->InitializeParameters()->urlCheckerFunctions;
  const auto setOption = [&](std::uint32_t id, CustomValueType type, std::uint64_t value) {
    CustomOption option{id, type, {}};
    option.value.u64 = value;
    return FunctionOf<UrlSetOptionFunction>(*url.setOption)(url.setOption->context, instance, option);
  };
  ClearJournal();
  EXPECT_EQ(setOption(0, CustomValueType::Uint64, 2), UrlChecker::Status::Ok);
  EXPECT_EQ(setOption(0, CustomValueType::Uint64, 7), UrlChecker::Status::Ok);
  EXPECT_EQ(setOption(1, CustomValueType::Uint64, 1), UrlChecker::Status::InvalidParam);
  EXPECT_EQ(setOption(0, static_cast<CustomValueType>(9), 1), UrlChecker::Status::RequestError);
  EXPECT_EQ(log.Count("Unknown plugin type: 9"), 1u);
  std::uint32_t value = 1;
  const auto operation = FunctionOf<UrlOperationFunction>(*url.operation);
  EXPECT_EQ(operation(url.operation->context, instance, &value, 0), UrlChecker::Status::InvalidParam);
  value = 0;
  EXPECT_EQ(operation(url.operation->context, instance, &value, 0), UrlChecker::Status::Ok);
  ExpectInOrder(Journal(), {"vedozevizo.dll InstanceOptionsV1.1 0 2\n", "vedozevizo.dll InstanceOptionsV1.1 0 0\n",
                            "vedozevizo.dll InstanceOptionsV1.0 0\n"});
  // A V1.1 count of 2 shows that neither the id 1 call nor the type 9 call reached the plugin.
  EXPECT_EQ(Count(Journal(), "InstanceOptionsV1.1"), 2u);

  // A plugin status of 12 on the option entry is not a known URL checker status, so it is logged
  // and returned as RequestError.
  Control(R"({"journal":true,"vedozevizo.dll":{"InstanceOptionsV1.1":{"status":12}}})");
  EXPECT_EQ(setOption(0, CustomValueType::Boolean, 1), UrlChecker::Status::RequestError);
  EXPECT_EQ(log.Count("Unknown url checker status: 12"), 1u);
  EXPECT_EQ(ReleasePluginInstanceCallback(loader.get(), CoreType::UrlCloud, instance), CoreResult::Success);
}

// SaveCache passes on the plugin's status and logs it, and status 6 becomes Busy. After
// ReleaseEnginePlugin the call returns NotInitialized without logging "Saving Url Cloud cache."
// again, as the unchanged count of 2 shows.
TEST_F(CloudPlugins, CacheSavesAreCommandedAndReported) {
  if (!InCopy()) return;
  ASSERT_EQ(LoadUrlChecker(), CoreResult::Success);
  const auto plugin = loader->UrlCheckerPlugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->SaveCache(), UrlChecker::Status::Ok);
  EXPECT_EQ(Count(Journal(), "vedozevizo.dll PluginV1.4 0"), 1u);
  Control(R"({"vedozevizo.dll":{"PluginV1.4":{"status":6}}})");
  EXPECT_EQ(plugin->SaveCache(), UrlChecker::Status::Busy);
  EXPECT_EQ(log.Count("Saving Url Cloud cache."), 2u);
  EXPECT_EQ(log.Count("URL checker save cache command. Status: successful"), 1u);
  EXPECT_EQ(log.Count("URL checker save cache command. Status: core is busy"), 1u);
  plugin->ReleaseEnginePlugin();
  EXPECT_EQ(plugin->SaveCache(), UrlChecker::Status::NotInitialized);
  EXPECT_EQ(log.Count("Saving Url Cloud cache."), 2u);
}

}  // namespace

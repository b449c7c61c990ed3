// On-access scanning of the stand-in module through the engine the loader
// brings up in this process, as the service hands it over: the test runs as an
// installed copy beside the engine stand-ins.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "caching/exclusion_initialization.h"
#include "common/json_storage.h"
#include "common/logging.h"
#include "engine/core_sdk_loader.h"
#include "engine/core_sdk_loader_factory.h"
#include "fileprotection/realtime_protection_service.h"
#include "fileprotection/tests/rtp_machine.h"

namespace {

using namespace RtpTesting;
using namespace Velqa::RealtimeProtection;
using Velqa::CoreSdk::CoreSdkLoader;
using Velqa::Tarvex::CoreSdkLoaderFactory;
using Velqa::Tarvex::DiObjects;

// What the module reported, and a barrier: a reboot-needed trigger is handled
// after every file event that came before it.
struct Reports {
  // Guards detections and barriers; both callbacks take it before writing and notify changed, and
  // WaitFor checks its predicate while holding it.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> detections;
  int barriers = 0;

  // Stores one detection as six strings in the order the callback receives them: pid in decimal,
  // path, command line, name, group and sha256. The context is the Reports given in the record.
  static void Malware(void* context, std::int32_t pid, const char* path, const char* commandLine, const char* name,
                      const char* group, const char* sha256) {
    auto* self = static_cast<Reports*>(context);
    std::lock_guard guard(self->lock);
    self->detections.push_back({std::to_string(pid), path, commandLine, name, group, sha256});
    self->changed.notify_all();
  }
  // Each reboot-needed report counts as one barrier; the info it carries is ignored.
  static void Reboot(void* context, RebootNeededInfo) {
    auto* self = static_cast<Reports*>(context);
    std::lock_guard guard(self->lock);
    ++self->barriers;
    self->changed.notify_all();
  }
  template <typename Predicate>
  bool WaitFor(Predicate predicate) {
    std::unique_lock guard(lock);
    // Waits up to 60 seconds and returns false if the predicate is still false by then; every
    // caller asserts on the result.
    return changed.wait_for(guard, std::chrono::seconds(60), predicate);
  }
};

class Scanning : public Platform::Testing::InstalledCopyTest {
 protected:
  // All preparation happens only inside the installed copy; elsewhere SetUp returns early and each
  // test returns at once. It installs engine copies under coresdk, writes a config with a valid
  // id, watches C:\Watched, excludes Watched\Skipped and registers the exclusion provider and
  // loader hook.
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    EngineTesting::InstallStandIns(ProgramFolder() / "coresdk");
    WriteConfig(R"({"UniqueId":")" + EngineTesting::kValidId + R"("})");
    fs::create_directories(Drive() / "Watched");
    fs::create_directories(DataFolder() / "trigger");
    EngineTesting::WriteFile(DataFolder() / "config.json", R"({"watch": ["C:\\Watched"]})");
    Velqa::GetAppSettingsStorage().SetStringList("ExcludedPaths", {"C:\\Watched\\Skipped\\"});
    DiObjects::Register<Velqa::CoreSdk::IEngineExclusionProvider>(
        std::make_shared<Velqa::Caching::FileExclusionProvider>());
    fs::create_directories(Drive() / "Watched" / "Skipped");
    // The returned hook is kept in m_hook for the whole test.
    m_hook = CoreSdkLoaderFactory::RegisterCoreSdkLoader(EngineTesting::kValidId, Logging::GetLogCallbacksV2());
  }
  void TearDown() override { DiObjects::Clear(); }

  // The grandparent of ProgramFolder serves as the drive root of the copy, and the data and
  // watched folders hang off it.
  static fs::path Drive() { return ProgramFolder().parent_path().parent_path(); }
  static fs::path DataFolder() { return Drive() / "ProgramData" / "Onaccess"; }
  static void Drop(const std::string& name, const std::string& content) {
    EngineTesting::WriteFile(Drive() / "Watched" / name, content);
  }
  // Writes a reboot-needed trigger named from the current count (b0.json, b1.json, ...), so each
  // file is new, then waits for the count to rise. Because triggers are handled after earlier file
  // events, every file dropped before the barrier has been processed.
  void Barrier(Reports& reports) {
    const int before = reports.barriers;
    EngineTesting::WriteFile(DataFolder() / "trigger" / ("b" + std::to_string(before) + ".json"),
                             R"({"event": "RebootNeeded", "reason": 0, "code": 0})");
    ASSERT_TRUE(reports.WaitFor([&] { return reports.barriers > before; }));
  }
  // Both callbacks get the same Reports as context. Engine parameters are filled only when
  // withEngine is set, from the registered loader.
  RtpInitializationRecord Record(Reports& reports, bool withEngine) {
    RtpInitializationRecord record{};
    record.malwareFoundContext = &reports;
    record.malwareFound = &Reports::Malware;
    record.rebootNeededContext = &reports;
    record.rebootNeeded = &Reports::Reboot;
    if (withEngine) record.engineParameters = DiObjects::Get<CoreSdkLoader>()->InitializeParameters();
    return record;
  }

  std::shared_ptr<Velqa::CoreSdk::CheckProxyChangeCallback> m_hook;
};

// Files dropped before Start or after Stop, the clean file and the excluded file give no
// detection, so exactly one remains, for after.com. Filtering counts two local scans, the clean
// file and after.com, but not the excluded file.
TEST_F(Scanning, TheTestFileReachesTheCallbackOnlyWhileFilteringRunsAndNotWhenExcluded) {
  if (!InCopy()) return;
  Reports reports;
  RealtimeProtectionSDK binding(ModulePath("onaccess.dll"));
  const auto record = Record(reports, true);
  ASSERT_EQ(binding.Initialize(L"C:\\ProgramData\\Tarvex SDK\\", &record), 0u);
  Drop("before.com", EngineTesting::kTestFile);
  Barrier(reports);
  ASSERT_EQ(binding.Start(), 0u);
  Drop("clean.txt", "nothing to see");
  Drop("Skipped/excluded.com", EngineTesting::kTestFile);
  Drop("after.com", EngineTesting::kTestFile);
  ASSERT_TRUE(reports.WaitFor([&] { return !reports.detections.empty(); }));
  Barrier(reports);
  ASSERT_EQ(binding.Stop(), 0u);
  Drop("stopped.com", EngineTesting::kTestFile);
  Barrier(reports);

  ASSERT_EQ(reports.detections.size(), 1u);
  const auto& found = reports.detections[0];
  // This report carries pid 0 and an empty command line.
  EXPECT_EQ(found[0], "0");
  EXPECT_EQ(found[1], "C:\\Watched\\after.com");
  EXPECT_EQ(found[2], "");
  EXPECT_EQ(found[3], "Eicar");
  EXPECT_EQ(found[4].size(), 38u);  // a braced GUID
  EXPECT_EQ(found[5], "275A021BBFB6489E54D471899F7DB9D1663FC695EC2FE2A2C4538AABF651FD0F");
  std::uint32_t local = 0, cloud = 0, detections = 0;
  ASSERT_EQ(binding.GetNumberOfScans(false, local, cloud, detections), 0u);
  EXPECT_EQ(local, 2u);
  EXPECT_EQ(detections, 1u);
  EXPECT_EQ(binding.UnInitialize(), 0u);
}

// Without engine parameters the module still starts, but after a barrier there are zero local
// scans and no detection.
TEST_F(Scanning, WithoutAnEngineNothingIsScanned) {
  if (!InCopy()) return;
  Reports reports;
  RealtimeProtectionSDK binding(ModulePath("onaccess.dll"));
  const auto record = Record(reports, false);
  ASSERT_EQ(binding.Initialize(L"C:\\ProgramData\\Tarvex SDK\\", &record), 0u);
  ASSERT_EQ(binding.Start(), 0u);
  Drop("after.com", EngineTesting::kTestFile);
  Barrier(reports);
  std::uint32_t local = 0, cloud = 0, detections = 0;
  binding.GetNumberOfScans(false, local, cloud, detections);
  EXPECT_EQ(local, 0u);
  EXPECT_TRUE(reports.detections.empty());
}

// The service gets an empty setup factory. The loop polls every 10 ms for up to 6000 rounds, about
// 60 seconds, until two scans are counted. A second service over the same binding then starts from
// the 2 the first one reached.
TEST_F(Scanning, ScansCountedByTheServiceSurviveARestart) {
  if (!InCopy()) return;
  auto binding = std::make_shared<RealtimeProtectionSDK>(ModulePath("onaccess.dll"));
  {
    Velqa::Tarvex::RealTimeProtectionService service(binding, {});
    service.StartFiltering();
    Drop("one.txt", "one");
    Drop("two.txt", "two");
    // The service's record carries no callback to wait on: the count is the event.
    for (int i = 0; i < 6000 && service.GetScanCounters().localScanCount < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.GetScanCounters().localScanCount, 2u);
    service.StopFiltering();
  }
  Velqa::Tarvex::RealTimeProtectionService restarted(binding, {});
  EXPECT_EQ(restarted.GetScanCounters().localScanCount, 2u);
}

}  // namespace

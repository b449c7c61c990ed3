// The update run in process, over a scripted adapter and backup: the disk
// check, rollbacks, failed engine updates, the wait at destruction, and the
// engine module folders.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/system_proxy.h"
#include "common/testing/log_capture.h"
#include "platform/testing/installed_copy.h"
#include "service/service_swapper.h"
#include "service/update_uninstall_sync.h"
#include "update/engine_module_directories.h"
#include "update/tests/update_test_files.h"
#include "update/updater.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::Testing::LogCapture;
using UpdateTesting::Host;

// A scripted update adapter whose module updates can be held, so a test can keep a run inside its
// first module update.
class ScriptedAdapter : public IUpdateAdapter {
 public:
  // Fixed last errors that the engine-failure test expects back as the four "Last engine update
  // ..." properties.
  LastCoreErrors GetLastCoreErrors() override { return {-1, 2, 3, 4}; }
  std::uint32_t UpdateModule(const std::string& moduleId, const std::string&, const UpdateAbi::UpdateDirectories&,
                             const UpdateAbi::UpdateNetworkConfig&, const UpdateAbi::UpdateCallbacks&,
                             const std::vector<UpdateAbi::UpdateExtraDataRecord>&, bool&, std::uint32_t,
                             std::vector<std::string>&) override {
    // Each module is recorded and announced before the wait, so a test waiting on `changed` sees
    // the first module while the run is still blocked.
    std::unique_lock lock(mutex);
    modules.push_back(moduleId);
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    return 0;
  }
  std::uint32_t UpdateEngineAndVdf(const std::string&, std::uint32_t, const UpdateAbi::UpdateProxyConfig* proxy,
                                   const std::vector<UpdateAbi::UpdateExtraDataRecord>&, bool& updated) override {
    std::lock_guard lock(mutex);
    // Records the proxy server used, or an empty string when there is none, so a retry without a
    // proxy shows up as a second, empty entry.
    engineProxies.push_back(proxy && proxy->server ? proxy->server : "");
    updated = true;
    return engineStatus;
  }
  std::uint32_t RepairLocalScannerModulesDirectories(const std::string&, const UpdateAbi::UpdateProxyConfig*,
                                                     std::uint32_t& repairFlags, std::uint32_t) override {
    // Hands out the case's flags so the repair's log line can be checked.
    repairFlags = nextRepairFlags;
    return 0;
  }
  std::uint32_t CleanupLocalScannerModulesDirectories() override { return 0; }

  // Clears `hold` and wakes any module update blocked in UpdateModule.
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  std::vector<std::string> modules;
  std::vector<std::string> engineProxies;
  std::uint32_t engineStatus = 0;
  std::uint32_t nextRepairFlags = 0;
};

// A backup that only counts; every restore reports that nothing changed.
class CountingBackup : public IUpdateBackup {
 public:
  void CreateBackup() override { ++created; }
  RestoreResult Restore() override {
    ++restored;
    return RestoreResult::NothingChanged;
  }
  void Remove() override { ++removed; }
  int created = 0;
  int restored = 0;
  int removed = 0;
};

class NoSwap : public IServiceSwapper {
 public:
  void Swap(const std::wstring&, std::chrono::nanoseconds) override { ++swaps; }
  int swaps = 0;
};

// An extra-data collector with a fixed value that reports neither PPL nor code-signing support.
class FixedCollectorForRuns : public UpdateExtraDataCollector {
 public:
  FixedCollectorForRuns() : UpdateExtraDataCollector([] { return 7u; }) {}
  bool IsRunningAsAmPpl() override { return false; }
  bool IsAcsSupported() override { return false; }
};

class RecordingTracker : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool, bool, bool) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(name, std::move(properties));
    }
    // Waiters are woken after the lock is released, and the event is stored before they look.
    posted.notify_all();
  }
  // The run posts its event after it reported the result: waits for `count` events.
  std::vector<std::pair<std::string, UsageEventProperties>> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits at most 30 s and returns what it has even then, so the callers assert the count
    // themselves.
    posted.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= count; });
    return events;
  }
  std::mutex mutex;
  std::condition_variable posted;
  std::vector<std::pair<std::string, UsageEventProperties>> events;
};

// The proxy the machine's user would use, without asking the system.
class LoopbackProxy : public SystemProxyData {
 protected:
  // Both protocols go to a loopback proxy, so the engine download first tries a proxy and can be
  // seen to retry without one.
  void GetImpersonatedProxy(ProxyMap& proxies) override {
    proxies[WinHttp::ProtocolType::Http] = {"127.0.0.1", 9};
    proxies[WinHttp::ProtocolType::Https] = {"127.0.0.1", 9};
  }
};

class FailingAmsi : public IAmsiEngine {
 public:
  void Start() override {}
  void Stop() override {}
  void UnregisterAmsiProvider() override {}
  // A failed reload is what makes the run's reinitialisation fail and roll back.
  bool ReloadLocalEngine() override { return false; }
};

class DiskUpdater : public Updater {
 public:
  using Updater::Updater;
  std::uint64_t GetAvailableDiskSpace() override { return freeBytes; }
  // 1 << 40 bytes is 1 TiB, enough that the disk check passes unless a test lowers it.
  std::uint64_t freeBytes = 1ull << 40;
};

class UpdaterRunTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // The base SetUp runs first so InCopy is known; outside a copy nothing is registered and each
  // test returns at once.
  void SetUp() override {
    InstalledCopyTest::SetUp();
    if (!InCopy()) return;
    DiObjects::Register(std::make_shared<UpdateUninstallSync>());
    DiObjects::Register<IUsageEventTracker>(m_tracker);
    m_updater = std::make_unique<DiskUpdater>(
        m_adapter, nullptr, nullptr, m_backup, nullptr,
        [] { return std::make_shared<FixedCollectorForRuns>(); }, nullptr, nullptr, m_swapper, nullptr);
    // Each status is kept as "current/total", so a test can see which steps a run reported.
    m_updater->SetStatusCallback([this](const UpdateStatus& status) {
      std::lock_guard lock(m_mutex);
      m_reports.push_back(std::to_string(status.currentStep) + "/" + std::to_string(status.totalSteps));
    });
    // The result is kept and completes the promise; a promise can be set only once, so a second
    // run needs a new `m_done`.
    m_updater->SetResultCallback([this](const UpdateResult& result) {
      std::lock_guard lock(m_mutex);
      m_reports.push_back("result " + std::to_string(static_cast<int>(result)));
      m_done.set_value(result);
    });
  }
  // The updater is destroyed before the registrations are cleared; its destruction waits for a
  // running update, which may still use them.
  void TearDown() override {
    if (!InCopy()) return;
    m_updater.reset();
    DiObjects::Clear();
  }

  // Starts a run and blocks until the result callback fulfils the promise.
  UpdateResult Run() {
    m_updater->StartUpdate("http://127.0.0.1:1/download/", L"TarvexService", false);
    return m_done.get_future().get();
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(m_mutex);
    return m_reports;
  }
  // The rollback phases in the order they ran.
  std::vector<std::string> Rollbacks() const {
    std::vector<std::string> phases;
    for (const auto& line : m_log.Lines())
      if (line.message.rfind("Rollback update phase: ", 0) == 0) phases.push_back(line.message.substr(23));
    return phases;
  }

  // Declared first so it is built before the updater and destroyed after it, capturing the log of
  // the whole run and of its destruction.
  LogCapture m_log;
  std::shared_ptr<ScriptedAdapter> m_adapter = std::make_shared<ScriptedAdapter>();
  std::shared_ptr<CountingBackup> m_backup = std::make_shared<CountingBackup>();
  std::shared_ptr<NoSwap> m_swapper = std::make_shared<NoSwap>();
  std::shared_ptr<RecordingTracker> m_tracker = std::make_shared<RecordingTracker>();
  std::unique_ptr<DiskUpdater> m_updater;
  std::mutex m_mutex;
  std::vector<std::string> m_reports;
  std::promise<UpdateResult> m_done;
};

TEST_F(UpdaterRunTest, TwoGibibytesFreeAreTooLittleAndOneByteMoreIsEnough) {
  if (!InCopy()) return;
  // 2147483648 is 2^31 bytes, exactly 2 GiB; the test expects that amount to be refused.
  m_updater->freeBytes = 2147483648ull;
  EXPECT_EQ(Run(), UpdateResult::NoSpaceOnDevice);
  // A refused run goes from step 1 straight to step 7 and ends with result 6, without a backup or
  // any module update.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"1/7", "7/7", "result 6"}));
  EXPECT_EQ(m_backup->created, 0);
  EXPECT_EQ(m_backup->restored, 0);
  EXPECT_TRUE(m_adapter->modules.empty());
  auto events = m_tracker->WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["Error Code"], "NoSpaceOnDevice");

  // Another run can start only after the first one stops counting as starting, so the test waits
  // for that before starting it.
  while (DiObjects::Get<UpdateUninstallSync>()->IsUpdateStarting())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A new promise and an empty report list, because Run and the result callback each use them once
  // per run.
  m_done = {};
  m_reports.clear();
  m_updater->freeBytes = 2147483649ull;
  EXPECT_EQ(Run(), UpdateResult::Success);
  // One byte more, 2^31 + 1, passes the disk check: all seven steps run and the six modules are
  // updated in this order.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"1/7", "2/7", "3/7", "4/7", "5/7", "6/7", "7/7", "result 0"}));
  EXPECT_EQ(m_adapter->modules, (std::vector<std::string>{"tarvex-sdk", "zeb-telemetry-sdk-rdf",
                                                          "zeb-wardel-protection-sdk-rdf",
                                                          "zeb-wardel-protection-sdk-vorl", "zeb-amsi-sdk-rdf",
                                                          "zeb-firewall-sdk-rdf"}));
  const auto& state = GetAppSettingsStorage();
  EXPECT_FALSE(const_cast<JsonStorage&>(state).Get("Update.InProgress", true));
  EXPECT_EQ(const_cast<JsonStorage&>(state).Get("Update.LastUrl", std::string()), "http://127.0.0.1:1/download/");
}

TEST_F(UpdaterRunTest, AFailedReinitialisationRollsBackTheModulesAndTheFlag) {
  if (!InCopy()) return;
  DiObjects::Register<IAmsiEngine>(std::make_shared<FailingAmsi>());
  EXPECT_EQ(Run(), UpdateResult::InternalError);
  // Phases are undone in the reverse of their order: the modules first, then the flag.
  EXPECT_EQ(Rollbacks(), (std::vector<std::string>{"Update sdks", "Set update is running flag to true"}));
  EXPECT_EQ(m_backup->restored, 1);
  EXPECT_EQ(m_log.Count("Reinitialization Amsi has failed!"), 1u);  // the rollback's own reinitialisation
  EXPECT_FALSE(GetAppSettingsStorage().Get("Update.InProgress", true));
  EXPECT_FALSE(GetAppSettingsStorage().HasKey("LastUpdateInfo"));
  const auto reports = Reports();
  ASSERT_GE(reports.size(), 2u);
  // The last report is the result, so the one before it shows the run still reached its final
  // step.
  EXPECT_EQ(reports[reports.size() - 2], "7/7");
}

TEST_F(UpdaterRunTest, AnEngineDownloadFailingWithAndWithoutProxyIsReportedWithoutRollback) {
  if (!InCopy()) return;
  DiObjects::Register<SystemProxyData>(std::make_shared<LoopbackProxy>());
  // The adapter gives this same status on every try, so the download fails both with and without
  // the proxy.
  m_adapter->engineStatus = 3;
  EXPECT_EQ(Run(), UpdateResult::EngineVdfDownloadError);
  EXPECT_EQ(m_adapter->engineProxies, (std::vector<std::string>{"127.0.0.1", ""}));
  EXPECT_EQ(m_log.Count("Failed to download update. Trying to download without proxy."), 1u);
  EXPECT_TRUE(Rollbacks().empty());
  EXPECT_EQ(m_backup->restored, 0);
  // An engine download failure is reported without rollback: eight phases run, no restore happens,
  // and the last update info is still written.
  EXPECT_EQ(m_log.Count("Execute update phase: "), 8u);
  EXPECT_TRUE(GetAppSettingsStorage().HasKey("LastUpdateInfo"));
  auto events = m_tracker->WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  auto& properties = events[0].second;
  EXPECT_EQ(properties["Error Code"], "EngineVdfDownloadError");
  EXPECT_EQ(properties["Last engine update system error"], "-1");
  EXPECT_EQ(properties["Last engine update core error"], "2");
  EXPECT_EQ(properties["Last engine update local scanner error"], "3");
  EXPECT_EQ(properties["Last engine update update lib error"], "4");
}

TEST_F(UpdaterRunTest, DestroyingTheUpdaterWaitsForTheRunAndSaysSoOnceAfterFifteenSeconds) {
  if (!InCopy()) return;
  m_adapter->hold = true;
  // The adapter holds its first module update, so the run cannot finish on its own.
  m_updater->StartUpdate("http://127.0.0.1:1/download/", L"TarvexService", false);
  {
    std::unique_lock lock(m_adapter->mutex);
    m_adapter->changed.wait(lock, [this] { return !m_adapter->modules.empty(); });
  }
  // Destroying the updater happens on its own thread because it blocks until the run ends.
  auto destroyed = std::async(std::launch::async, [this] { m_updater.reset(); });
  while (m_log.Count("Update did not finish during shutdown!") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The shutdown warning has been logged while the destruction is still waiting for the run.
  EXPECT_NE(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Releasing the held module lets the run finish and the destruction return; the warning must
  // still appear only once.
  m_adapter->Release();
  destroyed.get();
  EXPECT_EQ(m_log.Count("Update did not finish during shutdown!"), 1u);
  EXPECT_EQ(m_log.Count("Update done. Result 0"), 1u);
}

TEST_F(UpdaterRunTest, TheRepairNamesTheLowestFlagItGot) {
  if (!InCopy()) return;
  const struct {
    std::uint32_t flags;
    const char* ending;
  } cases[] = {{6, ", repairFlags: VdfMerged"}, {0, ", repairFlags: None"}, {5, ", repairFlags: Validated"}};
  for (const auto& c : cases) {
    m_log.Clear();
    m_adapter->nextRepairFlags = c.flags;
    m_updater->RepairLocalScannerModulesDirectories("http://127.0.0.1:1/download/", false);
    std::size_t found = 0;
    for (const auto& line : m_log.Lines()) {
      const std::string& text = line.message;
      // A line counts only when it starts with the repair's result text and ends with the case's
      // expected flag name.
      if (text.rfind("Repair local scanner modules directories, result:", 0) == 0 &&
          text.size() >= std::strlen(c.ending) && text.compare(text.size() - std::strlen(c.ending), std::string::npos, c.ending) == 0)
        ++found;
    }
    EXPECT_EQ(found, 1u) << c.flags;
  }
}

class EngineModuleFoldersTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // The host folder standing for the machine's C:\core.
  static fs::path Core() { return Host(L"C:\\core"); }
  static void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Each file holds its own name, and its folders are created first.
    Platform::Testing::WriteFileNow(path, path.filename().string());
  }
};

TEST_F(EngineModuleFoldersTest, MigrationCopiesAnOldLayoutAndTheCleanupRemovesFlatFilesOnlyBesideTheNewOne) {
  if (!InCopy()) return;
  const struct {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> afterMigration;  // files below the core folder
    std::vector<std::string> afterCleanup;
  } cases[] = {
      {"new layout",
       {"qirm-engine-3/kecore.dll", "qirm-local-vdf-2/zrv00000.vdf"},
       {"qirm-engine-3/kecore.dll", "qirm-local-vdf-2/zrv00000.vdf"},
       {"qirm-engine-3/kecore.dll", "qirm-local-vdf-2/zrv00000.vdf"}},
      {"old layout",
       {"kecore.dll", "zrv00255.vdf", "other.txt"},
       {"kecore.dll", "other.txt", "qirm-engine-1/kecore.dll", "qirm-vdf/zrv00255.vdf", "zrv00255.vdf"},
       {"other.txt", "qirm-engine-1/kecore.dll", "qirm-vdf/zrv00255.vdf", "zrv00255.vdf"}},
      {"a plain file is no new layout",
       {"kecore.dll", "qirm-engine-backup"},
       {"kecore.dll", "qirm-engine-1/kecore.dll", "qirm-engine-backup"},
       {"qirm-engine-1/kecore.dll", "qirm-engine-backup"}},
  };
  const auto files = [] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(Core()))
      if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), Core()).string());
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& c : cases) {
    fs::remove_all(Core());
    for (const auto& file : c.present) Touch(Core() / file);
    // The signature file names are taken before migration and reused for the cleanup below.
    const auto signatures = GetVdfFileList();
    // Each call copies the listed flat files into the given folder only when no folder with the
    // prefix exists: the old layout gets qirm-engine-1 and qirm-vdf, and a plain file named with
    // the prefix does not count as such a folder.
    CopyFilesIfFolderMissing(L"C:\\core", "qirm-engine-", EngineModuleFiles(), "qirm-engine-1");
    CopyFilesIfFolderMissing(L"C:\\core", "qirm-local-vdf-", signatures, "qirm-vdf");
    EXPECT_EQ(files(), c.afterMigration) << c.name;
    auto withDefs = signatures;
    withDefs.push_back("defs000.vdf");
    // Flat files are removed only when a folder with the prefix exists. qirm-engine-1 matches
    // "qirm-engine-", so a flat kecore.dll goes, but qirm-vdf does not match "qirm-local-vdf-", so
    // a migrated old layout keeps its flat zrv00255.vdf.
    RemoveFilesIfFolderExists(L"C:\\core", "qirm-engine-", EngineModuleFiles());
    // The signature list plus defs000.vdf is removed beside a qirm-local-vdf- folder; other.txt is
    // on no list and always stays.
    RemoveFilesIfFolderExists(L"C:\\core", "qirm-local-vdf-", withDefs);
    EXPECT_EQ(files(), c.afterCleanup) << c.name;
  }
}

}  // namespace
}  // namespace Velqa::Tarvex

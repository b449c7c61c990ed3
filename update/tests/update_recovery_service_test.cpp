// Recovery after an interrupted update, in an installed copy: when the start
// must recover, and the recovery's restore, state, hand-over, usage events and
// stopped state over scripted backup and swapper.

#include "update/update_recovery_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_reporter.h"
#include "common/usage_event_tracker.h"
#include "platform/core/system_root.h"
#include "platform/testing/installed_copy.h"
#include "service/service_swapper.h"
#include "service/tvx_service_utilities.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Logging::Testing::LogCapture;

// Scripted service utilities for the start check: only IsAnyServiceRunning answers from the case
// and counts its calls, while every other member returns a fixed neutral value.
class RunningTwins : public ITvxServiceUtilities {
 public:
  explicit RunningTwins(bool running) : m_running(running) {}
  bool IsAnyServiceRunning() override {
    ++asked;
    return m_running;
  }
  bool IsOtherServiceRunning(const std::wstring&) override { return false; }
  bool WaitForOtherServiceStopped(const std::wstring&) override { return true; }
  DWORD GetServiceProcessId(const std::wstring&) override { return 0; }
  DWORD KillService(const std::wstring&) override { return 0; }
  std::wstring GetOtherServiceName(const std::wstring&) override { return {}; }
  DWORD KillOtherService(const std::wstring&, DWORD) override { return 0; }
  DWORD DumpOtherService(const std::wstring&) override { return 0; }
  int asked = 0;

 private:
  bool m_running;
};

// A backup whose every restore fails and is counted; the recovery test expects exactly one restore
// and still a hand-over and a stopped state afterwards.
class FailingRestore : public IUpdateBackup {
 public:
  void CreateBackup() override {}
  RestoreResult Restore() override {
    ++restores;
    return RestoreResult::Failed;
  }
  void Remove() override {}
  int restores = 0;
};

class RecordedSwap : public IServiceSwapper {
 public:
  // The twin's name is recorded before the scripted failure is thrown, so a failed hand-over still
  // shows up in `twins`.
  void Swap(const std::wstring& twin, std::chrono::nanoseconds) override {
    twins.push_back(twin);
    if (!failure.empty()) throw std::runtime_error(failure);
  }
  std::vector<std::wstring> twins;
  std::string failure;
};

// Records every usage event with its three flags; the lock is there because the recovery runs on
// while the test thread polls its state, so posts and reads can overlap.
class RecoveryEvents : public IUsageEventTracker {
 public:
  void PostEvent(const std::string& name, UsageEventProperties properties, bool common, bool queue,
                 bool evenWhenOff) override {
    std::lock_guard lock(mutex);
    events.push_back({name, std::move(properties), common, queue, evenWhenOff});
  }
  struct Event {
    std::string name;
    UsageEventProperties properties;
    bool common, queue, evenWhenOff;
  };
  std::mutex mutex;
  std::vector<Event> events;
};

// Lets the base recovery run over the scripted backup and swapper: its factory methods hand back
// the same shared objects the test keeps, so the counts can be read after the service is gone.
class ScriptedRecovery : public UpdateRecoveryService {
 public:
  ScriptedRecovery(std::wstring name, UpdateRecoveryTelemetry telemetry, std::shared_ptr<IUpdateBackup> backup,
                   std::shared_ptr<IServiceSwapper> swapper)
      : UpdateRecoveryService(std::move(name), std::move(telemetry)),
        m_backup(std::move(backup)),
        m_swapper(std::move(swapper)) {}

 protected:
  std::shared_ptr<IUpdateBackup> MakeBackup() override { return m_backup; }
  std::shared_ptr<IServiceSwapper> MakeSwapper() override { return m_swapper; }

 private:
  std::shared_ptr<IUpdateBackup> m_backup;
  std::shared_ptr<IServiceSwapper> m_swapper;
};

class RecoveryTest : public Platform::Testing::InstalledCopyTest {
 protected:
  // Maps the storage's Windows path to the host file and creates its folder, so WriteFileNow can
  // replace the state file before the storage reads it.
  static fs::path SettingsFile() {
    fs::path host;
    EXPECT_TRUE(Platform::ToHostPath(GetAppSettingsStorage().FilePath(), host));
    fs::create_directories(host.parent_path());
    return host;
  }
  // Registrations are cleared only inside an installed copy, since outside one each test returns
  // before registering anything.
  void TearDown() override {
    if (InCopy()) DiObjects::Clear();
  }
};

TEST_F(RecoveryTest, TheStartRecoversAfterAnInterruptedUpdateOrAnUnreadableStateBesideABackupWhileNoInstanceRuns) {
  if (!InCopy()) return;
  // Folder and File both put something at the backup path; File checks that a plain file there
  // also counts as a backup.
  enum class Backup { None, Folder, File };
  const struct {
    const char* name;
    const char* settings;  // the whole state file
    Backup backup;
    bool running;
    bool needed;
    const char* line;
  } cases[] = {
      {"no update in progress, readable state", R"({"Update.InProgress": false})", Backup::Folder, false, false,
       "No recovery needed"},
      {"the twin runs a hand-over", R"({"Update.InProgress": true})", Backup::None, true, false,
       "Is any TVX service running? true"},
      {"interrupted, nothing running", R"({"Update.InProgress": true})", Backup::None, false, true,
       "Is any TVX service running? false"},
      {"backup and a state that fails every read", "{\"Update.InProgress\": ", Backup::Folder, false, true,
       "Should restore AppSettings? true"},
      {"a plain file is a backup", "{\"Update.InProgress\": ", Backup::File, false, true,
       "Is backup folder present? true"},
      {"an unreadable state alone", "{\"Update.InProgress\":  ", Backup::None, false, false,
       "Is backup folder present? false"},
  };
  // Each case starts from nothing at this path and then creates a folder (with a subfolder) or a
  // one-byte file as its `backup` value asks.
  const fs::path backup = ProgramFolder() / "updateBackup";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup);
    if (c.backup == Backup::Folder) fs::create_directories(backup / "sub");
    if (c.backup == Backup::File) Platform::Testing::WriteFileNow(backup, "x");
    // A new process has no earlier read of the state to fall back on.
    Platform::Testing::WriteFileNow(SettingsFile(), "{}");
    // The key is read while the file holds only `{}`, so what the storage last read is a state
    // without the mark before the case's own text replaces the file.
    GetAppSettingsStorage().HasKey("Update.InProgress");
    Platform::Testing::WriteFileNow(SettingsFile(), c.settings);
    LogCapture log;
    const auto twins = std::make_shared<RunningTwins>(c.running);
    // Reading the table: a readable false mark needs no recovery whatever the backup; a true mark
    // needs one only while no instance runs, with or without a backup; a state that cannot be read
    // needs one only when something sits at the backup path.
    EXPECT_EQ(IsUpdateRecoveryNeeded(twins), c.needed);
    // Each case's decision must print its deciding check exactly once, and the backup folder's
    // name once, so no check runs twice.
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(log.Count("Backup folder name "), 1u);
  }
}

TEST_F(RecoveryTest, TheRecoveryRestoresClearsTheMarkHandsOverAndStopsWithExitCodeZero) {
  if (!InCopy()) return;
  const struct {
    const char* name;
    std::wstring service;
    std::string swapFailure;
    std::wstring twin;
  } cases[] = {
      {"a failed restore still hands over", L"TarvexService", "", L"TarvexService2"},
      {"the twin's twin", L"TarvexService2", "", L"TarvexService"},
      {"a failed hand-over", L"TarvexService", "the twin did not start", L"TarvexService2"},
  };
  // The version both usage events must carry, read the same way the code under test reads its own
  // version.
  const std::string version = GetOwnVersion("0.0.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& state = GetAppSettingsStorage();
    // The mark is set and the restore flag removed before each case, so the checks after the run
    // can only pass through this run's own writes.
    state.Set("Update.InProgress", true);
    state.Remove("Update.RestoreWasNeeded");
    const auto events = std::make_shared<RecoveryEvents>();
    const auto reports = std::make_shared<Testing::RecordingReporter>();
    DiObjects::Register<IUsageEventTracker>(events);
    DiObjects::Register<ITelemetryReporter>(reports);
    std::mutex callsMutex;
    std::vector<std::string> calls;
    // The telemetry callbacks may run on the recovery's thread, so every call is recorded under a
    // lock.
    const auto call = [&](std::string text) {
      std::lock_guard lock(callsMutex);
      calls.push_back(std::move(text));
    };
    // Each callback records its call in order; the mixpanel one also records whether it got a
    // start value of zero, and the expected list demands a non-zero value.
    UpdateRecoveryTelemetry telemetry{
        [&](const std::wstring& name) { call("initialize telemetry " + std::string(name.begin(), name.end())); },
        [&](std::uint64_t start) { call(start > 0 ? "initialize mixpanel" : "initialize mixpanel at 0"); },
        [&] { call("uninitialize telemetry"); }, [&] { call("uninitialize mixpanel"); }};
    const auto backup = std::make_shared<FailingRestore>();
    const auto swapper = std::make_shared<RecordedSwap>();
    swapper->failure = c.swapFailure;
    LogCapture log;
    {
      // OnStart only starts the recovery; the loop below polls for at most 600 × 50 ms = 30 s for
      // SERVICE_STOPPED, and the closing brace destroys the recovery before any counts are
      // checked.
      ScriptedRecovery recovery(c.service, telemetry, backup, swapper);
      recovery.OnStart(0, nullptr);
      for (int i = 0; i < 600 && recovery.GetState() != SERVICE_STOPPED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(recovery.GetState(), static_cast<DWORD>(SERVICE_STOPPED));
    }
    EXPECT_EQ(backup->restores, 1);
    // A service hands over to its twin: TarvexService to TarvexService2 and back, one swap per
    // run, also after a failed restore.
    EXPECT_EQ(swapper->twins, std::vector<std::wstring>{c.twin});
    EXPECT_FALSE(state.Get("Update.InProgress", true));
    EXPECT_TRUE(state.Get("Update.RestoreWasNeeded", false));
    EXPECT_EQ(log.Count("Deferred recovery had to be performed"), 1u);
    const std::string name(c.service.begin(), c.service.end());
    // Telemetry and mixpanel are both set up before the recovery's work and both torn down after
    // it, in this order.
    EXPECT_EQ(calls, (std::vector<std::string>{"initialize telemetry " + name, "initialize mixpanel",
                                               "uninitialize telemetry", "uninitialize mixpanel"}));
    // A start and a finished event: the start is queued, not common and not sent while usage
    // reporting is off.
    ASSERT_EQ(events->events.size(), 2u);
    const auto& start = events->events[0];
    EXPECT_EQ(start.name, "TVX Deferred Recovery Start");
    EXPECT_EQ(start.properties, (UsageEventProperties{{"Tvx Version", version}}));
    EXPECT_FALSE(start.common);
    EXPECT_TRUE(start.queue);
    EXPECT_FALSE(start.evenWhenOff);
    const auto& finished = events->events[1];
    EXPECT_EQ(finished.name, "TVX Deferred Recovery Finished");
    // Success gives an "Error Code" of Success and no error report; a throwing swap gives
    // InternalError with the exception text, one log line and one "error" report that carries it.
    if (c.swapFailure.empty()) {
      EXPECT_EQ(finished.properties, (UsageEventProperties{{"Tvx Version", version}, {"Error Code", "Success"}}));
      EXPECT_TRUE(reports->Reports().empty());
    } else {
      EXPECT_EQ(finished.properties, (UsageEventProperties{{"Tvx Version", version},
                                                           {"Error Code", "InternalError"},
                                                           {"Error Message", c.swapFailure}}));
      EXPECT_EQ(log.Count("Error in recovery after failed update: " + c.swapFailure), 1u);
      EXPECT_EQ(reports->Reports(), (std::vector<Testing::Report>{{"error", "Error in recovery after failed update",
                                                                    {{"exception", c.swapFailure}}}}));
    }
    // Cleared per case, so the next case registers new event and report recorders.
    DiObjects::Clear();
  }
}

}  // namespace
}  // namespace Velqa::Tarvex

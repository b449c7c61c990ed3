/*
 * Tests the health service's passes over crash dumps and blue-screen minidumps, its timer start
 * and stop, its refusal of messages, and its uninstall. Dumps are written under the temporary
 * drive C with write times set into the past. Each pass is then judged by its log lines, the
 * report folders it creates and the marker streams it leaves on minidumps. In these tests crash
 * dumps are deleted once reported or too old, while minidumps stay on disk and are marked, and a
 * later pass skips them. A second fixture runs in an installed copy, so the switches read from a
 * written configuration can turn reporting off.
 */
#include "health/health_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/log_capture.h"
#include "health/file_utilities.h"
#include "health/local_dumps.h"
#include "health/tests/minidump_fixture.h"
#include "platform/core/clock.h"
#include "platform/core/system_root.h"
#include "platform/files/file.h"
#include "platform/registry/registry.h"
#include "platform/testing/installed_copy.h"
#include "service/configuration_service.h"
#include "common/di_objects.h"
#include "telemetry_sdk/core/tests/started_library.h"

namespace Velqa::Tarvex {
namespace {

namespace fs = std::filesystem;
using Health::Testing::MakeMinidump;
using Health::Testing::MarkOf;
using Health::Testing::MinidumpSpec;
using Logging::Testing::LogCapture;

// One day in 100 ns ticks: 86400 s × 10,000,000.
constexpr ULONGLONG kDay = 864000000000ULL;

class HealthServiceTest : public Telemetry::Testing::StartedLibraryTest {
 protected:
  // The telemetry library is initialised so passes can build reports; the crash test later
  // uninitialises it to reach the build failure.
  void SetUp() override {
    StartedLibraryTest::SetUp();
    ASSERT_EQ(Telemetry::Init(&config), Telemetry::ErrorCode::Success);
  }
  // A file written `age` ago.
  static fs::path Make(const fs::path& host, const std::vector<std::uint8_t>& bytes, ULONGLONG age) {
    fs::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const ULONGLONG written = Platform::TicksFromFileTime(now) - age;
    const timespec times[2] = {Platform::TimespecFromTicks(written), Platform::TimespecFromTicks(written)};
    ::utimensat(AT_FDCWD, host.c_str(), times, 0);
    return host;
  }
  fs::path Wer() const { return root.DriveC() / "ProgramData" / "Tarvex SDK WER"; }
  fs::path Minidump() const { return root.DriveC() / "Windows" / "Minidump"; }
  // Counts lines that begin with start at exactly the given severity, so the same message at
  // another level does not count.
  static size_t Lines(const LogCapture& log, const std::string& start, Logging::LogSeverity level) {
    size_t count = 0;
    for (const auto& line : log.Lines()) count += line.message.rfind(start, 0) == 0 && line.level == level;
    return count;
  }
};

TEST_F(HealthServiceTest, CrashDumpsAreReportedDiscardedOrKept) {
  const fs::path version = Wer() / "1.2.3.4";
  // 600000000 ticks are one minute, so these two ages fall just inside and just outside 30 days:
  // the first dump is reported and the second is discarded.
  const fs::path reported = Make(version / "crasher.exe" / "crasher.exe.10.dmp", {'c'}, 30 * kDay - 600000000);
  const fs::path old = Make(version / "old.exe" / "old.exe.11.dmp", {'c'}, 30 * kDay + 600000000);
  const fs::path large = Make(version / "large.exe" / "large.exe.12.dmp", {}, 0);
  // 0x4000001 is one byte over 64 MiB; the pass skips this dump for size but leaves it on disk.
  fs::resize_file(large, 0x4000001);
  const fs::path ignored = Make(version / "ign.exe" / "ign.exe.13.dmp", {'c'}, 0);
  ASSERT_TRUE(Health::WriteFileStream(Platform::ToWindowsPath(ignored), L"ignored", "x"));

  LogCapture log;
  HealthService service;
  service.ReportAllCrashes(false);
  EXPECT_EQ(log.Count("Health monitor has reported '" + Platform::ToUtf8(Platform::ToWindowsPath(reported)) + "' in "),
            1u);
  EXPECT_EQ(Lines(log, "Health monitor has discarded (age limit) '", Logging::LogSeverity::Information), 1u);
  EXPECT_EQ(Lines(log, "Health monitor has skipped (size limit) '", Logging::LogSeverity::Debug), 1u);
  EXPECT_EQ(log.Count("ign.exe"), 0u) << "a dump with an \"ignored\" stream is not looked at";
  EXPECT_FALSE(fs::exists(reported.parent_path())) << "the reported dump and its emptied folder go";
  EXPECT_FALSE(fs::exists(old.parent_path()));
  EXPECT_TRUE(fs::exists(large));
  EXPECT_TRUE(fs::exists(ignored));
  // Only the reported dump produced a report folder.
  EXPECT_EQ(ReportFolders().size(), 1u);

  // A failing submit keeps the dump for the next pass.
  const fs::path again = Make(version / "crasher.exe" / "crasher.exe.14.dmp", {'c'}, 0);
  log.Clear();
  // A synchronous submit fails and keeps the dump; after Uninit the report cannot even be built,
  // and the dump is still kept.
  service.ReportAllCrashes(true);
  EXPECT_EQ(Lines(log, "Health monitor has failed to submit (sync) telemetry report '", Logging::LogSeverity::Warning),
            1u);
  EXPECT_TRUE(fs::exists(again));
  Telemetry::Uninit();
  log.Clear();
  service.ReportAllCrashes(false);
  EXPECT_EQ(log.Count("Health monitor has failed to build telemetry report (crash.json) '"), 1u);
  EXPECT_TRUE(fs::exists(again));
}

TEST_F(HealthServiceTest, BlueScreensAreMarkedInsteadOfDeleted) {
  MinidumpSpec ours;
  // 0x1000008E appears in the log as BugCheck:0x8e.
  ours.bugCheck = 0x1000008E;
  ours.drivers = {u"\\SystemRoot\\System32\\drivers\\ZONET.SYS", u"ntoskrnl.exe"};
  // video differs from ours only in its bug check, which the pass skips as VIDEO_TDR_FAILURE;
  // foreign changes the bug check and lists only drivers the pass does not count as relevant.
  MinidumpSpec video = ours;
  video.bugCheck = 0x116;
  MinidumpSpec foreign = ours;
  foreign.bugCheck = 0x1000007E;
  foreign.drivers = {u"ntoskrnl.exe", u"other.sys"};
  // A driver list offset of 0 makes the driver list unreadable, so analysis fails, yet the dump is
  // still reported.
  MinidumpSpec broken;
  broken.driverListOffset = 0;
  broken.size = 9000;
  const fs::path reported = Make(Minidump() / "ours.dmp", MakeMinidump(ours), kDay);
  const fs::path skipped = Make(Minidump() / "video.dmp", MakeMinidump(video), kDay);
  const fs::path unrelated = Make(Minidump() / "foreign.dmp", MakeMinidump(foreign), kDay);
  const fs::path small = Make(Minidump() / "small.dmp", std::vector<std::uint8_t>(8192, 0), kDay);
  const fs::path unparsed = Make(Minidump() / "broken.dmp", MakeMinidump(broken), kDay);

  LogCapture log;
  HealthService service;
  // Called with false, the pass logs its report as async.
  service.ReportAllBsods(false);
  EXPECT_EQ(MarkOf(reported), "reported");
  EXPECT_EQ(MarkOf(skipped), "ignored/bugcheck");
  EXPECT_EQ(MarkOf(unrelated), "ignored/drivers");
  EXPECT_EQ(MarkOf(small), "") << "exactly 8192 bytes is not parsed";
  EXPECT_EQ(MarkOf(unparsed), "reported") << "a dump that cannot be parsed is still reported";
  EXPECT_EQ(log.Count("Health monitor has (async) reported '" + Platform::ToUtf8(Platform::ToWindowsPath(reported)) +
                      "' in "),
            1u);
  EXPECT_EQ(log.Count("BugCheck:0x8e, Exception:0x0"), 1u);
  EXPECT_EQ(log.Count("Health monitor has skipped (no relevant drivers) '"), 1u);
  EXPECT_EQ(log.Count("BugCheck:0x7e"), 1u);
  EXPECT_EQ(Lines(log, "Health monitor has skipped (VIDEO_TDR_FAILURE) '", Logging::LogSeverity::Information), 1u);
  EXPECT_EQ(Lines(log, "Health monitor failed to analyze '", Logging::LogSeverity::Warning), 1u);
  EXPECT_EQ(log.Count("DriverList reading from header (rva:0x0, size:0x0)"), 1u);
  EXPECT_EQ(log.Count("Health monitor has ignored 1/5 memory dumps in 'C:\\Windows\\Minidump'"), 1u);
  EXPECT_EQ(ReportFolders().size(), 2u);
  // No minidump is deleted; the marker stream records the outcome instead.
  for (const fs::path& dump : {reported, skipped, unrelated, small, unparsed}) EXPECT_TRUE(fs::exists(dump));

  log.Clear();
  // A second pass reports nothing new: all five dumps are counted as ignored and the folder count
  // stays at two.
  service.ReportAllBsods(false);
  EXPECT_EQ(log.Count("Health monitor has ignored 5/5 memory dumps in 'C:\\Windows\\Minidump'"), 1u);
  EXPECT_EQ(ReportFolders().size(), 2u);
}

TEST_F(HealthServiceTest, HeldBlueScreenWaitsForTheNextPass) {
  MinidumpSpec spec;
  spec.drivers = {u"onaccess_filter.sys"};
  const fs::path held = Make(Minidump() / "held.dmp", MakeMinidump(spec), kDay);
  // Opened with no sharing, so the pass's open fails until this handle is closed.
  const HANDLE holder =
      CreateFileW(Platform::ToWindowsPath(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  LogCapture log;
  HealthService service;
  // The emulated machine has been up for longer than ten minutes unless just booted: one attempt then.
  if (GetTickCount64() < 600000) GTEST_SKIP() << "the machine started less than ten minutes ago";
  service.ReportAllBsods(false);
  // The pass logs the failed access and neither marks nor counts the dump, so after the handle is
  // closed the next pass reports it.
  EXPECT_EQ(log.Count("Health monitor is attempting to access '" + Platform::ToUtf8(Platform::ToWindowsPath(held)) +
                      "' with result 0x20"),
            1u);
  EXPECT_EQ(log.Count("Health monitor has ignored 0/1 memory dumps"), 1u) << "a held dump is not counted as ignored";
  EXPECT_EQ(MarkOf(held), "");
  CloseHandle(holder);
  service.ReportAllBsods(false);
  EXPECT_EQ(MarkOf(held), "reported");
}

TEST_F(HealthServiceTest, TimerRequestsAndUninstall) {
  LogCapture log;
  {
    HealthService service;
    EXPECT_EQ(service.GetName(), "health");
    // Every method name, the empty one included, is refused by throwing std::system_error with
    // code 127.
    for (const char* method : {"", "Start", "GetStatus"}) {
      try {
        service.HandleMessage(method, Json::Value(), 1, false);
        ADD_FAILURE() << "answered " << method;
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), 127);
      }
    }
    // Stop before any Start logs nothing, and repeated Start or Stop calls log only once.
    service.Stop();
    EXPECT_EQ(log.Count("Health monitor has stopped."), 0u) << "never started";
    service.Start();
    service.Start();
    EXPECT_EQ(log.Count("Health monitor has started."), 1u);
    service.Stop();
    service.Stop();
    EXPECT_EQ(log.Count("Health monitor has stopped."), 1u);
    // Left started on purpose, so leaving the scope shows the destructor stopping it.
    service.Start();
  }
  EXPECT_EQ(log.Count("Health monitor has started."), 2u) << "a start after a stop arms a new timer";
  EXPECT_EQ(log.Count("Health monitor has stopped."), 2u) << "the destructor stops a started monitor";

  fs::create_directories(root.DriveC() / "Programs");
  std::ofstream(root.DriveC() / "Programs" / "tarvex.exe") << "p";
  Health::EnumerateOptions options;
  options.includeFiles = true;
  // Local dump settings for the matching program are configured first, and a dump is placed in its
  // folder, so uninstall has both a registry key and files to remove.
  Health::AppDumps::ConfigureLocalDumps(L"C:\\ProgramData\\Tarvex SDK WER", L"C:\\Programs\\*.exe", options, "1.0",
                                        "tvx-sdk", 0, 1, 0);
  Make(Wer() / "1.0" / "tarvex.exe" / "tarvex.exe.1.dmp", {'c'}, 0);
  // Uninstall removes the whole WER folder and the program's LocalDumps key in the 64-bit registry
  // view.
  HealthService().UninstallHealthMonitor();
  EXPECT_FALSE(fs::exists(Wer()));
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          L"SOFTWARE\\Microsoft\\Windows\\Windows Error Reporting\\LocalDumps\\tarvex.exe", 0,
                          KEY_READ | KEY_WOW64_64KEY, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log.Count("Health monitor successfully uninstalled."), 1u);
}

}  // namespace
}  // namespace Velqa::Tarvex

namespace Velqa::Tarvex {
namespace {

// Reading the switches needs a configuration of the test's own beside the program.
class HealthSwitchesTest : public Platform::Testing::InstalledCopyTest {};

TEST_F(HealthSwitchesTest, SwitchedOffReportingKeepsEveryDumpUnmarked) {
  // Outside the installed copy the test has no configuration of its own, so it does nothing there.
  if (!InCopy()) return;
  const fs::path driveC = Platform::SystemRoot() / "drive_c";
  const fs::path crash = driveC / "ProgramData" / "Tarvex SDK WER" / "1.0" / "x.exe" / "x.exe.1.dmp";
  fs::create_directories(crash.parent_path());
  std::ofstream(crash) << "core";
  MinidumpSpec spec;
  spec.drivers = {u"ZoWardel.sys"};
  const std::vector<std::uint8_t> bytes = MakeMinidump(spec);
  const fs::path minidump = driveC / "Windows" / "Minidump" / "m.dmp";
  fs::create_directories(minidump.parent_path());
  std::ofstream(minidump, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
  LogCapture log;
  HealthService service;

  // The global switch in the configuration file stops both passes, one skip per dump.
  WriteConfig(R"({"Telemetry":"off"})");
  service.ReportAllCrashes(false);
  service.ReportAllBsods(false);
  EXPECT_EQ(log.Count("Health monitor has skipped (global reporting is off) '"), 2u);

  WriteConfig("{}");
  // With the file switch back on, a registered ConfigurationService with crash telemetry disabled
  // stops both passes with a different message.
  auto configuration = std::make_shared<ConfigurationService>(nullptr, HostWiring{});
  configuration->SetCrashTelemetryEnabled(false);
  DiObjects::Register<ConfigurationService>(configuration);
  service.ReportAllCrashes(false);
  service.ReportAllBsods(false);
  // Registering nullptr removes the object, so later code no longer sees the switch turned off.
  DiObjects::Register<ConfigurationService>(nullptr);
  EXPECT_EQ(log.Count("Health monitor has skipped (reporting is off) '"), 2u);

  // Neither switch lets a pass touch a dump: the crash dump stays, and the minidump gets no
  // tvx_health marker.
  EXPECT_TRUE(fs::exists(crash));
  EXPECT_FALSE(Health::HasFileStream(Platform::ToWindowsPath(minidump), L"tvx_health"));
}

}  // namespace
}  // namespace Velqa::Tarvex

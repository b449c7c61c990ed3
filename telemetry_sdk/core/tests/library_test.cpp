/*
 * Checks how the library's start and stop affect reports. Every report operation answers
 * NotInitialized outside a running library, and a report object made before Init works once the
 * library runs. Init and Uninit each refuse a second call. The StartedLibraryTest fixture supplies
 * config, the working folder, the report folders and the captured log lines that CountStarting and
 * Messages read. A child process checks that reports made through the factory reach the library
 * only between init and uninit.
 */
#include "telemetry_sdk/core/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/tests/started_library.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using LibraryStartStop = Testing::StartedLibraryTest;
using PublicReport = Library::TelemetryReport;

// sizeof kJson counts the terminating zero, so the calls pass sizeof kJson - 1 = 7 bytes, the JSON
// text alone.
const std::uint8_t kJson[] = R"({"a":1})";

// Every report operation but Release; each answers 3 while the library is stopped.
std::vector<ErrorCode> EveryOperation(PublicReport& report) {
  // The braced list evaluates the five calls left to right, so SubmitAsync and InternalSync run
  // after the three adds.
  return {report.AddFile(L"C:\\Windows\\win.ini", DataType::Logs, nullptr, false, 0, 0),
          report.AddData(kJson, sizeof kJson - 1, DataType::JSON, "a.json", nullptr, false, 0, 0),
          report.AddArchiveSource(L"C:\\Windows\\win.ini", "logs.zst", nullptr, DataType::Logs, false, 0, 0),
          report.SubmitAsync(), report.InternalSync(nullptr, 120000)};
}

TEST_F(LibraryStartStop, ReportsAnswerNotStartedBeforeTheStartAndAfterTheStop) {
  PublicReport before(5, 1);
  for (ErrorCode code : EveryOperation(before)) EXPECT_EQ(code, ErrorCode::NotInitialized);
  // Checked right after the calls and before any Init, so only the report calls themselves could
  // have created the folder.
  EXPECT_FALSE(fs::exists(WorkingFolder())) << "nothing is written while stopped";

  ASSERT_EQ(Init(&config), ErrorCode::Success);
  // Starting and stopping once leaves a library that has already run, so the second pass checks
  // the state after Uninit rather than the untouched one.
  ASSERT_EQ(Uninit(), ErrorCode::Success);
  PublicReport after(5, 1);
  for (ErrorCode code : EveryOperation(after)) EXPECT_EQ(code, ErrorCode::NotInitialized);
  EXPECT_TRUE(ReportFolders().empty());

  // Release is called on null and on a heap report while stopped; the test only requires that both
  // calls return.
  PublicReport::Release(nullptr);
  (new PublicReport(5, 1))->Release();
}

TEST_F(LibraryStartStop, AReportMadeBeforeTheStartWorksOnceStarted) {
  PublicReport report(5, 1);
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  EXPECT_EQ(report.AddData(kJson, sizeof kJson - 1, DataType::JSON, "a.json", nullptr, false, 0, 0),
            ErrorCode::Success);
  // One successful AddData creates exactly one report folder, even though the report was
  // constructed while the library was stopped.
  EXPECT_EQ(ReportFolders().size(), 1u);
}

TEST_F(LibraryStartStop, StartLogsItsSettingsAndASecondStartOrStopIsRefused) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  EXPECT_EQ(CountStarting("[i] Telemetry start SUCCESS"), 1u);
  // CountStarting matches line prefixes, so the expected text ends at product_id and further
  // fields may follow; the values come from the fixture's config.
  EXPECT_EQ(CountStarting("[i] [Init] Configured with apikey_kpc: 7 bytes, apikey_dcs: 7 bytes, ca_store: Cacert, "
                          "client_type: Production, server_type: Devel, proxy: false, install_id: 64 bytes, "
                          "product_version: 1.2.3.4, product_type: , product_id: 7,"),
            1u)
      << "a null install id takes the machine's 64-digit unique id";
  EXPECT_EQ(CountStarting("[i] [Init] Working directory: C:\\ProgramData\\Telemetry"), 1u);

  EXPECT_EQ(Init(&config), ErrorCode::AlreadyInitialized);
  EXPECT_EQ(CountStarting("[e] Telemetry start FAILED"), 1u);
  EXPECT_EQ(CountStarting("[e] Error code: 0"), 1u);

  EXPECT_EQ(Uninit(), ErrorCode::Success);
  // The count is taken after the first Uninit has logged, so any line from the refused second
  // Uninit would raise it.
  const std::size_t lines = Messages().size();
  EXPECT_EQ(CountStarting("[i] [Uninit] Cleaing up"), 1u);
  EXPECT_EQ(Uninit(), ErrorCode::AlreadyInitialized);
  EXPECT_EQ(Messages().size(), lines) << "a second stop logs nothing";
}

TEST_F(LibraryStartStop, ARestartWritesANewBanner) {
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  ASSERT_EQ(Uninit(), ErrorCode::Success);
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  // Each successful Init writes its own version banner and success line, so two starts give two of
  // each.
  EXPECT_EQ(CountStarting("Telemetry version v"), 2u);
  EXPECT_EQ(CountStarting("[i] Telemetry start SUCCESS"), 2u);
}

// Reports made through common/telemetry_report.h reach the library while it runs.
TEST_F(LibraryStartStop, TheReportFactoryIsRegisteredOnlyWhileStarted) {
  // The probe runs in its own process on the same working directory and prints one line per
  // command: the factory answers 3 before init and after uninit, and 0 in between.
  Platform::Testing::ChildProcess probe(Platform::Testing::HelperProgram("telemetry_probe"),
                                        {"C:\\ProgramData\\Telemetry", "probe", "3", "factory=5/1", "init",
                                         "factory=5/1", "uninit", "factory=5/1"});
  EXPECT_EQ(probe.ReadAll(), "factory 3\ninit 0\nfactory 0\nuninit 0\nfactory 3\n");
  EXPECT_EQ(probe.Wait(), 0);
  // Only the factory call made while the library was started leaves a report folder.
  EXPECT_EQ(ReportFolders().size(), 1u);
}

}  // namespace
}  // namespace Velqa::Telemetry

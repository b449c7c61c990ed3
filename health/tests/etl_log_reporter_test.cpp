/*
 * Tests EtlLogReporter end to end under a temporary system root, with fakes registered in
 * DiObjects. A recording protection stub and a recording report factory stand in for the real
 * services, and an in-process classic trace provider produces real events. The tests cover
 * starting with AutoLogger registration and path protection, persistence across reporter
 * instances, and re-registration on a version change. They also cover refusal without protection,
 * the upload threshold and report contents, failed reports, leaving the cohort, the first timer
 * delay and cleanup. Results are checked through the registry, the session list, the ETL file and
 * exact log lines.
 */
#include "health/etl_log_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/di_objects.h"
#include "common/json_storage.h"
#include "common/os_info.h"
#include "common/testing/log_capture.h"
#include "common/testing/recording_telemetry_report.h"
#include "health/auto_logger.h"
#include "platform/core/system_root.h"
#include "platform/core/text.h"
#include "platform/testing/temp_root.h"
#include "platform/testing/trace_files.h"
#include "service/tests/realtime_sdk_stub.h"

namespace Velqa::Tarvex {
namespace {

// These ids, the file and the key are what the config in SetUp uses and what the registry, the
// session list and the provider registration are checked against.
constexpr GUID kReporterSession{0x7B2C8F4A, 0xE1D3, 0x4A5B, {0x9C, 0x6E, 0x8F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
constexpr GUID kReporterProvider{0xACB3D9BC, 0x3E5F, 0x4732, {0x98, 0xA3, 0xBC, 0x54, 0x6F, 0xD5, 0x6E, 0xDD}};
const std::wstring kReporterFile = L"C:\\Windows\\Temp\\S1.etl";
const std::wstring kReporterKey = L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\S1";

// Every protect and unprotect call becomes one text line, so tests compare the exact sequence.
// Both calls report success (0).
class RecordingRtp : public Velqa::Testing::RealtimeSdkStub {
 public:
  DWORD ProtectPathFromModification(std::int32_t kind, const std::string& path, const std::string& second,
                                    std::uint8_t rights) override {
    Record("protect " + std::to_string(kind) + " " + path + " [" + second + "] " + std::to_string(rights));
    return 0;
  }
  DWORD UnprotectPathFromModification(std::int32_t kind, const std::string& path, const std::string& second) override {
    Record("unprotect " + std::to_string(kind) + " " + path + " [" + second + "]");
    return 0;
  }
  // Returns a copy taken under the mutex, so reading it is not affected by calls still coming in.
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// A provider of this process that the session enables.
class EventSource {
 public:
  // `this` is passed as the callback context so the static Control can reach the instance.
  EventSource() {
    TRACE_GUID_REGISTRATION registration{&kReporterProvider, nullptr};
    EXPECT_EQ(RegisterTraceGuidsW(&EventSource::Control, this, &kReporterProvider, 1, &registration, nullptr, nullptr,
                                  &m_registration),
              0u);
  }
  ~EventSource() { UnregisterTraceGuids(m_registration); }
  void Write(int count) {
    std::lock_guard lock(m_mutex);
    // Writing requires that the session has already enabled the provider, so StartTrace must come
    // first.
    ASSERT_NE(m_logger, 0u) << "not enabled";
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(TraceMessage(m_logger, TRACE_MESSAGE_SEQUENCE, &kReporterProvider, static_cast<USHORT>(i), &i,
                             sizeof i, nullptr),
                0u);
  }

 private:
  static ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
    auto* self = static_cast<EventSource*>(context);
    *size = 0;
    std::lock_guard lock(self->m_mutex);
    // Any request other than enable, such as a disable, clears the handle, so later writes fail
    // the test.
    self->m_logger = code == WMI_ENABLE_EVENTS ? GetTraceLoggerHandle(buffer) : 0;
    return 0;
  }
  std::mutex m_mutex;
  TRACEHANDLE m_logger = 0;
  TRACEHANDLE m_registration = 0;
};

// Maps a Windows path to its host file under the temporary root, for filesystem checks.
std::filesystem::path HostOf(const std::wstring& path) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(path, host));
  return host;
}

class EtlLogReporterTest : public ::testing::Test {
 protected:
  // The fakes are registered before any reporter is built. cohortLimit is a fixed 100, and
  // membership comes from m_inCohort at each call, so a test can flip it.
  void SetUp() override {
    m_rtp = std::make_shared<RecordingRtp>();
    DiObjects::Register<IRealtimeProtectionSDK>(m_rtp);
    DiObjects::Register<Telemetry::ITelemetryReportFactory>(m_reports);
    DiObjects::Register<ITelemetrySdkAdapter>(std::make_shared<TelemetrySdkAdapter>());
    m_config.name = "SystemProcessValidation";
    m_config.campaignBaseName = "SystemProcessValidation";
    m_config.cohortLimit = [] { return std::uint32_t{100}; };
    m_config.sessionName = L"S1";
    m_config.sessionGuid = kReporterSession;
    m_config.etlFilePath = kReporterFile;
    m_config.autoLoggerConfigVersion = 2;
    m_config.providers.push_back({kReporterProvider, 3, 0x800000});
  }
  // Clearing the registrations keeps the next test from seeing this test's objects.
  void TearDown() override {
    DiObjects::Register<IRealtimeProtectionSDK>(nullptr);
    DiObjects::Register<Telemetry::ITelemetryReportFactory>(nullptr);
    DiObjects::Register<ITelemetrySdkAdapter>(nullptr);
  }

  std::unique_ptr<EtlLogReporter> MakeReporter() {
    return std::make_unique<EtlLogReporter>(m_config,
                                            [this](const std::string&, std::uint32_t) { return m_inCohort.load(); });
  }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
  std::shared_ptr<RecordingRtp> m_rtp;
  EtlLogReporterConfig m_config;
  std::atomic<bool> m_inCohort{true};
  std::shared_ptr<Testing::RecordingReportFactory> m_reports = std::make_shared<Testing::RecordingReportFactory>();
};

TEST_F(EtlLogReporterTest, StartRegistersStartsAndEnablesUnderPathProtection) {
  auto reporter = MakeReporter();
  reporter->StartTrace();
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);
  EXPECT_TRUE(reporter->IsTracing());
  EXPECT_TRUE(AutoLogger::IsRegistered("S1"));
  EXPECT_EQ(AutoLogger::GetConfigVersion("S1"), 2u);
  const auto sessions = Platform::EventTrace::ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].logFile, kReporterFile);
  ASSERT_EQ(sessions[0].providers.size(), 1u);
  EXPECT_EQ(sessions[0].providers[0].matchAny, 0x800000u);
  // One start gives exactly one protect/unprotect pair on the ETL path: kind 2, an empty second
  // path and rights 0.
  EXPECT_EQ(m_rtp->Calls(), (std::vector<std::string>{"protect 2 C:\\Windows\\Temp\\S1.etl [] 0",
                                                      "unprotect 2 C:\\Windows\\Temp\\S1.etl []"}));
  EXPECT_EQ(m_log.Count("SystemProcessValidation: Starting trace session (persistent=true)"), 1u);

  try {
    reporter->StartTrace();
    ADD_FAILURE() << "a second start went through";
  } catch (const std::runtime_error& e) {
    // A second start is refused because the state is no longer Idle, and the state stays Tracing.
    EXPECT_STREQ(e.what(), "SystemProcessValidation: StartTrace called in invalid state (expected Idle)");
  }
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);

  // Persistent: stopping the reporter leaves the session running.
  reporter->StopTrace();
  EXPECT_TRUE(reporter->IsTracing());
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);

  // A later process reconnects to the running session and enables again.
  auto later = MakeReporter();
  later->StartTrace();
  EXPECT_EQ(m_log.Count("SystemProcessValidation: Trace session already running, reconnecting"), 1u);
  EXPECT_EQ(m_log.Count("ETL: Trace session 'S1' is already running. Nothing to start"), 1u);
  // Two: the first reporter enabled the provider, and the reconnecting one enables it again.
  EXPECT_EQ(m_log.Count("ETL: Starting trace provider {ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD}"), 2u);

  later->StopAndUnregister();
  EXPECT_FALSE(later->IsTracing());
  EXPECT_FALSE(AutoLogger::IsRegistered("S1"));
  // StopAndUnregister also deletes the ETL file.
  EXPECT_FALSE(std::filesystem::exists(HostOf(kReporterFile)));
}

TEST_F(EtlLogReporterTest, TheDescriptionIsWrittenAgainOnlyForAnotherVersion) {
  // A stored version equal to the config's (2) leaves the old description, with its other file
  // name, in place. A stored 1 is rewritten with the reporter's file. Both end at version 2, and
  // only the second logs the change.
  for (const std::uint32_t stored : {2u, 1u}) {
    AutoLoggerConfig description;
    description.sessionName = "S1";
    description.logFilePath = L"C:\\Elsewhere\\S1.etl";
    description.configVersion = stored;
    ASSERT_TRUE(AutoLogger::Register(description));
    auto reporter = MakeReporter();
    reporter->StartTrace();
    wchar_t fileName[256]{};
    DWORD size = sizeof fileName;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kReporterKey.c_str(), L"FileName", RRF_RT_REG_SZ, nullptr, fileName,
                           &size),
              0);
    EXPECT_EQ(std::wstring(fileName), stored == 2 ? L"C:\\Elsewhere\\S1.etl" : kReporterFile) << stored;
    EXPECT_EQ(AutoLogger::GetConfigVersion("S1"), 2u);
    reporter->StopAndUnregister();
  }
  EXPECT_EQ(m_log.Count("ETL: Config version changed (1 -> 2), re-registering AutoLogger 'S1'"), 1u);
}

// Without a protection client, StartTrace throws before any state change, so the reporter stays
// Idle.
TEST_F(EtlLogReporterTest, WithoutRealTimeProtectionNothingStarts) {
  DiObjects::Register<IRealtimeProtectionSDK>(nullptr);
  auto reporter = MakeReporter();
  try {
    reporter->StartTrace();
    ADD_FAILURE() << "started without protection";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RTP client unavailable, cannot protect: C:\\Windows\\Temp\\S1.etl");
  }
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Idle);
  EXPECT_FALSE(reporter->IsTracing());
}

// At least 10 events are needed: 9 skips the upload, and 9 + 3 = 12 sends one report. That report
// has a JSON metadata attachment and the ETL file in an archive, and is destroyed afterwards.
TEST_F(EtlLogReporterTest, UploadsWhenEnoughEventsWereRecorded) {
  EventSource source;
  auto reporter = MakeReporter();
  reporter->StartTrace();

  // Below the minimum: nothing is sent and the session runs on, unstopped.
  source.Write(9);
  reporter->CheckAndUploadIfNeeded();
  EXPECT_EQ(m_log.Count("SystemProcessValidation: Not enough events (9 < 10), skipping upload"), 1u);
  EXPECT_TRUE(m_reports->Reports().empty());
  // Zero matches for the prefix: no session stop of any name happened on the skipped path.
  EXPECT_EQ(m_log.Count("ETL: Stopping trace session '"), 0u);
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);

  source.Write(3);
  reporter->CheckAndUploadIfNeeded();
  EXPECT_EQ(m_log.Count("SystemProcessValidation: ETL file contains 12 events"), 1u);
  const auto reports = m_reports->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].category, 5u);
  EXPECT_EQ(reports[0].subcategory, 1u);
  ASSERT_EQ(reports[0].attachments.size(), 2u);
  const auto& metadata = reports[0].attachments[0];
  EXPECT_EQ(metadata.how, "data");
  EXPECT_EQ(metadata.name, "tvx_error.json");
  EXPECT_EQ(metadata.content, "{\"version\":1,\"module_name\":\"tarvex\",\"module_version\":\"" +
                                  GetOwnVersion("0.0.0.0") +
                                  "\",\"reason\":\"SystemProcessValidation ETL upload\",\"count\":1,\"type\":1}");
  const auto& file = reports[0].attachments[1];
  EXPECT_EQ(file.how, "archive");
  EXPECT_EQ(file.archive, "logs.tar.zst");
  EXPECT_EQ(file.path, kReporterFile);
  EXPECT_EQ(file.entry, L"S1.etl");
  EXPECT_EQ(file.kind, 6);
  EXPECT_FALSE(file.anonymise);
  EXPECT_EQ(file.truncateBytes, 0u);
  EXPECT_TRUE(reports[0].syncTimeoutMs.has_value());
  EXPECT_TRUE(reports[0].destroyed);
  EXPECT_EQ(m_log.Count("SystemProcessValidation: ETL file uploaded successfully (12 events)"), 1u);
  const std::uint64_t stored =
      GetAppSettingsStorage().Get("EtlReporter.SystemProcessValidation.LastUploadTime", std::uint64_t{0});
  // The last upload time is stored in Unix seconds, and it must lie within 5 s of now.
  EXPECT_LE(static_cast<std::uint64_t>(std::time(nullptr)) - stored, 5u);
  // A new file, written by the restarted session.
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);
  EXPECT_TRUE(reporter->IsTracing());
  // Zero events right after the upload, then one after a write, shows the session restarted on a
  // new, empty file.
  EXPECT_EQ(Platform::Testing::CountTraceEvents(kReporterFile), 0u);
  source.Write(1);
  EXPECT_EQ(Platform::Testing::CountTraceEvents(kReporterFile), 1u);
  reporter->StopAndUnregister();
}

TEST_F(EtlLogReporterTest, AFailedReportKeepsTheFileAndTheLastUploadTime) {
  EventSource source;
  // A non-zero answer makes the factory report failure. The error code 5 shows up in the log line.
  m_reports->answer = 5;
  auto reporter = MakeReporter();
  reporter->StartTrace();
  source.Write(10);
  reporter->DoUpload("Periodic upload");
  EXPECT_EQ(m_log.Count("SystemProcessValidation: Failed to add metadata to report. Error: 5"), 1u);
  ASSERT_EQ(m_reports->Reports().size(), 1u);
  EXPECT_TRUE(m_reports->Reports()[0].destroyed);
  // The failure leaves the last upload time at 0 and tracing running. Six calls are three
  // protect/unprotect pairs.
  EXPECT_EQ(reporter->GetLastUploadTime(), 0u);
  EXPECT_TRUE(reporter->IsTracing());
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Tracing);
  // Protected for the start, the upload and the restart.
  EXPECT_EQ(m_rtp->Calls().size(), 6u);
  reporter->StopAndUnregister();

  // Not tracing: an upload does nothing.
  m_log.Clear();
  // Upload while not tracing writes exactly one log line and does nothing else.
  reporter->DoUpload("Periodic upload");
  EXPECT_EQ(m_log.Count("ETL: DoUpload called while not tracing, skipping"), 1u);
  EXPECT_EQ(m_log.Lines().size(), 1u);
}

TEST_F(EtlLogReporterTest, LeavingTheCohortEndsTracing) {
  auto reporter = MakeReporter();
  reporter->StartTrace();
  m_inCohort = false;
  // With the cohort left, the next check stops tracing, unregisters, deletes the file and returns
  // to Idle. Later checks log nothing at all.
  reporter->CheckAndUploadIfNeeded();
  EXPECT_EQ(m_log.Count("ETL: Feature disabled dynamically, shutting down"), 1u);
  EXPECT_FALSE(reporter->IsTracing());
  EXPECT_EQ(reporter->GetState(), EtlLogReporter::Idle);
  EXPECT_FALSE(AutoLogger::IsRegistered("S1"));
  EXPECT_FALSE(std::filesystem::exists(HostOf(kReporterFile)));
  // Later ticks do nothing.
  m_log.Clear();
  reporter->CheckAndUploadIfNeeded();
  EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(EtlLogReporterTest, TheFirstTickWaitsForTheRestOfTheInterval) {
  // The interval is 86400 s, and the first delay is the rest of it since the last upload: 1 hour
  // ago gives (86400 - 3600) × 1000 = 82,800,000 ms. Two days ago or never gives 0, and a time 1
  // hour ahead gives the full 86,400,000 ms.
  const struct {
    std::int64_t lastUpload;  // seconds from now; 0 for never
    std::uint64_t delayMs;    // less the time the test itself takes
  } cases[] = {
      {-3600, 82800000},
      {-2 * 86400, 0},
      {0, 0},
      {3600, 86400000},
  };
  // Outside the cohort, a tick that fires at once only ends the reporter's (idle) tracing.
  m_inCohort = false;
  for (const auto& c : cases) {
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    GetAppSettingsStorage().Set("EtlReporter.SystemProcessValidation.LastUploadTime",
                                static_cast<std::uint64_t>(c.lastUpload == 0 ? 0 : now + c.lastUpload));
    auto reporter = MakeReporter();
    m_log.Clear();
    reporter->StartPeriodicUpload();
    reporter->StopPeriodicUpload();
    // The delay starts at the maximum, so a missing timer log line fails the EXPECT_LE below.
    std::uint64_t delay = ~0ull;
    for (const auto& line : m_log.Lines())
      if (std::sscanf(line.message.c_str(), "ETL: Starting periodic upload timer (interval=86400s, initialDelay=%" SCNu64
                                            "ms) for 'S1'",
                      &delay) == 1)
        break;
    EXPECT_LE(delay, c.delayMs) << c.lastUpload;
    // The lower bound allows 3 s between reading `now` here and the reporter reading the clock.
    EXPECT_GE(delay + 3000, c.delayMs) << c.lastUpload;
    EXPECT_EQ(m_log.Count("ETL: Stopping periodic upload timer for 'S1'"), 1u);
  }
}

TEST_F(EtlLogReporterTest, CleanupRemovesSessionDescriptionAndFile) {
  auto reporter = MakeReporter();
  reporter->StartTrace();
  // Destroying the reporter leaves the session running, the description registered and the file on
  // disk, which gives cleanup something to remove.
  reporter.reset();  // the session outlives its reporter
  CleanupEtlTrace("LuaCrash", L"S1", kReporterSession, kReporterFile);
  EXPECT_EQ(m_log.Count("ETL LuaCrash: Cleaning up trace resources"), 1u);
  EXPECT_EQ(m_log.Count("ETL LuaCrash: Deleting orphaned ETL file"), 1u);
  EXPECT_TRUE(Platform::EventTrace::ListSessions().empty());
  EXPECT_FALSE(AutoLogger::IsRegistered("S1"));
  EXPECT_FALSE(std::filesystem::exists(HostOf(kReporterFile)));
  // Nothing left: nothing to do, nothing to warn about.
  m_log.Clear();
  CleanupEtlTrace("LuaCrash", L"S1", kReporterSession, kReporterFile);
  // A second cleanup finds nothing left and must log no warning.
  for (const auto& line : m_log.Lines()) EXPECT_NE(line.level, Logging::LogSeverity::Warning) << line.message;
}

}  // namespace
}  // namespace Velqa::Tarvex

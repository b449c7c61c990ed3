// The trace sessions of the installed, running service: the reporter of a cohort
// traces into the system's temporary folder under path protection, registered as
// an AutoLogger, its session outlives the service and ends when the machine
// leaves the cohort; a reporter outside its cohort removes what an earlier run
// left; "uninstallSdk" removes them all.
#include <ctime>
#include <regex>

#include "cli/tests/tarvex_exe_fixture.h"
#include "health/auto_logger.h"
#include "health/etl_trace.h"
#include "platform/testing/telemetry_services.h"
#include "platform/testing/trace_files.h"
#include "platform/tracing/event_trace.h"
#include "telemetry_sdk/core/tests/read_archive.h"

namespace {

using namespace TarvexExe;
using namespace Platform::Testing;
namespace fs = std::filesystem;

const std::wstring kValidationSession = L"TvxSystemProcessValidation_7B2C8F4A-E1D3-4A5B-9C6E-8F1A2B3C4D5E";
const std::wstring kLuaSession = L"TvxLuaCrash_75FE3017-EC86-4446-BFB8-E9938BA74500";
const GUID kLuaGuid{0x75FE3017, 0xEC86, 0x4446, {0xBF, 0xB8, 0xE9, 0x93, 0x8B, 0xA7, 0x45, 0x00}};
const GUID kValidationProvider{0xACB3D9BC, 0x3E5F, 0x4732, {0x98, 0xA3, 0xBC, 0x54, 0x6F, 0xD5, 0x6E, 0xDD}};
const std::wstring kValidationFile = L"C:\\Windows\\SystemTemp\\TvxSystemProcessValidation.etl";
const std::wstring kLuaFile = L"C:\\Windows\\SystemTemp\\TvxLuaCrash.etl";
const GUID kValidationGuid{0x7B2C8F4A, 0xE1D3, 0x4A5B, {0x9C, 0x6E, 0x8F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};

// The test's own provider of the validation session's GUID.
struct TestProvider {
  std::mutex mutex;
  TRACEHANDLE logger = 0;
  TRACEHANDLE registration = 0;

  static ULONG WINAPI Control(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
    auto* self = static_cast<TestProvider*>(context);
    *size = 0;
    std::lock_guard lock(self->mutex);
    self->logger = code == WMI_ENABLE_EVENTS ? GetTraceLoggerHandle(buffer) : 0;
    return 0;
  }
  TRACEHANDLE Logger() {
    std::lock_guard lock(mutex);
    return logger;
  }
  ~TestProvider() {
    if (registration) UnregisterTraceGuids(registration);
  }
};

class TraceSessionsPipeTest : public RunningServiceTest {
 protected:
  fs::path Host(const std::wstring& path) {
    fs::path host;
    EXPECT_TRUE(Platform::ToHostPath(path, host));
    return host;
  }
  // The number the pattern captures in its last matching line of the log; -1 when none matches.
  std::int64_t LastLoggedNumber(const std::string& pattern) {
    const std::regex matching(pattern);
    std::int64_t number = -1;
    for (const std::string& line : LogMessages(Log()))
      if (std::smatch match; std::regex_match(line, match, matching)) number = std::stoll(match[1]);
    return number;
  }
  std::string Sessions() {
    ChildProcess tool(BuildBinFolder() / "tracelog.exe", {"list"});
    std::string listing = tool.ReadAll();
    EXPECT_EQ(tool.Wait(), 0);
    return listing;
  }
};

TEST_F(TraceSessionsPipeTest, TheReporterOfTheCohortTracesAndTheOtherCleansUp) {
  SetConfig("SystemProcessValidation.CohortMax", 1000);
  SetConfig("SystemProcessValidation.UploadIntervalSec", 30);
  SetConfig("LuaCrash.CohortMax", 0);
  // What an earlier run of the Lua reporter left: its session, description and file.
  fs::create_directories(Host(L"C:\\Windows\\SystemTemp"));
  Velqa::Tarvex::EtlTraceConfig lua;
  lua.sessionName = kLuaSession;
  lua.guid = kLuaGuid;
  lua.logFile = kLuaFile;
  Velqa::Tarvex::EtlTrace leftover(lua);
  leftover.Start();
  ASSERT_TRUE(leftover.IsRunning());
  Velqa::Tarvex::AutoLoggerConfig description;
  description.sessionName = Platform::ToUtf8(kLuaSession);
  description.logFilePath = kLuaFile;
  ASSERT_TRUE(Velqa::Tarvex::AutoLogger::Register(description));

  TestProvider provider;
  TRACE_GUID_REGISTRATION registration{&kValidationProvider, nullptr};
  ASSERT_EQ(RegisterTraceGuidsW(&TestProvider::Control, &provider, &kValidationProvider, 1, &registration, nullptr,
                                nullptr, &provider.registration),
            0u);

  DataCollectionFake collection;
  collection.AcceptEveryFile();
  SetConfig("Telemetry.DcsUrl.Production", collection.EventsUrl());
  // Process protection, on by default, would refuse the stop.
  fs::create_directories(SettingsFile().parent_path());
  WriteFileNow(SettingsFile(), R"({"ProcessProtection": false})");
  Start("0.02");  // the 30 s interval becomes 0.6 s
  ASSERT_TRUE(WaitForLogLine(Log(), "ETL LuaCrash: Feature disabled \\(CohortMax=0\\)")) << ReadText(Log());
  ASSERT_TRUE(WaitForLogLine(Log(), "ETL: Starting periodic upload timer \\(interval=30s, initialDelay=0ms\\) for "
                                    "'TvxSystemProcessValidation_.*'"))
      << ReadText(Log());

  const std::string listing = Sessions();
  EXPECT_NE(listing.find("Session " + Platform::ToUtf8(kValidationSession)), std::string::npos) << listing;
  EXPECT_NE(listing.find("LogFile C:\\Windows\\SystemTemp\\TvxSystemProcessValidation.etl"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("Provider {ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD} Level 3 MatchAny 0x800000"),
            std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("TvxLuaCrash"), std::string::npos) << listing;
  EXPECT_EQ(Velqa::Tarvex::AutoLogger::GetConfigVersion(Platform::ToUtf8(kValidationSession)), 2u);
  EXPECT_FALSE(Velqa::Tarvex::AutoLogger::IsRegistered(Platform::ToUtf8(kLuaSession)));
  EXPECT_FALSE(fs::exists(Host(kLuaFile)));

  // The real-time module kept the file from changes while the session started.
  std::vector<std::string> protectedPaths;
  for (const auto& args : RealtimeJournalCalls(m_root.DriveC(), "RtpProtectPathFromModificationV3"))
    if (args[0].asInt() == 2) protectedPaths.push_back(args[1].asString());
  EXPECT_NE(std::find(protectedPaths.begin(), protectedPaths.end(), Platform::ToUtf8(kValidationFile)),
            protectedPaths.end());

  // The session enabled the test's provider; its events land in the session's file.
  for (int i = 0; i < 200 && provider.Logger() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const TRACEHANDLE logger = provider.Logger();
  ASSERT_NE(logger, 0u);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(TraceMessage(logger, 0, &kValidationProvider, 1, &i, sizeof i, nullptr), 0u);
  // Ticks come: the first that counts ten or more uploads the file. One may fall
  // among the writes and count fewer than twelve.
  ASSERT_TRUE(WaitForLogLine(Log(), "SystemProcessValidation: ETL file uploaded successfully \\(1[0-2] events\\)"))
      << ReadText(Log());
  const auto counted = static_cast<std::uint64_t>(
      LastLoggedNumber("SystemProcessValidation: ETL file uploaded successfully \\((\\d+) events\\)"));
  EXPECT_TRUE(WaitForLogLine(Log(), "SystemProcessValidation: ETL file contains " + std::to_string(counted) + " events"));
  const auto uploaded = collection.UploadedFiles();
  ASSERT_TRUE(uploaded.count("tvx_error.json")) << collection.Events().size() << " events";
  const Json::Value metadata = ParseJson(uploaded.at("tvx_error.json"));
  EXPECT_EQ(metadata["version"], 1);
  EXPECT_EQ(metadata["module_name"], "tarvex");
  EXPECT_EQ(metadata["reason"], "SystemProcessValidation ETL upload");
  EXPECT_EQ(metadata["count"], 1);
  EXPECT_EQ(metadata["type"], 1);
  ASSERT_TRUE(uploaded.count("logs.tar.zst"));
  const std::string& archive = uploaded.at("logs.tar.zst");
  const auto entries = Velqa::Telemetry::Testing::ReadArchive({archive.begin(), archive.end()});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "TvxSystemProcessValidation.etl");
  // The file as uploaded: what was counted, and what came before the session stopped.
  const std::wstring copy = L"C:\\Windows\\SystemTemp\\uploaded.etl";
  WriteFileNow(Host(copy), entries[0].data);
  const std::uint64_t archived = Platform::Testing::CountTraceEvents(copy);
  EXPECT_GE(archived, counted);
  EXPECT_LE(archived, 12u);
  const auto uploadTime = ParseJson(ReadText(SettingsFile()))["EtlReporter.SystemProcessValidation.LastUploadTime"];
  EXPECT_LE(std::abs(static_cast<double>(uploadTime.asUInt64()) - static_cast<double>(std::time(nullptr))), 60.0)
      << uploadTime;
  // The session runs again, into a new file.
  for (int i = 0; i < 600 && Sessions().find("Session " + Platform::ToUtf8(kValidationSession)) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(Host(kValidationFile)));
  EXPECT_EQ(Platform::Testing::CountTraceEvents(kValidationFile), 0u);

  // The stop ends the upload timer only: the session outlives the service.
  ASSERT_EQ(Sc({"stop", "TarvexService"}).first, 0);
  ASSERT_TRUE(IsGone(WaitUntilGone(m_service.get())));
  m_pid = 0;
  EXPECT_TRUE(InOrder(LogMessages(Log()), {"The service is stopping\\.",
                                           "ETL: Stopping periodic upload timer for 'TvxSystemProcessValidation_.*'"}))
      << ReadText(Log());
  EXPECT_NE(Sessions().find("Session " + Platform::ToUtf8(kValidationSession)), std::string::npos) << ReadText(Log());
  EXPECT_TRUE(Velqa::Tarvex::AutoLogger::IsRegistered(Platform::ToUtf8(kValidationSession)));

  // Started again 10 s after an upload, the first tick waits for the rest of the interval.
  Json::Value state = ParseJson(ReadText(SettingsFile()));
  const std::time_t lastUpload = std::time(nullptr) - 10;
  state["EtlReporter.SystemProcessValidation.LastUploadTime"] = Json::UInt64(lastUpload);
  WriteFileNow(SettingsFile(), state.toStyledString());
  fs::remove(Log());
  ::setenv("TARVEX_TIME_SCALE", "0.02", 1);
  m_pid = StartRunning(m_service.get());
  ::unsetenv("TARVEX_TIME_SCALE");
  ASSERT_NE(m_pid, 0u) << ReadText(Log());
  const char* timerStarted = "ETL: Starting periodic upload timer \\(interval=30s, initialDelay=(\\d+)ms\\) "
                             "for 'TvxSystemProcessValidation_.*'";
  ASSERT_TRUE(WaitForLogLine(Log(), timerStarted)) << ReadText(Log());
  // A slow start eats into the rest: the delay lies between what was left when the
  // upload time was written and what was left once the line was seen.
  const std::time_t seen = std::time(nullptr);
  const std::int64_t delay = LastLoggedNumber(timerStarted);
  EXPECT_LE(delay, 20000) << ReadText(Log());
  EXPECT_GE(delay, 30000 - (seen - lastUpload + 1) * 1000) << ReadText(Log());
  EXPECT_TRUE(WaitForLogLine(Log(), "SystemProcessValidation: Trace session already running, reconnecting"))
      << ReadText(Log());

  // Taken out of the cohort while it runs, the reporter ends its session at the next tick.
  SetConfig("SystemProcessValidation.CohortMax", 0);
  EXPECT_TRUE(WaitForLogLine(Log(), "ETL: Feature disabled dynamically, shutting down")) << ReadText(Log());
  EXPECT_EQ(Sessions().find("TvxSystemProcessValidation"), std::string::npos);
  EXPECT_FALSE(Velqa::Tarvex::AutoLogger::IsRegistered(Platform::ToUtf8(kValidationSession)));
  EXPECT_FALSE(fs::exists(Host(kValidationFile)));
}


TEST_F(TraceSessionsPipeTest, UninstallSdkTakesDownEverySession) {
  ASSERT_TRUE(CreateTarvexService());  // installed, not running
  fs::create_directories(Host(L"C:\\Windows\\SystemTemp"));
  const struct {
    std::wstring name;
    GUID guid;
    std::wstring file;
    bool described;
  } sessions[] = {
      {kValidationSession, kValidationGuid, kValidationFile, true},
      {kLuaSession, kLuaGuid, kLuaFile, true},
      {L"TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5", GUID{}, L"C:\\Windows\\SystemTemp\\TvxTrace.etl", false},
  };
  for (const auto& session : sessions) {
    Velqa::Tarvex::EtlTraceConfig config;
    config.sessionName = session.name;
    config.guid = session.guid;
    config.logFile = session.file;
    Velqa::Tarvex::EtlTrace trace(config);
    trace.Start();
    ASSERT_TRUE(trace.IsRunning());
    if (!session.described) continue;
    Velqa::Tarvex::AutoLoggerConfig description;
    description.sessionName = Platform::ToUtf8(session.name);
    description.logFilePath = session.file;
    ASSERT_TRUE(Velqa::Tarvex::AutoLogger::Register(description));
  }

  ChildProcess program(Program(), {"uninstallSdk"});
  program.ReadAll();
  program.Wait();
  EXPECT_TRUE(Platform::EventTrace::ListSessions().empty()) << Sessions();
  for (const auto& session : sessions) {
    if (!session.described) continue;
    EXPECT_FALSE(Velqa::Tarvex::AutoLogger::IsRegistered(Platform::ToUtf8(session.name)));
    EXPECT_FALSE(fs::exists(Host(session.file))) << Platform::ToUtf8(session.file);
  }
}

}  // namespace

/*
 * Tests the ETL trace session wrapper inside the emulated system root: starting, stopping,
 * rotating log files, enabling providers and deleting session files. The fixture gives each test a
 * fresh temporary root and a log capture. Most checks read both the files under C:\Logs and the
 * captured log lines. Sessions are looked up by name, so a second object with the same name, even
 * one in another process, acts on the session the first object started. The free helpers map
 * Windows paths to host paths so the standard library can inspect what the trace code wrote.
 */
#include "health/etl_trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/testing/log_capture.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

constexpr GUID kTraceSessionGuid{0x1D2C3B4A, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr GUID kProviderOne{0xACB3D9BC, 0x3E5F, 0x4732, {0x98, 0xA3, 0xBC, 0x54, 0x6F, 0xD5, 0x6E, 0xDD}};
constexpr GUID kProviderThree{0x8E4E57E8, 0xB15A, 0x496F, {0xAD, 0xA7, 0xD3, 0x9F, 0x0B, 0x66, 0x61, 0x0D}};

// Maps a Windows path into the temporary root; a failed mapping is recorded as a test failure
// rather than aborting the test.
std::filesystem::path Host(const std::wstring& path) {
  std::filesystem::path host;
  EXPECT_TRUE(Platform::ToHostPath(path, host));
  return host;
}

// Reads the whole file in binary mode; a missing file reads as an empty string.
std::string Content(const std::wstring& path) {
  std::ifstream in(Host(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::wstring& path, const std::string& content) {
  // Truncates first so a shorter text never leaves the tail of an older one behind.
  std::ofstream(Host(path), std::ios::binary | std::ios::trunc) << content;
}

bool Exists(const std::wstring& path) { return std::filesystem::exists(Host(path)); }

class EtlTraceTest : public ::testing::Test {
 protected:
  // Sessions here log into C:\Logs, so the folder is made before each test.
  void SetUp() override { std::filesystem::create_directories(Host(L"C:\\Logs")); }

  Platform::Testing::TempSystemRoot m_root;
  Logging::Testing::LogCapture m_log;
};

TEST_F(EtlTraceTest, StartingARunningSessionChangesNothing) {
  EtlTrace first(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
  first.Start();
  ASSERT_TRUE(first.IsRunning());
  EXPECT_EQ(m_log.Count("ETL: Trace session 'S1' started successfully (maxSize=8MB, flush=1s)"), 1u);
  const std::string before = Content(L"C:\\Logs\\S1.etl");
  const auto written = std::filesystem::last_write_time(Host(L"C:\\Logs\\S1.etl"));

  // A second object with the same name must find the running session instead of creating or
  // rotating a file: StartSession returns 0, the file's bytes and write time stay the same, and no
  // first rolling copy (S11.etl) appears.
  EtlTrace second(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
  EXPECT_EQ(second.StartSession(), 0u);
  EXPECT_EQ(m_log.Count("ETL: Trace session 'S1' is already running. Nothing to start"), 1u);
  EXPECT_EQ(Content(L"C:\\Logs\\S1.etl"), before);
  EXPECT_EQ(std::filesystem::last_write_time(Host(L"C:\\Logs\\S1.etl")), written);
  EXPECT_FALSE(Exists(L"C:\\Logs\\S11.etl"));
  // Stopping through the second object ends the session the first one started, since sessions are
  // matched by name.
  second.Stop();
  EXPECT_FALSE(first.IsRunning());
}

TEST_F(EtlTraceTest, AnAppendFileIsRotatedBeyondThreeQuartersOfItsMaximum) {
  // 6291456 bytes is exactly three quarters of the 8 MB maximum (8388608 × 3 / 4); a file of that
  // size is kept, and one byte more is rotated to T1.etl.
  for (const auto& [size, rotated] : {std::pair<std::uintmax_t, bool>{6291456, false}, {6291457, true}}) {
    // The folder is rebuilt each round so a T1.etl left from the previous size cannot satisfy the
    // check.
    std::filesystem::remove_all(Host(L"C:\\Logs"));
    std::filesystem::create_directories(Host(L"C:\\Logs"));
    EtlTrace trace(L"T", kTraceSessionGuid, L"C:\\Logs\\T.etl", 1);
    trace.Start();
    // The first start and stop only produce a real log file to grow.
    trace.Stop();
    // A file of the session's own format, grown to the size under test.
    std::filesystem::resize_file(Host(L"C:\\Logs\\T.etl"), size);
    trace.Start();
    EXPECT_TRUE(trace.IsRunning()) << size;
    EXPECT_EQ(Exists(L"C:\\Logs\\T1.etl"), rotated) << size;
    // The rotated copy keeps every byte, and the restarted session's file is no larger than the
    // old one.
    if (rotated) EXPECT_EQ(std::filesystem::file_size(Host(L"C:\\Logs\\T1.etl")), size);
    EXPECT_EQ(std::filesystem::file_size(Host(L"C:\\Logs\\T.etl")) > size, false) << size;
    trace.Stop();
  }
}

TEST_F(EtlTraceTest, AFailedStartRotatesOnlyAnAppendFile) {
  // Only mode 0 rotates after the failure: the folder blocking T.etl is moved to T1.etl and the
  // retried start succeeds, so one failure is logged. With mode 1 nothing is moved, the retry
  // fails as well, and both the start failure and the restart failure are logged.
  for (const std::uint32_t mode : {0u, 1u}) {
    std::filesystem::remove_all(Host(L"C:\\Logs"));
    // A folder where the file should be: the first start fails.
    std::filesystem::create_directories(Host(L"C:\\Logs\\T.etl"));
    EtlTraceConfig config;
    config.sessionName = L"T";
    config.logFile = L"C:\\Logs\\T.etl";
    config.mode = mode;
    EtlTrace trace(config);
    trace.Start();
    EXPECT_EQ(m_log.Count("ETL: Failed to start trace. Status:"), mode == 0 ? 1u : 2u) << mode;
    if (mode == 0) {
      EXPECT_TRUE(std::filesystem::is_directory(Host(L"C:\\Logs\\T1.etl")));
      EXPECT_TRUE(trace.IsRunning());
    } else {
      EXPECT_FALSE(Exists(L"C:\\Logs\\T1.etl"));
      EXPECT_FALSE(trace.IsRunning());
      EXPECT_EQ(m_log.Count("ETL: Failed to restart trace. Status:"), 1u);
    }
    trace.Stop();
  }
}

TEST_F(EtlTraceTest, RollingFiles) {
  // The copy number goes before the last extension of the file name; a dot in a folder name is not
  // an extension, so a name without one gets the number appended.
  EXPECT_EQ(GetRollingFileName(L"C:\\Logs\\TvxTrace.etl", 2), L"C:\\Logs\\TvxTrace2.etl");
  EXPECT_EQ(GetRollingFileName(L"C:\\Logs\\a.b.etl", 1), L"C:\\Logs\\a.b1.etl");
  EXPECT_EQ(GetRollingFileName(L"C:\\Logs.d\\trace", 3), L"C:\\Logs.d\\trace3");

  const std::wstring path = L"C:\\Logs\\T.etl";
  // All there, then copy 1 missing.
  for (const bool withCopy1 : {true, false}) {
    Write(path, "file");
    if (withCopy1) Write(GetRollingFileName(path, 1), "one");
    else std::filesystem::remove(Host(GetRollingFileName(path, 1)));
    Write(GetRollingFileName(path, 2), "two");
    Write(GetRollingFileName(path, 3), "three");
    // With a limit of 3, each file moves one place up (base to 1, 1 to 2, 2 to 3) and the old copy
    // 3 is dropped; when copy 1 is missing, slot 2 stays empty while copy 2 still moves to 3.
    RotateRollingFiles(path, 3);
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(Content(GetRollingFileName(path, 1)), "file");
    EXPECT_EQ(Exists(GetRollingFileName(path, 2)), withCopy1);
    if (withCopy1) EXPECT_EQ(Content(GetRollingFileName(path, 2)), "one");
    EXPECT_EQ(Content(GetRollingFileName(path, 3)), "two");
  }
  // Each round logs one removal, of copy 3, and one rename, of the base file.
  EXPECT_EQ(m_log.Count("ETL: Remove rolling file"), 2u);
  EXPECT_EQ(m_log.Count("ETL: Rename rolling file from C:\\Logs\\T.etl to C:\\Logs\\T1.etl"), 2u);
}

TEST_F(EtlTraceTest, StoppingWhatDoesNotRun) {
  // Stopping an absent session is not an error: both the free function and a never-started object
  // return 0, each with its own message.
  EXPECT_EQ(StopTraceSession(L"S1", kTraceSessionGuid), 0u);
  EXPECT_EQ(m_log.Count("ETL: No trace session 'S1' found. Nothing to stop"), 1u);
  EtlTrace trace(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
  EXPECT_EQ(trace.StopSession(), 0u);
  EXPECT_EQ(m_log.Count("ETL: Trace session is not running. Nothing to stop"), 1u);
}

TEST_F(EtlTraceTest, EnablingStopsAtTheFirstFailure) {
  EtlTrace trace(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
  // Before Start there is no session to attach to, so enabling fails with status 4201 and records
  // no provider.
  trace.EnableProviders({{kProviderOne, 3, 1}});
  EXPECT_EQ(m_log.Count("ETL: Failed to enable trace provider. Status: 4201"), 1u);
  EXPECT_TRUE(trace.EnabledProviders().empty());

  trace.Start();
  m_log.Clear();
  // The null GUID names no provider: the system refuses it.
  trace.EnableProviders({{kProviderOne, 3, 0x800000}, {GUID{}, 4, 1}, {kProviderThree, 4, 0xFFFFFFFF}});
  // Enabling stops at the null GUID. The first provider stays enabled and the refusal is logged
  // with 87. The third provider is never tried, so its GUID never appears in the log.
  ASSERT_EQ(trace.EnabledProviders().size(), 1u);
  EXPECT_EQ(trace.EnabledProviders()[0].guid, kProviderOne);
  EXPECT_EQ(m_log.Count("ETL: Starting trace provider {ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD} with level=3 "
                        "flags=0x800000"),
            1u);
  EXPECT_EQ(m_log.Count("ETL: EnableTrace failed with 87 for provider {00000000-0000-0000-0000-000000000000}"), 1u);
  EXPECT_EQ(m_log.Count("ETL: Failed to enable trace provider. Status: 87"), 1u);
  EXPECT_EQ(m_log.Count("{8E4E57E8"), 0u);
  // The system's own session list confirms exactly one session, holding only the first provider.
  const auto sessions = Platform::EventTrace::ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].providers.size(), 1u);

  // Stop disables the enabled provider, logging it, before ending the session, and empties the
  // list.
  trace.Stop();
  EXPECT_EQ(m_log.Count("ETL: Stopping trace provider {ACB3D9BC-3E5F-4732-98A3-BC546FD56EDD}"), 1u);
  EXPECT_TRUE(trace.EnabledProviders().empty());
  EXPECT_FALSE(trace.IsRunning());
}

TEST_F(EtlTraceTest, ASessionStartedByOneProcessIsStoppedByAnother) {
  // fork runs the start in a separate process, so the parent's object shares nothing with the one
  // that started the session.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child ends with _exit, so neither trace's destructor nor the fixture's teardown runs
    // there; its exit code tells the parent whether the start worked.
    EtlTrace trace(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
    trace.Start();
    ::_exit(trace.IsRunning() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A fresh object in the parent finds the session by name and can stop it.
  EtlTrace trace(L"S1", kTraceSessionGuid, L"C:\\Logs\\S1.etl", 1);
  EXPECT_TRUE(trace.IsRunning());
  trace.Stop();
  EXPECT_FALSE(trace.IsRunning());
}

TEST_F(EtlTraceTest, ALogPathTooLongForThePropertiesIsRefused) {
  const std::wstring longPath = L"C:\\Logs\\" + std::wstring(1020, L'x') + L".etl";
  EtlTrace trace(L"S1", kTraceSessionGuid, longPath, 1);
  EXPECT_EQ(trace.StartSession(), 87u);
  EXPECT_EQ(m_log.Count("ETL: Log file path of trace session 'S1' is too long (1032 UTF-16 units)"), 1u);
  EXPECT_FALSE(trace.IsRunning());
}

TEST_F(EtlTraceTest, RemovingTheUpdateTraceFiles) {
  EtlTraceConfig config;
  config.sessionName = L"TvxTrace_ADCBB346-B508-4FCD-AE63-CC27DB861FA5";
  config.logFile = L"C:\\Logs\\TvxTrace.etl";
  EtlTrace trace(config);
  trace.Start();
  ASSERT_TRUE(trace.IsRunning());
  for (unsigned n = 1; n <= 3; ++n) Write(GetRollingFileName(config.logFile, n), "old");
  Write(GetRollingFileName(config.logFile, 4), "kept");
  // RemoveTraceSessionFiles stops the running session and deletes the base file and rolling copies
  // 1 to 3, while copy 4 survives; each of the four deletions is logged.
  RemoveTraceSessionFiles(config.logFile);
  EXPECT_FALSE(trace.IsRunning());
  for (unsigned n = 1; n <= 3; ++n) EXPECT_FALSE(Exists(GetRollingFileName(config.logFile, n)));
  EXPECT_FALSE(Exists(config.logFile));
  EXPECT_TRUE(Exists(GetRollingFileName(config.logFile, 4)));
  EXPECT_EQ(m_log.Count("ETL: Removing trace session file"), 4u);
}

}  // namespace
}  // namespace Velqa::Tarvex

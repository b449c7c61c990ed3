// The roads of a report through the started library, against the loopback
// stand-ins of both services: each case runs in an installed copy, so the
// endpoints come from its "Tarvex.json".
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/system_root.h"
#include "platform/testing/installed_copy.h"
#include "platform/testing/telemetry_services.h"
#include "telemetry_sdk/core/library.h"
#include "telemetry_sdk/core/report.h"
#include "telemetry_sdk/core/retention.h"
#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/tls_capture.h"
#include "telemetry_sdk/core/tests/creation_time.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::Testing::DataCollectionFake;
using Platform::Testing::ProtectionCloudFake;
using PublicReport = Library::TelemetryReport;

// Starts the real library inside an installed copy and reads back its working folder, log and
// encrypted data file through host paths. TearDown calls Uninit whenever the case ran in the copy,
// including after a case has already restarted the library.
class LibraryRoad : public Platform::Testing::InstalledCopyTest {
 protected:
  void TearDown() override {
    if (InCopy()) Uninit();
  }

  // These are the settings of DevelLibraryConfig except for the server type. Init receives the
  // member's address, and the refused-connection case reuses the member for its second Init.
  void Start(std::int32_t serverType) {
    config.workingDirectory = L"C:\\ProgramData\\Telemetry";
    config.loggingDirectory = L"C:\\Logs";
    config.productVersion = "1.2.3.4";
    config.productId = 7;
    config.clientType = 1;
    config.serverType = serverType;
    config.protectionCloudApiKey = "kpc-key";
    config.dataCollectionApiKey = "dcs-key";
    ASSERT_EQ(Init(&config), ErrorCode::Success);
  }

  // A path that cannot be mapped records a test failure and returns an empty path.
  static fs::path Host(const std::wstring& windowsPath) {
    fs::path host;
    EXPECT_TRUE(Platform::ToHostPath(windowsPath.c_str(), host));
    return host;
  }
  static fs::path WorkingFolder() { return Host(L"C:\\ProgramData\\Telemetry"); }
  // Each stored report is one subfolder of the working folder, so the count of names is the count
  // of reports. A missing folder gives an empty list through the error code instead of throwing.
  static std::vector<std::string> ReportFolders() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(WorkingFolder(), error))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
  static std::vector<std::string> Messages() {
    std::ifstream in(Host(L"C:\\Logs\\Qov.log"), std::ios::binary);
    return Testing::LibraryLog::MessagesOf({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  // Counts lines that begin with start; LoggedWith additionally requires part anywhere in the same
  // line.
  static std::size_t Logged(const std::string& start) {
    std::size_t count = 0;
    for (const auto& line : Messages()) count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
  }
  static std::size_t LoggedWith(const std::string& start, const std::string& part) {
    std::size_t count = 0;
    for (const auto& line : Messages())
      count += line.rfind(start, 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
    return count;
  }
  // A file of the machine with these bytes; its Windows path.
  static std::wstring MakeFile(const std::string& name, const std::string& bytes) {
    // The folder is created on demand. The temporary stream closes at the end of the statement, so
    // the bytes are on disk before the path is returned.
    const std::wstring path = L"C:\\Samples\\" + Utils::ToWideString(name);
    fs::create_directories(Host(L"C:\\Samples"));
    std::ofstream(Host(path), std::ios::binary) << bytes;
    return path;
  }
  static std::string Sha256Of(const std::string& bytes) {
    // 64 hex digits plus the terminating zero.
    char hex[65] = {};
    EXPECT_EQ(Utils::Sha256Hex(bytes.data(), bytes.size(), hex), 0u);
    return hex;
  }
  template <typename Condition>
  static bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 20s) {
    // Returns true as soon as the condition holds. It returns false only when a failed check finds
    // the limit already passed, polling every 20 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The transfer history of the library's data file, as its plain JSON text.
  static std::string DataFileText() {
    std::ifstream in(WorkingFolder() / "data", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> buffer(bytes.begin(), bytes.end());
    // DecryptBuffer works in place on the bytes; on failure a marker string is returned that none
    // of the searches can match.
    return DecryptBuffer(buffer) == ErrorCode::Success ? std::string(buffer.begin(), buffer.end()) : "<unreadable>";
  }

  InitConfig config;
};

TEST_F(LibraryRoad, AnAsynchronousReportIsSentByTheNextPass) {
  if (!InCopy()) return;
  DataCollectionFake service;
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": ")" + service.EventsUrl() + R"("})");
  const std::string bytes = "a crash log line\r\n";
  // The fake accepts the event for this file's hash, so the pass goes on to upload the bytes and
  // then removes the report folder.
  service.AnswerEvent(200, service.AcceptingAnswer({Sha256Of(bytes)}));
  Start(3);

  PublicReport report(5, 1);
  ASSERT_EQ(report.AddFile(MakeFile("crash.log", bytes).c_str(), DataType::Generic, nullptr, false, 0, 0),
            ErrorCode::Success);
  ASSERT_EQ(report.SubmitAsync(), ErrorCode::Success);
  ASSERT_TRUE(WaitUntil([&] { return ReportFolders().empty() && service.Uploads().size() == 1; }));
  EXPECT_EQ(service.Events().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].body, bytes);
  EXPECT_EQ(LoggedWith("[i] [Report ", "] SubmitAsync scheduled a report, category: Reports/"), 1u);
  // The history is written after the upload, so it is polled for; entries are keyed by
  // category/subcategory, here 5/1.
  EXPECT_TRUE(WaitUntil([] { return DataFileText().find("\"5/1\":[") != std::string::npos; }))
      << DataFileText();
  // After a successful send the pass rearms its timer at 7200000 ms, two hours, and reports one
  // submitted report.
  EXPECT_TRUE(WaitUntil([] { return LoggedWith("[i] [Submit] Timer reset to 7200000 ms", "submitted = 1,") == 1; }));
}

TEST_F(LibraryRoad, ASynchronousReportIsSentAtOnceAndARepeatedFileOnce) {
  if (!InCopy()) return;
  DataCollectionFake service;
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": ")" + service.EventsUrl() + R"("})");
  const std::string bytes = R"({"scan":"done"})";
  const std::string sha = Sha256Of(bytes);
  service.AnswerEvent(200, service.AcceptingAnswer({sha}));
  Start(3);

  PublicReport report(5, 1);
  const std::wstring file = MakeFile("scan.json", bytes);
  ASSERT_EQ(report.AddFile(file.c_str(), DataType::JSON, nullptr, false, 0, 0), ErrorCode::Success);
  // The same file is added twice, giving two entries with one hash. Submission drops the repeat
  // with a single warning, so only one upload arrives.
  ASSERT_EQ(report.AddFile(file.c_str(), DataType::JSON, nullptr, false, 0, 0), ErrorCode::Success);
  // InternalSync finishes the send within its 120000 ms before returning, so the checks that
  // follow need no polling.
  EXPECT_EQ(report.InternalSync(nullptr, 120000), ErrorCode::Success);
  EXPECT_TRUE(ReportFolders().empty());
  EXPECT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(Logged("[w] [submit] Found and removed repeated DCS entry, sha256 = " + sha), 1u);
  EXPECT_EQ(LoggedWith("[i] [Report ", "] InternalSync succeeded for report category: Reports/"), 1u);
}

TEST_F(LibraryRoad, AnExecutableGoesToTheProtectionCloudWithItsWholeSample) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  WriteConfig(R"({"Telemetry.KpcUrl.Production": ")" + cloud.QueryUrl() + R"("})");
  std::string sample(2 * 1024 * 1024, '\0');
  // Two MiB of a pattern taken mod 251, including NUL bytes. Finding the whole sample inside the
  // multipart body shows nothing was cut short.
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<char>(i * 7 % 251);
  const std::string sha = Sha256Of(sample);
  // The scripted answer asks for an upload, so the executable takes one query and then one upload
  // of its bytes.
  cloud.Script(sha, {R"({"status":"UPLOAD","ttl":1,"upload_to":")" + cloud.UploadUrl() + R"("})"});
  Start(3);

  PublicReport report(3, 2);
  ASSERT_EQ(report.AddFile(MakeFile("setup.exe", sample).c_str(), DataType::Executable, nullptr, false, 0, 0),
            ErrorCode::Success);
  EXPECT_EQ(report.InternalSync(nullptr, 120000), ErrorCode::Success);
  EXPECT_EQ(cloud.Queries().size(), 1u);
  ASSERT_EQ(cloud.Uploads().size(), 1u);
  EXPECT_NE(cloud.Uploads()[0].body.find(sample), std::string::npos) << "the multipart sample is complete";
  EXPECT_TRUE(ReportFolders().empty());
}

TEST_F(LibraryRoad, ARefusedConnectionKeepsTheReportForTenMinutes) {
  if (!InCopy()) return;
  // A loopback endpoint on port 1, where the test name expects the connection to be refused.
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": "http://127.0.0.1:1/v1/events"})");
  Start(3);
  PublicReport report(5, 1);
  const std::string text = R"({"a":1})";
  ASSERT_EQ(report.AddData(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), DataType::JSON, "a.json",
                           nullptr, false, 0, 0),
            ErrorCode::Success);
  ASSERT_EQ(report.SubmitAsync(), ErrorCode::Success);
  const auto number = [](const std::string& line, const std::string& after) {
    const std::size_t at = line.find(after);
    // Returns −1 when the marker is absent, so a missing line fails the range checks below.
    return at == std::string::npos ? -1L : std::stol(line.substr(at + after.size()));
  };
  // The statistics and the rearm of the pass that met the refusal: about ten minutes.
  std::string statistics;
  std::string reset;
  const bool refused = WaitUntil([&] {
    for (const auto& line : Messages()) {
      if (line.rfind("[i] [Submit] Found category Reports/1 having reports count = 1", 0) == 0) statistics = line;
      if (line.rfind("[i] [Submit] Timer reset to ", 0) == 0) reset = line;
    }
    // Waiting ends only at a rearm line that reports the one found report with a delay above 1 ms.
    return reset.find("found reports = 1,") != std::string::npos && number(reset, "Timer reset to ") > 1;
  });
  ASSERT_TRUE(refused) << reset;
  const std::vector<std::string> folders = ReportFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::exists(WorkingFolder() / folders[0] / "data.dat")) << "still waiting";
  // Both the stored retry and the rearm must lie in (590000, 600000] ms, within ten seconds under
  // ten minutes.
  EXPECT_GT(number(statistics, "min retry = "), 590000) << statistics;
  EXPECT_LE(number(statistics, "min retry = "), 600000) << statistics;
  EXPECT_GT(number(reset, "Timer reset to "), 590000) << reset;
  EXPECT_LE(number(reset, "Timer reset to "), 600000) << reset;

  // A restart writes a new banner and finds the waiting report again.
  ASSERT_EQ(Uninit(), ErrorCode::Success);
  const std::string found = "[i] [Submit] Found category Reports/1 having reports count = 1";
  // Found lines are counted before the restart, so only a line written after the new Init
  // satisfies the wait.
  const std::size_t seen = Logged(found);
  ASSERT_EQ(Init(&config), ErrorCode::Success);
  EXPECT_TRUE(WaitUntil([&] { return Logged(found) > seen; }));
  // Two version banners in the one log file: the restart adds to the same log.
  EXPECT_EQ(Logged("Telemetry version v"), 2u);
}

TEST_F(LibraryRoad, ABurstOfWritesBesideTheExecutableReloadsTheSettingsOnce) {
  if (!InCopy()) return;
  Start(3);
  // The config file written below is not a readable container, so every reload it causes logs one
  // Config error, and these lines count the reloads.
  const auto reloads = [] { return Logged("[e] [Config] "); };
  const std::size_t before = reloads();
  for (int i = 0; i < 3; ++i) {
    Platform::Testing::WriteFileNow(ProgramFolder() / "tamlox.rdf", "not a container " + std::to_string(i));
    std::this_thread::sleep_for(250ms);
  }
  // Writes 250 ms apart keep the reload from happening, so it waits for the writes to stop.
  EXPECT_EQ(reloads(), before) << "no reload while the writes go on";
  ASSERT_TRUE(WaitUntil([&] { return reloads() > before; }));
  std::this_thread::sleep_for(1500ms);
  // 1.5 s more with no further error shows the whole burst caused one reload.
  EXPECT_EQ(reloads(), before + 1);
}

TEST_F(LibraryRoad, AStopEndsAStalledPassAndAStalledSynchronousReportAtOnce) {
  if (!InCopy()) return;
  Platform::Testing::LoopbackHttpServer server;
  // A TLS 1.3 server trusted through cabundle.pem beside the program. It stalls after the
  // handshake, so both transfers hang on open connections.
  server.EnableTls(TLS1_3_VERSION);
  std::ofstream(ProgramFolder() / "cabundle.pem", std::ios::binary | std::ios::trunc) << server.CaCertificatePem();
  server.StallAt(Platform::Testing::LoopbackHttpServer::Stall::AfterHandshake);
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": ")" + server.Url("/v1/events") + R"("})");
  Start(3);
  const std::string text = R"({"a":1})";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  PublicReport waiting(5, 1);
  ASSERT_EQ(waiting.AddData(bytes, text.size(), DataType::JSON, "a.json", nullptr, false, 0, 0), ErrorCode::Success);
  ASSERT_EQ(waiting.SubmitAsync(), ErrorCode::Success);
  PublicReport now(5, 2);
  ASSERT_EQ(now.AddData(bytes, text.size(), DataType::JSON, "b.json", nullptr, false, 0, 0), ErrorCode::Success);
  ErrorCode synchronous = ErrorCode::Success;
  std::thread sender([&] { synchronous = now.InternalSync(nullptr, 120000); });
  // Two registered sockets mean both the pass and the synchronous transfer are stuck; the result
  // is asserted only after the stop has run.
  const bool bothStalled = WaitUntil([] { return SocketRegistry::Instance().Entries().size() == 2; });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Uninit(), ErrorCode::Success);
  // Uninit must return within 2.5 s despite both stalled transfers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  sender.join();
  ASSERT_TRUE(bothStalled);
  // The synchronous report fails because its connection was closed under it.
  EXPECT_NE(synchronous, ErrorCode::Success);
  std::string closed;
  for (const auto& line : Messages())
    if (line.rfind("[i] [Uninit] OnStopEvent ", 0) == 0) closed = line;
  // The synchronous transfer watches no stop event: only the forced close ends it. The
  // pass's transfer watches the library's, which is set first, so it may end by itself.
  EXPECT_TRUE(closed == "[i] [Uninit] OnStopEvent closed 2 connections." ||
              closed == "[i] [Uninit] OnStopEvent closed 1 connections.")
      << closed;
  // Lifts the stall before the server goes out of scope.
  server.StallAt(Platform::Testing::LoopbackHttpServer::Stall::None);
}

TEST_F(LibraryRoad, TheFirstOverflowCheckDeletesTheOldestAndSendsItsSummary) {
  if (!InCopy()) return;
  ::setenv("TARVEX_TIME_SCALE", "0.01", 1);  // the first check may come after 0.6 s
  DataCollectionFake service;
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": ")" + service.EventsUrl() + R"("})");
  // The summary is fixed text, so its hash is known in advance and the fake accepts exactly this
  // upload, module_version included.
  const std::string summary =
      R"({"version":1,"module_name":"telemetry","module_version":"1.0.2609.2318","reason":"Overflow reports cleanup",)"
      R"("count":3,"type":3,"extra":{"deletedPerCategory":3,"deletedForTotalLimits":0,"bytesReclaimed":0,)"
      R"("exceededTotalCount":false,"exceededTotalSize":false,"topOffendingCategory":"5-1","topOffendingDeleted":3,)"
      R"("limits":{"maxPerCategory":500,"maxTotalReports":5000,"maxTotalSizeBytes":1073741824}}})";
  service.AnswerEvent(200, service.AcceptingAnswer({Sha256Of(summary)}));
  Start(3);
  // 503 reports still being written: the first check counts every state.
  std::vector<std::wstring> oldest;
  // 503 saved reports of 5/1 are three over the per-category limit of 500 given in the summary.
  // They are saved but never submitted.
  for (int i = 0; i < 503; ++i) {
    TelemetryReport::Impl writing(5, 1);
    ASSERT_EQ(writing.Save(), ErrorCode::Success);
    if (i < 3) oldest.push_back(writing.Directory(false));
  }
  // Backdating the first three folders by an hour makes them the oldest, the three the check
  // deletes.
  for (const std::wstring& folder : oldest) Testing::SetCreatedHoursAgo(folder, 1);
  // 700 ms passes the scaled 0.6 s. The empty report submitted next wakes the pass that runs the
  // check.
  std::this_thread::sleep_for(700ms);
  PublicReport wake(5, 2);
  ASSERT_EQ(wake.SubmitAsync(), ErrorCode::Success);

  // The pass walks 503 reports first, which takes a while on a loaded machine.
  ASSERT_TRUE(WaitUntil([&] { return service.Uploads().size() == 1; }, 120s));
  EXPECT_EQ(service.Uploads()[0].body, summary);
  for (const std::wstring& folder : oldest) EXPECT_FALSE(fs::exists(Host(folder)));
  // 500 remain, exactly the maxPerCategory in the summary's limits.
  EXPECT_TRUE(WaitUntil([] { return ReportFolders().size() == 500; }));
  EXPECT_FALSE(ShouldCheckOverflow()) << "the stamp holds the next check back for an hour";
  ::unsetenv("TARVEX_TIME_SCALE");
}

}  // namespace
}  // namespace Velqa::Telemetry

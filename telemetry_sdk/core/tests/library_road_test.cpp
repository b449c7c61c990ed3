// The roads of a report through the started library, against the loopback
// stand-ins of both services: each case runs in an installed copy, so the
// endpoints come from its "Tarvex.json".
#include <gtest/gtest.h>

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
#include "telemetry_sdk/core/telemetry_report.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::Testing::DataCollectionFake;
using Platform::Testing::ProtectionCloudFake;
using PublicReport = Library::TelemetryReport;

class LibraryRoad : public Platform::Testing::InstalledCopyTest {
 protected:
  void TearDown() override {
    if (InCopy()) Uninit();
  }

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

  static fs::path Host(const std::wstring& windowsPath) {
    fs::path host;
    EXPECT_TRUE(Platform::ToHostPath(windowsPath.c_str(), host));
    return host;
  }
  static fs::path WorkingFolder() { return Host(L"C:\\ProgramData\\Telemetry"); }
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
    const std::wstring path = L"C:\\Samples\\" + Utils::ToWideString(name);
    fs::create_directories(Host(L"C:\\Samples"));
    std::ofstream(Host(path), std::ios::binary) << bytes;
    return path;
  }
  static std::string Sha256Of(const std::string& bytes) {
    char hex[65] = {};
    EXPECT_EQ(Utils::Sha256Hex(bytes.data(), bytes.size(), hex), 0u);
    return hex;
  }
  template <typename Condition>
  static bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 20s) {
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
    return DecryptBuffer(buffer) == ErrorCode::Success ? std::string(buffer.begin(), buffer.end()) : "<unreadable>";
  }

  InitConfig config;
};

TEST_F(LibraryRoad, AnAsynchronousReportIsSentByTheNextPass) {
  if (!InCopy()) return;
  DataCollectionFake service;
  WriteConfig(R"({"Telemetry.DcsUrl.Devel": ")" + service.EventsUrl() + R"("})");
  const std::string bytes = "a crash log line\r\n";
  service.AnswerEvent(200, service.AcceptingAnswer({Sha256Of(bytes)}));
  Start(3);

  PublicReport report(5, 1);
  ASSERT_EQ(report.AddFile(MakeFile("crash.log", bytes).c_str(), DataType::Generic, nullptr, false, 0, 0),
            ErrorCode::Success);
  ASSERT_EQ(report.SubmitAsync(), ErrorCode::Success);
  ASSERT_TRUE(WaitUntil([&] { return ReportFolders().empty() && service.Uploads().size() == 1; }));
  EXPECT_EQ(service.Events().size(), 1u);
  EXPECT_EQ(service.Uploads()[0].body, bytes);
  EXPECT_TRUE(WaitUntil([] { return DataFileText().find("\"5/1\":[") != std::string::npos; }))
      << DataFileText();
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
  ASSERT_EQ(report.AddFile(file.c_str(), DataType::JSON, nullptr, false, 0, 0), ErrorCode::Success);
  EXPECT_EQ(report.InternalSync(nullptr, 120000), ErrorCode::Success);
  EXPECT_TRUE(ReportFolders().empty());
  EXPECT_EQ(service.Uploads().size(), 1u);
  EXPECT_EQ(Logged("[w] [submit] Found and removed repeated DCS entry, sha256 = " + sha), 1u);
}

TEST_F(LibraryRoad, AnExecutableGoesToTheProtectionCloudWithItsWholeSample) {
  if (!InCopy()) return;
  ProtectionCloudFake cloud;
  WriteConfig(R"({"Telemetry.KpcUrl.Production": ")" + cloud.QueryUrl() + R"("})");
  std::string sample(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<char>(i * 7 % 251);
  const std::string sha = Sha256Of(sample);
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

}  // namespace
}  // namespace Velqa::Telemetry

/*
 * Tests TelemetryConfig, which reads the signed script tamlox.rdf from the program folder of an
 * installed copy and runs it as Lua to get per-kind settings and limits, then checks reports
 * against them. The ScriptConfig fixture opens the library log and writes a config trusting a
 * fresh key pair. WriteScript packs a script into an encrypted container signed by any pair, so a
 * stranger's pair gives a script that must not load. Each test returns at once outside the
 * installed copy, and the last test checks the sample id kept in the registry.
 */
#include "telemetry_sdk/core/telemetry_config.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/container_file.h"
#include "common/tests/container_keys.h"
#include "platform/core/clock.h"
#include "platform/core/handles.h"
#include "platform/files/file.h"
#include "platform/testing/installed_copy.h"
#include "telemetry_sdk/core/crypto.h"
#include "telemetry_sdk/core/log.h"
#include "telemetry_sdk/core/process_state.h"
#include "telemetry_sdk/core/registry_names.h"
#include "telemetry_sdk/core/tests/example_settings.h"
#include "telemetry_sdk/core/tests/library_log.h"
#include "telemetry_sdk/core/utils.h"

namespace Velqa::Telemetry {
namespace {

// Runs in the installed copy: the script and "Tarvex.json" lie beside the program.
class ScriptConfig : public Platform::Testing::InstalledCopyTest {
 protected:
  void SetUp() override {
    InstalledCopyTest::SetUp();
    // Outside the installed copy nothing is opened, which is why TearDown closes the log only
    // under the same test.
    if (!InCopy()) return;
    TelemetryLogWriter::Instance().Open(L"C:\\Logs\\Qov.log");
    Trust(keys.publicKey);
  }
  void TearDown() override {
    if (InCopy()) TelemetryLogWriter::Instance().Close();
  }

  static void Trust(const std::string& publicKey) {
    Json::Value config;
    config[kScriptPublicKeySetting] = publicKey;
    // Stores the public key under kScriptPublicKeySetting in the config JSON that WriteConfig
    // writes.
    WriteConfig(Json::FastWriter().write(config));
  }
  static std::filesystem::path ScriptFile() { return ProgramFolder() / "tamlox.rdf"; }
  static void WriteScript(const std::string& text, const ContainerKeys::KeyPair& signer) {
    const auto bytes = EncryptedContainer::WriteContainer({{"Version", "1.0.0.7"}},
                                                          std::vector<unsigned char>(text.begin(), text.end()),
                                                          signer.privateKey, signer.publicKey);
    std::ofstream(ScriptFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Moves the script's last-write time, as a touch does.
  static void Touch(int secondsLater) {
    struct stat info {};
    ASSERT_EQ(::stat(ScriptFile().c_str(), &info), 0);
    // times[0] keeps the access time and times[1] moves only the modification time, which the
    // first test shows is enough to make Load read the file again.
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += secondsLater;
    ASSERT_EQ(::utimensat(AT_FDCWD, ScriptFile().c_str(), times, 0), 0);
  }
  static std::vector<std::string> Messages() {
    // The log is read on the host side, under the drive_c folder of the root named by
    // TARVEX_SYSTEM_ROOT.
    std::ifstream in(std::filesystem::path(std::getenv("TARVEX_SYSTEM_ROOT")) / "drive_c/Logs/Qov.log",
                     std::ios::binary);
    return Testing::LibraryLog::MessagesOf({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  static std::size_t CountStartingWith(const std::string& prefix) {
    const auto lines = Messages();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static void ExpectDefaults(const TelemetryConfig& config) {
    // The defaults, with nothing loaded, are 500 per category, 5000 reports and 1073741824 bytes,
    // which is 1 GiB.
    EXPECT_FALSE(config.Loaded());
    EXPECT_EQ(config.maxPendingReportsPerCategory, 500u);
    EXPECT_EQ(config.maxTotalPendingReports, 5000u);
    EXPECT_EQ(config.maxTotalPendingSizeBytes, 1073741824u);
  }

  ContainerKeys::KeyPair keys = ContainerKeys::MakeKeyPair();
  TransferIndicator transfers;
};

// GetSettings gives the example's two kinds, and GetRemoteSettings replaces the three limits with
// 7, 8 and 9.
const std::string kExampleScript = std::string("function GetSettings() return {") + Testing::kExampleSettingsEntries +
                                   R"(} end
  function GetRemoteSettings()
    return { maxPendingReportsPerCategory = 7, maxTotalPendingReports = 8, maxTotalPendingSizeBytes = 9 }
  end)";

TEST_F(ScriptConfig, ASignedScriptLoadsAndReloadsWhenTouched) {
  if (!InCopy()) return;
  WriteScript(kExampleScript, keys);
  // The constructor loads the script and logs under [Init]. A later Load skips an unchanged file,
  // reads it again under [Config] after a five-second touch, and after removal logs its absence
  // once across two calls and falls back to the defaults.
  TelemetryConfig config(transfers);
  ASSERT_TRUE(config.Loaded());
  ASSERT_EQ(config.Settings().size(), 2u);
  EXPECT_EQ(config.Settings().at({1, 3}).newerThanHours, 48);
  EXPECT_EQ(config.Settings().at({1, 2}).sampling, 0);
  EXPECT_EQ(config.maxPendingReportsPerCategory, 7u);
  EXPECT_EQ(config.maxTotalPendingReports, 8u);
  EXPECT_EQ(config.maxTotalPendingSizeBytes, 9u);
  EXPECT_EQ(CountStartingWith("[i] [Init] Loaded tamlox.rdf, settings = 2, size = "), 1u);

  config.Load();
  EXPECT_EQ(CountStartingWith("[i] [Init] Loaded tamlox.rdf"), 1u) << "an unchanged file is not read again";
  Touch(5);
  config.Load();
  EXPECT_EQ(CountStartingWith("[i] [Config] Loaded tamlox.rdf, settings = 2"), 1u);

  std::filesystem::remove(ScriptFile());
  config.Load();
  config.Load();
  EXPECT_EQ(CountStartingWith("[i] [Config] tamlox.rdf not present, settings = 0"), 1u);
  EXPECT_TRUE(config.Settings().empty());
  ExpectDefaults(config);
}

TEST_F(ScriptConfig, AMissingScriptIsReportedOnce) {
  if (!InCopy()) return;
  // The constructor already looks for the script, so the extra Load must not log its absence a
  // second time.
  TelemetryConfig config(transfers);
  config.Load();
  EXPECT_EQ(CountStartingWith("[i] [Init] tamlox.rdf not present, settings = 0"), 1u);
  EXPECT_EQ(CountStartingWith("[i] [Init] tamlox.rdf not present"), 1u);
  ExpectDefaults(config);
}

TEST_F(ScriptConfig, AScriptThatFailsLeavesTheDefaultsAndTheProcessAlive) {
  if (!InCopy()) return;
  const ContainerKeys::KeyPair stranger = ContainerKeys::MakeKeyPair();
  // Each failure leaves the defaults: a script signed by a stranger, a GetSettings result that
  // raises when its length is taken, and a script that raises while it first runs. The first
  // case's prefix also matches the second case's line, so with the empty key below the count
  // reaches 3.
  const struct {
    std::string script;
    const ContainerKeys::KeyPair* signer;
    std::string line;
  } cases[] = {
      {kExampleScript, &stranger, "[e] [Config] Initialization failed: "},
      {"function GetSettings() return setmetatable({}, { __len = function() error('no length') end }) end", &keys,
       R"([e] [Config] Initialization failed: [string "tamlox"]:1: no length)"},
      {"error('at start')", &keys, "[e] [Init] Failed to load tamlox.rdf, settings = 0, [2]"},
  };
  for (const auto& c : cases) {
    WriteScript(c.script, *c.signer);
    TelemetryConfig config(transfers);
    ExpectDefaults(config);
    EXPECT_EQ(CountStartingWith(c.line), 1u) << c.line;
  }
  // Without a trusted key nothing verifies.
  Trust("");
  WriteScript(kExampleScript, keys);
  TelemetryConfig config(transfers);
  ExpectDefaults(config);
  EXPECT_EQ(CountStartingWith("[e] [Config] Initialization failed: "), 3u);
}

TEST_F(ScriptConfig, ThePolicyRefusesWhatTheLimitsForbid) {
  if (!InCopy()) return;
  WriteScript(kExampleScript, keys);
  // The age check below looks for the report's folder in this working directory.
  State().workingDirectory = L"C:\\ProgramData\\Telemetry";
  TelemetryConfig config(transfers);
  ASSERT_TRUE(config.Loaded());

  ReportManifest report;
  report.category = 1;
  report.subcategory = 3;
  const GUID id = Utils::GenerateGuid();
  const std::wstring folder = Path::AppendDirectory(State().workingDirectory, id, true);
  // The folder must exist for folderAge to open it with OPEN_EXISTING.
  ASSERT_FALSE(folder.empty());
  auto folderAge = [&](double hours) {
    HANDLE handle = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const FILETIME created = Platform::FileTimeFromTicks(Platform::TicksFromFileTime(now) -
                                                         static_cast<ULONGLONG>(hours * 36000000000.0));
    EXPECT_TRUE(SetFileTime(handle, &created, nullptr, nullptr));
    CloseHandle(handle);
  };
  // Loads into the shared indicator count transfers of 1/3, the newest newestAgo ms ago and each
  // next one a second older.
  auto history = [&](int count, std::uint64_t newestAgo) {
    std::string times;
    const std::uint64_t now = NowMilliseconds();
    for (int i = 0; i < count; ++i)
      times += (i ? "," : "") + std::to_string(now - newestAgo - static_cast<std::uint64_t>(i) * 1000);
    rapidjson::Document document;
    document.Parse((R"({"transfer_history":{"1/3":[)" + times + "]}}").c_str());
    transfers.Load(document);
  };

  Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, 500);
  // A sample id of 500 is refused for 1/3, and an id of 100 is not.
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::ExceededSampling);
  Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, 100);

  history(6, 120000);
  // Six transfers in the last day are refused and five are accepted. One transfer ten seconds ago
  // breaks the send interval: QueryTransferLimits then reports an interval wait within
  // 40000..50000 ms, while the rate has nothing to wait for.
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::ExceededMaxReportsPerDay);
  history(5, 120000);
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::Success);
  history(1, 10000);
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::ExceededSendInterval);
  std::int64_t rate = 0, interval = 0;
  EXPECT_EQ(config.QueryTransferLimits({1, 3}, &rate, &interval), 1u);
  EXPECT_EQ(rate, kNothingToWait);
  EXPECT_GT(interval, 40000);
  EXPECT_LE(interval, 50000);
  history(0, 0);

  report.submissions.resize(2);
  report.submissions[0].size = 600000;
  report.submissions[1].size = 400001;
  // A total of 1000001 bytes with a 400001-byte part is refused; lowering that part to 400000 lets
  // the size check pass, as the later Success shows.
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::ExceededMaxReportSize);
  report.submissions[1].size = 400000;

  folderAge(49.5);
  // The folder is 49.5 hours old against the 48 newerThanHours of 1/3, so the report is refused;
  // at 47.99 hours it passes.
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::ExceededNewerThanHours);
  folderAge(47.99);
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::Success);

  // A kind without settings passes everything, and its age is not looked at.
  Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, 1000);
  report.subcategory = 1;
  EXPECT_EQ(config.CheckReportPolicy(report, id), ErrorCode::Success);
  // A fresh GUID has no folder, and the age check still passes for a kind without settings.
  EXPECT_TRUE(config.CheckReportAge({1, 1}, Utils::GenerateGuid()));
}

TEST(SampleId, AMissingOrInvalidIdIsReplacedAndStored) {
  Platform::Testing::TempSystemRoot root;
  // Stored 0 writes nothing, so the first pass starts with no value, while 1001 lies outside
  // 1..1000 and must be replaced. In both cases the new id is stored and returned unchanged by the
  // next call.
  for (DWORD stored : {0u, 1001u}) {
    if (stored) Utils::WriteRegistryDword(kTelemetryKeyPath, kSampleIdValue, stored);
    const DWORD id = GetTelemetrySampleId();
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 1000u);
    EXPECT_EQ(Utils::ReadRegistryDword(kTelemetryKeyPath, kSampleIdValue), id);
    EXPECT_EQ(GetTelemetrySampleId(), id);
  }
}

}  // namespace
}  // namespace Velqa::Telemetry

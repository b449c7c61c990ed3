/*
 * Checks the ETL log reporter factory with injected fakes. The first test writes a product
 * configuration for each case, replaces the cohort check, the reporter maker and the trace cleanup
 * with recorders, and asserts whether the result is a reporter or a cleanup and which line is
 * logged. The second test pins the lower bound and default of the upload interval, plus the crash
 * config's fixed values. The third checks that the trace file lands in the temporary folder. Each
 * test returns at once outside an installed copy.
 */
#include "service/etl_log_reporter_factory.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "platform/files/file.h"
#include "platform/testing/installed_copy.h"

namespace Velqa::Tarvex {
namespace {

using Logging::Testing::LogCapture;

// Does nothing, so makeReporter can return a non-null reporter without starting any trace.
class NullReporter : public IEtlLogReporter {
 public:
  void StartTrace() override {}
  void StartPeriodicUpload() override {}
  void StopPeriodicUpload() override {}
};

class EtlLogReporterFactoryTest : public Platform::Testing::InstalledCopyTest {};

TEST_F(EtlLogReporterFactoryTest, TheCohortDecidesBetweenAReporterAndACleanUp) {
  if (!InCopy()) return;
  struct Case {
    const char* config;
    bool inCohort;
    const char* line;
  } cases[] = {
      {R"({})", true, "ETL SystemProcessValidation: Creating reporter (persistent, circular, maxSize=5MB, providers=1)"},
      {R"({})", false, "ETL SystemProcessValidation: Machine not in cohort (max=100)"},
      {R"({"SystemProcessValidation.CohortMax": 0})", false, "ETL SystemProcessValidation: Feature disabled (CohortMax=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Written first, so that both the config built below and CreateReporter see this case's
    // settings.
    WriteConfig(c.config);
    LogCapture log;
    std::string askedCampaign;
    std::wstring cleanedFile;
    EtlLogReporterServices services;
    // Every case, the CohortMax 0 one included, expects this to be asked about the campaign name.
    services.isInCohort = [&](const std::string& campaign, std::uint32_t) {
      askedCampaign = campaign;
      return c.inCohort;
    };
    services.makeReporter = [](const EtlLogReporterConfig&) { return std::make_shared<NullReporter>(); };
    // Keeps only the file argument: out of the cohort the config's own trace file is expected
    // here, and in the cohort nothing is cleaned, so the value stays empty.
    services.cleanupEtlTrace = [&](const std::string&, const std::wstring&, const GUID&, const std::wstring& file) {
      cleanedFile = file;
    };
    const auto config = EtlLogReporterFactory::CreateSystemProcessValidationConfig();
    const auto reporter = EtlLogReporterFactory::CreateReporter(config, "SystemProcessValidation", services);
    EXPECT_EQ(reporter != nullptr, c.inCohort);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(askedCampaign, "SystemProcessValidation");
    EXPECT_EQ(cleanedFile, c.inCohort ? L"" : config.etlFilePath);
    EXPECT_TRUE(config.etlFilePath.ends_with(L"\\TvxSystemProcessValidation.etl"));
  }
}

TEST_F(EtlLogReporterFactoryTest, TheUploadIntervalIsAtLeastThirtySeconds) {
  if (!InCopy()) return;
  // Values below 30 are raised to 30 (10 and 0 both give 30), 45 passes unchanged, and a missing
  // key gives 86400 seconds, one day.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"SystemProcessValidation.UploadIntervalSec": 10})", 30},
      {R"({"SystemProcessValidation.UploadIntervalSec": 0})", 30},
      {R"({"SystemProcessValidation.UploadIntervalSec": 45})", 45},
      {R"({})", 86400},
  };
  for (const auto& [config, seconds] : cases) {
    WriteConfig(config);
    EXPECT_EQ(EtlLogReporterFactory::CreateSystemProcessValidationConfig().uploadIntervalSeconds, seconds) << config;
  }
  const auto lua = EtlLogReporterFactory::CreateLuaCrashConfig();
  EXPECT_EQ(lua.uploadIntervalSeconds, 86400u);
  EXPECT_EQ(lua.autoLoggerConfigVersion, 1u);
  ASSERT_EQ(lua.providers.size(), 1u);
  EXPECT_EQ(lua.providers[0].keywords, 0x2u);
}

TEST_F(EtlLogReporterFactoryTest, TheFilesLieWhereTheUninstallLooksForThem) {
  if (!InCopy()) return;
  wchar_t folder[MAX_PATH + 1];
  // The returned length excludes the terminating null, so folder[0, length) is exactly the path,
  // trailing backslash included.
  const DWORD length = GetTempPath2W(MAX_PATH + 1, folder);
  ASSERT_GT(length, 0u);
  // The local system without TMP: "SystemTemp", not the Windows folder.
  const auto config = EtlLogReporterFactory::CreateBaseConfig("X", L"S", GUID{}, L"X.etl");
  // No separator is added, because the temp path already ends in a backslash.
  EXPECT_EQ(config.etlFilePath, std::wstring(folder, length) + L"X.etl");
}

}  // namespace
}  // namespace Velqa::Tarvex

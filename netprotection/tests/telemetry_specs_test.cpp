/*
 * Tests TelemetrySpecs, which checks a versioned report spec, builds a report from the factory
 * registered in DiObjects, adds the spec's attachments and submits it either synchronously with a
 * time-out or asynchronously, throwing std::runtime_error texts on failure. Describe renders the
 * same spec as a one-line summary. A recording factory captures each report's attachments,
 * time-out, submission mode and release. A second factory makes every synchronous submission time
 * out so that the asynchronous fallback can be observed. Archive-bound data is written to a
 * working folder under the temp path, and Submit removes that folder afterwards.
 */
#include "netprotection/telemetry_specs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/di_objects.h"
#include "common/testing/recording_telemetry_report.h"
#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace Velqa::Tarvex {
namespace {

using Velqa::Testing::RecordingReportFactory;
namespace Specs = TelemetrySpecs;

const std::wstring kTemp = L"C:\\ProgramData\\Tarvex SDK\\temp";

// Answers a timed-out synchronous submission and a working asynchronous one.
class SyncTimesOutFactory : public Telemetry::ITelemetryReportFactory {
 public:
  // Every report it creates shares asyncSubmissions, so the test can count fallbacks. Attachments
  // succeed with 0, and a synchronous submission always answers the time-out code.
  std::unique_ptr<Telemetry::ITelemetryReport> Create(std::uint32_t, std::uint32_t) override {
    struct Report : Telemetry::ITelemetryReport {
      explicit Report(int& async) : async(async) {}
      std::int32_t AddData(const void*, std::uint64_t, std::int32_t, const char*, const char*, bool, std::uint64_t,
                           std::uint32_t) override {
        return 0;
      }
      std::int32_t AddFile(const wchar_t*, std::int32_t, const char*, bool, std::uint64_t, std::uint32_t) override {
        return 0;
      }
      std::int32_t AddArchiveSource(const wchar_t*, const char*, const wchar_t*, std::int32_t, bool, std::uint64_t,
                                    std::uint32_t) override {
        return 0;
      }
      // The comma expression counts the submission and then returns 0 as success.
      std::int32_t SubmitAsync() override { return ++async, 0; }
      std::int32_t InternalSync(void*, std::uint32_t) override { return Telemetry::kReportSubmitSyncTimeout; }
      int& async;
    };
    return std::make_unique<Report>(asyncSubmissions);
  }
  int asyncSubmissions = 0;
};

class TelemetrySpecsTest : public ::testing::Test {
 protected:
  // Clears every DiObjects registration, so a factory registered by one test does not reach the
  // next.
  ~TelemetrySpecsTest() override { DiObjects::Clear(); }
  void SetUp() override {
    recording = std::make_shared<RecordingReportFactory>();
    DiObjects::Register<Telemetry::ITelemetryReportFactory>(recording);
  }
  // Maps the Windows-style Reports path into the temporary system root, so the test can check on
  // disk that the folder was removed.
  std::filesystem::path Reports() const {
    std::filesystem::path host;
    Platform::ToHostPath(kTemp + L"\\Reports", host);
    return host;
  }
  // Returns the failure text, or "no failure", so tests can compare messages. Only
  // std::runtime_error is caught, so any other exception still fails the test.
  static std::string Failure(const Specs::Report& spec) {
    try {
      Specs::Submit(spec, kTemp);
      return "no failure";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }

  Platform::Testing::TempSystemRoot root;
  std::shared_ptr<RecordingReportFactory> recording;
};

// Category 3 and subcategory 7 appear in Describe as "3-7".
Specs::Report SyncSpec(std::uint32_t timeout, bool fallback) {
  Specs::Report spec{};
  spec.version = Specs::kReportVersion;
  spec.category = 3;
  spec.subcategory = 7;
  spec.synchronous = 1;
  spec.syncTimeoutMs = timeout;
  spec.asyncFallback = fallback ? 1 : 0;
  return spec;
}

// A 0 time-out is submitted as the 120000 ms default, while Describe still shows the 0 that was
// given. With the fallback flag, the failure text starts "a/sync" instead of "sync". The report is
// released in both cases.
TEST_F(TelemetrySpecsTest, SynchronousSubmissionsWaitTheirTimeOutAndFallBackOnlyWhenAsked) {
  Specs::Submit(SyncSpec(0, false), kTemp);
  auto reports = recording->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].syncTimeoutMs, 120000u) << "0 waits the default";
  EXPECT_TRUE(reports[0].destroyed);
  EXPECT_EQ(Specs::Describe(SyncSpec(0, false)), "3-7/sync/0ms");

  recording->answer = Telemetry::kReportSubmitSyncTimeout;
  const std::string withoutFallback = Failure(SyncSpec(30000, false));
  EXPECT_TRUE(withoutFallback.starts_with("sync reporting failed after ")) << withoutFallback;
  EXPECT_TRUE(withoutFallback.ends_with(" with error code 47")) << withoutFallback;
  const std::string fallbackFails = Failure(SyncSpec(30000, true));
  EXPECT_TRUE(fallbackFails.starts_with("a/sync reporting failed after ")) << fallbackFails;
  EXPECT_TRUE(recording->Reports().back().destroyed) << "released after a failure too";

  // The synchronous submission times out and the fallback succeeds, so Submit does not throw and
  // exactly one asynchronous submission is counted.
  auto timesOut = std::make_shared<SyncTimesOutFactory>();
  DiObjects::Register<Telemetry::ITelemetryReportFactory>(timesOut);
  EXPECT_NO_THROW(Specs::Submit(SyncSpec(30000, true), kTemp));
  EXPECT_EQ(timesOut->asyncSubmissions, 1);

  // With no factory registered, even the asynchronous path fails. The 27 characters compared are
  // the start of "async reporting failed after".
  DiObjects::Register<Telemetry::ITelemetryReportFactory>(nullptr);
  Specs::Report async{};
  async.version = Specs::kReportVersion;
  EXPECT_EQ(Failure(async).substr(0, 27), "async reporting failed afte");
  EXPECT_TRUE(Failure(async).ends_with("with error code 3")) << "the library is not started";
}

TEST_F(TelemetrySpecsTest, AnotherVersionIsRefusedBeforeAReportIsMade) {
  // None of these equals kReportVersion, so each is refused, and the factory never creates a
  // report.
  for (std::uint32_t version : {0x7E1E0002u, 0x7E1E0000u, 0xFE1E0001u, 0u}) {
    Specs::Report spec = SyncSpec(1, false);
    spec.version = version;
    EXPECT_EQ(Failure(spec), "incompatible report version");
  }
  EXPECT_TRUE(recording->Reports().empty());
}

TEST_F(TelemetrySpecsTest, AttachmentsArePassedOnAndArchiveBoundDataUsesOneWorkingFolder) {
  const std::string json = std::string(2048, 'j');
  const std::string log = "log text";
  const std::u16string path = u"C:\\module\\report.dmp";
  const std::u16string entry = u"inner.log";
  std::vector<Specs::Attachment> items(5);
  // The initialisers are positional. Item 0 is data marked for anonymising. Items 1 and 2 are data
  // bound for "Logs.7z", item 1 with entry "inner.log", truncation 4096 and 1500 ms. Item 3
  // attaches a file by path.
  items[0] = {json.data(), json.size(), {}, 1, 0, {}, {}, {}, 1, {}, 0, 0, 0};
  items[1] = {log.data(), log.size(), {}, 3, 0, {"text", 4}, {"Logs.7z", 7}, {entry.c_str(), entry.size()}, 0, {},
              4096, 1500, 0};
  items[2] = {log.data(), log.size(), {}, 7, 0, {}, {"Logs.7z", 7}, {}, 0, {}, 0, 0, 0};
  items[3] = {nullptr, 0, {path.c_str(), path.size()}, 2, 0, {"dump", 4}, {}, {}, 0, {}, 0, 0, 0};
  items[4] = {};  // neither data nor path: skipped
  Specs::Report spec = SyncSpec(30000, false);
  spec.synchronous = 0;
  spec.attachments = items.data();
  spec.attachmentCount = items.size();

  // Sizes are shown in kb, so 2048 becomes "2kb" and 4096 becomes "trunc:4kb", while 1500 ms shows
  // as "tout:1s". Kind 7 has no name and shows as "unknown", and the empty item shows as {"" ->
  // none/}.
  EXPECT_EQ(Specs::Describe(spec),
            "3-7/async, {2kb -> json/anon/}, {8 -> log/trunc:4kb/tout:1s/\"Logs.7z=>inner.log\"}, "
            "{8 -> unknown/\"Logs.7z\"}, {\"C:\\module\\report.dmp\" -> dump/\"dump\"}, {\"\" -> none/}");
  Specs::Submit(spec, kTemp);
  const auto reports = recording->Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& attached = reports[0].attachments;
  // Four of the five items are attached, because the item with neither data nor path is skipped.
  ASSERT_EQ(attached.size(), 4u);
  EXPECT_EQ(attached[0].how, "data");
  EXPECT_EQ(attached[0].content, json);
  EXPECT_TRUE(attached[0].anonymise);
  EXPECT_EQ(attached[1].how, "archive");
  EXPECT_EQ(attached[1].archive, "Logs.7z");
  EXPECT_EQ(attached[1].entry, L"inner.log");
  EXPECT_EQ(attached[1].truncateBytes, 4096u);
  EXPECT_EQ(attached[2].kind, 7) << "an unknown kind is passed on unchanged";
  // Both archive-bound files lay in one fresh folder "Reports\<uuid>\".
  const std::wstring first = attached[1].path, second = attached[2].path;
  const std::wstring folder = first.substr(0, first.rfind(L'\\'));
  EXPECT_EQ(second.substr(0, second.rfind(L'\\')), folder);
  EXPECT_TRUE(folder.starts_with(kTemp + L"\\Reports\\")) << std::string(folder.begin(), folder.end());
  // Worked length: kTemp, then "\Reports\" at 9 characters, then a 36-character uuid.
  EXPECT_EQ(folder.size(), kTemp.size() + 9 + 36);
  EXPECT_EQ(attached[3].how, "file");
  EXPECT_EQ(attached[3].path, L"C:\\module\\report.dmp");
  EXPECT_TRUE(reports[0].submittedAsync);
  EXPECT_FALSE(std::filesystem::exists(Reports())) << "the working folder and an empty Reports are removed";
}

TEST_F(TelemetrySpecsTest, AFailedAttachmentEndsTheSubmissionUnsent) {
  // Every attachment is answered with 5, so the first one fails and the second is never tried.
  recording->answer = 5;
  const std::u16string path = u"C:\\x.log";
  Specs::Attachment items[2] = {};
  items[0].filePath = {path.c_str(), path.size()};
  items[1].filePath = {path.c_str(), path.size()};
  Specs::Report spec = SyncSpec(1000, false);
  spec.attachments = items;
  spec.attachmentCount = 2;
  const std::string failure = Failure(spec);
  EXPECT_TRUE(failure.starts_with("attaching 'C:\\x.log' failed after ")) << failure;
  EXPECT_TRUE(failure.ends_with(" with error code 5")) << failure;
  const auto reports = recording->Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].attachments.size(), 1u);
  // The submission step is never reached, so no time-out was recorded.
  EXPECT_FALSE(reports[0].syncTimeoutMs.has_value());
}

}  // namespace
}  // namespace Velqa::Tarvex

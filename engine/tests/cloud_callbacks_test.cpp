/*
 * Tests the cloud scanner, upload and URL checker callbacks, which turn engine events into host
 * records passed to plain functions along with a void* host. Fake event classes play the engine,
 * and Host copies each record with its value or entries on arrival, so checks run after the
 * callback returns. The tests pin how paths, hashes and values are chosen, which states and host
 * answers become 0 with an error line, and how URL results set verdict bits.
 */
#include "engine/cloud_callbacks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "engine/core_logger_wrapper.h"
#include "engine/plugin_instance.h"

namespace {

using namespace Velqa::CoreSdk;
namespace cloud = qirm::plugins::cloudscanner;
namespace url = qirm::plugins::urlchecker;

// Engine events as a plugin would hand them over.
class Input final : public cloud::EventInputV1 {
 public:
  // path stays null unless a test sets it; the hash is always "hash", so a null path shows the
  // hash-only case.
  const char* GetPath() override { return path; }
  const char* GetHash() override { return "hash"; }
  const char* path = nullptr;
};

class StateEvent final : public cloud::StateEventV1 {
 public:
  cloud::EventInputV1* GetInput() override { return &input; }
  std::uint32_t GetState() override { return state; }
  const qirm::OptionRecord* GetValue() override { return &value; }
  Input input;
  std::uint32_t state = 0;
  // Record with id 3 holding a uint64; it reaches the host only when state is 0.
  qirm::OptionRecord value{3, qirm::OptionValueType::uint64, {}};
};

class ValueEvent final : public cloud::ValueEventV1 {
 public:
  cloud::EventInputV1* GetInput() override { return &input; }
  std::uint64_t GetValue1() override { return 11; }
  std::uint64_t GetValue2() override { return 22; }
  Input input;
};

class ReportInput final : public url::ReportInputV1 {
 public:
  std::uint64_t GetValue() override { return 77; }
  // The verdict the URL callback writes goes through this pointer.
  std::uint32_t* GetContext() override { return verdict; }
  std::uint32_t* verdict = nullptr;
};

class Element final : public url::UrlInfoV1 {
 public:
  std::uint32_t GetValue0() override { return 1; }
  std::uint64_t GetValue1() override { return 2; }
  std::uint64_t GetValue2() override { return 3; }
};

class List final : public url::UrlInfoListV1 {
 public:
  std::uint64_t GetCount() override { return count; }
  // Only index 0 has an element, so any count above 1 makes the callback meet null elements.
  url::UrlInfoV1* GetElement(std::uint64_t index) override { return index == 0 ? &element : nullptr; }
  std::uint64_t count = 0;
  Element element;
};

class UrlReport final : public url::ReportUrlInfoV2 {
 public:
  url::ReportInputV1* GetInput() override { return &input; }
  std::uint32_t GetResult() override { return result; }
  std::uint32_t GetFlags() override { return 0xFF; }
  url::UrlInfoListV1* GetList() override { return &list; }
  // A report value exists only at index 0 and only after a test sets source.
  const url::ReportValue* GetValue(std::uint32_t index) override { return index == 0 && source ? &*source : nullptr; }
  ReportInput input;
  std::uint32_t result = 0;
  List list;
  std::optional<url::ReportValue> source;
};

struct Host {
  std::uint32_t answer = 0;
  std::vector<CloudScanStateRecord> states;
  std::vector<std::optional<EngineValue>> values;
  std::vector<UrlReportRecord> urls;
  std::vector<std::vector<UrlReportEntry>> entries;
};

std::uint32_t OnState(void* host, const CloudScanStateRecord* record) {
  auto* self = static_cast<Host*>(host);
  self->states.push_back(*record);
  // The value pointer is dereferenced and copied here so it can still be checked after ReportState
  // returns.
  self->values.push_back(record->value ? std::optional(*record->value) : std::nullopt);
  return self->answer;
}
std::uint32_t OnValues(void* host, const CloudScanValuePairRecord*) { return static_cast<Host*>(host)->answer; }
std::uint32_t OnUpload(void* host, const CloudScanValuePairRecord*) { return static_cast<Host*>(host)->answer; }
std::uint32_t OnUrl(void* host, const UrlReportRecord* record) {
  auto* self = static_cast<Host*>(host);
  self->urls.push_back(*record);
  // Copies count entries from the record's array; the fixed answer 9 lets tests see the host's
  // answer passed through.
  self->entries.emplace_back(record->entries, record->entries + record->count);
  return 9;
}

class CloudCallbacks : public ::testing::Test {
 protected:
  Logging::Testing::LogCapture log;
  std::shared_ptr<CoreLoggerWrapper> logger = std::make_shared<CoreLoggerWrapper>(Logging::GetLogCallbacksV2());
  Host host;
};

TEST_F(CloudCallbacks, ReportStatesAndHostAnswersOutsideTheirRangeAreAnswered0AndLogged) {
  CoreSdkLoaderCloudScannerReportCallback callback(logger, &host, &OnState, nullptr, &OnValues);
  StateEvent event;
  event.input.path = "C:\\file";
  event.value.value.u64 = 42;
  host.answer = 1;
  // With a path, kind is File, pathOrHash holds the path and fileHash the hash; with path null
  // below, kind becomes Hash, the hash moves to pathOrHash and fileHash is null.
  EXPECT_EQ(callback.ReportState(&event), 1u);
  ASSERT_EQ(host.states.size(), 1u);
  EXPECT_EQ(host.states[0].info.kind, CloudScanObjectType::File);
  EXPECT_STREQ(host.states[0].info.pathOrHash, "C:\\file");
  EXPECT_STREQ(host.states[0].info.fileHash, "hash");
  ASSERT_TRUE(host.values[0]);
  EXPECT_EQ(host.values[0]->type, CustomValueType::Uint64);
  EXPECT_EQ(host.values[0]->value.u64, 42u);
  event.state = 1;
  event.input.path = nullptr;
  EXPECT_EQ(callback.ReportState(&event), 1u);
  EXPECT_FALSE(host.values[1]) << "a value only with state 0";
  EXPECT_EQ(host.states[1].info.kind, CloudScanObjectType::Hash);
  EXPECT_STREQ(host.states[1].info.pathOrHash, "hash");
  EXPECT_EQ(host.states[1].info.fileHash, nullptr);

  // Valid states and host answers are 0 and 1; 2 in either place gives 0 and one error line naming
  // the value.
  const struct {
    std::uint32_t state;
    std::uint32_t answer;
    const char* error;
  } cases[] = {{2, 0, "failed to cast cloud state info event with value 2"},
               {0, 2, "failed to cast cloud scanner report status value 2"}};
  for (const auto& c : cases) {
    event.state = c.state;
    host.answer = c.answer;
    EXPECT_EQ(callback.ReportState(&event), 0u);
    EXPECT_EQ(log.Count(c.error), 1u) << c.error;
  }
  // The callback was built without a value function, so ReportValue answers 0 even for a null
  // event.
  EXPECT_EQ(callback.ReportValue(nullptr), 0u) << "no host function";
  ValueEvent values;
  host.answer = 3;
  EXPECT_EQ(callback.ReportValues(&values), 0u);
  EXPECT_EQ(log.Count("failed to cast cloud scanner report status value 3"), 1u);
  for (const auto& line : log.Lines()) EXPECT_EQ(line.level, Logging::LogSeverity::Error);
}

TEST_F(CloudCallbacks, UploadAnswersAreFoldedTo0Or1) {
  CoreSdkLoaderCloudScannerUploadCallback callback(logger, &host, nullptr, &OnUpload, nullptr);
  ValueEvent event;
  // Upload answers above 1 are folded to 1, whereas report answers above 1 are rejected.
  for (const auto& [answer, expected] : {std::pair{0u, 0u}, {1u, 1u}, {2u, 1u}}) {
    host.answer = answer;
    EXPECT_EQ(callback.UploadProgress(&event), expected) << answer;
  }
}

TEST_F(CloudCallbacks, UrlReportsSetTheVerdictBitsAndPassAZeroedList) {
  std::uint32_t verdict = 1;
  UrlReport report;
  report.input.verdict = &verdict;
  CoreSdkLoaderUrlCheckerReportCallback silent(logger, nullptr, nullptr);
  // verdict is not reset between cases, so each expected value builds on the one before: from 1,
  // results 1, 2 and 0 leave 1, 3 and 7.
  const struct {
    std::uint32_t result;
    std::uint32_t verdict;
  } bits[] = {{1, 1}, {2, 3}, {0, 7}};
  for (const auto& c : bits) {
    report.result = c.result;
    EXPECT_EQ(silent.ReportUrlInfo(&report), 0u);
    EXPECT_EQ(verdict, c.verdict) << "result " << c.result;
  }

  CoreSdkLoaderUrlCheckerReportCallback callback(logger, &host, &OnUrl);
  // Count 3 with one element: entries 1 and 2 arrive zeroed. The source {0, 2, 2} gives
  // matchSource 2, and flags 0xFF reach the host as 1.
  report.list.count = 3;
  report.source = url::ReportValue{0, 2, 2};
  report.result = 2;
  EXPECT_EQ(callback.ReportUrlInfo(&report), 9u);
  ASSERT_EQ(host.urls.size(), 1u);
  EXPECT_EQ(host.urls[0].inputValue, 77u);
  EXPECT_EQ(host.urls[0].matchSource, 2u);
  EXPECT_EQ(host.urls[0].flags, 1u);
  EXPECT_EQ(host.urls[0].result, 2u);
  ASSERT_EQ(host.entries[0].size(), 3u);
  EXPECT_EQ(host.entries[0][0].value2, 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(host.entries[0][i].value0, 0u);
    EXPECT_EQ(host.entries[0][i].value1, 0u);
  }

  report.list.count = 0;
  report.source = url::ReportValue{0, 5, 9};  // not a match source: ignored
  report.result = 0;
  EXPECT_EQ(callback.ReportUrlInfo(&report), 9u);
  EXPECT_EQ(host.urls[1].count, 0u);
  EXPECT_EQ(host.urls[1].matchSource, 0u);
  EXPECT_EQ(host.urls[1].result, 0u);

  report.source = url::ReportValue{0, 2, 3};
  // A last field of 3 is rejected: the callback answers 0 and logs the unknown match source.
  EXPECT_EQ(callback.ReportUrlInfo(&report), 0u);
  EXPECT_EQ(log.Count("Unknown VEDOzevizoMatchSource"), 1u);
}

TEST(UrlVerdict, TheStateJoinsTheReportsBits) {
  // The cases pin a mapping that is not a plain OR: state 2 with verdict 1 gives 2, state 0 gives
  // 0 with verdict 1 but 6 with verdict 6, and 0xFF with 7 keeps 7.
  const struct {
    std::uint32_t state, verdict, expected;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {1, 5, 5}, {2, 1, 2}, {0xFF, 7, 7}, {0, 6, 6}, {3, 4, 7}};
  for (const auto& c : cases) EXPECT_EQ(UrlVerdictOf(c.state, c.verdict), c.expected) << c.state << " " << c.verdict;
}

}  // namespace

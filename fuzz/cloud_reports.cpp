// Reports the cloud plugins send while they check: protection-cloud state,
// value and upload events, and URL reports with their lists and values, turned
// into the host's records. Nothing may escape into the engine.

#include <memory>
#include <optional>
#include <vector>

#include "engine/cloud_callbacks.h"
#include "engine/core_logger_wrapper.h"
#include "fuzz/fuzz_bytes.h"
#include "fuzz/fuzz_target.h"

namespace {

using namespace Velqa::CoreSdk;
namespace cloud = qirm::plugins::cloudscanner;
namespace url = qirm::plugins::urlchecker;


// Hands back the path and hash pointers exactly as given; the path is null when the drawn bit
// chooses so.
class Input final : public cloud::EventInputV1 {
 public:
  Input(const char* path, const char* hash) : m_path(path), m_hash(hash) {}
  const char* GetPath() override { return m_path; }
  const char* GetHash() override { return m_hash; }

 private:
  const char* m_path;
  const char* m_hash;
};

// A state event whose value is optional; GetValue gives null when none was drawn, so both shapes
// reach the report callback.
class Event final : public cloud::StateEventV1 {
 public:
  Event(Input& input, std::uint32_t state, std::optional<qirm::OptionRecord> value)
      : m_input(input), m_state(state), m_value(value) {}
  cloud::EventInputV1* GetInput() override { return &m_input; }
  std::uint32_t GetState() override { return m_state; }
  const qirm::OptionRecord* GetValue() override { return m_value ? &*m_value : nullptr; }

 private:
  Input& m_input;
  std::uint32_t m_state;
  std::optional<qirm::OptionRecord> m_value;
};

// One drawn number feeds every getter: for 5, GetValue1 is 5, GetValue2 is its bitwise complement
// and GetStatus is its low 32 bits, 5.
class Values final : public cloud::ValueEventV1, public cloud::StatusEventV1 {
 public:
  Values(Input& input, std::uint64_t value) : m_input(input), m_value(value) {}
  cloud::EventInputV1* GetInput() override { return &m_input; }
  std::uint64_t GetValue1() override { return m_value; }
  std::uint64_t GetValue2() override { return ~m_value; }
  std::uint32_t GetStatus() override { return static_cast<std::uint32_t>(m_value); }

 private:
  Input& m_input;
  std::uint64_t m_value;
};

// The context pointer may be null, which lets the URL callback meet a report input that has no
// verdict slot.
class ReportInput final : public url::ReportInputV1 {
 public:
  explicit ReportInput(std::uint32_t* verdict) : m_verdict(verdict) {}
  std::uint64_t GetValue() override { return 0; }
  std::uint32_t* GetContext() override { return m_verdict; }

 private:
  std::uint32_t* m_verdict;
};

// Derives its three values from one number in the same way as Values.
class Element final : public url::UrlInfoV1 {
 public:
  explicit Element(std::uint64_t value) : m_value(value) {}
  std::uint32_t GetValue0() override { return static_cast<std::uint32_t>(m_value); }
  std::uint64_t GetValue1() override { return m_value; }
  std::uint64_t GetValue2() override { return ~m_value; }

 private:
  std::uint64_t m_value;
};

class List final : public url::UrlInfoListV1 {
 public:
  std::uint64_t GetCount() override { return elements.size(); }
  // Out-of-range indexes and slots left empty both come back null, so the callback has to cope
  // with gaps in a list whose count says otherwise.
  url::UrlInfoV1* GetElement(std::uint64_t index) override {
    return index < elements.size() && elements[index] ? &*elements[index] : nullptr;
  }
  std::vector<std::optional<Element>> elements;
};

class Report final : public url::ReportUrlInfoV2 {
 public:
  Report(ReportInput* input, std::uint32_t result, std::uint32_t flags) : m_input(input), m_result(result), m_flags(flags) {}
  url::ReportInputV1* GetInput() override { return m_input; }
  std::uint32_t GetResult() override { return m_result; }
  std::uint32_t GetFlags() override { return m_flags; }
  url::UrlInfoListV1* GetList() override { return &list; }
  // Only index 0 can hold a value, and only when one was drawn.
  const url::ReportValue* GetValue(std::uint32_t index) override { return index == 0 && value ? &*value : nullptr; }
  List list;
  std::optional<url::ReportValue> value;

 private:
  ReportInput* m_input;
  std::uint32_t m_result;
  std::uint32_t m_flags;
};

// The answer every host callback returns; it is global because the callbacks are plain function
// pointers called with a null context.
std::uint32_t g_answer = 0;
std::uint32_t OnState(void*, const CloudScanStateRecord* record) {
  // Whatever state the engine sent, the wrapper must hand the host only 0 or 1, and a value only
  // with state 0.
  FUZZ_CHECK(record->state <= 1, "a state outside 0 and 1 reached the host");
  FUZZ_CHECK(!record->value || record->state == 0, "a value with state 1");
  return g_answer;
}
std::uint32_t OnValue(void*, const CloudScanValueRecord*) { return g_answer; }
std::uint32_t OnPair(void*, const CloudScanValuePairRecord*) { return g_answer; }
std::uint32_t OnInfo(void*, const CloudScanEventInfo*) { return g_answer; }
std::uint32_t OnStatus(void*, const CloudScanStatusRecord*) { return g_answer; }
std::uint32_t OnUrl(void*, const UrlReportRecord* record) {
  FUZZ_CHECK(record->matchSource <= 2 && record->flags <= 1 && record->result <= 2, "a field outside its range");
  // Reads each entry's second value, so an entries array shorter than count shows up as an
  // out-of-bounds read.
  for (std::uint64_t i = 0; i < record->count; ++i) (void)record->entries[i].value2;
  return g_answer;
}

}  // namespace

TARVEX_FUZZ_TARGET(cloud_reports) {
  Fuzz::Bytes bytes(data, size);
  // No host answers, no log lines: only the records and the answers to the engine count.
  const auto logger = std::make_shared<CoreLoggerWrapper>(Logging::LogCallbacksV2{});
  // Answers run from 0 to 3, so the checks below see whether the wrappers fold answers above 1
  // into the engine's 0 or 1.
  g_answer = bytes.Take<std::uint8_t>() % 4;
  // When clear, the state and URL host callbacks are null, which tests that the wrappers cope with
  // a missing host.
  const bool host = bytes.Take<std::uint8_t>() & 1;

  Input input(bytes.Take<std::uint8_t>() & 1 ? bytes.TakeText() : nullptr, bytes.TakeText());
  std::optional<qirm::OptionRecord> value;
  if (bytes.Take<std::uint8_t>() & 1)
    value = qirm::OptionRecord{bytes.Take<std::uint32_t>(), static_cast<qirm::OptionValueType>(bytes.Take<std::uint8_t>() % 8),
                               {}};
  if (value && value->type == qirm::OptionValueType::string) value->value.text = bytes.TakeText();
  Event state(input, bytes.Take<std::uint8_t>() % 4, value);
  Values values(input, bytes.Take<std::uint64_t>());
  CoreSdkLoaderCloudScannerReportCallback report(logger, nullptr, host ? &OnState : nullptr, &OnValue, &OnPair);
  CoreSdkLoaderCloudScannerUploadCallback upload(logger, nullptr, &OnInfo, &OnPair, &OnStatus);
  FUZZ_CHECK(report.ReportState(&state) <= 1, "a report answer outside 0 and 1");
  FUZZ_CHECK(report.ReportValue(&values) <= 1 && report.ReportValues(&values) <= 1, "a report answer outside 0 and 1");
  FUZZ_CHECK(upload.UploadRequested(&state) <= 1 && upload.UploadProgress(&values) <= 1 &&
                 upload.UploadStatus(&values) <= 1,
             "an upload answer outside 0 and 1");

  // Starts at 1; the report may add only bits 2 and 4, so 5 passes the final check and 9 fails it.
  std::uint32_t verdict = 1;
  ReportInput reportInput(bytes.Take<std::uint8_t>() & 1 ? &verdict : nullptr);
  // Result 3 and flags of any value reach the wrapper, which must still hand OnUrl a result of at
  // most 2 and flags of at most 1.
  Report urlReport(bytes.Take<std::uint8_t>() & 1 ? &reportInput : nullptr, bytes.Take<std::uint8_t>() % 4,
                   bytes.Take<std::uint32_t>());
  // The engine's lists are as long as it says; a fuzz input is kept short.
  urlReport.list.elements.resize(bytes.Take<std::uint8_t>() % 32);
  // Each slot gets an element on an odd byte and is left empty otherwise.
  for (auto& element : urlReport.list.elements)
    if (bytes.Take<std::uint8_t>() & 1) element.emplace(bytes.Take<std::uint64_t>());
  if (bytes.Take<std::uint8_t>() & 1)
    urlReport.value = url::ReportValue{0, bytes.Take<std::uint8_t>() % 4u, bytes.Take<std::uint8_t>() % 5u};
  CoreSdkLoaderUrlCheckerReportCallback urlCallback(logger, nullptr, host ? &OnUrl : nullptr);
  urlCallback.ReportUrlInfo(&urlReport);
  FUZZ_CHECK((verdict & ~7u) == 0 && (verdict & 1), "the report set bits other than 2 and 4");
  return 0;
}

/*
 * Drives CoreSdkLoaderLocalScannerReportCallback with hand-built scanner events. OnValue and
 * OnValues copy each record into the Seen passed as user pointer and return a marker code. The
 * tests compare those copies, and the codes the callback hands back to the engine, with the fixed
 * values the fake events return.
 */
#include "engine/scan_callbacks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/testing/log_capture.h"
#include "engine/core_logger_wrapper.h"

namespace {

using namespace Velqa::CoreSdk;
namespace ls = qirm::plugins::localscanner;

// Every getter returns a distinct fixed number so each can be found in LocalScanEventInfo; only
// objectClass and format are settable fields.
class ScanInput final : public ls::EventInputV1 {
 public:
  std::uint64_t GetContext() override { return 42; }
  std::uint64_t GetObjectSize() override { return 68; }
  // memoryFile is what becomes isMemoryFile = 1 in the checks below.
  qirm::LocalInputType GetInputType() override { return qirm::LocalInputType::memoryFile; }
  std::uint32_t GetTrigger() override { return 2; }
  std::uint32_t GetObjectClass() override { return objectClass; }
  std::uint32_t GetFileFormat() override { return format; }
  std::uint32_t objectClass = 3;
  std::uint32_t format = 36;
};

class ScanValueEvent final : public ls::ValueEventV1 {
 public:
  explicit ScanValueEvent(std::uint32_t value) : m_value(value) {}
  ls::EventInputV1* GetInput() override { return &input; }
  std::uint32_t GetValue() override { return m_value; }
  ScanInput input;

 private:
  std::uint32_t m_value;
};

class ScanValueList final : public ls::ValueListV1 {
 public:
  std::uint64_t GetCount() override { return values.size(); }
  // at() throws std::out_of_range for an index past the end instead of reading outside the vector.
  const qirm::OptionRecord* GetElement(std::uint64_t index) override { return &values.at(index); }
  std::vector<qirm::OptionRecord> values;
};

class ValuesEvent final : public ls::ValuesEventV1 {
 public:
  ls::EventInputV1* GetInput() override { return &input; }
  ls::ValueListV1* GetValues() override { return &list; }
  ScanInput input;
  ScanValueList list;
};

struct Seen {
  std::vector<LocalScanValueRecord> values;
  std::vector<EngineValue> engineValues;
  // Starts at 99 so the empty-list case can show the host was called with a count of 0.
  std::uint64_t count = 99;
};

// Returns 5 so the test can tell the host's answer is passed back unchanged.
std::uint32_t OnValue(void* user, const LocalScanValueRecord* record) {
  static_cast<Seen*>(user)->values.push_back(*record);
  return 5;
}
std::uint32_t OnValues(void* user, const LocalScanValuesRecord* record) {
  auto* seen = static_cast<Seen*>(user);
  seen->count = record->count;
  // Copies the values out so they can still be checked after the callback returns.
  seen->engineValues.assign(record->values, record->values + record->count);
  return 6;
}

std::shared_ptr<CoreLoggerWrapper> Logger() { return std::make_shared<CoreLoggerWrapper>(Logging::GetLogCallbacksV2()); }

TEST(LocalScannerReportCallback, ValueEventsAreMaskedAndCarryTheObjectsInfo) {
  Logging::Testing::LogCapture log;
  Seen seen;
  // The same OnValue serves state, flags and status; with the last two slots null, ReportDetail
  // has no host function.
  CoreSdkLoaderLocalScannerReportCallback callback(Logger(), &seen, &OnValue, &OnValue, &OnValue, nullptr, nullptr);
  ScanValueEvent full(0xFF);
  // 0xFF comes back as 0x7F for state and 0x1F for flags, so each report masks the raw value to
  // its own width; status 19 passes whole.
  EXPECT_EQ(callback.ReportState(&full), 5u);
  EXPECT_EQ(callback.ReportFlags(&full), 5u);
  ScanValueEvent status(19);
  EXPECT_EQ(callback.ReportStatus(&status), 5u);
  ASSERT_EQ(seen.values.size(), 3u);
  EXPECT_EQ(seen.values[0].value, 0x7Fu);
  EXPECT_EQ(seen.values[1].value, 0x1Fu);
  EXPECT_EQ(seen.values[2].value, 19u);
  const LocalScanEventInfo& info = seen.values[0].info;
  EXPECT_EQ(info.context, 42u);
  EXPECT_EQ(info.trigger, 2u);
  EXPECT_EQ(info.isMemoryFile, 1u);
  EXPECT_EQ(info.objectSize, 68u);
  EXPECT_EQ(info.objectClass, 3u);
  // fileFormat is zeroed for an input format the callback does not recognise.
  EXPECT_EQ(info.fileFormat, 0u) << "36 is not a known format";

  // A status outside the table never goes back into the engine as an exception.
  ScanValueEvent unknown(20);
  // Status 20 is answered with 0 and one log line, and OnValue is not called.
  EXPECT_EQ(callback.ReportStatus(&unknown), 0u);
  EXPECT_EQ(seen.values.size(), 3u);
  EXPECT_EQ(log.Count("Unknown local scanner status: 20"), 1u);
  EXPECT_EQ(callback.ReportDetail(nullptr), 0u) << "no host function";
}

TEST(LocalScannerReportCallback, EngineValuesAreRenumberedForTheHost) {
  Logging::Testing::LogCapture log;
  Seen seen;
  CoreSdkLoaderLocalScannerReportCallback callback(Logger(), &seen, nullptr, nullptr, nullptr, nullptr, &OnValues);
  ValuesEvent event;
  qirm::OptionRecord boolean{1, qirm::OptionValueType::boolean, {}};
  // Only the low byte is kept, so 0xFF01 arrives as 1.
  boolean.value.u64 = 0xFF01;  // only the first byte counts
  qirm::OptionRecord text{2, qirm::OptionValueType::string, {}};
  text.value.text = "Eicar";
  event.list.values = {boolean, {3, qirm::OptionValueType::doubleFloat, {}}, {4, qirm::OptionValueType::string, {}},
                       {5, qirm::OptionValueType::custom, {}}, text};
  EXPECT_EQ(callback.ReportValues(&event), 6u);
  ASSERT_EQ(seen.count, 5u);
  EXPECT_EQ(seen.engineValues[0].type, CustomValueType::Boolean);
  EXPECT_EQ(seen.engineValues[0].value.u64, 1u);
  EXPECT_EQ(seen.engineValues[1].type, CustomValueType::DoubleFloat);
  EXPECT_EQ(seen.engineValues[2].type, CustomValueType::String);
  EXPECT_EQ(seen.engineValues[3].type, CustomValueType::Custom);
  EXPECT_STREQ(seen.engineValues[4].value.text, "Eicar");

  event.list.values = {};
  // An empty list still reaches the host, which sees count 0 and answers 6.
  EXPECT_EQ(callback.ReportValues(&event), 6u);
  EXPECT_EQ(seen.count, 0u);

  event.list.values = {{9, static_cast<qirm::OptionValueType>(6), {}}};
  // An unrecognised option type makes ReportValues answer 0 instead of the host's 6, and the type
  // number is logged once.
  EXPECT_EQ(callback.ReportValues(&event), 0u);
  EXPECT_EQ(log.Count("Unknown plugin type: 6"), 1u);
}

}  // namespace

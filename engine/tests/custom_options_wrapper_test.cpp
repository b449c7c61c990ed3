/*
 * Tests that CustomOptionsWrapper turns a caller's CustomOptions array into its own list of qirm
 * option records. It maps each id through a function the caller supplies, copies texts into a pool
 * it owns and shares one copy among equal texts. It refuses Custom and unknown value types with a
 * runtime_error, and it empties its list when given a null array or null items. Further cases
 * check that SetString replaces or appends, and how Remove behaves. The last case checks that each
 * Map*CloudCustomOption function returns ids unchanged and warns once through the logger wrapper
 * for an unsupported id.
 */
#include "engine/custom_options_wrapper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/testing/log_capture.h"
#include "engine/core_logger_wrapper.h"

namespace {

using namespace Velqa::CoreSdk;

// Identity id mapping, for cases where only the conversion itself is under test.
std::uint32_t Same(std::uint32_t id) { return id; }

// Builds a String option whose value union holds the given pointer as is, so the caller's text
// must outlive the Assign call that reads it.
CustomOption Text(std::uint32_t id, const char* text) {
  CustomOption option{id, CustomValueType::String, {}};
  option.value.text = text;
  return option;
}

TEST(CustomOptionsWrapper, AssignConvertsEveryTypeAndPoolsTheTexts) {
  std::string owned = "shared";
  // Items 0 and 3 point into the same caller-owned buffer, so the pooling check below can compare
  // pointers; item 4 carries a null text.
  CustomOption items[] = {Text(0, owned.c_str()), {1, CustomValueType::Boolean, {}}, {5, CustomValueType::Int64, {}},
                          Text(7, owned.c_str()), Text(8, nullptr)};
  items[1].value.u64 = 0xFFFF'FFFF'FFFF'FF01;  // only the first byte is a boolean
  items[2].value.i64 = -5;
  const CustomOptions options{items, std::size(items)};
  CustomOptionsWrapper wrapper;
  // Ids are mapped by adding 100, so option 0 comes back as 100, and Remove(100) below targets it.
  wrapper.Assign(&options, [](std::uint32_t id) { return id + 100; });
  // Overwriting the caller's string after Assign shows whether the wrapper kept its own text or
  // the caller's pointer.
  owned.assign("changed by the caller");

  const auto& list = wrapper.Options();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].id, 100u);
  EXPECT_EQ(list[0].type, qirm::OptionValueType::string);
  EXPECT_STREQ(list[0].value.text, "shared") << "the wrapper keeps its own copy";
  EXPECT_EQ(list[0].value.text, list[3].value.text) << "one pooled copy for equal texts";
  EXPECT_EQ(list[1].type, qirm::OptionValueType::boolean);
  // The upper seven bytes of 0xFFFFFFFFFFFFFF01 are dropped, so the stored boolean is exactly 1.
  EXPECT_EQ(list[1].value.u64, 1u);
  EXPECT_EQ(list[2].type, qirm::OptionValueType::int64);
  EXPECT_EQ(list[2].value.i64, -5);
  EXPECT_EQ(list[4].value.text, nullptr);

  // Removing one user of a pooled text leaves the other's pointer valid.
  const char* kept = list[3].value.text;
  // Removes the record with mapped id 100 (item 0), which shared its pooled text with item 3.
  wrapper.Remove(100);
  ASSERT_EQ(wrapper.Options().size(), 4u);
  // After the removal the former item 3 sits at index 2, and its text must still point at the same
  // pooled copy.
  EXPECT_EQ(wrapper.Options()[2].value.text, kept);
  EXPECT_STREQ(kept, "shared");
}

TEST(CustomOptionsWrapper, AssignRefusesCustomAndUnknownTypesAndEmptiesOnNull) {
  const struct {
    CustomValueType type;
    const char* error;
  } cases[] = {{CustomValueType::Custom, "Custom data type is not supported in CustomOptionsWrapper"},
               {static_cast<CustomValueType>(9), "Unknown plugin type: 9"}};
  // Each case assigns a single option of the refused type; reaching ADD_FAILURE means nothing was
  // thrown, and the exception message must match exactly.
  for (const auto& c : cases) {
    CustomOption option{4, c.type, {}};
    const CustomOptions options{&option, 1};
    CustomOptionsWrapper wrapper;
    try {
      wrapper.Assign(&options, &Same);
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  CustomOptionsWrapper wrapper;
  CustomOption option = Text(1, "x");
  const CustomOptions one{&option, 1};
  wrapper.Assign(&one, &Same);
  // A non-null header with null items and a count of 3 counts as empty and clears the one-item
  // list assigned just before.
  const CustomOptions noItems{nullptr, 3};
  wrapper.Assign(&noItems, &Same);
  EXPECT_TRUE(wrapper.Options().empty());
  wrapper.Assign(&one, &Same);
  // A null CustomOptions pointer also clears the list.
  wrapper.Assign(nullptr, &Same);
  EXPECT_TRUE(wrapper.Options().empty());
}

TEST(CustomOptionsWrapper, SetStringReplacesInPlaceOrAppendsAndReportsTheOption) {
  CustomOption items[] = {{2, CustomValueType::Uint64, {}}, Text(4, "name")};
  const CustomOptions options{items, 2};
  CustomOptionsWrapper wrapper;
  wrapper.Assign(&options, &Same);

  // SetString reports the resulting record through this out parameter.
  qirm::OptionRecord record{};
  // Id 2 held a Uint64 value; setting a string changes both type and value at index 0 rather than
  // appending.
  wrapper.SetString(2, "user:pw@proxy:1", record);
  EXPECT_EQ(record.id, 2u);
  EXPECT_EQ(record.type, qirm::OptionValueType::string);
  EXPECT_STREQ(record.value.text, "user:pw@proxy:1");
  EXPECT_EQ(wrapper.Options()[0].value.text, record.value.text) << "replaced where it stood";

  const char* before = record.value.text;
  // Setting an identical text keeps the existing pointer, so records already handed out stay
  // valid.
  wrapper.SetString(2, "user:pw@proxy:1", record);
  EXPECT_EQ(record.value.text, before) << "the same text changes nothing";

  // Id 9 is not present, so it is appended at the end; the empty text is stored as a real empty
  // string.
  wrapper.SetString(9, "", record);
  ASSERT_EQ(wrapper.Options().size(), 3u);
  EXPECT_EQ(wrapper.Options()[2].id, 9u);
  EXPECT_STREQ(record.value.text, "");
  // Removing an id that is not present leaves the list unchanged.
  wrapper.Remove(42);
  EXPECT_EQ(wrapper.Options().size(), 3u);
}

TEST(CustomOptionsWrapper, UnsupportedCallerIdsPassWithAWarning) {
  // Captures the output of the global log callbacks that the logger wrapper is built on.
  Logging::Testing::LogCapture log;
  const auto logger = std::make_shared<CoreLoggerWrapper>(Logging::GetLogCallbacksV2());
  const struct {
    std::uint32_t (*map)(const std::shared_ptr<CoreLoggerWrapper>&, std::uint32_t);
    std::uint32_t supported;
    std::uint32_t unsupported;
    const char* warning;
  } cases[] = {
      {&MapProtectionCloudCustomOption, 5, 6, "unsupported Protection Cloud custom option: 6"},
      {&MapFalsePositiveCloudCustomOption, 8, 2, "unsupported False Positive Cloud custom option: 2"},
      {&MapUrlCloudCustomOption, 11, 3, "unsupported Url Cloud custom option: 3"},
  };
  // Each mapper returns both ids unchanged; only the unsupported id produces its warning, and only
  // once.
  for (const auto& c : cases) {
    EXPECT_EQ(c.map(logger, c.supported), c.supported);
    EXPECT_EQ(c.map(logger, c.unsupported), c.unsupported);
    EXPECT_EQ(log.Count(c.warning), 1u) << c.warning;
  }
  // Three mappers with one unsupported id each give exactly three captured lines, all at Warning
  // level.
  EXPECT_EQ(log.Lines().size(), 3u) << "supported ids are not logged";
  for (const auto& line : log.Lines()) EXPECT_EQ(line.level, Logging::LogSeverity::Warning);
}

}  // namespace

/*
 * Checks the two-way mapping between the caller's CustomValueType and the engine's
 * OptionValueType, and that unknown type numbers are refused. It also checks that an engine
 * ValueListV1 is flattened into CustomOption vectors, and that strings are copied and released.
 * The helpers Bytes and BytesOf move the eight raw bytes of a TypedValue in and out of a
 * std::array, so conversions can be compared byte for byte. ValueList serves an engine list from a
 * vector and may hold null entries.
 */
#include "engine/engine_value_conversions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using namespace Velqa::CoreSdk;
using qirm::OptionValueType;

// Fills all eight bytes of a TypedValue at once, so a test can check exactly which bytes a
// conversion keeps.
TypedValue Bytes(std::array<std::uint8_t, 8> bytes) {
  TypedValue value{};
  std::memcpy(value.bytes, bytes.data(), 8);
  return value;
}

std::array<std::uint8_t, 8> BytesOf(const TypedValue& value) {
  std::array<std::uint8_t, 8> bytes;
  std::memcpy(bytes.data(), value.bytes, 8);
  return bytes;
}

TEST(EngineValueConversions, TypesMapBothWaysAndBooleansKeepOneByte) {
  // In all, the low byte is 1 and every other byte is 0xFF. A Boolean converted in either
  // direction keeps only that first byte and zeroes the rest, giving first; every other type keeps
  // all eight bytes.
  const std::array<std::uint8_t, 8> all{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const std::array<std::uint8_t, 8> first{0x01, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    CustomValueType caller;
    OptionValueType engine;
    std::array<std::uint8_t, 8> converted;
  } cases[] = {
      {CustomValueType::Boolean, OptionValueType::boolean, first},
      {CustomValueType::Int64, OptionValueType::int64, all},
      {CustomValueType::Uint64, OptionValueType::uint64, all},
      {CustomValueType::String, OptionValueType::string, all},
      {CustomValueType::Custom, OptionValueType::custom, all},
      {CustomValueType::DoubleFloat, OptionValueType::doubleFloat, all},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.caller));
    // The id passes through unchanged. The reverse direction below uses 9 instead of 7, so a fixed
    // or swapped id would be caught.
    const qirm::OptionRecord engine = ToOptionValueType(CustomOption{7, test.caller, Bytes(all)});
    EXPECT_EQ(engine.id, 7u);
    EXPECT_EQ(engine.type, test.engine);
    EXPECT_EQ(BytesOf(engine.value), test.converted);
    const CustomOption back = ToCustomValueType(qirm::OptionRecord{9, test.engine, Bytes(all)});
    EXPECT_EQ(back.id, 9u);
    EXPECT_EQ(back.type, test.caller);
    EXPECT_EQ(BytesOf(back.value), test.converted);
  }
}

TEST(EngineValueConversions, UnknownTypesAreRefusedWithTheirNumber) {
  // Both 6 and 100 must be refused in both directions with a std::runtime_error whose text ends in
  // that number, for example "Unknown plugin type: 6".
  for (std::uint32_t type : {6u, 100u}) {
    const std::string expected = "Unknown plugin type: " + std::to_string(type);
    try {
      ToOptionValueType(CustomOption{1, static_cast<CustomValueType>(type), {}});
      // Reached only if nothing was thrown. A runtime_error with other text fails the check below,
      // and any other exception type escapes the test.
      ADD_FAILURE() << "caller type " << type << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), expected);
    }
    try {
      ToCustomValueType(qirm::OptionRecord{1, static_cast<OptionValueType>(type), {}});
      ADD_FAILURE() << "engine type " << type << " accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// A list whose elements may be missing.
class ValueList final : public qirm::plugins::localscanner::ValueListV1 {
 public:
  explicit ValueList(std::vector<const qirm::OptionRecord*> elements) : m_elements(std::move(elements)) {}
  std::uint64_t GetCount() override { return m_elements.size(); }
  // at() throws std::out_of_range for an index at or past GetCount(), so a converter that reads
  // beyond the count fails instead of reading past the vector.
  const qirm::OptionRecord* GetElement(std::uint64_t index) override { return m_elements.at(index); }

 private:
  std::vector<const qirm::OptionRecord*> m_elements;
};

TEST(EngineValueConversions, ValueListsSkipMissingElements) {
  qirm::OptionRecord text{1, OptionValueType::string, {}};
  text.value.text = "name";
  qirm::OptionRecord number{2, OptionValueType::doubleFloat, {}};
  number.value.f64 = 2.5;
  // The null middle entry is skipped, so three entries give two values in their original order.
  ValueList list({&text, nullptr, &number});
  const std::vector<CustomOption> values = ToCustomValueList(list);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].type, CustomValueType::String);
  EXPECT_STREQ(values[0].value.text, "name");
  EXPECT_EQ(values[1].type, CustomValueType::DoubleFloat);
  EXPECT_EQ(values[1].value.f64, 2.5);

  ValueList empty({});
  EXPECT_TRUE(ToCustomValueList(empty).empty());

  // One unknown type anywhere in the list makes the whole conversion throw, even after a valid
  // element.
  qirm::OptionRecord bad{3, static_cast<OptionValueType>(6), {}};
  ValueList withBad({&text, &bad});
  EXPECT_THROW(ToCustomValueList(withBad), std::runtime_error);
}

TEST(EngineValueConversions, CopiedStringsAreWholeAndReleasedOnce) {
  // Covers the empty string, ordinary text, and an 11-byte view with an embedded NUL. The copy
  // must keep all of it, since the comparison uses memcmp over text.size() bytes rather than
  // strlen.
  for (std::string_view text : {std::string_view(""), std::string_view("Not defined Category"),
                                std::string_view("with\0inside", 11)}) {
    char* copy = CopyString(text);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, text.data(), text.size()), 0);
    // The copy ends with a NUL one past the view's length, even for the empty string.
    EXPECT_EQ(copy[text.size()], '\0');
    // Release frees the copy and sets the caller's pointer to null, so the second call below has
    // nothing to free.
    ReleaseCopiedString(&copy);
    EXPECT_EQ(copy, nullptr);
    ReleaseCopiedString(&copy);  // a cleared pointer is left alone
  }
  // A null address for the pointer is also accepted without effect.
  ReleaseCopiedString(nullptr);
}

}  // namespace

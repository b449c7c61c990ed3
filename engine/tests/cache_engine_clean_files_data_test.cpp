/*
 * Tests ToCacheEngineCleanFilesData, which turns an engine cache record into a
 * CacheEngineCleanFilesData item, copying its scalar fields and decoding each flag into a typed
 * variant by its type code. Text flags are copied into a caller-owned deque of strings that the
 * item's string_views point into, so the tests check both the decoding and that those views
 * outlive the engine's own text.
 */
#include "engine/cache_engine_clean_files_data.h"

#include <gtest/gtest.h>

namespace {

using namespace Velqa::Caching;
using Velqa::CoreSdk::EngineCacheValue;
using Velqa::CoreSdk::EngineFlagValue;

// Builds a flag whose union holds raw in its u64 member; text flags get their pointer set
// afterwards.
EngineFlagValue Flag(std::uint32_t id, std::uint32_t type, std::uint64_t raw) {
  EngineFlagValue flag{id, type, {}};
  flag.value.u64 = raw;
  return flag;
}

TEST(CacheEngineCleanFilesData, NullGivesAnEmptyItem) {
  std::deque<std::string> texts;
  // A null record yields a default item and adds nothing to the text list.
  const CacheEngineCleanFilesData data = ToCacheEngineCleanFilesData(nullptr, texts);
  EXPECT_TRUE(data.flags.empty());
  EXPECT_EQ(data.u64Value, 0u);
  EXPECT_EQ(data.i64Value3, 0);
  EXPECT_FALSE(data.boolValue);
  EXPECT_TRUE(texts.empty());
}

TEST(CacheEngineCleanFilesData, FlagsAndFieldsAreCopied) {
  EngineFlagValue flags[] = {
      Flag(7, 2, 0),                       // text, null: empty
      Flag(9, 0, 1),                       // unknown type: false
      Flag(1, 1, 0xFFFFFFFFFFFFFFFEull),   // signed
      Flag(3, 3, 0xFFFFFFFFFFFFFFFEull),   // unsigned
      Flag(4, 4, 0xFF02),                  // bool: first byte only
      Flag(5, 4, 0xFF00),
      Flag(6, 2, 0),
      Flag(8, 99, 1),
  };
  flags[6].value.text = "engine text";
  EngineCacheValue value{};
  value.flags = flags;
  value.flagCount = std::size(flags);
  value.u64Value = 1;
  value.i64Value1 = -2;
  value.i64Value2 = -3;
  value.u32Value1 = 4;
  value.u32Value2 = 5;
  value.i64Value3 = -6;
  // boolValue 2 is read as true, not compared with 1.
  value.boolValue = 2;
  value.u32Value3 = 7;

  // The list starts with one entry to show that texts are appended and earlier ones kept: both
  // type-2 flags, the null one included, add an entry, giving 3.
  std::deque<std::string> texts{"earlier"};
  const CacheEngineCleanFilesData data = ToCacheEngineCleanFilesData(&value, texts);
  ASSERT_EQ(data.flags.size(), std::size(flags));
  EXPECT_EQ(data.flags[0].id, 7u);
  EXPECT_EQ(std::get<std::string_view>(data.flags[0].value), "");
  EXPECT_EQ(std::get<bool>(data.flags[1].value), false);
  // The raw 0xFF...FE read under type 1 is -2, while the same bits under type 3 stay unsigned.
  EXPECT_EQ(std::get<std::int64_t>(data.flags[2].value), -2);
  EXPECT_EQ(std::get<std::uint64_t>(data.flags[3].value), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(std::get<bool>(data.flags[4].value), true);
  EXPECT_EQ(std::get<bool>(data.flags[5].value), false);
  EXPECT_EQ(std::get<std::string_view>(data.flags[6].value), "engine text");
  EXPECT_EQ(std::get<bool>(data.flags[7].value), false);
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "earlier");

  EXPECT_EQ(data.u64Value, 1u);
  EXPECT_EQ(data.i64Value1, -2);
  EXPECT_EQ(data.i64Value2, -3);
  EXPECT_EQ(data.u32Value1, 4u);
  EXPECT_EQ(data.u32Value2, 5u);
  EXPECT_EQ(data.i64Value3, -6);
  EXPECT_TRUE(data.boolValue);
  EXPECT_EQ(data.u32Value3, 7u);
}

// Views of an earlier item stay valid while later items add their texts to the same list.
TEST(CacheEngineCleanFilesData, EarlierTextsStayValid) {
  std::deque<std::string> texts;
  std::vector<CacheEngineCleanFilesData> items;
  for (int index = 0; index < 200; ++index) {
    // Short texts live in the string's own buffer, so views would dangle if the deque moved its
    // strings; text itself dies each iteration, so only the copy in texts keeps each view alive.
    const std::string text = "short " + std::to_string(index);
    EngineFlagValue flag = Flag(1, 2, 0);
    flag.value.text = text.c_str();
    EngineCacheValue value{};
    value.flags = &flag;
    value.flagCount = 1;
    items.push_back(ToCacheEngineCleanFilesData(&value, texts));
  }
  for (int index = 0; index < 200; ++index)
    EXPECT_EQ(std::get<std::string_view>(items[index].flags[0].value), "short " + std::to_string(index));
}

TEST(CacheEngineCleanFilesData, FlagsWithoutArrayGiveNone) {
  EngineCacheValue value{};
  // flagCount 3 with a null flags array: the count is ignored, and u32Value3 shows the rest of the
  // record is still read.
  value.flagCount = 3;
  value.u32Value3 = 9;
  std::deque<std::string> texts;
  const CacheEngineCleanFilesData data = ToCacheEngineCleanFilesData(&value, texts);
  EXPECT_TRUE(data.flags.empty());
  EXPECT_EQ(data.u32Value3, 9u);
}

}  // namespace

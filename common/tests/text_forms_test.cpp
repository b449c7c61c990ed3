/*
 * Checks FormatByteSize and FormatDuration at the edges of each unit and at the largest 64-bit
 * value.
 */
#include "common/text_forms.h"

#include <gtest/gtest.h>

using namespace Velqa;

// 1023 is still plain bytes yet already 1s, and UINT64_MAX shows the top units hold without
// overflow: UINT64_MAX >> 30 is 17179869183.
TEST(TextForms, ByteSizesAndDurations) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
    const char* duration;
  } cases[] = {
      {0, "0", "0ms"},
      {999, "999", "999ms"},
      {1023, "1023", "1s"},
      {1536, "1kb", "1s"},
      {59999, "58kb", "59s"},
      {1048575, "1023kb", "17m"},
      {3600000, "3mb", "1h"},
      {86399999, "82mb", "23h"},
      {86400000, "82mb", "1d"},
      {1073741824, "1gb", "12d"},
      {UINT64_MAX, "17179869183gb", "213503982334d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteSize(c.value), c.bytes) << c.value;
    EXPECT_EQ(FormatDuration(c.value), c.duration) << c.value;
  }
}

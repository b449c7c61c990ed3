/*
 * Tests the fmt formatter for GUID: an empty spec gives the braced upper-case form, "n" drops the
 * braces, every field is zero-padded to its full width, and any other spec, fill or width throws
 * format_error with one fixed message.
 */
#include "common/guid_formatter.h"

#include <gtest/gtest.h>

TEST(GuidFormatter, Forms) {
  const GUID guid{0x647F5D03, 0x5D29, 0x4676, {0x86, 0x41, 0x58, 0x12, 0xB9, 0xFA, 0xD4, 0xC4}};
  const GUID small{0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0xa}};
  EXPECT_EQ(fmt::format("{}", guid), "{647F5D03-5D29-4676-8641-5812B9FAD4C4}");
  EXPECT_EQ(fmt::format("{:n}", guid), "647F5D03-5D29-4676-8641-5812B9FAD4C4");
  EXPECT_EQ(fmt::format("{}", small), "{00000001-0002-0003-0000-00000000000A}");
  for (const char* spec : {"{:x}", "{:nn}", "{:>40}"}) {
    try {
      (void)fmt::format(fmt::runtime(spec), guid);
      ADD_FAILURE() << spec;
    } catch (const fmt::format_error& e) {
      EXPECT_STREQ(e.what(), "Invalid format specifier for GUID") << spec;
    }
  }
}

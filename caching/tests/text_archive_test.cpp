// The reader of the cache files' plain text takes numbers exactly as a C++
// stream does: the same values, and the same texts refused.

#include "caching/text_archive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Velqa::Caching::Serialization::TextInputArchive;

// Every number of `text` in turn, until the first refused one (nothing then).
template <typename Number>
std::vector<std::optional<Number>> ByArchive(const std::string& text, size_t count) {
  // Parses every number from one archive, so each read continues where the previous one stopped.
  TextInputArchive archive(text);
  std::vector<std::optional<Number>> values;
  for (size_t i = 0; i < count; ++i) {
    try {
      values.push_back(archive.ReadNumber<Number>());
    } catch (const std::runtime_error& e) {
      // Every refusal must carry this exact message; the first one ends the sequence.
      EXPECT_STREQ(e.what(), "Stream read failed");
      values.push_back(std::nullopt);
      break;
    }
  }
  return values;
}

// The reference: the same reads done with operator>> on a string stream, also stopping at the
// first failure.
template <typename Number>
std::vector<std::optional<Number>> ByStream(const std::string& text, size_t count) {
  std::istringstream stream(text);
  std::vector<std::optional<Number>> values;
  for (size_t i = 0; i < count; ++i) {
    // Zero-initialized because a failed read is discarded anyway.
    Number value{};
    stream >> value;
    if (stream.fail()) {
      values.push_back(std::nullopt);
      break;
    }
    values.push_back(value);
  }
  return values;
}

template <typename Number>
void ExpectAsStream(const std::string& text) {
  // Three reads per text, enough to reach a refusal after up to two accepted numbers.
  EXPECT_EQ(ByArchive<Number>(text, 3), ByStream<Number>(text, 3)) << '"' << text << '"';
}

}  // namespace

// The texts sit just inside and just outside the limits of each of the four types. A negative text
// read into an unsigned type wraps, so "-1" gives 4294967295 for uint32. "00012 0x10" gives 12,
// then 0, then a failure at the x. "1 " fails on its second read, at the end of the text.
TEST(TextArchive, NumbersReadAsAStreamReadsThem) {
  const std::string texts[] = {
      "0 1 2",
      "  \t\n\v\f\r42",
      "+7 -7 -0",
      "-1",
      "-2147483648 2147483647 2147483648",
      "-2147483649",
      "4294967295 4294967296",
      "-4294967295 -4294967296",
      "9223372036854775807 -9223372036854775808 9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615 18446744073709551616",
      "-18446744073709551615",
      "00012 0x10",
      "12abc 5",
      "",
      "   ",
      "- 1",
      "+-1",
      "--1",
      "1 ",
      std::string("\0" "1", 2),
  };
  // Each text is read as all four types, so one limit text is in range for some types and
  // overflows others.
  for (const auto& text : texts) {
    ExpectAsStream<std::int32_t>(text);
    ExpectAsStream<std::uint32_t>(text);
    ExpectAsStream<std::int64_t>(text);
    ExpectAsStream<std::uint64_t>(text);
  }
}

// Texts need their single separator and all their bytes. Embedded NUL bytes are kept, an empty
// text needs no separator, and a length above 100000 is refused before any bytes are read.
TEST(TextArchive, TextsNeedTheirSpaceAndAllTheirBytes) {
  const struct {
    std::string text;
    std::optional<std::string> read;
    const char* error;
  } cases[] = {
      {"3 abc", "abc", nullptr},
      {std::string("3 a\0c", 5), std::string("a\0c", 3), nullptr},
      {"0", "", nullptr},
      {"3abc", std::nullopt, "Expected space separator before string data"},
      {"3", std::nullopt, "Expected space separator before string data"},
      {"3 ab", std::nullopt, "Stream read failed"},
      {"100001 x", std::nullopt, "String length exceeds safety limit"},
  };
  for (const auto& test : cases) {
    TextInputArchive archive(test.text);
    // Either the read succeeds and no error was expected, or it throws with exactly the expected
    // message.
    try {
      EXPECT_EQ(archive.ReadString(), test.read) << test.text;
      EXPECT_EQ(test.error, nullptr) << test.text;
    } catch (const std::runtime_error& e) {
      // Stops this test when an error is raised where none was expected.
      ASSERT_NE(test.error, nullptr) << test.text << ": " << e.what();
      EXPECT_STREQ(e.what(), test.error) << test.text;
    }
  }
}

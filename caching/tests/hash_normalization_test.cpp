/*
 * Checks that NormalizeHash trims surrounding white space, lower-cases the digits, and answers an
 * empty string for anything that is not then exactly sixty-four hex digits.
 */
#include "caching/hash_normalization.h"

#include <gtest/gtest.h>

#include <string>

namespace Velqa::Caching {
namespace {

// The same digits in both cases, so a correctly normalized kUpper must equal kLower.
const std::string kLower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b856";
const std::string kUpper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B856";

TEST(NormalizeHash, AcceptsOnlySixtyFourHexDigitsAfterTrimmingAndLowerCasing) {
  // The last case is 62 digits plus a two-byte character, 64 bytes in all, so a length check alone
  // would not refuse it.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {kLower, kLower},
      {kUpper, kLower},
      {" \t\r\n\v\f" + kUpper + "\n ", kLower},
      {"", ""},
      {" \t\n", ""},
      {kLower.substr(1), ""},
      {kLower + "0", ""},
      {kLower.substr(1) + "g", ""},
      {kLower.substr(1) + "G", ""},
      {kLower.substr(0, 32) + " " + kLower.substr(33), ""},
      {kLower.substr(1) + '\0', ""},
      {kLower.substr(2) + "\xc3\xa9", ""},
  };
  // On failure the input is printed in quotes so that leading or trailing white space shows.
  for (const auto& c : cases) EXPECT_EQ(NormalizeHash(c.input), c.expected) << '"' << c.input << '"';
}

}  // namespace
}  // namespace Velqa::Caching

/*
 * Table-driven tests of the checked add, subtract and multiply templates. Each case runs its
 * operation through Capture, which turns a returned value, or one of three standard exception
 * types, into an Outcome. Check then compares that Outcome with the case's expected kind, and with
 * either its value or its message text. The operations run while each cases array is built, so
 * every call has finished before the first Check.
 */
#include "common/checked_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

using namespace Velqa;

namespace {

// Kind::None marks a returned value; each of the other three matches one exception type that
// Capture catches.
enum class Kind { None, Overflow, Underflow, Invalid };

struct Outcome {
  Kind kind = Kind::None;
  std::string text;
  std::int64_t value = 0;
};

// Any other exception escapes Capture and fails the test as an uncaught throw. On the error paths,
// value keeps its default 0 and text holds what().
template <typename T>
Outcome Capture(const std::function<T()>& op) {
  try {
    // Results are widened to int64, so a uint64 result above INT64_MAX turns negative. The
    // expected value of such a case goes through the same cast, as in the (2^63-1) * 2 case, so
    // both sides still match.
    return {Kind::None, "", static_cast<std::int64_t>(op())};
  } catch (const std::overflow_error& e) {
    return {Kind::Overflow, e.what()};
  } catch (const std::underflow_error& e) {
    return {Kind::Underflow, e.what()};
  } catch (const std::invalid_argument& e) {
    return {Kind::Invalid, e.what()};
  }
}

// The outcome is computed when the row is built. value is read only when kind is None, and text is
// read only for the error kinds.
struct MathCase {
  const char* name;
  Outcome outcome;
  Kind kind;
  std::string text;  // expected text, or empty for a result
  std::int64_t value = 0;
};

// Streaming the captured text on a kind mismatch shows the actual message when an operation throws
// where a value was expected.
void Check(const MathCase& c) {
  EXPECT_EQ(c.outcome.kind, c.kind) << c.name << ": " << c.outcome.text;
  if (c.kind == Kind::None)
    EXPECT_EQ(c.outcome.value, c.value) << c.name;
  else
    EXPECT_EQ(c.outcome.text, c.text) << c.name;
}

constexpr std::uint64_t kU64Max = UINT64_MAX;
constexpr std::int32_t kI32Min = INT32_MIN;

}  // namespace

TEST(CheckedMath, AddAndSubtract) {
  // The expected texts show how the result is printed. The 32-bit cases give the exact sum, such
  // as 4294967295 + 1 = 4294967296. The 64-bit cases give the wrapped value, such as UINT64_MAX +
  // 1 = 0 and INT64_MAX - -1 = INT64_MIN. The kind follows the true result, so INT64_MAX - -1 is
  // an overflow and INT32_MIN + -1 an underflow, while INT64_MIN - -1 lands one above the minimum
  // with no error.
  const MathCase cases[] = {
      {"u64 max + 1", Capture<std::uint64_t>([] { return CheckedAdd<std::uint64_t>(kU64Max, 1); }), Kind::Overflow,
       "18446744073709551615 + 1 = 0 (exceeds maximum allowed: 18446744073709551615)"},
      {"u64 1 - 2", Capture<std::uint64_t>([] { return CheckedSubtract<std::uint64_t>(1, 2); }), Kind::Underflow,
       "1 - 2 = -1 (below minimum allowed: 0)"},
      {"u64 2 - 0", Capture<std::uint64_t>([] { return CheckedSubtract<std::uint64_t>(2, 0); }), Kind::None, "", 2},
      {"i32 max + 1", Capture<std::int32_t>([] { return CheckedAdd<std::int32_t>(INT32_MAX, 1); }), Kind::Overflow,
       "2147483647 + 1 = 2147483648 (exceeds maximum allowed: 2147483647)"},
      {"i32 min + -1", Capture<std::int32_t>([] { return CheckedAdd<std::int32_t>(kI32Min, -1); }), Kind::Underflow,
       "-2147483648 + -1 = -2147483649 (below minimum allowed: -2147483648)"},
      {"u32 max + 1 shows the exact sum", Capture<std::uint32_t>([] { return CheckedAdd<std::uint32_t>(UINT32_MAX, 1); }),
       Kind::Overflow, "4294967295 + 1 = 4294967296 (exceeds maximum allowed: 4294967295)"},
      {"i64 max - -1", Capture<std::int64_t>([] { return CheckedSubtract<std::int64_t>(INT64_MAX, -1); }), Kind::Overflow,
       "9223372036854775807 - -1 = -9223372036854775808 (exceeds maximum allowed: 9223372036854775807)"},
      {"i64 min - 1", Capture<std::int64_t>([] { return CheckedSubtract<std::int64_t>(INT64_MIN, 1); }), Kind::Underflow,
       "-9223372036854775808 - 1 = 9223372036854775807 (below minimum allowed: -9223372036854775808)"},
      {"i32 in range", Capture<std::int32_t>([] { return CheckedAdd<std::int32_t>(-5, 3); }), Kind::None, "", -2},
      {"i64 min - -1", Capture<std::int64_t>([] { return CheckedSubtract<std::int64_t>(INT64_MIN, -1); }), Kind::None, "",
       INT64_MIN + 1},
  };
  for (const auto& c : cases) Check(c);
}

TEST(CheckedMath, Multiply) {
  // Optional third and fourth arguments narrow the range, and reversed bounds are refused before
  // any product is checked. 46340 * 46340 = 2147395600 fits, while 46341 squared (2147488281) and
  // 65536 * 32768 (2^31) pass 2147483647. -2^30 * 2 hits INT32_MIN exactly and is accepted, so
  // bounds are inclusive. INT32_MIN times -1 (either order) and times -2 get their own texts. A
  // factor of 1 or -1 reports in the add-style '=' form; other products use 'would exceed' or
  // 'would be below'.
  const MathCase cases[] = {
      {"reversed bounds", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(2, 3, 5, 3); }), Kind::Invalid,
       "Invalid bounds: minValue (5) must be <= maxValue (3)"},
      {"zero in range", Capture<std::uint32_t>([] { return CheckedMultiply<std::uint32_t>(0, 7); }), Kind::None, "", 0},
      {"zero outside bounds", Capture<std::uint32_t>([] { return CheckedMultiply<std::uint32_t>(0, 7, 1); }),
       Kind::Invalid, "Multiplication result 0 is outside allowed bounds [1, 4294967295]"},
      {"u64 2^63 * 2", Capture<std::uint64_t>([] { return CheckedMultiply<std::uint64_t>(9223372036854775808u, 2); }),
       Kind::Overflow, "9223372036854775808 * 2 would exceed maximum allowed result: 18446744073709551615"},
      {"u64 (2^63-1) * 2", Capture<std::uint64_t>([] { return CheckedMultiply<std::uint64_t>(INT64_MAX, 2); }),
       Kind::None, "", static_cast<std::int64_t>(18446744073709551614u)},
      {"i32 min * -1", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(kI32Min, -1); }), Kind::Overflow,
       "-2147483648 * -1 would overflow (cannot negate minimum value of type)"},
      {"i32 -1 * min", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-1, kI32Min); }), Kind::Overflow,
       "-1 * -2147483648 would overflow (cannot negate minimum value of type)"},
      {"i32 min * -2", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(kI32Min, -2); }), Kind::Overflow,
       "-2147483648 * -2 would overflow (minimum value multiplication edge case)"},
      {"i32 min * 2", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(kI32Min, 2); }), Kind::Underflow,
       "-2147483648 * 2 would be below minimum allowed result: -2147483648"},
      {"i32 2 * min", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(2, kI32Min); }), Kind::Underflow,
       "2 * -2147483648 would be below minimum allowed result: -2147483648"},
      {"i32 -2^30 * 2", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-1073741824, 2); }), Kind::None,
       "", kI32Min},
      {"i32 65536 * 32768", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(65536, 32768); }),
       Kind::Overflow, "65536 * 32768 would exceed maximum allowed result: 2147483647"},
      {"i32 46340 * 46340", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(46340, 46340); }), Kind::None,
       "", 2147395600},
      {"i32 -46341 * -46341", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-46341, -46341); }),
       Kind::Overflow, "-46341 * -46341 would exceed maximum allowed result: 2147483647"},
      {"i32 -1 * 7", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-1, 7); }), Kind::None, "", -7},
      {"i32 5 * 1", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(5, 1); }), Kind::None, "", 5},
      {"a * 1 above a narrowed maximum", Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(50, 1, 0, 10); }),
       Kind::Overflow, "50 * 1 = 50 (exceeds maximum allowed: 10)"},
      {"-1 * a below a narrowed minimum",
       Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-1, 50, -10, 100); }), Kind::Underflow,
       "-1 * 50 = -50 (below minimum allowed: -10)"},
      {"negative product with a narrowed minimum",
       Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-6, 2, -10, 100); }), Kind::Underflow,
       "-6 * 2 would be below minimum allowed result: -10"},
      // Bounds on the far side of zero still hold.
      {"positive product under a positive minimum",
       Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(2, 3, 10, 100); }), Kind::Underflow,
       "2 * 3 would be below minimum allowed result: 10"},
      {"negative product over a negative maximum",
       Capture<std::int32_t>([] { return CheckedMultiply<std::int32_t>(-2, 3, -100, -10); }), Kind::Overflow,
       "-2 * 3 would exceed maximum allowed result: -10"},
  };
  for (const auto& c : cases) Check(c);
}

/*
 * Checked arithmetic for 32- and 64-bit integers that returns the exact result or throws before a
 * wrapped value can escape. Each operation tests operands against a limit derived without
 * overflow, such as max - b or maximum / b, before computing the real result. Overflow and
 * underflow are raised through shared helpers whose texts carry operands, operator and bound.
 * CheckedMultiply also accepts narrowed bounds and rejects inverted ones. Signed multiply handles
 * 0, 1 and -1 separately, then splits by sign.
 */
#pragma once
// Checked integer arithmetic: the exact result or an exception whose text names
// the operands, the operator and the bound that was violated.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

namespace Velqa {

// Only 4- and 8-byte non-bool integers qualify, which is exactly the split that Shown relies on:
// every 4-byte type widens exactly into int64.
template <typename T>
concept CheckedInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) == 4 || sizeof(T) == 8);

namespace CheckedMathDetail {

// The result shown in texts: exact for 32-bit operands, wrapped for 64-bit ones.
template <CheckedInteger T>
std::int64_t Shown(T a, T b, char op) {
  if constexpr (sizeof(T) == 4) {
    // Widening first makes the shown result exact, e.g. int32 2147483647 + 1 shows 2147483648
    // rather than a wrapped value.
    const auto x = static_cast<std::int64_t>(a), y = static_cast<std::int64_t>(b);
    return op == '+' ? x + y : op == '-' ? x - y : x * y;
  } else {
    // Unsigned arithmetic is used here because it wraps by definition, so building the text never
    // overflows a signed type.
    const auto x = static_cast<std::uint64_t>(a), y = static_cast<std::uint64_t>(b);
    return static_cast<std::int64_t>(op == '+' ? x + y : op == '-' ? x - y : x * y);
  }
}

template <CheckedInteger T>
std::int64_t Shown(T value) {
  return static_cast<std::int64_t>(value);
}

template <CheckedInteger T>
[[noreturn]] void ExceedsMaximum(T a, const char* op, T b, std::int64_t result, T maximum) {
  throw std::overflow_error(fmt::format("{} {} {} = {} (exceeds maximum allowed: {})", a, op, b, result, maximum));
}

template <CheckedInteger T>
[[noreturn]] void BelowMinimum(T a, const char* op, T b, std::int64_t result, T minimum) {
  throw std::underflow_error(fmt::format("{} {} {} = {} (below minimum allowed: {})", a, op, b, result, minimum));
}

template <CheckedInteger T>
[[noreturn]] void WouldExceedMaximum(T a, T b, T maximum) {
  throw std::overflow_error(fmt::format("{} * {} would exceed maximum allowed result: {}", a, b, maximum));
}

template <CheckedInteger T>
[[noreturn]] void WouldBeBelowMinimum(T a, T b, T minimum) {
  throw std::underflow_error(fmt::format("{} * {} would be below minimum allowed result: {}", a, b, minimum));
}

template <CheckedInteger T>
T CheckedDivide(T a, T b) {
  // Every divisor passed in from CheckedMultiply is nonzero, because zero operands return earlier;
  // this test is a backstop.
  if (b == 0) throw std::invalid_argument("Division by zero is not allowed");
  return a / b;
}

// Magnitude with the type's minimum read as its maximum.
template <CheckedInteger T>
T Magnitude(T x) {
  // Negating the type's minimum would overflow, so it maps to max, which is one less than its true
  // magnitude.
  if (x == std::numeric_limits<T>::min()) return std::numeric_limits<T>::max();
  return x < 0 ? static_cast<T>(-x) : x;
}

}  // namespace CheckedMathDetail

template <CheckedInteger T>
T CheckedAdd(T a, T b) {
  using namespace CheckedMathDetail;
  constexpr T max = std::numeric_limits<T>::max(), min = std::numeric_limits<T>::min();
  if constexpr (std::is_unsigned_v<T>) {
    // max - b cannot wrap for unsigned b, e.g. uint32 4294967295 + 1 fails because 4294967295 >
    // 4294967294.
    if (b != 0 && a > max - b) ExceedsMaximum(a, "+", b, Shown(a, b, '+'), max);
  } else {
    // Each limit is computed on the side where it cannot overflow: max - b only for b > 0, min - b
    // only for b < 0.
    if (b > 0 && a > max - b) ExceedsMaximum(a, "+", b, Shown(a, b, '+'), max);
    if (b < 0 && a < min - b) BelowMinimum(a, "+", b, Shown(a, b, '+'), min);
  }
  return static_cast<T>(a + b);
}

template <CheckedInteger T>
T CheckedSubtract(T a, T b) {
  using namespace CheckedMathDetail;
  constexpr T max = std::numeric_limits<T>::max(), min = std::numeric_limits<T>::min();
  if constexpr (std::is_unsigned_v<T>) {
    // Unsigned subtraction fails exactly when b > a, and it reports 0 as the bound.
    if (b != 0 && a < b) BelowMinimum(a, "-", b, Shown(a, b, '-'), T{0});
  } else {
    // Subtracting a negative b moves toward max, so max + b is the largest allowed a; with b > 0,
    // min + b is the smallest.
    if (b < 0 && a > max + b) ExceedsMaximum(a, "-", b, Shown(a, b, '-'), max);
    if (b > 0 && a < min + b) BelowMinimum(a, "-", b, Shown(a, b, '-'), min);
  }
  return static_cast<T>(a - b);
}

template <CheckedInteger T>
T CheckedMultiply(T a, T b, T minimum = std::numeric_limits<T>::min(), T maximum = std::numeric_limits<T>::max()) {
  using namespace CheckedMathDetail;
  constexpr T typeMin = std::numeric_limits<T>::min();
  // Inverted bounds are rejected before any operand is examined, including the zero case.
  if (maximum < minimum)
    throw std::invalid_argument(fmt::format("Invalid bounds: minValue ({}) must be <= maxValue ({})", minimum, maximum));
  if (a == 0 || b == 0) {
    // A zero product is accepted only when 0 lies within [minimum, maximum]; otherwise
    // std::invalid_argument is thrown, not a range error.
    if (minimum <= 0 && 0 <= maximum) return 0;
    throw std::invalid_argument(
        fmt::format("Multiplication result 0 is outside allowed bounds [{}, {}]", minimum, maximum));
  }
  // Multiplying by 1 returns the other operand unchanged, still checked against narrowed bounds.
  if (b == 1 || a == 1) {
    const T other = b == 1 ? a : b;
    if (other > maximum) ExceedsMaximum(a, "*", b, Shown(other), maximum);
    if (other < minimum) BelowMinimum(a, "*", b, Shown(other), minimum);
    return other;
  }
  T product{};
  if constexpr (std::is_signed_v<T>) {
    if (b == -1 || a == -1) {
      const T other = b == -1 ? a : b;
      // Negating the type minimum has no representation, e.g. int32 -2147483648 * -1.
      if (other == typeMin)
        throw std::overflow_error(
            fmt::format("{} * {} would overflow (cannot negate minimum value of type)", a, b));
      const T negation = static_cast<T>(-other);
      if (negation > maximum) ExceedsMaximum(a, "*", b, Shown(negation), maximum);
      if (negation < minimum) BelowMinimum(a, "*", b, Shown(negation), minimum);
      return negation;
    }
    if (a > 0 && b > 0) {
      // For two positives, a * b > maximum exactly when a > maximum / b with integer division,
      // e.g. 3 * 5 with maximum 14: 3 > 2 fails.
      if (a > CheckedDivide(maximum, b)) WouldExceedMaximum(a, b, maximum);
    } else if (a < 0 && b < 0) {
      // Once -1 has been handled, any product of the minimum with another negative overflows, and
      // Magnitude would understate it.
      if ((a == typeMin && b < -1) || (b == typeMin && a < -1))
        throw std::overflow_error(fmt::format("{} * {} would overflow (minimum value multiplication edge case)", a, b));
      if (Magnitude(a) > CheckedDivide(maximum, Magnitude(b))) WouldExceedMaximum(a, b, maximum);
    } else {
      using U = std::make_unsigned_t<T>;
      const T magA = Magnitude(a), magB = Magnitude(b);
      bool below;
      if (minimum == typeMin) {
        // With the type's own minimum, the allowed magnitude is max + 1, which fits only in the
        // unsigned type. For int32 with b = -32768 the limit is 2147483648 / 32768 = 65536, so
        // 65536 * -32768 = -2147483648 passes.
        const U limit = CheckedDivide(static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1u),
                                      static_cast<U>(magB));
        below = static_cast<U>(magA) > limit;
      } else {
        // A narrowed minimum is above the type minimum, so -minimum cannot overflow.
        below = magA > CheckedDivide(static_cast<T>(-minimum), magB);
      }
      if (below) WouldBeBelowMinimum(a, b, minimum);
    }
    product = static_cast<T>(a * b);
  } else {
    // For unsigned operands only the upper bound needs testing before multiplying.
    if (a > CheckedDivide(maximum, b)) WouldExceedMaximum(a, b, maximum);
    product = static_cast<T>(a * b);
  }
  // A product is also held to the bound on the far side of zero, so narrowed
  // bounds are never left.
  if (product > maximum) WouldExceedMaximum(a, b, maximum);
  if (product < minimum) WouldBeBelowMinimum(a, b, minimum);
  return product;
}

}  // namespace Velqa

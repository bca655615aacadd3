#pragma once

// Number formatting and integer arithmetic with the rounding and division rules the
// program's texts are defined by.

#include <cstdint>
#include <string>

namespace velko::decimal {

// `value` with exactly `digits` digits after the point (0..17), rounded to nearest with ties
// to even on the exact binary value: format_fixed(1.25, 1) == "1.2", format_fixed(1.35, 1) ==
// "1.4" (1.35 is slightly above the tie as a double), format_fixed(2.5, 0) == "2".
std::string format_fixed(double value, int digits);

// format_fixed, then trailing zeros and a trailing point removed: 1.0 -> "1", 1.50 -> "1.5".
std::string format_fixed_trimmed(double value, int digits);

// Division rounding towards negative infinity, and the matching remainder (sign of the
// divisor). Precondition: divisor != 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept { return a - floor_div(a, b) * b; }

}  // namespace velko::decimal

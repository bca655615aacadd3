#include "app/domain/decimal.h"

#include <cstdio>
#include <stdexcept>

namespace velko::decimal {

std::string format_fixed(double value, int digits) {
  if (digits < 0 || digits > 17) throw std::invalid_argument("digits out of range");
  // glibc prints the exact binary value and rounds ties to even; a double needs at most
  // 309 digits before the point.
  char buffer[352];
  const int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) throw std::invalid_argument("number too large");
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string format_fixed_trimmed(double value, int digits) {
  std::string s = format_fixed(value, digits);
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace velko::decimal

#include "app/domain/decimal.h"

#include <charconv>
#include <stdexcept>

namespace velko::decimal {

std::string format_fixed(double value, int digits) {
  if (digits < 0 || digits > 17) throw std::invalid_argument("digits out of range");
  // The exact binary value, ties to even, and always a point: std::to_chars ignores the
  // locale, which the application sets from the user's environment at start-up.
  char buffer[352];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  if (error != std::errc()) throw std::invalid_argument("number too large");
  return std::string(buffer, end);
}

std::string format_fixed_trimmed(double value, int digits) {
  std::string s = format_fixed(value, digits);
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace velko::decimal

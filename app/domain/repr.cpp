/*
 * Turns text, booleans, optional times and optional integers into the pieces that the records'
 * repr() methods join.
 */
#include "app/domain/repr.h"

namespace velko::domain::repr {

// Escaping the quote and the backslash keeps the end of the text unambiguous: it's becomes
// 'it\'s'.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Other bytes pass unchanged, so multi-byte UTF-8 characters stay whole.
      default: out += c;
    }
  }
  out += '\'';
  return out;
}

std::string_view boolean(bool value) noexcept { return value ? "True" : "False"; }

std::string time(const std::optional<OffsetDateTime>& value) { return value ? value->to_iso8601() : "None"; }

std::string integer(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "None";
}

}  // namespace velko::domain::repr

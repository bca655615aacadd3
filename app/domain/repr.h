#pragma once

// Pieces of the records' text forms (the developer-facing printouts), kept alike everywhere.
// Secrets never go through these: records print them through their own redacted repr().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/domain/datetime.h"

namespace velko::domain::repr {

// 'text' in single quotes; backslash, quote, CR, LF and TAB escaped.
std::string quoted(std::string_view text);
// "True" / "False".
std::string_view boolean(bool value) noexcept;
// The ISO 8601 form, or None.
std::string time(const std::optional<OffsetDateTime>& value);
// Decimal, or None.
std::string integer(const std::optional<std::int64_t>& value);

}  // namespace velko::domain::repr

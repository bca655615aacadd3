#pragma once

// UUID version 4: generation from the operating system's CSPRNG and the textual tests the
// program needs (request ids, task ids, recovery records).

#include <optional>
#include <string>
#include <string_view>

namespace velko::uuid {

// A fresh random UUID v4 in canonical form: 36 lower-case characters, 8-4-4-4-12.
// Throws std::runtime_error when the random source fails.
std::string uuid4();
// The same, as 32 lower-case hexadecimal digits without hyphens.
std::string uuid4_hex();

// True for exactly the canonical lower-case form of a version-4, RFC 4122 variant UUID:
// hyphens at 8, 13, 18, 23, digit 14 is "4", digit 19 is one of 8, 9, a, b.
bool is_canonical_uuid4(std::string_view text) noexcept;

// Reads `text` as a UUID the lenient way: every "urn:" and "uuid:" removed, then braces at
// both ends, then every hyphen; exactly 32 hexadecimal digits (either case) must remain.
// Returns the canonical lower-case 8-4-4-4-12 form, or nullopt. Any version and variant.
std::optional<std::string> parse_uuid(std::string_view text);

// parse_uuid(text).has_value().
bool reads_as_uuid(std::string_view text);

}  // namespace velko::uuid

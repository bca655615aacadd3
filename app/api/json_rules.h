#pragma once

// The JSON rules of the sealed envelope: one validation of JSON values, the canonical byte form
// that makes a body's digest the same on both ends, the strict reader of decrypted answers and
// the request-id test. Every refusal is a ProtocolError that carries nothing but its code.
//
// Values are nlohmann::json restricted to null, boolean, integer, string, array and object;
// floating-point numbers never pass.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velko::api {

using Json = nlohmann::json;

inline constexpr int MAX_JSON_DEPTH = 20;
inline constexpr std::size_t MAX_CANONICAL_BYTES = 1048576;
inline constexpr std::int64_t MAX_JSON_INTEGER = 9007199254740991;  // 2^53 - 1

// True exactly for the canonical lower-case text of an RFC 4122 version-4 UUID.
bool is_canonical_uuid4(std::string_view value) noexcept;

// A validated copy of `value` standing at nesting level `depth`; throws ProtocolError.
Json validated_json(const Json& value, int depth = 0);

// Sorted members, no white space, the minimal escape set, UTF-8; at most MAX_CANONICAL_BYTES.
std::string canonical_json_bytes(const Json& value);

// SHA-256 of the canonical bytes of an object, as 64 lower-case hexadecimal digits.
std::string stable_body_digest(const Json& body);

// Reads a decrypted answer: strict UTF-8, no byte-order mark, one value, no duplicate member
// names, no fractions or exponents, the validation limits, an object at the top.
Json strict_json_loads(std::string_view raw);

// The shared strict reader under the three readers of this program (decrypted answers, the
// HTTP body of sealed answers, the announcement): refuses invalid UTF-8, a leading byte-order
// mark, trailing content and a member name repeated within one object (after unescaping).
struct StrictReadOptions {
  int max_depth = MAX_JSON_DEPTH;  // deepest level a value may stand at; the top is level 0
  // When false, a number with a fraction or exponent, or an integer outside the 64-bit range,
  // refuses; when true it is kept as a floating-point value for the caller's type tests.
  bool allow_non_integers = false;
};
// No value on any refusal.
std::optional<Json> read_strict_json(std::string_view raw, const StrictReadOptions& options);

// Overwrites every string (values and member names stay in place, their bytes zeroed) of a
// value that held secrets, before it is released.
void wipe_strings(Json& value) noexcept;

// SHA-256 as lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

}  // namespace velko::api

#pragma once

// Text helpers shared by every layer. All texts are UTF-8 std::string; lengths and white
// space follow code points, the way the service counts characters, not bytes or UTF-16 units.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velko::text {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..DFFF),
// nothing above U+10FFFF, no truncated sequence. U+0000 is allowed.
bool is_valid_utf8(std::string_view s) noexcept;

// Number of code points. Precondition: is_valid_utf8(s); on other input it counts the
// bytes that are not continuation bytes.
std::size_t utf8_length(std::string_view s) noexcept;

// UTF-8 <-> UTF-32. Both throw std::invalid_argument("invalid UTF-8") / ("invalid code point")
// on ill-formed input or on surrogates and values above U+10FFFF.
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);

// The first `max_chars` code points of `s` (all of it when shorter). Precondition: valid UTF-8.
std::string truncate_chars(std::string_view s, std::size_t max_chars);
// The longest prefix of `s` of at most `max_bytes` bytes that ends on a whole character
// (file-name caps count UTF-8 bytes). Precondition: valid UTF-8.
std::string truncate_utf8_bytes(std::string_view s, std::size_t max_bytes);

// The 29 white-space characters: U+0009..000D, U+001C..0020, U+0085, U+00A0, U+1680,
// U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c) noexcept;

// Line boundaries for splitting lines: LF, CR (CRLF counts once), VT, FF, U+001C..001E,
// U+0085, U+2028, U+2029.
bool is_line_break(char32_t c) noexcept;

// Remove white space (is_space) from both ends / the start / the end. Ill-formed bytes are
// never white space, so they stop the stripping and are kept.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// True when `s` is empty or holds only white space.
bool is_blank(std::string_view s) noexcept;

// Pieces between runs of white space, empty pieces dropped ("  a \n b " -> {"a", "b"}).
std::vector<std::string> split_whitespace(std::string_view s);

// Lines without their line breaks; a final line break does not start a new line
// ("a\r\nb\n" -> {"a", "b"}, "" -> {}, "\n\n" -> {"", ""}).
std::vector<std::string> split_lines(std::string_view s);

// Full Unicode case folding (ICU u_strFoldCase, default mappings): "Straße" -> "strasse".
// Throws std::invalid_argument("invalid UTF-8") on ill-formed input.
std::string case_fold(std::string_view s);

// ASCII-only case mapping; every other byte stays as it is (host names, HTTP methods).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_lower_hex_digit(char32_t c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
}
// True when `s` is exactly `count` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view s, std::size_t count) noexcept;

// A Unicode digit in the sense of "every character is a digit" checks: Numeric_Type
// Decimal or Digit (ASCII digits, full-width digits, superscripts, ...).
bool is_unicode_digit(char32_t c) noexcept;

}  // namespace velko::text

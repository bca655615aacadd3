/*
 * Builds the text helpers on one forward UTF-8 decoder. Validation, UTF-32 conversion, stripping
 * and splitting step through decode_one and differ in how they treat its 0 for ill-formed bytes:
 * validation and conversion reject the text, while stripping and splitting take such a byte as
 * ordinary text. Counting and truncation skip the decoder and look only at which bytes are
 * continuation bytes, so they rely on input that is already valid. Case folding goes through ICU's
 * UTF-16 functions. No state is kept between calls.
 */
#include "app/domain/text.h"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

namespace velko::text {
namespace {

// Decodes one code point at `pos`; returns its byte length, or 0 when the bytes there are
// not a well-formed UTF-8 sequence.
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) noexcept {
  // pos must lie inside s. out is written only on success, so callers test the returned length
  // before using the character.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest value that needs this many bytes; anything below it is an overlong form.
  char32_t min = 0;
  // C0 and C1 could only start overlong ASCII, 80..BF are continuation bytes, and F5 upwards would
  // pass U+10FFFF, so none of them may lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Has to precede the loop, which reads as far as s[pos + len - 1].
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead-byte ranges still admit some bad values: E0 80 80 decodes to 0, below 0x800; ED A0 80
  // to the surrogate U+D800; F4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  // Checked before the first push, so a bad value leaves out unchanged.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw std::invalid_argument("invalid code point");
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Four bits, then six, then six: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Byte offset just past the leading white space.
std::size_t space_prefix_end(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(s, pos, c);
    // The decoder's 0 is tested first, since c means nothing then.
    if (n == 0 || !is_space(c)) break;
    pos += n;
  }
  return pos;
}

// Byte offset where the trailing white space starts. Walks forwards so that ill-formed
// bytes are judged exactly as the forward decoder judges them.
std::size_t space_suffix_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  std::size_t end = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_one(s, pos, c);
    if (n == 0) {
      // Step over one ill-formed byte and count it as text, so white space before it is kept.
      n = 1;
      end = pos + 1;
    } else if (!is_space(c)) {
      end = pos + n;
    }
    pos += n;
  }
  return end;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(s, pos, c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) noexcept {
  std::size_t count = 0;
  for (const char ch : s) {
    // A well-formed character has exactly one byte that is not 10xxxxxx, so counting those needs
    // no decoding: 61 C3 A9 gives 2.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    const std::size_t n = decode_one(s, pos, c);
    if (n == 0) throw std::invalid_argument("invalid UTF-8");
    out.push_back(c);
    pos += n;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) append_utf8(out, c);
  return out;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Tested at the start of the next character, so the last one kept is whole: "aéb" cut to 2
      // stops at 'b', byte offset 3. A limit of 0 stops at the first character.
      if (count == max_chars) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::string truncate_utf8_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is readable because s is longer than max_bytes. For "aé" and 2 bytes, s[2] is a
  // continuation byte, so end steps back to 1 and "a" remains.
  std::size_t end = max_bytes;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

bool is_space(char32_t c) noexcept {
  // With c at most 0x20, the second test covers 0x1C..0x20.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || c >= 0x1C;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_line_break(char32_t c) noexcept {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

std::string strip(std::string_view s) {
  const std::size_t begin = space_prefix_end(s);
  // For blank text space_suffix_start returns 0, and the subtraction below would wrap once begin
  // is above 0.
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, space_suffix_start(s) - begin));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(space_prefix_end(s))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, space_suffix_start(s))); }

bool is_blank(std::string_view s) noexcept { return space_prefix_end(s) == s.size(); }

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Start of the piece being collected; npos while between pieces.
  std::size_t piece = std::string_view::npos;
  while (pos < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_one(s, pos, c);
    const bool space = n != 0 && is_space(c);
    if (n == 0) n = 1;
    if (space) {
      if (piece != std::string_view::npos) out.emplace_back(s.substr(piece, pos - piece));
      piece = std::string_view::npos;
    } else if (piece == std::string_view::npos) {
      piece = pos;
    }
    pos += n;
  }
  // Text that does not end in white space still has a piece open here.
  if (piece != std::string_view::npos) out.emplace_back(s.substr(piece));
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  std::size_t line = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    std::size_t n = decode_one(s, pos, c);
    if (n != 0 && is_line_break(c)) {
      out.emplace_back(s.substr(line, pos - line));
      // Widening n makes both the next line start and the scan skip the LF of a CRLF; otherwise it
      // would yield an extra empty line.
      if (c == '\r' && pos + 1 < s.size() && s[pos + 1] == '\n') ++n;
      line = pos + n;
    }
    pos += n == 0 ? 1 : n;
  }
  // After a final line break line equals s.size(), so no empty last line is added.
  if (line < s.size()) out.emplace_back(s.substr(line));
  return out;
}

std::string case_fold(std::string_view s) {
  if (!is_valid_utf8(s)) throw std::invalid_argument("invalid UTF-8");
  if (s.empty()) return {};
  // UTF-8 -> UTF-16 -> fold -> UTF-8; full folding can grow the text (up to 3 units per unit).
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // Measuring pass: with no destination ICU reports the needed length and sets
  // U_BUFFER_OVERFLOW_ERROR, which is expected here and not a failure.
  u_strFromUTF8(nullptr, 0, &wide_len, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw std::invalid_argument("invalid UTF-8");
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  // ICU functions do nothing when status already holds an error, so the overflow from measuring
  // must be cleared first.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) throw std::invalid_argument("invalid UTF-8");

  // Room for the threefold worst case plus a terminator, so folding needs no measuring pass.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t folded_len = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                           wide_len, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) throw std::invalid_argument("case folding failed");
  folded.resize(static_cast<std::size_t>(folded_len));

  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  // Same measure, reset and convert sequence as above, now back to UTF-8.
  u_strToUTF8(nullptr, 0, &out_len, folded.data(), folded_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw std::invalid_argument("case folding failed");
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, folded.data(), folded_len, &status);
  if (U_FAILURE(status)) throw std::invalid_argument("case folding failed");
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Picks the char overload from the header, not this function.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside 'a'..'z', so UTF-8 text stays intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_lower_hex(std::string_view s, std::size_t count) noexcept {
  if (s.size() != count) return false;
  for (const char c : s) {
    if (!is_lower_hex_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_unicode_digit(char32_t c) noexcept {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  // The remaining numeric type, U_NT_NUMERIC, is left out; it covers fractions such as U+00BD.
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

}  // namespace velko::text

/*
 * Checks the headers of a download answer before its body is used: the media type, the declared
 * length and the byte range. Each numeric check trims the raw header, walks it with one shared
 * position through read_digits, and demands that the position ends exactly at the end of the text,
 * so trailing characters are refused. Bad numbers or ranges leave as an INTEGRITY TransferFailure,
 * while the media type check just answers true or false.
 */
#include "app/transfers/response_checks.h"

#include <limits>
#include <optional>
#include <string>

#include "app/transfers/transfer_types.h"

namespace velko::transfers {
namespace {

constexpr std::int64_t INT64_MAXIMUM = std::numeric_limits<std::int64_t>::max();

// Besides the usual six characters this counts the control bytes 0x1C to 0x1F as white space, so
// trim_header_value strips those too.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
         (static_cast<unsigned char>(c) >= 0x1c && static_cast<unsigned char>(c) <= 0x1f);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a run of ASCII digits at `pos`; a value past int64 saturates, which every caller
// then refuses as too large or inconsistent.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  std::int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    int digit = text[pos] - '0';
    // Tested before multiplying, because signed overflow is undefined. With 922337203685477580
    // read so far, a next digit 7 still fits and gives the maximum itself, while 8 saturates.
    if (value > (INT64_MAXIMUM - digit) / 10) {
      value = INT64_MAXIMUM;
    } else if (value != INT64_MAXIMUM) {
      value = value * 10 + digit;
    }
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

bool starts_with_bytes_unit(std::string_view value) {
  return value.size() >= 6 && ascii_lower(value.substr(0, 6)) == "bytes ";
}

TransferFailure integrity(bool preserve = false) {
  return TransferFailure(TransferFailureKind::INTEGRITY, {.preserve_partial = preserve});
}

}  // namespace

std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

bool content_type_allowed(std::string_view content_type, std::string_view kind) {
  auto semicolon = content_type.find(';');
  std::string normalized =
      ascii_lower(trim_header_value(content_type.substr(0, semicolon)));
  // A missing or generic binary type says nothing about the content, so it is let through.
  // Otherwise "Video/MP4; x=1" becomes "video/mp4" and is matched by prefix.
  if (normalized.empty() || normalized == "application/octet-stream" ||
      normalized == "binary/octet-stream") {
    return true;
  }
  // Every kind other than "image" is held to "video/".
  std::string expected = kind == "image" ? "image/" : "video/";
  return normalized.starts_with(expected);
}

std::int64_t content_length(const HopResponse& response) {
  std::string raw = response.header("Content-Length");
  std::string_view value = trim_header_value(raw);
  if (value.empty()) return 0;
  std::size_t pos = 0;
  auto number = read_digits(value, pos);
  if (!number || pos != value.size()) throw integrity();
  return *number;
}

std::int64_t content_range_total(const HopResponse& response, ContentRangeExpectation expect) {
  std::string raw = response.header("Content-Range");
  std::string_view value = trim_header_value(raw);
  if (!starts_with_bytes_unit(value)) throw integrity();
  std::size_t pos = 6;
  auto start = read_digits(value, pos);
  if (!start || pos >= value.size() || value[pos] != '-') throw integrity();
  ++pos;
  auto end = read_digits(value, pos);
  if (!end || pos >= value.size() || value[pos] != '/') throw integrity();
  ++pos;
  auto total = read_digits(value, pos);
  if (!total || pos != value.size()) throw integrity();
  // The end is inclusive, so the total must be larger than it. For an expected start of 100,
  // "bytes 100-199/500" passes with a span of 100, but "bytes 100-199/199" fails.
  if (*start != expect.expected_start || *end < *start || *total <= *end) throw integrity();
  if (*end == INT64_MAXIMUM) throw integrity();
  std::int64_t span = *end - *start + 1;
  // A declared length of 0 means unknown and is not compared.
  if (expect.declared_length > 0 && expect.declared_length != span) throw integrity();
  return *total;
}

std::int64_t unsatisfied_content_range_total(const HopResponse& response) {
  std::string raw = response.header("Content-Range");
  std::string_view value = trim_header_value(raw);
  // The unit check comes first because it guarantees six characters, without which substr(6, 2)
  // could throw out_of_range.
  if (!starts_with_bytes_unit(value) || value.substr(6, 2) != "*/") throw integrity(true);
  std::size_t pos = 8;
  auto total = read_digits(value, pos);
  if (!total || pos != value.size()) throw integrity(true);
  return *total;
}

}  // namespace velko::transfers

/*
 * Generates random version 4 UUIDs and tests or normalises UUID text. Generation draws 16 bytes
 * from OpenSSL, stamps version and variant, and writes hex digits; parsing strips decoration down
 * to 32 digits. Both finish in with_hyphens, which gives the canonical lower-case form.
 * is_canonical_uuid4 checks that form strictly, without parsing.
 */
#include "app/domain/uuid.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/rand.h>

#include "app/domain/text.h"

namespace velko::uuid {
namespace {

constexpr char HEX[] = "0123456789abcdef";

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string with_hyphens(std::string_view hex32) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex32.size(); ++i) {
    // i counts digits, not output characters, so the hyphens land at 8, 13, 18 and 23 of the
    // result.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(text::ascii_lower(hex32[i]));
  }
  return out;
}

void erase_all(std::string& s, std::string_view what) {
  // what must not be empty, or the loop would never end. The search resumes at the cut, so a match
  // formed across it is not removed: "uurn:rn:" leaves "urn:".
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

}  // namespace

std::string uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source unavailable");
  }
  // Only the high half changes, which becomes text position 14: A7 turns into 47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Forces the top two bits to 10, so the digit at position 19 is 8, 9, a or b: FF turns into BF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

std::string uuid4() { return with_hyphens(uuid4_hex()); }

bool is_canonical_uuid4(std::string_view text) noexcept {
  // Also keeps the fixed indexes below in range.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!text::is_lower_hex_digit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::optional<std::string> parse_uuid(std::string_view text) {
  std::string s(text);
  erase_all(s, "urn:");
  erase_all(s, "uuid:");
  // Braces need not be paired; one left inside the text fails the digit check.
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && (s[begin] == '{' || s[begin] == '}')) ++begin;
  while (end > begin && (s[end - 1] == '{' || s[end - 1] == '}')) --end;
  std::string hex;
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] != '-') hex.push_back(s[i]);
  }
  if (hex.size() != 32) return std::nullopt;
  for (const char c : hex) {
    if (!is_hex(c)) return std::nullopt;
  }
  return with_hyphens(hex);
}

bool reads_as_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

}  // namespace velko::uuid

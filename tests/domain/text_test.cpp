/*
 * Tests the text helpers on UTF-8 input: validation, conversion, truncation, white space, line
 * splitting, case folding and character classes. Most tests are tables of input and expected
 * output, with non-ASCII text written as byte escapes so that the exact encoding is visible. The
 * helpers differ on ill-formed bytes: stripping keeps them, while conversion to UTF-32 and case
 * folding throw std::invalid_argument.
 */
#include "app/domain/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velko::text {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The valid rows include the highest code point, U+10FFFF, and the refused ones the value just
  // above it. The string with a NUL is given its length, since the bare literal would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xE7\x95\x8C", true},                   // 界
      {"\xF0\x9F\x98\x80", true},               // U+1F600
      {std::string("a\0b", 3), true},           // NUL is a character
      {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF
      {"\xC0\xAF", false},                      // overlong "/"
      {"\xE0\x80\xAF", false},                  // overlong, three bytes
      {"\xED\xA0\x80", false},                  // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", false},              // above U+10FFFF
      {"\xE7\x95", false},                      // truncated
      {"\x80", false},                          // lone continuation byte
      {"\xFF", false},
      {"ok\xC3", false},
  };
  // PrintToString escapes the bytes, which keeps a failure message readable for ill-formed input.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LengthCountsCodePoints) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("\xE7\x95\x8C\xE7\x95\x8C"), 2u);
  // The literal is split because a hex escape takes in every hex digit that follows: "\x80a" would
  // be read as one escape. The same split appears in later tests before letters from a to f.
  EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80" "a"), 2u);  // one code point, not two UTF-16 units
}

TEST(Utf8, Utf32RoundTripAndRefusals) {
  // One character of each encoded length, 1, 2, 3 and 4 bytes, so 10 bytes become 4 code points.
  const std::string mixed = "a\xC3\xA9\xE7\x95\x8C\xF0\x9F\x98\x80";
  const std::u32string wide = to_utf32(mixed);
  EXPECT_EQ(wide, (std::u32string{U'a', U'\u00E9', U'\u754C', U'\U0001F600'}));
  EXPECT_EQ(to_utf8(wide), mixed);
  EXPECT_THROW(to_utf32("\xED\xA0\x80"), std::invalid_argument);
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the encoder refuses what the
  // validator refuses in the other direction.
  EXPECT_THROW(to_utf8(char32_t{0xD800}), std::invalid_argument);
  EXPECT_THROW(to_utf8(char32_t{0x110000}), std::invalid_argument);
}

TEST(Utf8, TruncationKeepsWholeCharacters) {
  const std::string mixed = "a\xE7\x95\x8C" "b\xF0\x9F\x98\x80";  // a 界 b 😀: 1+3+1+4 bytes
  // The first group limits characters, the second bytes. A limit beyond the end returns the whole
  // text, and a limit of 0 returns nothing.
  EXPECT_EQ(truncate_chars(mixed, 0), "");
  EXPECT_EQ(truncate_chars(mixed, 2), "a\xE7\x95\x8C");
  EXPECT_EQ(truncate_chars(mixed, 4), mixed);
  EXPECT_EQ(truncate_chars(mixed, 99), mixed);
  EXPECT_EQ(truncate_utf8_bytes(mixed, 9), mixed);
  EXPECT_EQ(truncate_utf8_bytes(mixed, 8), "a\xE7\x95\x8C" "b");  // the emoji does not fit
  // Byte 3 falls inside 界, which occupies bytes 2 to 4, so the cut moves back to the end of "a".
  EXPECT_EQ(truncate_utf8_bytes(mixed, 3), "a");                   // nor does half of 界
  EXPECT_EQ(truncate_utf8_bytes(mixed, 4), "a\xE7\x95\x8C");
  EXPECT_EQ(truncate_utf8_bytes(mixed, 0), "");
}

TEST(WhiteSpace, ExactlyTheTwentyNineCharacters) {
  // Filled in ascending order, because the scan below finds characters in that order and the
  // vectors are compared element by element.
  std::vector<char32_t> expected;
  for (char32_t c = 0x09; c <= 0x0D; ++c) expected.push_back(c);
  for (char32_t c = 0x1C; c <= 0x20; ++c) expected.push_back(c);
  expected.push_back(0x85);
  expected.push_back(0xA0);
  expected.push_back(0x1680);
  for (char32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) expected.push_back(c);
  // Guards the list itself: 5 + 5 + 3 + 11 + 5 characters.
  ASSERT_EQ(expected.size(), 29u);

  std::vector<char32_t> found;
  // Tries each value below 0x10000, surrogates included, so an extra white-space character in that
  // range is caught as well as a missing one.
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (is_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
  // Look-alikes that are not white space here.
  EXPECT_FALSE(is_space(0x200B));  // zero-width space
  EXPECT_FALSE(is_space(0xFEFF));  // byte-order mark
  EXPECT_FALSE(is_space(0x180E));
}

TEST(WhiteSpace, StripAndBlank) {
  struct Case {
    // The column left holds what lstrip leaves, with only leading white space gone, and right
    // holds what rstrip leaves.
    std::string in, both, left, right;
    bool blank;
  };
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";
  const std::string zwsp = "\xE2\x80\x8B";         // U+200B, kept
  // A zero-width space at either end stops the stripping, so the ordinary spaces behind it stay.
  // Empty text counts as blank.
  const std::vector<Case> cases = {
      {"", "", "", "", true},
      {" \t\n\x0b\x0c\r\x1c\x1f", "", "", "", true},
      {ideographic + "a b" + nbsp, "a b", "a b" + nbsp, ideographic + "a b", false},
      {zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp, false},
      {" \xFF ", "\xFF", "\xFF ", " \xFF", false},  // ill-formed bytes are kept and stop stripping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(lstrip(c.in), c.left) << testing::PrintToString(c.in);
    EXPECT_EQ(rstrip(c.in), c.right) << testing::PrintToString(c.in);
    EXPECT_EQ(is_blank(c.in), c.blank) << testing::PrintToString(c.in);
  }
}

TEST(WhiteSpace, SplitCollapsesRuns) {
  // The ideographic space separates words like an ordinary one, and white space at the ends yields
  // no empty words.
  EXPECT_EQ(split_whitespace("  \xE7\xB3\xBB\xE7\xBB\x9F\n  b\xE3\x80\x80" "c  "),
            (std::vector<std::string>{"\xE7\xB3\xBB\xE7\xBB\x9F", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
  EXPECT_EQ(split_whitespace("a\xE2\x80\x8B" "b"), (std::vector<std::string>{"a\xE2\x80\x8B" "b"}));
}

TEST(Lines, SplitByTheLineBreakSet) {
  struct Case {
    std::string in;
    std::vector<std::string> lines;
  };
  // A break ends a line rather than starting one: "a\nb\n" gives two lines, "\n\n" gives two empty
  // ones and empty text gives none. The pair \r\n is one break, but \r\r is two, with an empty
  // line between.
  const std::vector<Case> cases = {
      {"", {}},
      {"one", {"one"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\x1f" "b", {"a\x1f" "b"}},  // U+001F is white space but no line break
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"a\t b", {"a\t b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.in), c.lines) << testing::PrintToString(c.in);
}

TEST(CaseFold, FullFolding) {
  EXPECT_EQ(case_fold("User@Example.COM"), "user@example.com");
  EXPECT_EQ(case_fold("Stra\xC3\x9F" "e"), "strasse");           // ß folds to ss (full, not simple)
  // Folding can lengthen text: two bytes become three here, so a result must not be assumed to fit
  // the size of its input.
  EXPECT_EQ(case_fold("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  // Capital and final sigma meet in the same letter, which makes words that differ only in these
  // forms compare equal.
  EXPECT_EQ(case_fold("\xCE\xA3\xCF\x82"), "\xCF\x83\xCF\x83");  // Σς -> σσ
  EXPECT_EQ(case_fold("\xE7\x95\x8C"), "\xE7\x95\x8C");
  EXPECT_EQ(case_fold(""), "");
  EXPECT_THROW(case_fold("\xC0\xAF"), std::invalid_argument);
}

TEST(Ascii, CaseMappingLeavesNonAsciiAlone) {
  EXPECT_EQ(ascii_lower("API.Test.EXAMPLE"), "api.test.example");
  EXPECT_EQ(ascii_upper("post"), "POST");
  EXPECT_EQ(ascii_lower("\xC3\x89"), "\xC3\x89");  // É stays
  // The second argument is an exact length, not a maximum: 63 valid digits are refused when 64 are
  // asked for.
  EXPECT_TRUE(is_lower_hex(std::string(64, 'a'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(64, 'A'), 64));
  EXPECT_FALSE(is_lower_hex(std::string(63, 'a'), 64));
}

TEST(Digits, UnicodeDigitsCount) {
  EXPECT_TRUE(is_unicode_digit(U'7'));
  EXPECT_TRUE(is_unicode_digit(U'\uFF17'));  // full-width 7
  EXPECT_TRUE(is_unicode_digit(U'\u00B2'));  // superscript two (Numeric_Type Digit)
  EXPECT_TRUE(is_unicode_digit(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(is_unicode_digit(U'a'));
  EXPECT_FALSE(is_unicode_digit(U'\u2155'));  // one fifth: Numeric, not a digit
  // The character means one, but a numeric meaning alone does not make it a digit.
  EXPECT_FALSE(is_unicode_digit(U'\u4E00'));  // 一
}

}  // namespace
}  // namespace velko::text

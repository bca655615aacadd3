/*
 * Checks that encoding and strict decoding undo each other, and that the decoder refuses misplaced
 * padding, blanks, line ends and foreign characters.
 */
#include "app/api/base64.h"

#include <gtest/gtest.h>

namespace velko::api {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  // The explicit length of 10 keeps the leading NUL, which would otherwise end the string at once.
  const std::string data = std::string("\x00\xff\x10 binary", 10);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const std::string part = data.substr(0, n);
    const std::string text = base64_encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64_decode_strict(text), part);
  }
  // Bits 111110 111111 111100 give +, / and 8.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, StrictDecoderRefusesAnythingElse) {
  for (const std::string bad : {"Zm9v\n", "Zm9 v", "Zm9", "Zm9v=", "Zg", "Z===", "Zg=a", "Zg==Zg==", "Zm-_",
                                "Zm9v\xc3\xa9", "=Zm9", "Zg==\n"}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64_decode_strict(""), std::string());
  EXPECT_EQ(base64_decode_strict("Zg=="), "f");
}

}  // namespace
}  // namespace velko::api

#include "app/domain/decimal.h"

#include <gtest/gtest.h>

#include <vector>

namespace velko::decimal {
namespace {

TEST(Decimal, HalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.25, 1, "1.2"},  {1.35, 1, "1.4"},  {1.05, 1, "1.1"},   {0.125, 2, "0.12"},
      {2.5, 0, "2"},     {3.5, 0, "4"},     {1.5, 1, "1.5"},    {1024.0, 1, "1024.0"},
      {0.0, 1, "0.0"},   {-1.25, 1, "-1.2"}, {1023.95, 1, "1024.0"}, {8.6, 1, "8.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.digits), c.text) << c.value;
}

TEST(Decimal, TrimmedDropsOnlyTheFractionZeros) {
  EXPECT_EQ(format_fixed_trimmed(1.0, 1), "1");
  EXPECT_EQ(format_fixed_trimmed(1024.0, 1), "1024");
  EXPECT_EQ(format_fixed_trimmed(100.0, 0), "100");  // no point: integer zeros stay
  EXPECT_EQ(format_fixed_trimmed(1.25, 1), "1.2");
  EXPECT_EQ(format_fixed_trimmed(1.5, 3), "1.5");
}

TEST(Decimal, FloorDivision) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_div(-8, 2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(floor_mod(7, -2), -1);
}

}  // namespace
}  // namespace velko::decimal
